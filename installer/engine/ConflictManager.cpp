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

// Two names equal without regard to ASCII case.
bool SameNameNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && Velmoran::String::EqualNoCaseN(a.data(), b.data(), static_cast<uint32_t>(a.size()));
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

void PassEntry::SetName(std::string_view kept)
{
    VELMORAN_ASSERT(kept.size() <= k_longestName);
    m_name = kept.data();
    m_nameLength = static_cast<uint32_t>(kept.size());
}

bool PassEntry::operator==(const PassEntry& other) const
{
    return uninstallInfo == other.uninstallInfo && state == other.state && created == other.created &&
           removed == other.removed && writing == other.writing && Name() == other.Name();
}

PassEntries::PassEntries(const PassEntries& other)
{
    *this = other;
}

PassEntries& PassEntries::operator=(const PassEntries& other)
{
    if (this == &other)
        return *this;
    Free();
    Reserve(other.m_count);
    std::copy(other.Runs(), other.Runs() + other.m_count, Runs());
    m_count = other.m_count;
    m_lastPass = other.m_lastPass;
    return *this;
}

PassEntries::~PassEntries()
{
    Free();
}

void PassEntries::Free()
{
    if (m_inBlock)
        std::allocator<Run>().deallocate(m_room.block.runs, m_room.block.capacity);
    m_room.block = {nullptr, 0};
    m_inBlock = 0;
    m_count = 0;
    m_lastPass = 0;
}

size_t PassEntries::Find(size_t pass) const
{
    VELMORAN_ASSERT(pass < size());
    const Run* runs = Runs();
    return static_cast<size_t>(std::prev(std::upper_bound(runs, runs + m_count, pass, [](size_t wanted, const Run& run)
                                                          { return wanted < run.first; })) -
                               runs);
}

const PassEntry& PassEntries::operator[](size_t pass) const
{
    VELMORAN_ASSERT(pass < size());
    // Most objects hold a run or two, and most reads are of the first.
    const Run* runs = Runs();
    if (m_count == 1 || pass < runs[1].first)
        return runs[0];
    return runs[Find(pass)];
}

const PassEntry& PassEntries::at(size_t pass) const
{
    if (pass >= size())
        throw std::out_of_range("no entry for the pass");
    return (*this)[pass];
}

void PassEntries::Reserve(size_t runs)
{
    if (runs <= Capacity())
        return;
    VELMORAN_ASSERT(runs <= UINT32_MAX / 2);
    Run* block = std::allocator<Run>().allocate(runs);
    // Runs are plain values: copied as bytes, never destroyed.
    std::uninitialized_copy(Runs(), Runs() + m_count, block);
    if (m_inBlock)
        std::allocator<Run>().deallocate(m_room.block.runs, m_room.block.capacity);
    m_room.block = {block, static_cast<uint32_t>(runs)};
    m_inBlock = 1;
}

void PassEntries::Insert(size_t index, const Run& run)
{
    if (m_count == Capacity())
        Reserve(size_t(m_count) * 2);
    Run* runs = Runs();
    std::copy_backward(runs + index, runs + m_count, runs + m_count + 1);
    std::construct_at(runs + index, run);
    ++m_count;
}

void PassEntries::Append(PassEntry entry, size_t count)
{
    if (count == 0)
        return;
    const size_t first = size();
    // Passes are 32-bit numbers, so every run starts at one.
    VELMORAN_ASSERT(first + count - 1 <= UINT32_MAX);
    if (m_count == 0 || !(back() == entry))
        Insert(m_count, Run{entry, static_cast<uint32_t>(first)});
    m_lastPass = static_cast<uint32_t>(first + count - 1);
}

PassEntry& PassEntries::Own(size_t pass)
{
    size_t index = Find(pass);
    size_t end = index + 1 < m_count ? Runs()[index + 1].first : size();
    if (pass + 1 < end)
        Insert(index + 1, Run{Runs()[index], static_cast<uint32_t>(pass + 1)});
    if (Runs()[index].first == pass)
        return Runs()[index];
    Insert(index + 1, Run{Runs()[index], static_cast<uint32_t>(pass)});
    return Runs()[index + 1];
}

