// The registrations of the conflict manager and their conflict checks.
#include "core/ContainedPath.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "installer/engine/ConflictManager.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Longest path the File API takes; every name an object will carry must fit.
constexpr size_t k_pathLimit = 1023;
// The longest trash name adds ".%08x.Trash" to the final name.
constexpr size_t k_trashSuffixLength = 15;

InstallerStatus Error(const std::string& message)
{
    return InstallerStatus(k_severityError, message);
}

std::string Native(const std::string& path)
{
    return ToNativePath(path);
}

const char* LastName(const std::string& path)
{
    return Velmoran::String::FindFileName(path.c_str());
}

InstallerStatus PassZero(const char* function)
{
    return Error(FormatToString("File operations must be wrapped inside a <pass> block. (ConflictManager::%s)", function));
}

// Success for an absolute path whose part below its root stays below it: no ".", ".." or empty
// inner component, which the model would otherwise take for a different object than the disk does.
InstallerStatus IsAbsolutePath(const std::string& path)
{
    // Measured with a separator after the path, as a root ends in one; a path the File API takes
    // fits the buffer, so only an over-long one is copied to the heap.
    char text[k_pathLimit + 2];
    std::string longer;
    const char* probe = text;
    if (path.size() + 2 <= sizeof text)
    {
        std::memcpy(text, path.data(), path.size());
        text[path.size()] = '\\';
        text[path.size() + 1] = '\0';
    }
    else
    {
        longer = path + "\\";
        probe = longer.c_str();
    }
    uint32_t root = Velmoran::File::GetRootChars(probe);
    if (root == 0)
    {
        return Error(FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                     Native(path).c_str()));
    }
    if (root < path.size() && !Velmoran::File::IsContainedName(path.data() + root, path.size() - root))
    {
        return Error(FormatLocalized("The path \"%s\" holds an empty, \".\" or \"..\" component. {ContactTechSupport} "
                                     "(IsAbsolutePath/path is not contained)",
                                     Native(path).c_str()));
    }
    return InstallerStatus();
}

// A path that reaches its object through a link leading out of its folder (the game folder, the
// desktop, ...) is refused outright, even for an optional registration: nothing is changed there.
// A path below no such folder (location "root") must at least stay out of the system's folders.
// walkKnownInside: the walk to the path is known to stay inside already.
InstallerStatus InSystemFolder(const std::string& path, const char* function)
{
    return Error(FormatLocalized("The path \"%s\" lies in a system folder; nothing was changed there. "
                                 "(ConflictManager::%s)",
                                 Native(path).c_str(), function));
}

InstallerStatus RefuseChangeOutside(const std::string& path, const char* function, bool walkKnownInside = false)
{
    if (!Velmoran::File::IsBelowGuardedFolder(path.c_str()))
        return IsInSystemFolder(path) ? InSystemFolder(path, function) : InstallerStatus();
    if (walkKnownInside)
        return InstallerStatus();
    const std::string link = Velmoran::File::FindLinkLeadingOut(path.c_str());
    if (link.empty())
        return InstallerStatus();
    return Error(
        FormatLocalized("The path \"%s\" leads through the link \"%s\" out of its folder; nothing was "
                        "changed there. (ConflictManager::%s)",
                        Native(path).c_str(), link.c_str(), function));
}

// A file's path ending in a separator would name its folder; the model has no such object.
InstallerStatus RefuseFolderPath(const std::string& path, const char* function)
{
    if (!path.empty() && path.back() == '\\')
    {
        return Error(FormatLocalized("The file path \"%s\" ends in a separator. {ContactTechSupport} "
                                     "(ConflictManager::%s/folder path)",
                                     Native(path).c_str(), function));
    }
    return InstallerStatus();
}

InstallerStatus Soften(InstallerStatus status, bool optional)
{
    if (optional && status.IsError())
        status.m_severity = k_severityWarning;
    return status;
}

