#include "installer/engine/ConflictManager.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/StringUtilities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>

Velmoran::Bound<class ConflictManager> ConflictManager;

namespace
{

[[noreturn]] void MissingCase()
{
    Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
}

// The path as the queries look it up: internal form, no trailing separator.
std::string QueryPath(const std::string& path)
{
    return StripTrailingSeparators(ToInternalPath(path));
}

} // namespace

uint32_t PathTypeAfter(uint32_t state)
{
    switch (state)
    {
    case Nothing:
    case FileDeleted:
    case FolderDeleted:
        return k_pathTypeNothing;
    case FileCreated:
    case FileReplaced:
    case ExistingFile:
    case FolderReplacedByFile:
        return k_pathTypeFile;
    case FileReplacedByFolder:
    case FolderCreated:
    case ExistingFolder:
        return k_pathTypeFolder;
    default:
        MissingCase();
    }
}

uint32_t PathTypeBefore(uint32_t state)
{
    switch (state)
    {
    case Nothing:
    case FileCreated:
    case FolderCreated:
        return k_pathTypeNothing;
    case FileDeleted:
    case FileReplaced:
    case FileReplacedByFolder:
    case ExistingFile:
        return k_pathTypeFile;
    case FolderDeleted:
    case FolderReplacedByFile:
    case ExistingFolder:
        return k_pathTypeFolder;
    default:
        MissingCase();
    }
}

bool CreatesObject(uint32_t state)
{
    return state == FileCreated || state == FileReplaced || state == FolderReplacedByFile ||
           state == FileReplacedByFolder || state == FolderCreated;
}

bool RemovesObject(uint32_t state)
{
    return state == FileDeleted || state == FileReplaced || state == FileReplacedByFolder ||
           state == FolderDeleted || state == FolderReplacedByFile;
}

std::vector<PassEntries::Run>::const_iterator PassEntries::Find(size_t pass) const
{
    VELMORAN_ASSERT(pass < m_size);
    return std::prev(std::upper_bound(m_runs.begin(), m_runs.end(), pass,
                                      [](size_t wanted, const Run& run) { return wanted < run.first; }));
}

const PassEntry& PassEntries::operator[](size_t pass) const
{
    return *Find(pass);
}

const PassEntry& PassEntries::at(size_t pass) const
{
    if (pass >= m_size)
        throw std::out_of_range("no entry for the pass");
    return (*this)[pass];
}

void PassEntries::Append(PassEntry entry, size_t count)
{
    if (count == 0)
        return;
    // Passes are 32-bit numbers, so every run starts at one.
    VELMORAN_ASSERT(m_size + count - 1 <= UINT32_MAX);
    if (m_runs.empty() || !(m_runs.back() == entry))
        m_runs.push_back(Run{std::move(entry), static_cast<uint32_t>(m_size)});
    m_size += count;
}

PassEntry& PassEntries::Own(size_t pass)
{
    size_t index = static_cast<size_t>(Find(pass) - m_runs.begin());
    size_t end = index + 1 < m_runs.size() ? m_runs[index + 1].first : m_size;
    if (pass + 1 < end)
        m_runs.insert(m_runs.begin() + std::ptrdiff_t(index) + 1,
                      Run{m_runs[index], static_cast<uint32_t>(pass + 1)});
    if (m_runs[index].first == pass)
        return m_runs[index];
    m_runs.insert(m_runs.begin() + std::ptrdiff_t(index) + 1, Run{m_runs[index], static_cast<uint32_t>(pass)});
    return m_runs[index + 1];
}

