// Carrying out the conflict manager's plan and taking it back: the creation of the new objects,
// their move into place at resolution, the removal of what they replace, the undo, the retries and
// the report of the net change.
#include "installer/engine/ConflictManager.h"

#include "core/ContainedPath.h"
#include "core/Debug.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/PosixFileLayer.h"
#include "core/PosixPath.h"
#include "core/String.h"
#include "core/SectorWorkerPool.h"
#include "core/WaitClock.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/ProgressBridge.h"
#include "installer/services/StringUtilities.h"
#include "platform/FileReplace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace
{

constexpr uint32_t k_maxAttempts = 50;
constexpr uint32_t k_firstWait = 100;
constexpr uint32_t k_waitStep = 100;
constexpr double k_minimumBudget = 5000;
constexpr double k_maximumBudget = 300000;
constexpr double k_budgetPerByte = 0.00006;

// 0 while not computed.
std::atomic<uint32_t> s_deleteBudget{0};
std::atomic<uint32_t> s_moveBudget{0};

std::string Native(std::string path)
{
    return ToNativePath(std::move(path));
}

InstallerStatus Error(const std::string& message)
{
    return InstallerStatus(k_severityError, message);
}

uint32_t Budget(std::atomic<uint32_t>& budget)
{
    if (budget.load() == 0)
    {
        double bytes = static_cast<double>(InstallerState->m_consumedBytes);
        budget = static_cast<uint32_t>(std::min(k_maximumBudget, std::max(k_minimumBudget, bytes * k_budgetPerByte)));
    }
    return budget.load();
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && Velmoran::String::EqualNoCaseN(a.data(), b.data(), static_cast<uint32_t>(a.size()));
}

std::string LastName(const char* path)
{
    return Velmoran::String::FindFileName(path);
}

std::string LastName(const std::string& path)
{
    return LastName(path.c_str());
}

// What lies at a path, a final symbolic link not followed: a link is an object of its own.
uint32_t KindOf(const char* path, bool* link)
{
    return Velmoran::File::ExistsNoFollow(path, link);
}

// The lstat of a translated path: the translation's own when it found the path as spelled.
bool LookedAt(const Velmoran::File::NativePath& path, struct stat* status)
{
    if (path.lookup == Velmoran::File::Lookup::k_present)
    {
        *status = path.status;
        return true;
    }
    return lstat(path.text, status) == 0;
}

// Gives the new file, in the folder at holds, the old file's mode when they differ: changed
// through its descriptor, never through a link.
void GiveMode(const Velmoran::File::ChangeFolder& at, const struct stat& old)
{
    const int file = openat(at.Folder(), at.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return;
    struct stat fresh;
    if (fstat(file, &fresh) == 0 && S_ISREG(fresh.st_mode) && (fresh.st_mode & 07777) != (old.st_mode & 07777))
        fchmod(file, old.st_mode & 07777);
    close(file);
}

// A replaced file's new version keeps the old one's mode (new files get the umask's), so a file
// the user closed to others stays closed after a patch. Regular files only.
void KeepModeOfReplacedFile(const char* oldPath, const char* newPath)
{
    // The plan spells both as the disk does, and the new file lies beside the one it replaces:
    // both are looked at in the folder of the walk the moves that follow take too, with no path
    // walked again. Reached by that walk, no link on the way leads out of the game.
    Velmoran::File::NativePath oldNative;
    Velmoran::File::NativePath newNative;
    if (!Velmoran::File::TranslateSpelling(oldPath, Velmoran::File::k_posixPathLimit, &oldNative) ||
        !Velmoran::File::TranslateSpelling(newPath, Velmoran::File::k_posixPathLimit, &newNative))
        return;
    {
        Velmoran::File::ChangeFolder at;
        Velmoran::File::ChangeFolder oldAt;
        struct stat old;
        struct stat seen;
        if (at.Open(newNative.text) == Velmoran::File::k_changeFolderOpened && oldAt.ShareFolder(at, oldNative.text) &&
            fstatat(oldAt.Folder(), oldAt.Name(), &old, AT_SYMLINK_NOFOLLOW) == 0)
        {
            if (!S_ISREG(old.st_mode))
                return;
            if (fstatat(at.Folder(), at.Name(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode) &&
                (seen.st_mode & 07777) == (old.st_mode & 07777))
                return;
            GiveMode(at, old);
            return;
        }
    }
    // Spelled otherwise on disk by now, or in another folder: each path is translated.
    if (!Velmoran::File::TranslatePath(oldPath, Velmoran::File::k_posixPathLimit, &oldNative) ||
        !Velmoran::File::TranslatePath(newPath, Velmoran::File::k_posixPathLimit, &newNative))
        return;
    struct stat old;
    if (!LookedAt(oldNative, &old) || !S_ISREG(old.st_mode))
        return;
    // When the modes already agree, one look at the new file settles it without the walk. The
    // look only reads; a change still goes through the walk and the descriptor.
    struct stat seen;
    if (LookedAt(newNative, &seen) && S_ISREG(seen.st_mode) && (seen.st_mode & 07777) == (old.st_mode & 07777))
        return;
    Velmoran::File::ChangeFolder at;
    if (at.Open(newNative.text) == Velmoran::File::k_changeFolderOpened)
        GiveMode(at, old);
}

// The state that finds `before` and leaves `after` (path types), for an entry whose pass before
// was taken back. A folder found and a folder left is the same folder.
uint32_t StateFor(uint32_t before, uint32_t after)
{
    static const uint32_t s_table[3][3] = {
        {Nothing, FileCreated, FolderCreated},
        {FileDeleted, FileReplaced, FileReplacedByFolder},
        {FolderDeleted, FolderReplacedByFile, ExistingFolder},
    };
    return s_table[before][after];
}

// The code of the failure a file call just left. The file layer words most refusals with its own
// code; the call's errno then says why in the system's words (a folder closed to writing:
// "Permission denied"), for the retry's lines and the run's message.
int32_t FailureCode()
{
    const int32_t code = Velmoran::GetLastErrorCode();
    if ((code == 0 || code == Velmoran::File::k_codeFailed) && errno != 0)
        return Velmoran::File::CodeFromErrno(errno);
    return code != 0 ? code : Velmoran::File::k_codeFailed;
}

// Runs one attempt until it works, with waits of 100, 200, 300 ms and so on, for 50 attempts or
// until the budget is spent, or a stop is asked; every failure goes to the install log with the
// system's words for it. With a shared clock the budget is that of every retry sharing it, from
// the first one's start: once it is spent each later one gets its attempt and no wait, so that a
// folder of files that cannot go costs one budget, not one for each of them.
template <typename Attempt>
bool Retry(uint32_t budget, ConflictManager::RetryClock* shared, const std::string& waitingFor,
           const std::string& retryText, const std::string& failureText, Attempt attempt)
{
    const uint32_t start = Velmoran::WaitClock::GetTickMilliseconds();
    if (shared && !std::exchange(shared->started, true))
        shared->start = start;
    const uint32_t budgetStart = shared ? shared->start : start;
    uint32_t wait = k_firstWait;
    for (uint32_t attempts = 1;; ++attempts)
    {
        errno = 0;
        if (attempt())
            return true;
        Velmoran::SetLastErrorCode(FailureCode());
        const std::string cause = SystemCause(Velmoran::GetLastErrorCode());
        const uint32_t now = Velmoran::WaitClock::GetTickMilliseconds();
        const uint32_t elapsed = now - start;
        const bool stopped = shared && shared->stopAsked && shared->stopAsked->load();
        if (attempts == k_maxAttempts || now - budgetStart > budget || stopped)
        {
            InstallLog->AddLine(FormatToString("%s.  (%d attempt(s) in %dms)%s%s", failureText.c_str(), attempts,
                                               elapsed, cause.c_str(), stopped ? "  The update was stopped." : ""));
            return false;
        }
        InstallLog->AddLine(FormatToString("%s.  Will retry.  (%d attempt(s) in %dms)%s", retryText.c_str(), attempts,
                                           elapsed, cause.c_str()));
        // A wait of seconds says on the sheet what it waits for.
        if (shared && attempts == 1)
        {
            ProgressSheetSetMessage(waitingFor + cause, "", 1);
            shared->waitShown = true;
        }
        Velmoran::WaitClock::Sleep(wait);
        wait += k_waitStep;
    }
}

} // namespace

void ConflictManager::ResetRetryBudgets()
{
    s_deleteBudget = 0;
    s_moveBudget = 0;
}

bool ConflictManager::CreateObjects(ResultList& list)
{
    m_installInProgress = 1;
    m_folderProbes.Forget();
    // Registration is over, so no temporary name is picked again: their table goes before the
    // install's largest lists are made.
    m_temporaryNames.Clear();
    // The new objects come folder after folder: each folder is walked once for all the names made
    // in it.
    Velmoran::File::KeptWalks keptWalks;
    for (uint32_t pass = 0; pass <= GetLastPass(); ++pass)
    {
        if (!CreatePass(pass, list))
            return false;
    }
    return true;
}

bool ConflictManager::CreatePass(uint32_t pass, ResultList& list)
{
    if (pass == 0)
        return true;
    for (ObjectNode& node : m_objects)
    {
        ConflictObject& object = node.second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& found = object.pass[pass];
        if (found.created || !CreatesObject(found.state))
            continue;
        PassEntry& entry = object.pass.Own(pass);
        std::string path = BuildPath(pass, object);
        InstallerStatus result;
        if (PathTypeAfter(entry.state) == k_pathTypeFile)
        {
            // Exclusive: an object already at the temporary name is somebody else's, never ours
            // to empty or to move into place.
            // The temporary name was chosen free of every spelling the registration's listing of
            // the folder showed, so it is made as written.
            // One that will replace a file found there is made with that file's mode, which the
            // moves would otherwise give it through a second walk to both.
            InstallerFile file;
            constexpr uint32_t k_mode = Velmoran::File::k_modeExclusive | Velmoran::File::k_modeExactName;
            bool modeTaken = false;
            result = PathTypeAfter(object.pass[0].state) == k_pathTypeFile
                         ? file.CreateLike(path, std::string(object.pass[0].Name()), k_mode, modeTaken)
                         : file.Create(path, k_mode);
            if (!result.IsError())
                entry.created = modeTaken ? k_createdWithMode : 1;
        }
        else if (Velmoran::File::CreateDirectory(path.c_str(), false, 1))
            entry.created = 1;
        else
            result = Error(FormatLocalized("{CouldntCreateFolder%s}%s (ConflictManager::CreateObjects)",
                                           Native(path).c_str(), SystemCause(Velmoran::GetLastErrorCode()).c_str()));
        if (!result.IsShown())
            continue;
        if (object.optional && result.IsError())
            result.m_severity = k_severityWarning;
        list.push_back(result);
        if (result.IsError())
            return false;
    }
    return true;
}

void ConflictManager::NoteWriting(uint32_t pass, const std::string& path, uint32_t progress)
{
    ConflictObject& object = FindOrCreateObject(pass, StripTrailingSeparators(ToInternalPath(path)))->second;
    const PassEntry& entry = object.pass[pass];
    if (PathTypeAfter(entry.state) == k_pathTypeFile && CreatesObject(entry.state) && entry.writing < progress)
        object.pass.Own(pass).writing = progress;
}

void ConflictManager::NoteWritingStarted(uint32_t pass, const std::string& path)
{
    NoteWriting(pass, path, k_writeStarted);
}

void ConflictManager::NoteWritingCompleted(uint32_t pass, const std::string& path)
{
    NoteWriting(pass, path, k_writeCompleted);
}

void ConflictManager::WithdrawIncompleteOutputs(ResultList& list)
{
    for (ObjectNode& node : m_objects)
    {
        ConflictObject& object = node.second;
        // A withdrawal changes the passes after its own but never how far their writers got, so
        // the passes to withdraw can be known before the first.
        std::vector<uint32_t> started;
        object.pass.ForEachRun(
            [&](size_t first, size_t end, const PassEntry& entry)
            {
                if (entry.writing == k_writeStarted)
                    for (size_t pass = std::max<size_t>(first, 1); pass < end; ++pass)
                        started.push_back(static_cast<uint32_t>(pass));
            });
        for (uint32_t pass : started)
            Withdraw(object, pass, list);
    }
}

// The entry takes back what the pass before left, under that pass's name, in every later pass
// that carried the withdrawn name; the next pass that changes the object now finds that.
void ConflictManager::Withdraw(ConflictObject& object, uint32_t pass, ResultList& list)
{
    std::string path = BuildPath(pass, object);
    if (object.pass[pass].created && Velmoran::File::Exists(path.c_str()) != Velmoran::File::missing &&
        !Velmoran::File::Delete(path.c_str()))
        list.push_back(InstallerStatus(
            k_severityWarning,
            FormatLocalized("{ErrorDeletingFile%s}%s (ConflictManager::ResolveConflicts/withdraw)", Native(path).c_str(),
                            SystemCause(Velmoran::GetLastErrorCode()).c_str())));
    const PassEntry before = object.pass[pass - 1];
    PassEntry& entry = object.pass.Own(pass);
    const std::string_view withdrawnName = entry.Name();
    uint32_t left = PathTypeAfter(before.state);
    entry.state = left == k_pathTypeFile ? ExistingFile : left == k_pathTypeFolder ? ExistingFolder : Nothing;
    entry.uninstallInfo = left == k_pathTypeNothing ? &k_uninstallInfoNormal : before.uninstallInfo;
    entry.created = 0;
    entry.writing = k_writeNone;
    entry.SetName(before.Name());
    const PassEntry taken = entry;
    // The carried passes after it take what it now leaves, up to the first pass that changes the
    // object, which now finds that instead. A run's passes share their state, so it ends a run.
    size_t changing = object.pass.size();
    object.pass.ForEachRun(
        [&](size_t first, size_t end, PassEntry& next)
        {
            if (end <= size_t(pass) + 1 || changing < first)
                return;
            if (next.state == ExistingFile || next.state == ExistingFolder || next.state == Nothing)
            {
                next.state = taken.state;
                next.uninstallInfo = taken.uninstallInfo;
                if (EqualNoCase(next.Name(), withdrawnName))
                    next.SetName(taken.Name());
                return;
            }
            changing = first;
        });
    if (changing < object.pass.size())
    {
        PassEntry& next = object.pass.Own(changing);
        next.state = StateFor(left, PathTypeAfter(next.state));
    }
}

namespace
{

// A path as the disk spells it, every name found in its on-disk spelling (an exact match wins),
// with the identity of what is there. "" when a name matches two that differ only in case, or
// when nothing is there.
std::string OnDiskSpelling(const std::string& path, InstallRecord::Identity& identity)
{
    const std::string native = ToNativePath(path);
    // Found as written, it is spelled as on disk: one look for the common case. Below the game
    // it is made in the folder of the walk the moves take, kept from the name before.
    if (Velmoran::File::IsBelowGuardedFolder(native.c_str()))
    {
        Velmoran::File::ChangeFolder at;
        if (at.Open(native.c_str()) == Velmoran::File::k_changeFolderOpened &&
            InstallRecord::IdentityAt(at.Folder(), at.Name(), identity))
            return native;
    }
    if (InstallRecord::IdentityOf(native.c_str(), identity))
        return native;
    if (native.size() >= PATH_MAX)
        return "";
    char text[PATH_MAX];
    std::memcpy(text, native.c_str(), native.size() + 1);
    return Velmoran::File::ResolveCase(text) && InstallRecord::IdentityOf(text, identity) ? text : "";
}

std::string FolderOf(std::string_view native)
{
    const size_t slash = native.rfind('/');
    return std::string(slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash));
}

} // namespace

bool ConflictManager::PlanMoves(MovePlan& moves, ResultList& list)
{
    // One object's move into place: its original (when there is one) goes to the trash name first.
    // The disk paths name every object exactly as it is spelled on disk (the new name as the
    // install spells it), and the moves take them exactly: a name vacated by the first move is
    // never matched by case to a neighbour of another spelling by the second.
    // The disk paths and identities live in the moves themselves (one copy each, the record's);
    // a planned move keeps only the pass whose entry names the temporary (the final and trash
    // names are the last names of its moves' destinations).
    using MoveRecord = InstallRecord::Move;
    // The final and trash names of one folder's objects, answered from one listing of it: nothing
    // of this run changes them until the moves, and a name another process takes meanwhile makes
    // its no-replace move fail.
    Velmoran::File::FolderProbes finalProbes;
    // The newest created pass, unless a later pass already removed it; -1 for none.
    const auto newestCreated = [](const ConflictObject& object)
    {
        int64_t p = -1;
        object.pass.ForEachRun(
            [&](size_t, size_t end, const PassEntry& entry)
            {
                if (entry.removed)
                    p = -1;
                if (entry.created)
                    p = static_cast<int64_t>(end - 1);
            });
        return p;
    };
    // The moves are the run's largest lists: made to measure, not grown by doubling (which holds
    // the old and the new array at once). An original that the model found at pass 0 is counted
    // as replaced; the disk decides below, and a miscount only costs a reallocation.
    size_t created = 0;
    size_t replacing = 0;
    for (const auto& node : m_objects)
    {
        if (newestCreated(node.second) < 0)
            continue;
        ++created;
        replacing += PathTypeBefore(node.second.pass[0].state) != k_pathTypeNothing;
    }
    moves.plan.reserve(created);
    moves.order.reserve(created + replacing);
    // The trash names chosen so far, kept apart from each other; the plan keeps only its moves.
    PathSet trashNames;
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
    {
        ConflictObject& object = it->second;
        const int64_t p = newestCreated(object);
        if (p < 0)
            continue;
        std::string tempPath = BuildPath(static_cast<uint32_t>(p), object);
        std::string finalPath = GetFolderPart(tempPath.c_str()) + LastName(it->Path());
        if (EqualNoCase(tempPath, finalPath))
            continue;
        MoveRecord into;
        MoveRecord aside;
        into.from = OnDiskSpelling(tempPath, into.object);
        // The final and trash paths are built in one buffer, each kept once as the record's text.
        std::string joined = FolderOf(into.from) + "/";
        const size_t folderLength = joined.size();
        joined += Velmoran::String::FindFileName(finalPath.c_str());
        into.to = joined;
        std::string trashName;
        bool link = false;
        if (Velmoran::File::ExistsNoFollow(finalPath.c_str(), &link, &finalProbes) != Velmoran::File::missing)
        {
            const std::string original = OnDiskSpelling(finalPath, aside.object);
            // Spelled on disk as the install spells it (the common case), the original's name and
            // the new file's are one text.
            aside.from = original == into.to ? into.to : InstallRecord::PathText(original);
            std::string trashPath = FormatToString("%s.%s", finalPath.c_str(), "Trash");
            while (Velmoran::File::ExistsNoFollow(trashPath.c_str(), &link, &finalProbes) !=
                       Velmoran::File::missing ||
                   trashNames.count(trashPath))
                trashPath = FormatToString("%s.%08x.%s", finalPath.c_str(), Random(), "Trash");
            trashName = LastName(trashPath);
            joined.resize(folderLength);
            joined += trashName;
            aside.to = joined;
            trashNames.insert(std::move(trashPath));
        }
        if (into.from.empty() || (!trashName.empty() && aside.from.empty()))
        {
            list.push_back(Error(FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} "
                                                 "(ConflictManager::ResolveConflicts/spelling)",
                                                 Native(tempPath).c_str(), Native(finalPath).c_str())));
            return false;
        }
        // Made with the mode of the file it replaces, when that is still the file of the name it
        // was made after.
        const bool modeGiven = !trashName.empty() && object.pass[static_cast<size_t>(p)].created == k_createdWithMode &&
                               LastName(aside.from.c_str()) == object.pass[0].Name();
        if (!trashName.empty())
            moves.order.push_back(std::move(aside));
        moves.plan.push_back({.object = &object,
                              .into = static_cast<uint32_t>(moves.order.size()),
                              .pass = static_cast<uint32_t>(p),
                              .replaces = !trashName.empty(),
                              .modeGiven = modeGiven});
        moves.order.push_back(std::move(into));
    }
    moves.asideMoves.reserve(replacing);
    for (const PlannedMove& move : moves.plan)
        if (move.replaces)
            moves.asideMoves.emplace_back(move.object, move.into - 1);
    std::sort(moves.asideMoves.begin(), moves.asideMoves.end());
    return true;
}