InstallerStatus CreatedAndDeleted(const char* kind, const std::string& path, const char* function)
{
    std::string format = std::string(kind) + " \"%s\" is being created and deleted in the same pass. "
                                             "{ContactTechSupport} (ConflictManager::" +
                         function + ")";
    return Error(FormatLocalized(format.c_str(), Native(path).c_str()));
}

struct FolderLists
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

bool CollectEntry(const Velmoran::File::ProcessDirRecord* record)
{
    FolderLists* lists = static_cast<FolderLists*>(record->context);
    (record->folderFlag ? lists->folders : lists->files).push_back(record->name);
    return true;
}

} // namespace

InstallerStatus ConflictManager::CheckNameLengths(uint32_t pass, const ConflictObject& object) const
{
    // The refusal comes now rather than at conflict resolution, after everything was written: the
    // object's temporary name, and the trash name of whatever it or a new ancestor replaces.
    size_t longest = PathLength(pass, object);
    for (const ConflictObject* node = &object; node && node->parent; node = node->parent)
    {
        uint32_t state = node->pass[std::min<size_t>(pass, node->pass.size() - 1)].state;
        if (state == FileReplaced || state == FileReplacedByFolder || state == FolderReplacedByFile)
        {
            size_t trash = PathLength(pass, *node->parent) + 1 + node->pass[0].Name().size() + k_trashSuffixLength;
            longest = std::max(longest, trash);
        }
    }
    return longest > k_pathLimit ? Error(FormatLocalized("{PathTooLong}")) : InstallerStatus();
}

void ConflictManager::ClearOptional(ConflictObject& object)
{
    // A cleared object's ancestors were cleared with it, and nothing sets the flag again.
    for (ConflictObject* node = &object; node && node->optional; node = node->parent)
        node->optional = 0;
}

InstallerStatus ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& folder,
                                                      const UninstallInfo& uninstall, ObjectIterator* object)
{
    uint32_t rootLength = Velmoran::File::GetRootChars(folder.c_str());
    std::vector<std::string> chain{StripTrailingSeparators(folder)};
    while (chain.back().size() > rootLength)
        chain.push_back(StripTrailingSeparators(GetFolderPart(chain.back().c_str())));

    for (size_t index = chain.size(); index-- > 0;)
    {
        const std::string& component = chain[index];
        bool isFolder = index == 0;
        ObjectIterator found = FindOrCreateObject(pass, component);
        uint32_t state = found->second.pass[pass].state;
        if (isFolder && object)
            *object = found;
        // Every state that leaves nothing changes below, so only those entries are written.
        if (PathTypeAfter(state) == k_pathTypeNothing)
        {
            PassEntry& entry = found->second.pass.Own(pass);
            // Only the folder itself is removed with its contents at uninstall; new ancestors are not.
            if (isFolder || uninstall.m_type != k_uninstallRecursive)
                entry.uninstallInfo = &uninstall;
        }
        switch (state)
        {
        case Nothing:
            found->second.pass.Own(pass).state = FolderCreated;
            ChooseTemporaryName(pass, found);
            break;
        case FileDeleted:
            found->second.pass.Own(pass).state = FileReplacedByFolder;
            ChooseTemporaryName(pass, found);
            break;
        case FolderDeleted:
            found->second.pass.Own(pass).state = ExistingFolder;
            break;
        case FileReplacedByFolder:
        case FolderCreated:
        case ExistingFolder:
            break;
        case FileCreated:
        case FileReplaced:
        case FolderReplacedByFile:
            return Error(FormatLocalized(
                "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
                Native(component).c_str()));
        case ExistingFile:
            return Error(FormatLocalized("{CouldntCreateFolder%s} ", Native(component).c_str()) +
                         FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                         LastName(component)));
        default:
            Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
        }
    }
    return InstallerStatus();
}