namespace
{

char FoldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the path's last component begins.
size_t NameStart(std::string_view path)
{
    size_t start = path.size();
    while (start > 0 && !Velmoran::String::IsPathSeparator(path[start - 1]))
        --start;
    return start;
}

// Where the text of the path's folder ends, the separators before its name left out.
size_t FolderEnd(std::string_view path, size_t nameStart)
{
    while (nameStart > 0 && Velmoran::String::IsPathSeparator(path[nameStart - 1]))
        --nameStart;
    return nameStart;
}

} // namespace

// A model holds a node for every object it names: its size is what the model costs per object.
static_assert(sizeof(void*) != 8 || sizeof(ObjectNode) == 112, "a node is its object and six words");

std::string ObjectNode::Path() const
{
    std::string path;
    path.reserve(size_t(m_folderLength) + m_nameLength);
    path.append(m_folder, m_folderLength);
    path.append(m_name, m_nameLength);
    return path;
}

uint32_t ObjectMap::HashName(const void* folder, const char* name, size_t length)
{
    return Velmoran::String::HashNoCaseN(name, length, reinterpret_cast<uintptr_t>(folder));
}

void ObjectMap::clear()
{
    m_children.Clear();
    m_order.clear();
    m_ordered = false;
    m_lastFolder.clear();
    m_lastFolderNode = nullptr;
    m_lastMissingSet = false;
    m_nodes.clear();
    m_folderTexts.clear();
    m_lastFolderText = {};
    m_texts.Clear();
}

ObjectNode* ObjectMap::FindChild(const ConflictObject* folder, const char* name, size_t length) const
{
    const Children* children = m_children.Find(folder);
    if (!children)
        return nullptr;
    const uint32_t hash = HashName(folder, name, length);
    const size_t mask = children->slots.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask)
    {
        ObjectNode* node = children->slots[index];
        if (!node)
            return nullptr;
        if (node->m_hash == hash && node->m_nameLength == length &&
            Velmoran::String::EqualNoCaseN(node->m_name, name, static_cast<uint32_t>(length)))
            return node;
    }
}

ObjectNode* ObjectMap::Find(std::string_view path) const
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

namespace
{

// The path is no more than its root.
bool IsRoot(std::string_view path)
{
    char text[256];
    if (path.size() >= sizeof text)
        return path.size() <= Velmoran::File::GetRootChars(std::string(path).c_str());
    std::copy(path.begin(), path.end(), text);
    text[path.size()] = '\0';
    return path.size() <= Velmoran::File::GetRootChars(text);
}

} // namespace

ObjectNode* ObjectMap::FindUncached(std::string_view path) const
{
    if (IsRoot(path))
        return FindChild(nullptr, path.data(), path.size());
    const size_t nameStart = NameStart(path);
    const size_t folderEnd = FolderEnd(path, nameStart);
    ObjectNode* folder = nullptr;
    const std::string_view folderPath = path.substr(0, folderEnd);
    if (m_lastFolderNode && folderPath == m_lastFolder)
    {
        folder = m_lastFolderNode;
    }
    else
    {
        folder = Find(folderPath);
        if (!folder)
            return nullptr;
        m_lastFolder.assign(folderPath);
        m_lastFolderNode = folder;
    }
    return FindChild(&folder->second, path.data() + nameStart, path.size() - nameStart);
}

std::string_view ObjectMap::KeepFolderText(std::string_view text)
{
    if (text.empty())
        return {};
    if (text == m_lastFolderText)
        return m_lastFolderText;
    auto found = m_folderTexts.find(text);
    m_lastFolderText = found != m_folderTexts.end() ? *found : *m_folderTexts.insert(m_texts.Keep(text)).first;
    return m_lastFolderText;
}

ObjectNode* ObjectMap::Add(std::string_view path, ObjectNode* parent)
{
    const size_t nameOffset = parent ? NameStart(path) : 0;
    const ConflictObject* folder = parent ? &parent->second : nullptr;
    const std::string_view folderText = KeepFolderText(path.substr(0, nameOffset));
    const std::string_view name = m_texts.Keep(path.substr(nameOffset));
    const uint32_t hash = HashName(folder, name.data(), name.size());
    ObjectNode& node = m_nodes.emplace_back(folderText, name, hash);
    node.second.parent = parent ? &parent->second : nullptr;
    if (parent)
    {
        node.m_nextSibling = parent->m_firstChild;
        parent->m_firstChild = &node;
    }
    Children& children = m_children.Make(folder);
    // At most half the slots are taken, so a lookup ends soon at a free one.
    if ((children.count + 1) * 2 > children.slots.size())
    {
        std::vector<ObjectNode*> slots(std::max<size_t>(8, children.slots.size() * 2));
        const size_t mask = slots.size() - 1;
        for (ObjectNode* child : children.slots)
        {
            if (!child)
                continue;
            size_t index = child->m_hash & mask;
            while (slots[index])
                index = (index + 1) & mask;
            slots[index] = child;
        }
        children.slots = std::move(slots);
    }
    const size_t mask = children.slots.size() - 1;
    size_t index = hash & mask;
    while (children.slots[index])
        index = (index + 1) & mask;
    children.slots[index] = &node;
    ++children.count;
    m_ordered = false;
    m_lastMissingSet = false;
    return &node;
}