const InstallRecord::Move* ConflictManager::AsideMove(const MovePlan& moves, const ConflictObject& object) const
{
    const auto found = std::lower_bound(moves.asideMoves.begin(), moves.asideMoves.end(),
                                        std::pair<const ConflictObject*, size_t>(&object, 0));
    return found != moves.asideMoves.end() && found->first == &object ? &Order(moves)[found->second] : nullptr;
}

bool ConflictManager::IsMovedAside(const MovePlan& moves, const ConflictObject& object, const std::string& path) const
{
    const InstallRecord::Move* aside = AsideMove(moves, object);
    return aside != nullptr && EqualNoCase(LastName(path), LastName(aside->to.c_str()));
}

bool ConflictManager::AddMovedFolders(const MovePlan& moves, Velmoran::Platform::FileSystemSync& durable,
                                      ResultList& list)
{
    std::set<std::string> seen;
    for (const PlannedMove& move : moves.plan)
    {
        const std::string folder = FolderOf(moves.order[move.into].from);
        if (seen.insert(folder).second && !durable.Add(folder))
        {
            list.push_back(Error(FormatToString("The folder \"%s\" could not be written to the disk (%s). "
                                                "(ConflictManager::ResolveConflicts/sync)",
                                                folder.c_str(), std::strerror(errno))));
            return false;
        }
    }
    return true;
}