InstallerStatus ConflictManager::RefuseFileOutside(const std::string& p, std::string_view folder,
                                                   bool walkKnownInside)
{
    if (Velmoran::File::IsBelowGuardedFolder(p.c_str()))
    {
        // The walk to a file's folder never looks at the file's own name, so every file of a
        // folder gets the first one's answer while the registrations take the disk as first seen.
        if (walkKnownInside || (!m_insideFolder.empty() && folder == m_insideFolder))
            return InstallerStatus();
        InstallerStatus status = RefuseChangeOutside(p, "AddFile");
        if (!status.IsError())
            m_insideFolder = folder;
        return status;
    }
    // Below no guarded folder the files of one folder come one after another, and resolving the
    // folder for each would only repeat the first file's answer: the folder is judged as the first
    // file found it, as the model keeps the disk. The file's own name is judged each time; one that
    // is a link is followed afresh.
    if (!m_judgedFolderReal.empty() && folder == m_judgedFolder)
    {
        bool isLink = false;
        if (const ObjectNode* own = m_objects.Find(p))
        {
            isLink = own->second.link != 0;
        }
        else
        {
            m_probe.kind = Velmoran::File::ExistsNoFollow(p.c_str(), &isLink, RegistrationProbes());
            m_probe.isLink = isLink;
            m_probe.path = p;
        }
        if (!isLink)
        {
            // The first such name judged tells every later one of the folder, when it can.
            if (m_judgedFiles == JudgedFiles::unknown)
            {
                bool everyName = false;
                const bool inSystem = IsInSystemFolderWithin(p, m_judgedFolderReal, &everyName);
                if (everyName)
                    m_judgedFiles = inSystem ? JudgedFiles::inSystem : JudgedFiles::outside;
                return inSystem ? InSystemFolder(p, "AddFile") : InstallerStatus();
            }
            return m_judgedFiles == JudgedFiles::inSystem ? InSystemFolder(p, "AddFile") : InstallerStatus();
        }
        m_probe.path.clear();
    }
    m_judgedFolder = folder;
    m_judgedFiles = JudgedFiles::unknown;
    return IsInSystemFolder(p, &m_judgedFolderReal) ? InSystemFolder(p, "AddFile") : InstallerStatus();
}