namespace
{

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

uint32_t ObjectMap::HashName(const void* folder, const char* name, size_t length)
{
    uint64_t hash = 14695981039346656037ull ^ reinterpret_cast<uintptr_t>(folder);
    for (size_t index = 0; index < length; ++index)
        hash = (hash ^ static_cast<unsigned char>(FoldCase(name[index]))) * 1099511628211ull;
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

void ObjectMap::clear()
{
    m_slots.clear();
    m_roots.clear();
    m_order.clear();
    m_ordered = false;
    m_lastFolder.clear();
    m_lastFolderNode = nullptr;
    m_lastMissingSet = false;
    m_nodes.clear();
}

ObjectNode* ObjectMap::FindChild(const ConflictObject* folder, const char* name, size_t length) const
{
    if (m_slots.empty())
        return nullptr;
    const uint32_t hash = HashName(folder, name, length);
    const size_t mask = m_slots.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask)
    {
        const Slot& slot = m_slots[index];
        if (!slot.node)
            return nullptr;
        ObjectNode* node = slot.node;
        if (slot.hash == hash && node->second.parent == folder &&
            node->first.size() - node->m_nameOffset == length &&
            Velmoran::String::EqualNoCaseN(node->first.c_str() + node->m_nameOffset, name,
                                           static_cast<uint32_t>(length)))
            return node;
    }
}

ObjectNode* ObjectMap::Find(const std::string& path) const
{
    // The paths of one folder come one after another, and so do lookups of the folder itself.
    if (m_lastFolderNode && path == m_lastFolder)
        return m_lastFolderNode;
    if (m_lastMissingSet && path == m_lastMissing)
        return nullptr;
    ObjectNode* found = FindUncached(path);
    if (!found)
    {
        m_lastMissing = path;
        m_lastMissingSet = true;
    }
    return found;
}

ObjectNode* ObjectMap::FindUncached(const std::string& path) const
{
    if (path.size() <= Velmoran::File::GetRootChars(path.c_str()))
        return FindChild(nullptr, path.c_str(), path.size());
    const size_t nameStart = static_cast<size_t>(Velmoran::String::FindFileName(path.c_str()) - path.c_str());
    size_t folderEnd = nameStart;
    while (folderEnd > 0 && IsSeparator(path[folderEnd - 1]))
        --folderEnd;
    ObjectNode* folder = nullptr;
    if (m_lastFolderNode && m_lastFolder.size() == folderEnd && path.compare(0, folderEnd, m_lastFolder) == 0)
    {
        folder = m_lastFolderNode;
    }
    else
    {
        folder = Find(path.substr(0, folderEnd));
        if (!folder)
            return nullptr;
        m_lastFolder.assign(path, 0, folderEnd);
        m_lastFolderNode = folder;
    }
    return FindChild(&folder->second, path.c_str() + nameStart, path.size() - nameStart);
}

void ObjectMap::Grow()
{
    std::vector<Slot> slots(std::max<size_t>(64, m_slots.size() * 2));
    const size_t mask = slots.size() - 1;
    for (ObjectNode& node : m_nodes)
    {
        size_t index = node.m_hash & mask;
        while (slots[index].node)
            index = (index + 1) & mask;
        slots[index] = Slot{&node, node.m_hash};
    }
    m_slots = std::move(slots);
}

ObjectNode* ObjectMap::Add(std::string path, ObjectNode* parent)
{
    const uint32_t nameOffset =
        parent ? static_cast<uint32_t>(Velmoran::String::FindFileName(path.c_str()) - path.c_str()) : 0;
    const ConflictObject* folder = parent ? &parent->second : nullptr;
    const uint32_t hash = HashName(folder, path.c_str() + nameOffset, path.size() - nameOffset);
    ObjectNode& node = m_nodes.emplace_back(std::move(path), nameOffset, hash);
    node.second.parent = parent ? &parent->second : nullptr;
    if (parent)
    {
        node.m_nextSibling = parent->m_firstChild;
        parent->m_firstChild = &node;
    }
    else
    {
        m_roots.push_back(&node);
    }
    // At most half the slots are taken, so a lookup ends soon at a free one.
    if (m_nodes.size() * 2 > m_slots.size())
    {
        Grow();
    }
    else
    {
        const size_t mask = m_slots.size() - 1;
        size_t index = hash & mask;
        while (m_slots[index].node)
            index = (index + 1) & mask;
        m_slots[index] = Slot{&node, hash};
    }
    m_ordered = false;
    m_lastMissingSet = false;
    return &node;
}

namespace
{

bool PathOrder(const ObjectNode* a, const ObjectNode* b)
{
    return Velmoran::StringLessNoCase()(a->first.c_str(), b->first.c_str());
}

} // namespace

ObjectNode* const* ObjectMap::Order() const
{
    if (!m_ordered)
    {
        m_order.clear();
        m_order.reserve(m_nodes.size() + 1);
        for (const ObjectNode& node : m_nodes)
            m_order.push_back(const_cast<ObjectNode*>(&node));
        std::sort(m_order.begin(), m_order.end(), PathOrder);
        m_order.push_back(nullptr);
        m_ordered = true;
    }
    return m_order.data();
}

std::vector<ObjectNode*> ObjectMap::Below(const ObjectNode& top) const
{
    std::vector<ObjectNode*> below;
    std::vector<const ObjectNode*> pending{&top};
    while (!pending.empty())
    {
        const ObjectNode* node = pending.back();
        pending.pop_back();
        for (ObjectNode* child = node->m_firstChild; child; child = child->m_nextSibling)
        {
            below.push_back(child);
            if (!child->second.link)
                pending.push_back(child);
        }
    }
    std::sort(below.begin(), below.end(), PathOrder);
    return below;
}

ConflictManager::~ConflictManager()
{
    if (!m_leaveModelToProcessEnd)
        return;
    // Never ended itself, and held from a static so that a leak check at the very end finds it
    // still reachable.
    static auto* s_leftToProcessEnd = new std::vector<std::unique_ptr<ObjectMap>>;
    s_leftToProcessEnd->push_back(std::make_unique<ObjectMap>(std::move(m_objects)));
}

void ConflictManager::Reset()
{
    m_temporaryNames.Clear();
    m_objects.clear();
    m_passCount = 0;
    m_installInProgress = 0;
    m_committed = false;
    m_recordFolder.clear();
    m_record = InstallRecord::Record{};
    m_recordWritten = false;
    m_folderProbes.Forget();
    m_foldersReady = FoldersReady{};
    m_judgedFolder.clear();
    m_judgedFolderReal.clear();
    m_judgedFiles = JudgedFiles::unknown;
    m_probe.path.clear();
}

ConflictManager::ObjectIterator ConflictManager::FindOrCreateObject(uint32_t pass, const std::string& path)
{
    VELMORAN_ASSERT_MSG(path.empty() || path.back() != '\\', "path.empty() || *path.rbegin() != '\\\\'");
    ObjectNode* node = m_objects.Find(path);
    if (!node)
    {
        ObjectNode* parent = nullptr;
        if (path.size() > Velmoran::File::GetRootChars(path.c_str()))
        {
            // Ancestors come into being (and are probed) before the object itself.
            parent = &*FindOrCreateObject(0, StripTrailingSeparators(GetFolderPart(path.c_str())));
        }
        node = m_objects.Add(path, parent);
        ConflictObject& object = node->second;
        std::string name = parent ? std::string(Velmoran::String::FindFileName(path.c_str())) : path;

        const char* probe = path.empty() ? "\\" : path.c_str();
        bool isLink = false;
        // Nothing can be found inside a folder that was found missing, and the model keeps the disk
        // as first seen, so a second look could only disagree with the first.
        const bool parentMissing = object.parent && object.parent->pass[0].state == Nothing;
        uint32_t kind = Velmoran::File::missing;
        if (!parentMissing && !m_probe.path.empty() && m_probe.path == path)
        {
            // The refusal checks looked the path up a moment ago.
            kind = m_probe.kind;
            isLink = m_probe.isLink;
        }
        else if (!parentMissing)
        {
            kind = Velmoran::File::ExistsNoFollow(probe, &isLink, RegistrationProbes());
        }
        if (isLink)
        {
            // A link stands for itself: a folder when it names one (so that objects can still be
            // registered below it), otherwise a file, dangling or not. It is only ever moved or
            // removed, so whether its target can be written does not matter.
            object.link = 1;
            kind = Velmoran::File::Exists(probe) == Velmoran::File::k_kindFolder ? Velmoran::File::k_kindFolder
                                                                                : Velmoran::File::k_kindFile;
        }
        PassEntry entry{.state = Nothing, .name = name};
        if (kind == Velmoran::File::k_kindFile)
            entry.state = ExistingFile;
        else if (kind == Velmoran::File::k_kindFolder)
            entry.state = ExistingFolder;
        // A folder is no file in use; asking would only cost its parent's listing.
        if (kind == Velmoran::File::k_kindFile && !isLink)
            object.readOnly = Velmoran::File::IsInUse(probe, RegistrationProbes()) ? 1 : 0;
        object.pass.Append(std::move(entry), 1);
        m_passCount = std::max<uint32_t>(m_passCount, 1);

        if (!m_installInProgress)
            MoveAsideTemporaryName(*node);
    }
    ExtendPasses(node->second, pass);
    return ObjectIterator(node, nullptr);
}

void ConflictManager::ExtendPasses(ConflictObject& object, uint32_t pass)
{
    if (object.pass.size() <= pass)
    {
        const PassEntry& last = object.pass.back();
        PassEntry next{.name = last.name};
        switch (PathTypeAfter(last.state))
        {
        case k_pathTypeFile:
            next.state = ExistingFile;
            next.uninstallInfo = last.uninstallInfo;
            break;
        case k_pathTypeFolder:
            next.state = ExistingFolder;
            next.uninstallInfo = last.uninstallInfo;
            break;
        default:
            break;
        }
        // What a carried entry leaves is what it found, so every further pass carries the same.
        object.pass.Append(std::move(next), size_t(pass) + 1 - object.pass.size());
    }
    m_passCount = std::max<uint32_t>(m_passCount, static_cast<uint32_t>(object.pass.size()));
}

std::string ConflictManager::BuildPath(uint32_t pass, const ConflictObject& object) const
{
    // Filled from the end, walking up: the install passes build a path or two for every file.
    std::string path(PathLength(pass, object), '\\');
    size_t end = path.size();
    for (const ConflictObject* node = &object; node; node = node->parent)
    {
        const std::string& name = node->pass[std::min<size_t>(pass, node->pass.size() - 1)].name;
        end -= name.size();
        path.replace(end, name.size(), name);
        if (node->parent)
            --end; // the separator the path was filled with
    }
    return path;
}

size_t ConflictManager::PathLength(uint32_t pass, const ConflictObject& object)
{
    size_t length = 0;
    for (const ConflictObject* node = &object; node; node = node->parent)
    {
        length += node->pass[std::min<size_t>(pass, node->pass.size() - 1)].name.size();
        if (node->parent)
            ++length;
    }
    return length;
}

std::string ConflictManager::GetObjectPathBeforePass(uint32_t pass, ObjectIterator object) const
{
    return pass == 0 ? object->first : BuildPath(pass - 1, object->second);
}

bool ConflictManager::IsTakenOnDisk(const std::string& folder, const std::string& candidate,
                                    const ConflictObject& object) const
{
    // The temporary names of a folder's files are asked for one after another, beside the probes of
    // the files themselves: the folder's probes answer them from one listing, as the file API
    // would (names equal without regard to ASCII case, links and dangling links counted). A folder
    // not seen as a real one is asked of the disk.
    const bool listable = object.parent && object.parent->pass[0].state == ExistingFolder && !object.parent->link;
    const std::string path = folder + candidate;
    if (listable && !m_installInProgress)
        return Velmoran::File::ExistsNoFollow(path.c_str(), nullptr, &m_folderProbes) != Velmoran::File::missing;
    return Velmoran::File::ExistsNoFollowMostlyMissing(path.c_str(), nullptr) != Velmoran::File::missing;
}

bool ConflictManager::IsNameFree(const std::string& folder, const std::string& candidate,
                                 const ConflictObject& object, uint32_t pass) const
{
    std::string path = folder + candidate;
    // A dangling link takes the name as much as a file does: creating there would fail. Inside a
    // folder found missing no name is taken on disk.
    const bool folderMissing = object.parent && object.parent->pass[0].state == Nothing;
    if (!folderMissing && IsTakenOnDisk(folder, candidate, object))
        return false;
    const ObjectNode* other = object.parent ? m_objects.FindChild(object.parent, candidate.c_str(), candidate.size())
                                            : m_objects.Find(path);
    if (other && &other->second != &object)
        return false;
    // A name is the object's own only in the pass that chose it: the object's entries of other
    // passes exist on disk at the same time.
    const TemporaryName* carrier = m_temporaryNames.Find(object.parent, candidate);
    return !carrier || (carrier->object == &object && carrier->pass == pass);
}

namespace
{

// Every temporary name ends so: a name that does not is nobody's temporary name.
constexpr const char k_temporarySuffix[] = ".temp";
constexpr size_t k_temporarySuffixLength = sizeof k_temporarySuffix - 1;

} // namespace

std::string ConflictManager::PickName(const std::string& folder, const std::string& ownName,
                                      const ConflictObject& object, uint32_t pass) const
{
    std::string candidate = ownName + k_temporarySuffix;
    while (!IsNameFree(folder, candidate, object, pass))
        candidate = ownName + FormatToString(".%08x", Random()) + k_temporarySuffix;
    return candidate;
}

void ConflictManager::SetEntryName(const std::string& folder, ConflictObject& object, uint32_t pass,
                                   const std::string& name)
{
    (void)folder;
    PassEntry& entry = object.pass.Own(pass);
    // A name that is the object's own was never one of its temporary names.
    if (!Velmoran::String::EqualNoCase(entry.name.c_str(), name.c_str()) &&
        !Velmoran::String::EqualNoCase(entry.name.c_str(), object.pass[0].name.c_str()))
    {
        TemporaryName* previous = m_temporaryNames.Find(object.parent, entry.name);
        if (previous && previous->object == &object && previous->pass == pass)
            m_temporaryNames.Erase(previous);
    }
    entry.name = name;
    m_temporaryNames.Set(TemporaryName{&object, pass});
}

void ConflictManager::ChooseTemporaryName(uint32_t pass, ObjectIterator object)
{
    VELMORAN_ASSERT_MSG(pass == object->second.pass.size() - 1,
                        "passIndex == (objectIter->second.pass.size() - 1)");
    VELMORAN_ASSERT_MSG(pass > 0, "passIndex > 0");
    std::string folder = GetFolderPart(object->first.c_str());
    std::string name = PickName(folder, object->second.pass[0].name, object->second, pass);
    SetEntryName(folder, object->second, pass, name);
}

void ConflictManager::MoveAsideTemporaryName(const ObjectNode& node)
{
    const std::string& name = node.second.pass[0].name;
    if (name.size() < k_temporarySuffixLength ||
        !Velmoran::String::EqualNoCase(name.c_str() + name.size() - k_temporarySuffixLength, k_temporarySuffix))
        return;
    const std::string oldName = name;
    TemporaryName* carrier = m_temporaryNames.Find(node.second.parent, oldName);
    if (!carrier)
        return;
    // Nothing is on disk before the objects are created, so the earlier object can still be
    // renamed in the model; the new object keeps the name it was registered under.
    TemporaryName owner = *carrier;
    m_temporaryNames.Erase(carrier);
    std::string folder = GetFolderPart(node.first.c_str());
    std::string newName = PickName(folder, owner.object->pass[0].name, *owner.object, owner.pass);
    owner.object->pass.ForEachRun(
        [&](size_t, size_t, PassEntry& entry)
        {
            if (Velmoran::String::EqualNoCase(entry.name.c_str(), oldName.c_str()))
                entry.name = newName;
        });
    m_temporaryNames.Set(owner);
}

// A carrier's name is the one its entry of the pass carries, so a slot holds the carrier alone.
const std::string& ConflictManager::TemporaryNames::NameOf(const TemporaryName& carrier)
{
    return carrier.object->pass[carrier.pass].name;
}

ConflictManager::TemporaryName* ConflictManager::TemporaryNames::Find(const ConflictObject* folder,
                                                                      const std::string& name)
{
    if (m_slots.empty())
        return nullptr;
    const uint32_t hash = ObjectMap::HashName(folder, name.c_str(), name.size());
    const size_t mask = m_slots.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask)
    {
        Slot& slot = m_slots[index];
        if (!slot.carrier.object && slot.hash == k_free)
            return nullptr;
        if (slot.carrier.object && slot.hash == hash && slot.carrier.object->parent == folder &&
            Velmoran::String::EqualNoCase(NameOf(slot.carrier).c_str(), name.c_str()))
            return &slot.carrier;
    }
}