std::vector<InstallRecord::Object> ConflictManager::IdentifyTemporaries(const MovePlan& moves) const
{
    std::vector<InstallRecord::Object> temporaries = CollectTemporaries();
    // A moved temporary was looked up for its move already: found by the spelling on disk, which
    // is the model's unless the name on disk differs in case (then it is looked up again).
    std::unordered_map<std::string_view, const InstallRecord::Move*> lookedUp;
    lookedUp.reserve(moves.plan.size());
    for (const PlannedMove& move : moves.plan)
        lookedUp.emplace(moves.order[move.into].from, &moves.order[move.into]);
    for (InstallRecord::Object& temporary : temporaries)
    {
        const auto found = lookedUp.find(temporary.path);
        if (found != lookedUp.end())
        {
            temporary.identity = found->second->object;
            temporary.path = found->second->from;
            continue;
        }
        // One that cannot be found keeps no identity, and no undo removes what takes its name.
        std::string onDisk = OnDiskSpelling(temporary.path.Copy(), temporary.identity);
        if (!onDisk.empty())
            temporary.path = std::move(onDisk);
    }
    return temporaries;
}

void ConflictManager::RenamePlannedEntries(const MovePlan& moves, const PlannedMove& move)
{
    const std::vector<InstallRecord::Move>& order = Order(moves);
    // A copy: the entry that names the temporary is renamed on the way.
    const std::string temporaryName(move.object->pass[move.pass].Name());
    RenameEntries(*move.object, temporaryName, LastName(order[move.into].to.c_str()),
                  move.replaces ? LastName(order[move.into - 1].to.c_str()) : std::string());
}