namespace
{

// The order of strcasecmp over the two nodes' paths, read from their two pieces.
bool PathOrder(const ObjectNode* a, const ObjectNode* b)
{
    std::string_view aFolder = a->FolderText();
    std::string_view bFolder = b->FolderText();
    // One folder's text is kept once, so the same text is the same characters.
    if (aFolder.data() == bFolder.data() && aFolder.size() == bFolder.size())
        aFolder = bFolder = {};
    const std::string_view aName = a->Name();
    const std::string_view bName = b->Name();
    const size_t aSize = aFolder.size() + aName.size();
    const size_t bSize = bFolder.size() + bName.size();
    // Two folders' texts mostly share a long start; bytes that are equal fold equal.
    const size_t common = std::min(aFolder.size(), bFolder.size());
    size_t index = 0;
    while (index < common && aFolder[index] == bFolder[index])
        ++index;
    for (;; ++index)
    {
        const unsigned char ac = index >= aSize            ? 0
                                 : index < aFolder.size() ? FoldCase(aFolder[index])
                                                          : FoldCase(aName[index - aFolder.size()]);
        const unsigned char bc = index >= bSize            ? 0
                                 : index < bFolder.size() ? FoldCase(bFolder[index])
                                                          : FoldCase(bName[index - bFolder.size()]);
        if (ac != bc)
            return ac < bc;
        if (ac == 0)
            return false;
    }
}

} // namespace