const ConflictManager::TemporaryName* ConflictManager::TemporaryNames::Find(const ConflictObject* folder,
                                                                            const std::string& name) const
{
    return const_cast<TemporaryNames*>(this)->Find(folder, name);
}

void ConflictManager::TemporaryNames::Set(TemporaryName carrier)
{
    const std::string& name = NameOf(carrier);
    if (TemporaryName* taken = Find(carrier.object->parent, name))
    {
        *taken = carrier;
        return;
    }
    if ((m_used + 1) * 2 > m_slots.size())
        Rehash();
    const uint32_t hash = ObjectMap::HashName(carrier.object->parent, name.c_str(), name.size());
    const size_t mask = m_slots.size() - 1;
    size_t index = hash & mask;
    while (m_slots[index].carrier.object || m_slots[index].hash != k_free)
        index = (index + 1) & mask;
    m_slots[index] = Slot{carrier, hash};
    ++m_used;
}

void ConflictManager::TemporaryNames::Erase(TemporaryName* carrier)
{
    // The slot stays taken, so that the names after it in the same run are still found.
    Slot* slot = reinterpret_cast<Slot*>(carrier);
    slot->carrier.object = nullptr;
    slot->hash = k_erased;
}

void ConflictManager::TemporaryNames::Rehash()
{
    std::vector<Slot> old = std::move(m_slots);
    size_t live = 0;
    for (const Slot& slot : old)
        live += slot.carrier.object ? 1 : 0;
    size_t size = 64;
    while (size < (live + 1) * 4)
        size *= 2;
    m_slots.assign(size, Slot{});
    m_used = 0;
    const size_t mask = size - 1;
    for (const Slot& slot : old)
    {
        if (!slot.carrier.object)
            continue;
        size_t index = slot.hash & mask;
        while (m_slots[index].carrier.object)
            index = (index + 1) & mask;
        m_slots[index] = slot;
        ++m_used;
    }
}