bool ConflictManager::RecordPlan(MovePlan& moves, std::vector<InstallRecord::Object> temporaries, ResultList& list)
{
    if (m_recordFolder.empty())
        return true;
    // The moves as planned, kept once: by the record.
    m_record.moves = std::move(moves.order);
    m_record.temporaries = std::move(temporaries);
    // What RemoveObjects will delete once the names have changed: the names are changed in the
    // model for the count, then put back, since nothing has moved yet. The saved names, as many
    // as the moved objects' runs, are gone before the record is written.
    {
        // Put back however the count ends: memory that runs out in it must not leave the model
        // naming the originals where the temporaries are, or the undo removes the originals.
        struct SavedNames
        {
            std::vector<std::pair<PassEntry*, std::string_view>> names;
            SavedNames() = default;
            SavedNames(const SavedNames&) = delete;
            SavedNames& operator=(const SavedNames&) = delete;
            ~SavedNames()
            {
                for (auto& [entry, name] : names)
                    entry->SetName(name);
            }
        } saved;
        size_t runs = 0;
        for (const PlannedMove& move : moves.plan)
            runs += move.object->pass.RunCount();
        saved.names.reserve(runs);
        for (const PlannedMove& move : moves.plan)
            move.object->pass.ForEachRun([&](size_t, size_t, PassEntry& entry)
                                         { saved.names.emplace_back(&entry, entry.Name()); });
        for (const PlannedMove& move : moves.plan)
            RenamePlannedEntries(moves, move);
        m_record.deletions = CollectDeletions(moves);
    }
    return (m_record.moves.empty() && m_record.deletions.empty()) || WriteRecord(InstallRecord::Stage::Planned, list);
}