ObjectNode* const* ObjectMap::Order() const
{
    if (!m_ordered)
    {
        // Nodes are only appended (clear() empties both), so the order already holds the first
        // nodes, sorted: only those added since are sorted, most often already in order as a
        // list names them, and merged in.
        if (!m_order.empty())
            m_order.pop_back();
        const size_t sorted = m_order.size();
        m_order.reserve(m_nodes.size() + 1);
        for (auto node = m_nodes.begin() + static_cast<std::ptrdiff_t>(sorted); node != m_nodes.end(); ++node)
            m_order.push_back(const_cast<ObjectNode*>(&*node));
        const auto added = m_order.begin() + static_cast<std::ptrdiff_t>(sorted);
        if (!std::is_sorted(added, m_order.end(), PathOrder))
            std::sort(added, m_order.end(), PathOrder);
        if (added != m_order.begin() && added != m_order.end() && PathOrder(*added, *(added - 1)))
        {
            // Merged through a buffer of our own: the library's in-place merge frees its temporary
            // buffer by a call the sanitizer builds do not pair with the one that made it.
            std::vector<ObjectNode*> merged;
            merged.reserve(m_nodes.size() + 1);
            std::merge(m_order.begin(), added, added, m_order.end(), std::back_inserter(merged), PathOrder);
            m_order.swap(merged);
        }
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
    m_insideFolder.clear();
    m_judgedFolder.clear();
    m_judgedFolderReal.clear();
    m_judgedFiles = JudgedFiles::unknown;
    m_probe.path.clear();
}

ConflictManager::ObjectIterator ConflictManager::FindOrCreateObject(uint32_t pass, std::string_view path)
{
    VELMORAN_ASSERT_MSG(path.empty() || path.back() != '\\', "path.empty() || *path.rbegin() != '\\\\'");
    ObjectNode* node = m_objects.Find(path);
    if (!node)
    {
        ObjectNode* parent = nullptr;
        if (!IsRoot(path))
        {
            // Ancestors come into being (and are probed) before the object itself.
            parent = &*FindOrCreateObject(0, path.substr(0, FolderEnd(path, NameStart(path))));
        }
        node = m_objects.Add(path, parent);
        ConflictObject& object = node->second;
        // The caller's text need not be terminated.
        m_createPath.assign(path);
        const char* probe = path.empty() ? "\\" : m_createPath.c_str();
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
        PassEntry entry;
        entry.SetName(node->Name());
        if (kind == Velmoran::File::k_kindFile)
            entry.state = ExistingFile;
        else if (kind == Velmoran::File::k_kindFolder)
            entry.state = ExistingFolder;
        // A folder is no file in use; asking would only cost its parent's listing.
        if (kind == Velmoran::File::k_kindFile && !isLink)
            object.readOnly = Velmoran::File::IsInUse(probe, RegistrationProbes()) ? 1 : 0;
        // A registration in a pass splits the object's first run, so it gets room for two.
        object.pass.Reserve(pass > 0 ? 2 : 1);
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
        PassEntry next;
        next.SetName(last.Name());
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
        const std::string_view name = node->pass[std::min<size_t>(pass, node->pass.size() - 1)].Name();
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
        length += node->pass[std::min<size_t>(pass, node->pass.size() - 1)].Name().size();
        if (node->parent)
            ++length;
    }
    return length;
}

std::string ConflictManager::GetObjectPathBeforePass(uint32_t pass, ObjectIterator object) const
{
    return pass == 0 ? object->Path() : BuildPath(pass - 1, object->second);
}

bool ConflictManager::IsTakenOnDisk(const std::string& path, const ConflictObject& object) const
{
    // The temporary names of a folder's files are asked for one after another, beside the probes of
    // the files themselves: the folder's probes answer them from one listing, as the file API
    // would (names equal without regard to ASCII case, links and dangling links counted). A folder
    // not seen as a real one is asked of the disk.
    const bool listable = object.parent && object.parent->pass[0].state == ExistingFolder && !object.parent->link;
    if (listable && !m_installInProgress)
        return Velmoran::File::ExistsNoFollow(path.c_str(), nullptr, &m_folderProbes) != Velmoran::File::missing;
    return Velmoran::File::ExistsNoFollowMostlyMissing(path.c_str(), nullptr) != Velmoran::File::missing;
}

bool ConflictManager::IsNameFree(std::string_view folder, const std::string& candidate, const ConflictObject& object,
                                 uint32_t pass) const
{
    std::string& path = m_candidatePath;
    path.assign(folder);
    path += candidate;
    // A dangling link takes the name as much as a file does: creating there would fail. Inside a
    // folder found missing no name is taken on disk.
    const bool folderMissing = object.parent && object.parent->pass[0].state == Nothing;
    if (!folderMissing && IsTakenOnDisk(path, object))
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

std::string ConflictManager::PickName(std::string_view folder, std::string_view ownName,
                                      const ConflictObject& object, uint32_t pass) const
{
    std::string candidate = std::string(ownName) + k_temporarySuffix;
    while (!IsNameFree(folder, candidate, object, pass))
        candidate = std::string(ownName) + FormatToString(".%08x", Random()) + k_temporarySuffix;
    return candidate;
}

void ConflictManager::SetEntryName(ConflictObject& object, uint32_t pass, std::string_view name)
{
    PassEntry& entry = object.pass.Own(pass);
    // A name that is the object's own was never one of its temporary names.
    if (!SameNameNoCase(entry.Name(), name) && !SameNameNoCase(entry.Name(), object.pass[0].Name()))
    {
        TemporaryName* previous = m_temporaryNames.Find(object.parent, entry.Name());
        if (previous && previous->object == &object && previous->pass == pass)
            m_temporaryNames.Erase(previous);
    }
    entry.SetName(m_objects.KeepName(name));
    m_temporaryNames.Set(TemporaryName{&object, pass});
}

void ConflictManager::ChooseTemporaryName(uint32_t pass, ObjectIterator object)
{
    VELMORAN_ASSERT_MSG(pass == object->second.pass.size() - 1,
                        "passIndex == (objectIter->second.pass.size() - 1)");
    VELMORAN_ASSERT_MSG(pass > 0, "passIndex > 0");
    SetEntryName(object->second, pass,
                 PickName(object->FolderText(), object->second.pass[0].Name(), object->second, pass));
}

void ConflictManager::MoveAsideTemporaryName(const ObjectNode& node)
{
    const std::string_view name = node.second.pass[0].Name();
    if (name.size() < k_temporarySuffixLength ||
        !Velmoran::String::EqualNoCase(name.data() + name.size() - k_temporarySuffixLength, k_temporarySuffix))
        return;
    const std::string oldName(name);
    TemporaryName* carrier = m_temporaryNames.Find(node.second.parent, oldName);
    if (!carrier)
        return;
    // Nothing is on disk before the objects are created, so the earlier object can still be
    // renamed in the model; the new object keeps the name it was registered under.
    TemporaryName owner = *carrier;
    m_temporaryNames.Erase(carrier);
    const std::string_view newName =
        m_objects.KeepName(PickName(node.FolderText(), owner.object->pass[0].Name(), *owner.object, owner.pass));
    owner.object->pass.ForEachRun(
        [&](size_t, size_t, PassEntry& entry)
        {
            if (SameNameNoCase(entry.Name(), oldName))
                entry.SetName(newName);
        });
    m_temporaryNames.Set(owner);
}

// A carrier's name is the one its entry of the pass carries, so a slot holds the carrier alone.
std::string_view ConflictManager::TemporaryNames::NameOf(const TemporaryName& carrier)
{
    return carrier.object->pass[carrier.pass].Name();
}

ConflictManager::TemporaryName* ConflictManager::TemporaryNames::Find(const ConflictObject* folder,
                                                                      std::string_view name)
{
    return Find(folder, name, ObjectMap::HashName(folder, name.data(), name.size()));
}

ConflictManager::TemporaryName* ConflictManager::TemporaryNames::Find(const ConflictObject* folder,
                                                                      std::string_view name, uint32_t hash)
{
    Table* table = m_tables.Find(folder);
    if (!table)
        return nullptr;
    const size_t mask = table->slots.size() - 1;
    for (size_t index = hash & mask;; index = (index + 1) & mask)
    {
        Slot& slot = table->slots[index];
        if (!slot.carrier.object && slot.hash == k_free)
            return nullptr;
        if (slot.carrier.object && slot.hash == hash && slot.carrier.object->parent == folder)
        {
            const std::string_view carried = NameOf(slot.carrier);
            if (carried.size() == name.size() &&
                Velmoran::String::EqualNoCaseN(carried.data(), name.data(), static_cast<uint32_t>(name.size())))
                return &slot.carrier;
        }
    }
}

const ConflictManager::TemporaryName* ConflictManager::TemporaryNames::Find(const ConflictObject* folder,
                                                                            std::string_view name) const
{
    return const_cast<TemporaryNames*>(this)->Find(folder, name);
}

void ConflictManager::TemporaryNames::Set(TemporaryName carrier)
{
    const ConflictObject* folder = carrier.object->parent;
    const std::string_view name = NameOf(carrier);
    const uint32_t hash = ObjectMap::HashName(folder, name.data(), name.size());
    if (TemporaryName* taken = Find(folder, name, hash))
    {
        *taken = carrier;
        return;
    }
    Table& table = m_tables.Make(folder);
    if ((table.used + 1) * 2 > table.slots.size())
        Rehash(table);
    const size_t mask = table.slots.size() - 1;
    size_t index = hash & mask;
    while (table.slots[index].carrier.object || table.slots[index].hash != k_free)
        index = (index + 1) & mask;
    table.slots[index] = Slot{carrier, hash};
    ++table.used;
}

void ConflictManager::TemporaryNames::Erase(TemporaryName* carrier)
{
    // The slot stays taken, so that the names after it in the same run are still found.
    Slot* slot = reinterpret_cast<Slot*>(carrier);
    slot->carrier.object = nullptr;
    slot->hash = k_erased;
}

void ConflictManager::TemporaryNames::Rehash(Table& table)
{
    std::vector<Slot> old = std::move(table.slots);
    size_t live = 0;
    for (const Slot& slot : old)
        live += slot.carrier.object ? 1 : 0;
    // A third used at most after the rehash: room for as many additions again before the next one.
    size_t size = 8;
    while (size < (live + 1) * 3)
        size *= 2;
    table.slots.assign(size, Slot{});
    table.used = 0;
    const size_t mask = size - 1;
    for (const Slot& slot : old)
    {
        if (!slot.carrier.object)
            continue;
        size_t index = slot.hash & mask;
        while (table.slots[index].carrier.object)
            index = (index + 1) & mask;
        table.slots[index] = slot;
        ++table.used;
    }
}

void ConflictManager::TemporaryNames::Clear()
{
    m_tables.Clear();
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