void ConflictManager::TemporaryNames::Clear()
{
    std::vector<Slot>().swap(m_slots);
    m_used = 0;
}

std::string ConflictManager::GetPathForPass(uint32_t pass, const std::string& path)
{
    return BuildPath(pass, FindOrCreateObject(pass, QueryPath(path))->second);
}

std::string ConflictManager::GetPathBeforePass(uint32_t pass, const std::string& path)
{
    return pass == 0 ? path : GetPathForPass(pass - 1, path);
}

uint32_t ConflictManager::GetPathTypeBeforePass(uint32_t pass, const std::string& path)
{
    return PathTypeBefore(FindOrCreateObject(pass, QueryPath(path))->second.pass[pass].state);
}

uint32_t ConflictManager::GetPathTypeAfterPass(uint32_t pass, const std::string& path)
{
    return PathTypeAfter(FindOrCreateObject(pass, QueryPath(path))->second.pass[pass].state);
}

bool ConflictManager::WasFileCreated(uint32_t pass, const std::string& path)
{
    const PassEntry& entry = FindOrCreateObject(pass, QueryPath(path))->second.pass[pass];
    return entry.created && PathTypeAfter(entry.state) == k_pathTypeFile;
}

bool ConflictManager::IsChangedInLaterPass(uint32_t pass, const std::string& path)
{
    const ConflictObject& object = FindOrCreateObject(0, QueryPath(path))->second;
    bool changed = false;
    object.pass.ForEachRun(
        [&](size_t, size_t end, const PassEntry& entry)
        {
            uint32_t state = entry.state;
            if (end > size_t(pass) + 1 && state != Nothing && state != ExistingFile && state != ExistingFolder)
                changed = true;
        });
    return changed;
}

uint32_t ConflictManager::GetLastPass() const
{
    return m_passCount == 0 ? 0 : m_passCount - 1;
}