std::vector<uint32_t> ConflictManager::MakeMoves(const MovePlan& moves, InstallerStatus& status)
{
    const std::vector<InstallRecord::Move>& order = Order(moves);
    // As places in the order; as many as it holds at most, so never grown by doubling at the peak.
    std::vector<uint32_t> made;
    made.reserve(order.size());
    // The moves come a folder at a time: their sidecars are sought a few hundred moves at a time.
    Velmoran::File::SidecarBatch sidecars;
    for (const PlannedMove& move : moves.plan)
    {
        if (status.IsError())
            break;
        const InstallRecord::Move& into = order[move.into];
        if (!move.replaces)
        {
            if (MoveWithRetry(into.from.c_str(), into.to.c_str(), true))
                made.push_back(move.into);
            else
                status.Merge(Error(FormatLocalized(
                    "{CouldntRename%sTo%s}%s {ContactTechSupport} (ConflictManager::ResolveConflicts/1)",
                    into.from.c_str(), into.to.c_str(), SystemCause(Velmoran::GetLastErrorCode()).c_str())));
            continue;
        }
        const InstallRecord::Move& aside = order[move.into - 1];
        if (!move.modeGiven)
            KeepModeOfReplacedFile(aside.from.c_str(), into.from.c_str());
        if (!MoveWithRetry(aside.from.c_str(), aside.to.c_str(), true))
        {
            status.Merge(
                Error(FormatLocalized("{CouldntRename%sTo%s}%s {ContactTechSupport} (ConflictManager::ResolveConflicts/3)",
                                      aside.from.c_str(), aside.to.c_str(),
                                      SystemCause(Velmoran::GetLastErrorCode()).c_str())));
            continue;
        }
        made.push_back(move.into - 1);
        if (MoveWithRetry(into.from.c_str(), into.to.c_str(), true))
            made.push_back(move.into);
        else
            status.Merge(
                Error(FormatLocalized("{CouldntRename%sTo%s}%s {ContactTechSupport} (ConflictManager::ResolveConflicts/2)",
                                      into.from.c_str(), into.to.c_str(),
                                      SystemCause(Velmoran::GetLastErrorCode()).c_str())));
    }
    return made;
}

void ConflictManager::RevertMoves(const MovePlan& moves, const std::vector<uint32_t>& made,
                                  Velmoran::Platform::FileSystemSync& durable, ResultList& list)
{
    const std::vector<InstallRecord::Move>& order = Order(moves);
    std::vector<InstallRecord::Move> standing;
    for (auto move = made.rbegin(); move != made.rend(); ++move)
    {
        const InstallRecord::Move& back = order[*move];
        // The object stays where the failed revert found it, and the user must be told where.
        if (MoveWithRetry(back.to.c_str(), back.from.c_str(), true))
            continue;
        standing.insert(standing.begin(), back);
        list.push_back(Error(FormatLocalized("{CouldntRename%sTo%s}%s ", back.to.c_str(), back.from.c_str(),
                                             SystemCause(Velmoran::GetLastErrorCode()).c_str()) +
                             FormatToString("It was left at \"%s\". (ConflictManager::ResolveConflicts/rollback)",
                                            back.to.c_str())));
    }
    // What was put back reaches the disk before the record changes; a folder the revert left
    // elsewhere is past helping here, and the record still names it.
    if (!made.empty())
        (void)durable.Sync();
    if (standing.empty())
    {
        DiscardRecord();
        return;
    }
    // An original that could not be put back is put back by the next start, from the record, which
    // must now name only the moves that stand: the temporaries go next, and a move never made would
    // otherwise look like one whose temporary is gone.
    if (m_recordWritten)
    {
        m_record.moves = standing;
        ResultList ignored;
        WriteRecord(InstallRecord::Stage::Planned, ignored);
    }
}

bool ConflictManager::ResolveConflicts(ResultList& list)
{
    const uint32_t last = GetLastPass();
    // The moves of the names of one folder come one after another: the folder is walked once for
    // them all (a folder moved or removed is walked afresh after).
    Velmoran::File::KeptWalks keptWalks;
    // Archives still open on the global stack are closed before any file moves.
    InstallerStatus status = InstallerState->PopGlobalArchives();
    if (status.IsError())
    {
        list.push_back(status);
        return false;
    }
    WithdrawIncompleteOutputs(list);

    // Every move is decided before the first is made, so that the record can name them all.
    MovePlan moves;
    if (!PlanMoves(moves, list))
        return false;
    // Every new file's bytes, the names made in the new folders and the moves must be on disk
    // before the commit mark, or a power cut could leave the mark without them and the originals
    // deleted. One sync of each file system they lie on does it all at once.
    Velmoran::Platform::FileSystemSync durable;
    if (!AddMovedFolders(moves, durable, list))
        return false;
    // The new files' bytes head for the disk while the moves are made; the sync before the commit
    // mark then waits for less. It is still made, whole, after the moves.
    durable.StartEarly();
    if (!RecordPlan(moves, IdentifyTemporaries(moves), list))
        return false;

    const std::vector<uint32_t> made = MakeMoves(moves, status);
    // A process that ends with this run needs no more watched folders: given up now, they are
    // retired while the sync waits instead of at the exit.
    if (m_leaveModelToProcessEnd)
        Velmoran::File::StopWatchingFolders();
    // The commit point is the mark on disk: without it the next start would undo what follows. The
    // new names must be on disk before it, or a power cut could leave the mark without them.
    if (!status.IsError() && !durable.Sync())
        status.Merge(Error(FormatToString("The new files could not be written to the disk (%s). "
                                          "(ConflictManager::ResolveConflicts/sync)",
                                          std::strerror(errno))));
    if (!status.IsError() && (!m_recordWritten || WriteRecord(InstallRecord::Stage::Committed, list)))
    {
        for (const PlannedMove& move : moves.plan)
            RenamePlannedEntries(moves, move);
        m_committed = true;
        for (uint32_t pass = 0; pass <= last; ++pass)
            RemoveObjects(pass, moves, list);
        return true;
    }
    if (status.IsError())
        list.push_back(status);
    RevertMoves(moves, made, durable, list);
    return false;
}

void ConflictManager::SetRecordContext(const std::string& installFolder, std::vector<std::string> cleanup,
                                       std::string finish)
{
    m_record = InstallRecord::Record{};
    m_recordWritten = false;
    m_recordFolder.clear();
    const std::string folder = StripTrailingSeparators(Native(installFolder));
    if (folder.empty())
        return;
    m_recordFolder = folder;
    m_record.folder = folder;
    // Drawn from the system, so that no two runs (of two games that share one log, say) share one.
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes))
    {
        for (const unsigned char byte : bytes)
            m_record.entryMark += FormatToString("%02x", byte);
    }
    m_record.cleanup = std::move(cleanup);
    m_record.finish = std::move(finish);
}