InstallerStatus ConflictManager::AddFile(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                         const ConflictResolution& resolution, bool optional)
{
    VELMORAN_ASSERT(!m_installInProgress);
    if (pass == 0)
        return Soften(PassZero("AddFile"), optional);
    // A look the refusal checks made is good for this registration only.
    struct ForgetProbe
    {
        Probe& probe;
        ~ForgetProbe() { probe.path.clear(); }
    } forgetProbe{m_probe};
    std::string p = ToInternalPath(path);
    InstallerStatus status = IsAbsolutePath(p);
    if (!status.IsError())
        status.Merge(RefuseFolderPath(p, "AddFile"));
    if (status.IsError())
        return Soften(status, optional);
    // The walk to a file in a folder that was missing stops where that folder is missing, the same
    // walk for every file in it: the first file's answer holds for the others.
    const std::string_view folderPart(p.data(), static_cast<size_t>(LastName(p) - p.c_str()));
    std::string_view folderPath = folderPart;
    while (!folderPath.empty() && Velmoran::String::IsPathSeparator(folderPath.back()))
        folderPath.remove_suffix(1);
    const ObjectNode* parent = m_objects.Find(folderPath);
    const bool walkKnownInside = parent && parent->second.walkInside && parent->second.pass[0].state == Nothing;
    InstallerStatus outside = RefuseFileOutside(p, folderPath, walkKnownInside);
    if (outside.IsError())
        return outside;
    // The files of one folder come one after another: once its chain of folders stands in the
    // pass, making it stand again changes nothing, until another kind of registration changes
    // the model.
    if (m_foldersReady.folder.empty() || m_foldersReady.pass != pass || m_foldersReady.folder != folderPart)
    {
        m_foldersReady.folder.clear();
        status.Merge(CreateFoldersForPath(pass, std::string(folderPart), uninstall, nullptr));
        if (status.IsError())
            return Soften(status, optional);
        m_foldersReady = FoldersReady{.folder = std::string(folderPart), .pass = pass};
    }

    ObjectIterator found = FindOrCreateObject(pass, p);
    ConflictObject& object = found->second;
    if (object.parent && object.parent->pass[0].state == Nothing)
        object.parent->walkInside = 1;
    if (!optional)
        ClearOptional(object);

    uint32_t state = object.pass[pass].state;
    InstallerStatus decision;
    switch (state)
    {
    case Nothing:
        state = FileCreated;
        break;
    case FileDeleted:
        state = FileReplaced;
        break;
    case ExistingFile:
        state = FileReplaced;
        decision = resolution.ReplaceFile(p, object.readOnly);
        break;
    case FolderDeleted:
        state = FolderReplacedByFile;
        break;
    case FileCreated:
    case FileReplaced:
    case FolderReplacedByFile:
        break;
    case FileReplacedByFolder:
    case FolderCreated:
    case ExistingFolder:
        return Soften(Error(FormatLocalized("{CouldntCreateFile%s} ", Native(p).c_str()) +
                            FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)", LastName(p))),
                      optional);
    default:
        Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
    }

    // The lengths are measured with the name the file will carry, before the entry changes, so a
    // refusal leaves the model as it was.
    std::string name = PickName(found->FolderText(), object.pass[0].Name(), object, pass);
    PassEntry& entry = object.pass.Own(pass);
    const uint32_t savedState = entry.state;
    const std::string_view savedName = entry.Name();
    entry.state = state;
    entry.SetName(name);
    InstallerStatus lengths = CheckNameLengths(pass, object);
    entry.SetName(savedName);
    entry.state = savedState;
    if (lengths.IsError())
        return Soften(lengths, optional);

    status.Merge(decision);
    if (state != savedState)
        entry.uninstallInfo = &uninstall;
    entry.state = state;
    SetEntryName(object, pass, name);
    return Soften(status, optional);
}

InstallerStatus ConflictManager::AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& uninstall,
                                           const ConflictResolution& resolution, bool optional)
{
    VELMORAN_ASSERT(!m_installInProgress);
    m_foldersReady.folder.clear();
    if (pass == 0)
        return Soften(PassZero("AddFolder"), optional);
    std::string p = StripTrailingSeparators(ToInternalPath(path));
    InstallerStatus status = IsAbsolutePath(p);
    if (status.IsError())
        return Soften(status, optional);
    InstallerStatus outside = RefuseChangeOutside(p, "AddFolder");
    if (outside.IsError())
        return outside;

    uint32_t typeAfter = GetPathTypeAfterPass(pass, p);
    ObjectIterator found;
    status.Merge(CreateFoldersForPath(pass, p, uninstall, &found));
    if (status.IsError())
        return Soften(status, optional);
    if (!optional)
        ClearOptional(found->second);
    InstallerStatus lengths = CheckNameLengths(pass, found->second);
    if (lengths.IsError())
        return Soften(lengths, optional);
    if (typeAfter == k_pathTypeFolder)
        status.Merge(ResolveConflictsAgainstFolderContents(pass, p, resolution, true));
    return Soften(status, optional);
}

InstallerStatus ConflictManager::DeleteFile(uint32_t pass, const std::string& path)
{
    VELMORAN_ASSERT(!m_installInProgress);
    m_foldersReady.folder.clear();
    if (pass == 0)
        return PassZero("DeleteFile");
    std::string p = ToInternalPath(path);
    InstallerStatus status = IsAbsolutePath(p);
    if (!status.IsError())
        status = RefuseFolderPath(p, "DeleteFile");
    if (!status.IsError())
        status = RefuseChangeOutside(p, "DeleteFile");
    if (status.IsError())
        return status;

    ObjectIterator found = FindOrCreateObject(pass, p);
    if (found->second.readOnly)
        return Error(FormatLocalized("{File%sIsReadOnly}%s (ConflictManager::DeleteFile)", Native(p).c_str(),
                                     WriteRefusalCause(p).c_str()));
    switch (found->second.pass[pass].state)
    {
    case ExistingFile:
        found->second.pass.Own(pass).state = FileDeleted;
        return InstallerStatus();
    case FileDeleted:
        return InstallerStatus();
    case Nothing:
    case FolderDeleted:
        return InstallerStatus(k_severityWarning,
                               FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)",
                                               Native(p).c_str()));
    case FileCreated:
    case FileReplaced:
    case FolderReplacedByFile:
        return CreatedAndDeleted("File", p, "DeleteFile");
    case FileReplacedByFolder:
    case FolderCreated:
    case ExistingFolder:
        return Error(FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", Native(p).c_str()));
    default:
        Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
    }
}

