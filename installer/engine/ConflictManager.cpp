#include "installer/engine/ConflictManager.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/StringUtilities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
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

void ConflictManager::Reset()
{
    m_temporaryNames.clear();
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
    m_probe.path.clear();
}

ConflictManager::ObjectIterator ConflictManager::FindOrCreateObject(uint32_t pass, const std::string& path)
{
    VELMORAN_ASSERT_MSG(path.empty() || path.back() != '\\', "path.empty() || *path.rbegin() != '\\\\'");
    ObjectIterator found = m_objects.find(path);
    if (found == m_objects.end())
    {
        found = m_objects.emplace(path, ConflictObject{}).first;
        ConflictObject& object = found->second;
        std::string name;
        if (path.size() > Velmoran::File::GetRootChars(path.c_str()))
        {
            name = Velmoran::String::FindFileName(path.c_str());
            // Ancestors come into being (and are probed) before the object itself.
            object.parent = &FindOrCreateObject(0, StripTrailingSeparators(GetFolderPart(path.c_str())))->second;
        }
        else
        {
            name = path;
        }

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
        if (kind != Velmoran::File::missing && !isLink)
            object.readOnly = Velmoran::File::IsInUse(probe, RegistrationProbes()) ? 1 : 0;
        object.pass.Append(std::move(entry), 1);
        m_passCount = std::max<uint32_t>(m_passCount, 1);

        if (!m_installInProgress)
            MoveAsideTemporaryName(path);
    }
    ExtendPasses(found->second, pass);
    return found;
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
    std::vector<const std::string*> names;
    size_t length = 0;
    for (const ConflictObject* node = &object; node; node = node->parent)
    {
        const PassEntry& entry = node->pass[std::min<size_t>(pass, node->pass.size() - 1)];
        names.push_back(&entry.name);
        length += entry.name.size() + 1;
    }
    std::string path;
    path.reserve(length);
    for (auto name = names.rbegin(); name != names.rend(); ++name)
    {
        if (name != names.rbegin())
            path += '\\';
        path += **name;
    }
    return path;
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
    ObjectMap::const_iterator other = m_objects.find(path);
    if (other != m_objects.end() && &other->second != &object)
        return false;
    // A name is the object's own only in the pass that chose it: the object's entries of other
    // passes exist on disk at the same time.
    NameMap::const_iterator carrier = m_temporaryNames.find(path);
    return carrier == m_temporaryNames.end() || (carrier->second.object == &object && carrier->second.pass == pass);
}

std::string ConflictManager::PickName(const std::string& folder, const std::string& ownName,
                                      const ConflictObject& object, uint32_t pass) const
{
    std::string candidate = ownName + ".temp";
    while (!IsNameFree(folder, candidate, object, pass))
        candidate = ownName + FormatToString(".%08x.temp", Random());
    return candidate;
}

void ConflictManager::SetEntryName(const std::string& folder, ConflictObject& object, uint32_t pass,
                                   const std::string& name)
{
    PassEntry& entry = object.pass.Own(pass);
    if (!Velmoran::String::EqualNoCase(entry.name.c_str(), name.c_str()))
    {
        NameMap::iterator previous = m_temporaryNames.find(folder + entry.name);
        if (previous != m_temporaryNames.end() && previous->second.object == &object && previous->second.pass == pass)
            m_temporaryNames.erase(previous);
    }
    entry.name = name;
    m_temporaryNames.insert_or_assign(folder + name, TemporaryName{&object, pass});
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

void ConflictManager::MoveAsideTemporaryName(const std::string& key)
{
    NameMap::iterator carrier = m_temporaryNames.find(key);
    if (carrier == m_temporaryNames.end())
        return;
    // Nothing is on disk before the objects are created, so the earlier object can still be
    // renamed in the model; the new object keeps the name it was registered under.
    TemporaryName owner = carrier->second;
    m_temporaryNames.erase(carrier);
    std::string folder = GetFolderPart(key.c_str());
    std::string oldName = Velmoran::String::FindFileName(key.c_str());
    std::string newName = PickName(folder, owner.object->pass[0].name, *owner.object, owner.pass);
    owner.object->pass.ForEachRun(
        [&](size_t, size_t, PassEntry& entry)
        {
            if (Velmoran::String::EqualNoCase(entry.name.c_str(), oldName.c_str()))
                entry.name = newName;
        });
    m_temporaryNames.insert_or_assign(folder + newName, owner);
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