bool ConflictManager::WriteRecord(InstallRecord::Stage stage, ResultList& list)
{
    if (m_record.game.empty())
        m_record.game = InstallRecord::RealFolderPath(m_recordFolder);
    std::string reason = "the install folder cannot be resolved";
    m_record.stage = stage;
    InstallRecord::SetRoots(m_record);
    if (!m_record.game.empty() && InstallRecord::Write(m_record, reason))
    {
        m_recordWritten = true;
        return true;
    }
    list.push_back(Error(FormatToString("The record of this update could not be kept (%s), so nothing was changed. "
                                        "(ConflictManager::ResolveConflicts/record)",
                                        reason.c_str())));
    return false;
}

void ConflictManager::NotePostflightDone()
{
    ResultList ignored;
    // Without this mark a recovery only adds that files may be left behind.
    if (m_recordWritten && m_committed)
        WriteRecord(InstallRecord::Stage::Postflight, ignored);
}

void ConflictManager::DiscardRecord()
{
    if (m_recordWritten && InstallRecord::Remove(m_record.game))
        m_recordWritten = false;
}

bool ConflictManager::AbandonRecord(ResultList& list)
{
    if (!m_recordWritten || m_committed)
        return true;
    std::vector<InstallerStatus> problems;
    const InstallRecord::UndoResult undone = InstallRecord::UndoMoves(m_record, problems);
    list.insert(list.end(), problems.begin(), problems.end());
    if (undone != InstallRecord::UndoResult::Done)
        return false;
    DiscardRecord();
    return true;
}

std::vector<InstallRecord::Object> ConflictManager::CollectDeletions(const MovePlan& moves) const
{
    // A moved-aside original is deleted at the trash name its move gave it: one text for both
    // (the model's spelling of that name is the disk's in the common case).
    const auto trashText = [&](const ConflictObject& object, const std::string& native)
    {
        const InstallRecord::Move* aside = AsideMove(moves, object);
        return aside != nullptr && aside->to == native ? aside->to : InstallRecord::PathText(native);
    };
    const auto removes = [](const ConflictObject& object, uint32_t pass)
    {
        if (object.pass.size() <= pass)
            return false;
        const PassEntry& entry = object.pass[pass];
        return RemovesObject(entry.state) && !entry.removed;
    };
    // Counted first, as the temporaries are: the list lives through the record's writing.
    size_t count = 0;
    for (const auto& node : m_objects)
        for (uint32_t pass = 1; pass < node.second.pass.size() && pass <= GetLastPass(); ++pass)
            count += removes(node.second, pass);
    std::vector<InstallRecord::Object> deletions;
    deletions.reserve(count);
    for (uint32_t pass = 1; pass <= GetLastPass(); ++pass)
    {
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
        {
            const ConflictObject& object = it->second;
            if (!removes(object, pass))
                continue;
            const PassEntry& entry = object.pass[pass];
            const std::string path = BuildPath(pass - 1, object);
            const bool setAside = IsMovedAside(moves, object, path);
            std::string native = Native(path);
            deletions.push_back({setAside ? trashText(object, native) : InstallRecord::PathText(native),
                                 !object.link && PathTypeBefore(entry.state) == k_pathTypeFolder, setAside, {}});
        }
    }
    return deletions;
}

std::vector<InstallRecord::Object> ConflictManager::CollectTemporaries() const
{
    std::vector<InstallRecord::Object> temporaries;
    // Counted first: the list is as long as the install's new objects and lives through the
    // record's writing, the run's peak.
    size_t count = 0;
    for (const auto& [path, object] : m_objects)
    {
        for (uint32_t pass = 1; pass < object.pass.size() && pass <= GetLastPass(); ++pass)
            count += object.pass[pass].created && CreatesObject(object.pass[pass].state);
    }
    temporaries.reserve(count);
    for (uint32_t pass = GetLastPass(); pass >= 1; --pass)
    {
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
        {
            const ConflictObject& object = it->second;
            if (object.pass.size() <= pass)
                continue;
            const PassEntry& entry = object.pass[pass];
            if (entry.created && CreatesObject(entry.state))
                temporaries.push_back(
                    {Native(BuildPath(pass, object)), PathTypeAfter(entry.state) == k_pathTypeFolder, false, {}});
        }
    }
    return temporaries;
}

void ConflictManager::RenameEntries(ConflictObject& object, const std::string& temporaryName,
                                    const std::string& finalName, const std::string& trashName)
{
    // The names are kept once each, when an entry first takes one; a final name that is the
    // object's own (as its first entry has it) is that text.
    std::string_view keptTrash;
    std::string_view keptFinal = object.pass[0].Name() == finalName ? object.pass[0].Name() : std::string_view();
    object.pass.ForEachRun(
        [&](size_t, size_t, PassEntry& entry)
        {
            if (!trashName.empty() && EqualNoCase(entry.Name(), finalName))
            {
                if (keptTrash.empty())
                    keptTrash = m_objects.KeepName(trashName);
                entry.SetName(keptTrash);
            }
            else if (EqualNoCase(entry.Name(), temporaryName))
            {
                if (keptFinal.empty())
                    keptFinal = m_objects.KeepName(finalName);
                entry.SetName(keptFinal);
            }
        });
}

void ConflictManager::RemoveObjects(uint32_t pass, const MovePlan& moves, ResultList& list)
{
    if (pass == 0)
        return;
    // Gathered a window at a time, so the paths held do not grow with the install.
    std::vector<Removal> window;
    window.reserve(k_removalWindow);
    // The originals left are waited for together: a pass's retries share one budget, so that a
    // folder of files that cannot go costs seconds, not seconds for each of them.
    RetryClock clock{.stopAsked = m_stopAsked};
    const auto removeWindow = [&]
    {
        RemoveInTurn(window, clock);
        for (Removal& removal : window)
        {
            if (removal.done)
            {
                removal.object->pass.Own(pass).removed = 1;
                continue;
            }
            const char* format = removal.file ? "{ErrorDeletingFile%s}%s (ConflictManager::RemoveObjects)"
                                              : "{ErrorDeletingFolder%s}%s (ConflictManager::RemoveObjects)";
            list.push_back(Error(FormatLocalized(format, Native(removal.path).c_str(), removal.cause.c_str())));
        }
        window.clear();
    };
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
    {
        ConflictObject& object = it->second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& entry = object.pass[pass];
        if (!RemovesObject(entry.state) || entry.removed)
            continue;
        std::string path = BuildPath(pass - 1, object);
        const bool aside = IsMovedAside(moves, object, path);
        window.push_back({.object = &object,
                          .path = std::move(path),
                          .file = PathTypeBefore(entry.state) == k_pathTypeFile,
                          .setAside = aside});
        if (window.size() == k_removalWindow)
            removeWindow();
    }
    removeWindow();
    if (clock.waitShown)
        ProgressSheetSetMessage("", "", 1);
}