InstallerStatus ConflictManager::DeleteFolder(uint32_t pass, const std::string& path)
{
    VELMORAN_ASSERT(!m_installInProgress);
    m_foldersReady.folder.clear();
    if (pass == 0)
        return PassZero("DeleteFolder");
    std::string p = StripTrailingSeparators(ToInternalPath(path));
    InstallerStatus status = IsAbsolutePath(p);
    if (!status.IsError())
        status = RefuseChangeOutside(p, "DeleteFolder");
    if (status.IsError())
        return status;

    ObjectIterator found = FindOrCreateObject(pass, p);
    if (found->second.readOnly)
        return Error(FormatLocalized("{File%sIsReadOnly}%s (ConflictManager::DeleteFolder)", Native(p).c_str(),
                                     WriteRefusalCause(p).c_str()));
    switch (found->second.pass[pass].state)
    {
    case Nothing:
    case FileDeleted:
        return InstallerStatus(
            k_severityWarning,
            FormatLocalized("{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)",
                            Native(p).c_str()));
    case FileCreated:
    case FileReplaced:
    case ExistingFile:
    case FolderReplacedByFile:
        return Error(FormatLocalized("{ErrorDeletingFolder%s}", Native(p).c_str()) +
                     FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)", LastName(p)));
    case FileReplacedByFolder:
    case FolderCreated:
        return CreatedAndDeleted("Folder", p, "DeleteFolder");
    case ExistingFolder:
        found->second.pass.Own(pass).state = FolderDeleted;
        break;
    case FolderDeleted:
        break;
    default:
        Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
    }
    return ResolveConflictsAgainstFolderContents(pass, p, k_conflictResolutionReplace, false);
}

InstallerStatus ConflictManager::MarkContentsDeleted(uint32_t pass, const std::string& folder, uint32_t& count)
{
    // A link is removed as itself: what lies below it belongs to its target, outside this folder.
    const ObjectNode* top = m_objects.Find(folder);
    if (!top || top->second.link)
        return InstallerStatus();
    for (ObjectNode* node : m_objects.Below(*top))
    {
        ConflictObject& object = node->second;
        ExtendPasses(object, pass);
        switch (object.pass[pass].state)
        {
        case ExistingFile:
            object.pass.Own(pass).state = FileDeleted;
            ++count;
            break;
        case ExistingFolder:
            object.pass.Own(pass).state = FolderDeleted;
            ++count;
            break;
        case Nothing:
        case FileDeleted:
        case FolderDeleted:
            break;
        case FileCreated:
        case FileReplaced:
        case FolderReplacedByFile:
            return CreatedAndDeleted("File", node->Path(), "ResolveConflictsAgainstFolderContents");
        case FileReplacedByFolder:
        case FolderCreated:
            return CreatedAndDeleted("Folder", node->Path(), "ResolveConflictsAgainstFolderContents");
        default:
            Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
        }
    }
    return InstallerStatus();
}

InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                                       const ConflictResolution& resolution,
                                                                       bool adding)
{
    switch (resolution.m_strategy)
    {
    case k_conflictWarn:
        if (GetPathTypeBeforePass(pass, folder) != k_pathTypeFolder)
            return InstallerStatus();
        if (!resolution.m_customMessage.empty())
            return InstallerStatus(k_severityWarning, resolution.m_customMessage);
        return InstallerStatus(k_severityWarning, FormatLocalized("{Folder%sAlreadyExists}", Native(folder).c_str()));
    case k_conflictAlreadyInstalled:
        if (GetPathTypeBeforePass(pass, folder) != k_pathTypeFolder)
            return InstallerStatus();
        return Error(AlreadyInstalledText(resolution));
    case k_conflictOverlayFolders:
        return InstallerStatus();
    case k_conflictReplace:
    {
        InstallerStatus status = FindObjectsRecursive(pass, folder, 15);
        if (status.IsError())
            return status;
        uint32_t count = 0;
        status.Merge(MarkContentsDeleted(pass, folder, count));
        if (status.IsError() || !adding)
            return status;
        std::string text = !resolution.m_customMessage.empty()
                               ? resolution.m_customMessage
                               : FormatLocalized("{Folder%sAlreadyExists}", Native(folder).c_str());
        if (count > 0)
            text += FormatLocalized(" {FolderContentsWillBeErased}");
        status.Merge(InstallerStatus(k_severityWarning, text));
        return status;
    }
    default:
        Velmoran::Debug::AssertionFailed("!\"missing case\"", __FILE__, __LINE__);
    }
}

InstallerStatus ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& folder, int32_t depth)
{
    if (depth < 1)
    {
        return Error(FormatLocalized(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)",
            Native(folder).c_str()));
    }
    InstallerStatus status = IsAbsolutePath(folder);
    if (status.IsError())
        return status;
    ObjectIterator found = FindOrCreateObject(0, folder);
    if (found->second.pass[0].state != ExistingFolder || found->second.link)
        return status;

    FolderLists lists;
    // Links come back as file names and the folder itself must not be one: a scan never leaves
    // the tree it was asked about.
    if (!Velmoran::File::ProcessDir(folder.c_str(), &lists, CollectEntry,
                                    Velmoran::File::k_processDirLinksAsFiles | Velmoran::File::k_processDirFolderNotLink))
    {
        return Error(FormatLocalized(
            "{ErrorDeletingFolder%s}%s {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)",
            Native(folder).c_str(), SystemCause(Velmoran::GetLastErrorCode()).c_str()));
    }
    for (const std::string& name : lists.files)
    {
        std::string child = folder + "\\" + name;
        const ConflictObject& object = FindOrCreateObject(pass, child)->second;
        if (object.pass[0].state != ExistingFile && !object.link)
        {
            return Error(FormatLocalized(
                "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
                Native(child).c_str()));
        }
    }
    for (const std::string& name : lists.folders)
    {
        std::string child = folder + "\\" + name;
        if (FindOrCreateObject(pass, child)->second.pass[0].state != ExistingFolder)
        {
            return Error(FormatLocalized(
                "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
                Native(child).c_str()));
        }
        status.Merge(FindObjectsRecursive(pass, child, depth - 1));
        if (status.IsError())
            return status;
    }
    return status;
}

InstallerStatus ConflictManager::IsFolderEmpty(uint32_t pass, const std::string& path, bool& empty)
{
    empty = true;
    m_foldersReady.folder.clear();
    std::string p = StripTrailingSeparators(ToInternalPath(path));
    InstallerStatus status = IsAbsolutePath(p);
    if (!status.IsError())
        status = RefuseChangeOutside(p, "IsFolderEmpty");
    if (status.IsError())
        return status;
    status.Merge(FindObjectsRecursive(pass, p, 15));
    if (status.IsError())
        return status;
    if (const ObjectNode* top = m_objects.Find(p))
    {
        m_objects.ForEachBelow(*top,
                               [&](ObjectNode& node)
                               {
                                   ExtendPasses(node.second, pass);
                                   empty = PathTypeAfter(node.second.pass[pass].state) == k_pathTypeNothing;
                                   return empty;
                               });
    }
    return status;
}