namespace
{

// A run of file removals shared among a few threads, handed out in batches of one folder each.
// Removals in one folder queue behind that folder's lock in the kernel, so the batches come in
// turn from each of the run's folders: threads that take batches one after another work in
// different folders while the run has enough of them.
struct RemovalShare
{
    ConflictManager::Removal* first;
    std::vector<std::pair<size_t, size_t>> batches; // [begin, end) in first
    std::atomic<size_t> next{0};
};

constexpr size_t k_removalBatch = 64;

std::string_view FolderText(const std::string& path)
{
    const size_t separator = path.find_last_of("\\/");
    return std::string_view(path).substr(0, separator == std::string::npos ? 0 : separator);
}

// The batches of a run of removals (whose names of one folder come one after another): each
// folder's names cut into batches, the first batch of every folder, then every second, and so on.
std::vector<std::pair<size_t, size_t>> FolderBatches(const ConflictManager::Removal* first, size_t count)
{
    std::vector<std::pair<size_t, size_t>> folders; // each folder's [begin, end)
    for (size_t begin = 0; begin < count;)
    {
        const std::string_view folder = FolderText(first[begin].path);
        size_t end = begin + 1;
        while (end < count && FolderText(first[end].path) == folder)
            ++end;
        folders.emplace_back(begin, end);
        begin = end;
    }
    std::vector<std::pair<size_t, size_t>> batches;
    batches.reserve(count / k_removalBatch + folders.size());
    for (size_t round = 0, added = 1; added > 0; ++round)
    {
        added = 0;
        for (const auto& [begin, end] : folders)
        {
            const size_t from = begin + round * k_removalBatch;
            if (from < end)
            {
                batches.emplace_back(from, std::min(end, from + k_removalBatch));
                ++added;
            }
        }
    }
    return batches;
}

void FirstAttempts(uintptr_t argument)
{
    RemovalShare& share = *reinterpret_cast<RemovalShare*>(argument);
    // Each batch lies in one folder: a thread walks it once.
    Velmoran::File::KeptWalks keptWalks;
    for (;;)
    {
        const size_t taken = share.next.fetch_add(1);
        if (taken >= share.batches.size())
            return;
        for (size_t index = share.batches[taken].first; index < share.batches[taken].second; ++index)
        {
            ConflictManager::Removal& removal = share.first[index];
            errno = 0;
            removal.done = Velmoran::File::Delete(removal.path.c_str());
            // A folder (which unlink refuses), or nothing, is left to the retrying removal on the
            // install thread, as if never tried.
            if (!removal.done && errno != EISDIR && errno != ENOENT)
                removal.firstFailure = FailureCode();
        }
    }
}

} // namespace

void ConflictManager::RemoveInTurn(std::vector<Removal>& removals, RetryClock& clock)
{
    // Every removal here comes after the commit mark, whose record names them all, so the order
    // among the files matters to nobody; a folder still goes after everything before it, which
    // holds what lay inside it. A removal waits on the disk (a file system that discards the
    // freed blocks waits for each), so a long run of files is shared among a few threads.
    size_t start = 0;
    while (start < removals.size())
    {
        size_t end = start;
        while (end < removals.size() && removals[end].file)
            ++end;
        if (end - start >= s_parallelRemovalsFrom)
        {
            RemovalShare share{.first = removals.data() + start,
                               .batches = FolderBatches(removals.data() + start, end - start)};
            Velmoran::WorkerPool* pool = Velmoran::WorkerPool::GetShared();
            Velmoran::PoolWorker* workers[k_removalHelpers] = {};
            pool->Acquire(k_removalHelpers, workers);
            for (Velmoran::PoolWorker* worker : workers)
                (void)worker->Post(&FirstAttempts, reinterpret_cast<uintptr_t>(&share));
            FirstAttempts(reinterpret_cast<uintptr_t>(&share));
            for (Velmoran::PoolWorker* worker : workers)
                worker->WaitDone();
            pool->Release(k_removalHelpers, workers);
        }
        // What a first attempt left (and every removal of a short run, or a folder) is removed
        // here, with the retries and their log lines; a failed first attempt counts as the first.
        const size_t last = std::max(end, start + 1);
        for (size_t index = start; index < last && index < removals.size(); ++index)
        {
            Removal& removal = removals[index];
            if (removal.done)
                continue;
            removal.done = DeleteWithRetry(removal.path.c_str(), removal.firstFailure, &clock,
                                           removal.setAside ? WhenGone::Deleted : WhenGone::Fails);
            if (!removal.done)
                removal.cause = SystemCause(Velmoran::GetLastErrorCode());
        }
        start = last;
    }
}

void ConflictManager::UncreateObjects(ResultList& list)
{
    // Past the commit point the model names the new objects by their final names, and what they
    // replaced is gone: deleting them would lose both.
    if (m_committed)
        return;
    for (uint32_t pass = GetLastPass(); pass >= 1; --pass)
        UncreatePass(pass, list);
}

void ConflictManager::UncreatePass(uint32_t pass, ResultList& list)
{
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
    {
        ConflictObject& object = it->second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& found = object.pass[pass];
        if (!found.created || !CreatesObject(found.state))
            continue;
        PassEntry& entry = object.pass.Own(pass);
        std::string path = BuildPath(pass, object);
        bool file = PathTypeAfter(entry.state) == k_pathTypeFile;
        bool done = file ? Velmoran::File::Delete(path.c_str()) : Velmoran::File::RemoveDirectory(path.c_str());
        const std::string cause = done ? "" : SystemCause(Velmoran::GetLastErrorCode());
        // A temporary that is no longer there (a failed revert left it moved into place) has
        // nothing left to delete.
        bool link = false;
        if (!done && Velmoran::File::ExistsNoFollow(path.c_str(), &link) != Velmoran::File::missing)
            list.push_back(InstallerStatus(
                k_severityWarning,
                FormatLocalized(file ? "{ErrorDeletingFile%s}%s (ConflictManager::UncreateObjects)"
                                     : "{ErrorDeletingFolder%s}%s (ConflictManager::UncreateObjects)",
                                Native(path).c_str(), cause.c_str())));
        entry.created = 0;
    }
}

bool ConflictManager::DeleteWithRetry(const char* path, int32_t firstFailure, RetryClock* shared,
                                      WhenGone whenGone)
{
    // What a failure's message names of the system's words is this call's, never an older one's.
    Velmoran::SetLastErrorCode(0);
    if (!path || !*path)
        return false;
    bool link = false;
    uint32_t kind = KindOf(path, &link);
    if (kind == Velmoran::File::missing)
        return whenGone == WhenGone::Deleted;
    // The failed deletion's own code and errno stay the ones its message names.
    const auto gone = [&]
    {
        if (whenGone != WhenGone::Deleted)
            return false;
        const int32_t code = Velmoran::GetLastErrorCode();
        const int error = errno;
        bool linked = false;
        const bool missing = KindOf(path, &linked) == Velmoran::File::missing;
        Velmoran::SetLastErrorCode(code);
        errno = error;
        return missing;
    };
    uint32_t budget = Budget(s_deleteBudget);
    // A link goes as itself, whatever it points to.
    bool file = link || kind == Velmoran::File::k_kindFile;
    return Retry(budget, shared, shared ? FormatToString("Waiting to delete %s", Native(path).c_str()) : std::string(),
                 FormatToString("Error deleting %s", path), FormatToString("Failed to delete %s", path),
                 [&]
                 {
                     if (const int32_t code = std::exchange(firstFailure, 0))
                     {
                         Velmoran::SetLastErrorCode(code);
                         return false;
                     }
                     return (file ? Velmoran::File::Delete(path) : Velmoran::File::RemoveDirectory(path)) ||
                            gone();
                 });
}

bool ConflictManager::MoveWithRetry(const char* from, const char* to, bool exactNames)
{
    Velmoran::SetLastErrorCode(0); // as for a deletion
    if (!from || !*from || !to || !*to)
        return false;
    const auto move = [&] { return exactNames ? Velmoran::File::MoveExactNames(from, to) : Velmoran::File::Move(from, to); };
    // The source is nearly always there; it is looked for only when the first attempt fails.
    if (move())
        return true;
    bool link = false;
    if (KindOf(from, &link) == Velmoran::File::missing)
        return false;
    uint32_t budget = Budget(s_moveBudget);
    bool firstDone = false; // that attempt failed, and counts and is logged as the first
    return Retry(budget, nullptr, std::string(), FormatToString("Error moving %s to %s", from, to),
                 FormatToString("Failed to move %s to %s", from, to),
                 [&] { return std::exchange(firstDone, true) && move(); });
}

void ConflictManager::CollectChanges(PathInfoMap& createdFiles, PathInfoMap& replacedFiles, PathSet& deletedFiles,
                                     PathInfoMap& createdFolders, PathInfoMap& replacedFolders, PathSet& deletedFolders)
{
    for (const auto& [key, object] : m_objects)
    {
        int32_t file = 0;
        int32_t folder = 0;
        PathInfoMap* last = nullptr;
        // Every pass counts: a change repeated in a run of equal entries counts once a pass.
        const auto count = [&](uint32_t state)
        {
            switch (state)
            {
            case FileDeleted:
                --file;
                last = nullptr;
                break;
            case FileCreated:
                ++file;
                last = &replacedFiles;
                break;
            case FileReplaced:
                last = &replacedFiles;
                break;
            case FileReplacedByFolder:
                --file;
                ++folder;
                last = &replacedFolders;
                break;
            case FolderDeleted:
                --folder;
                last = nullptr;
                break;
            case FolderCreated:
                ++folder;
                last = &replacedFolders;
                break;
            case FolderReplacedByFile:
                ++file;
                --folder;
                last = &replacedFiles;
                break;
            default:
                break;
            }
        };
        object.pass.ForEachRun(
            [&](size_t first, size_t end, const PassEntry& entry)
            {
                if (entry.state == Nothing || entry.state == ExistingFile || entry.state == ExistingFolder)
                    return;
                for (size_t repeat = first; repeat < end; ++repeat)
                    count(entry.state);
            });
        char text[1024];
        if (file < -1 || file > 1)
        {
            Velmoran::String::Format1024(text, "Unbalanced file count %d. path=%s\n", file, key.c_str());
            Velmoran::DebugPrint(text);
        }
        if (folder < -1 || folder > 1)
        {
            Velmoran::String::Format1024(text, "Unbalanced folder count %d. path=%s\n", folder, key.c_str());
            Velmoran::DebugPrint(text);
        }
        if (file + folder < -1 || file + folder > 1)
        {
            Velmoran::String::Format1024(text, "Unbalanced object count %d+%d. path=%s\n", file, folder, key.c_str());
            Velmoran::DebugPrint(text);
        }
        const UninstallInfo* info = object.pass.back().uninstallInfo;
        if (file < 0)
            deletedFiles.insert(key);
        else if (file > 0)
            createdFiles.emplace(key, info);
        if (folder < 0)
            deletedFolders.insert(key);
        else if (folder > 0)
            createdFolders.emplace(key, info);
        if (file == 0 && folder == 0 && last)
            last->emplace(key, info);
    }
}

void ConflictManager::LogChanges()
{
    PathInfoMap createdFiles, replacedFiles, createdFolders, replacedFolders;
    PathSet deletedFiles, deletedFolders;
    CollectChanges(createdFiles, replacedFiles, deletedFiles, createdFolders, replacedFolders, deletedFolders);
    auto log = [](const char* format, const std::string& key)
    { InstallLog->AddLine(FormatLocalized(format, Native(key).c_str())); };
    for (const PathInfoMap* folders : {&createdFolders, &replacedFolders})
        for (const auto& entry : *folders)
            log("{InstalledFolder%s}", entry.first);
    for (const PathInfoMap* files : {&createdFiles, &replacedFiles})
        for (const auto& entry : *files)
            log("{InstalledFile%s}", entry.first);
    for (const std::string& key : deletedFiles)
        log("{DeletedFile%s}", key);
    for (const std::string& key : deletedFolders)
        log("{DeletedFolder%s}", key);
}
