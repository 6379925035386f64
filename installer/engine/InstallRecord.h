// The durable record of an install's commit point. Before the conflict manager moves the first
// object it writes down every planned move (temporary, trash and final names), every temporary
// object it created, and what stays to be done once the new objects are in place: the deletions
// (the trash among them), the leftover clean-up and the finish step. After the last move it
// writes the commit mark, and again once the postflight work has run; the record goes when the
// run is over. Each write reaches the disk before the step after it (write, fsync, rename, fsync
// of the folder), so a run killed at any moment leaves a record that tells the next start what to
// do: without the mark, move the originals back and remove the temporaries; with it, finish.
//
// Every path lies below one of the record's roots: the install folder, and the folders of what the
// run changes elsewhere (its log, say). The records live in a lasting per-user folder ("Update
// Records" in the user data folder's "Velmoran", mode 0700), one per game folder, named after a
// hash of the folder's real path.
// Every step of a recovery is idempotent, so a recovery killed in turn is simply run again.
// Each move and temporary carries the identity of the object it names (device, inode and, for a
// file, size), so an undo only ever moves back the very object the run moved and only removes the
// very temporaries the run made: a name that holds anything else is never touched.
//
// Threading: no shared state beyond the files; the install thread writes a record while the main
// thread is idle, start-up reads and replays one before any other thread runs.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace InstallRecord
{

inline constexpr uint32_t k_formatVersion = 2;

enum class Stage : uint32_t
{
    Planned,    // nothing was committed: undo
    Committed,  // every new object is in place: finish
    Postflight, // committed, and the postflight work ran
};

// Which object a name held when the record was written; a zero inode is no identity at all.
struct Identity
{
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1; // a regular file's; -1 for anything else
    bool operator==(const Identity&) const = default;
};

// The identity of what is at the path itself (a final link not followed, every name as spelled);
// false when nothing is there or it cannot be asked.
bool IdentityOf(const char* path, Identity& identity);
// The same of the name in an open folder.
bool IdentityAt(int folder, const char* name, Identity& identity);

// A path the record names (native). Its text is kept once however many of the record's moves and
// objects name it: a copy shares it, and it never changes. A replaced file's moves and objects name
// three texts (the temporary that a move carries and the undo removes, the name the original leaves
// and the new file takes, the trash name a move gives and the deletion removes) six times over.
// A handle is one pointer (to the count its text follows; none for the empty text): a run names
// several paths for every file it installs, so the handles weigh as much as the texts.
// Threading: the copies of one text count their users without a lock, so they stay on the thread
// that uses the record.
class PathText
{
public:
    PathText() = default;
    // Written as a string: a copy of the text.
    PathText(std::string_view text);
    PathText(const std::string& text) : PathText(std::string_view(text)) {}
    PathText(const char* text) : PathText(std::string_view(text)) {}
    PathText(const PathText& other) noexcept : m_block(other.m_block) { Share(); }
    PathText(PathText&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
    PathText& operator=(const PathText& other) noexcept
    {
        // The new share is taken before the old one goes, so self-assignment keeps the count.
        uint32_t* previous = std::exchange(m_block, other.m_block);
        Share();
        Release(previous);
        return *this;
    }
    PathText& operator=(PathText&& other) noexcept
    {
        if (this != &other)
            Release(std::exchange(m_block, std::exchange(other.m_block, nullptr)));
        return *this;
    }
    ~PathText() { Release(m_block); }

    // Read as the std::string it replaced is.
    // NOLINTBEGIN(readability-identifier-naming)
    const char* c_str() const { return m_block ? reinterpret_cast<const char*>(m_block + 1) : ""; }
    size_t size() const { return std::strlen(c_str()); }
    bool empty() const { return *c_str() == '\0'; }
    // NOLINTEND(readability-identifier-naming)
    operator std::string_view() const { return {c_str(), size()}; }
    std::string Copy() const { return c_str(); }

    friend bool operator==(const PathText& a, const PathText& b) { return std::strcmp(a.c_str(), b.c_str()) == 0; }
    friend bool operator==(const PathText& a, std::string_view b) { return std::string_view(a) == b; }
    friend bool operator==(const PathText& a, const char* b) { return std::strcmp(a.c_str(), b) == 0; }
    friend bool operator==(const PathText& a, const std::string& b) { return std::string_view(a) == b; }

private:
    void Share() const
    {
        if (m_block)
            ++*m_block;
    }
    static void Release(uint32_t* block) noexcept;

    uint32_t* m_block = nullptr; // the count of the handles sharing it, then the text and its null
};

struct Move
{
    PathText from;
    PathText to;
    Identity object; // what the move carries from `from` to `to`
};

struct Object
{
    PathText path;
    bool folder = false;
    bool trash = false; // a replaced original moved aside (deletions only)
    Identity identity;  // temporaries only
};

struct Record
{
    std::string game;   // the real path of the install folder (the record's key)
    std::string folder; // the install folder as the run named it
    // The folders the record's paths lie in: the install folder first, then the folder of each
    // object the run changes elsewhere (its log in the user data folder, say). Never "/" or a
    // system folder.
    std::vector<std::string> roots;
    Stage stage = Stage::Planned;
    std::vector<Move> moves;         // in the order they are made
    std::vector<Object> temporaries; // in the order they are removed
    std::vector<Object> deletions;   // in the order they are made
    std::vector<std::string> cleanup; // folders whose leftover names go after the commit
    std::string finish;               // the folder whose permissions the finish step widens
    // The mark the run's entry in the player's log carries (InstallLog::SetEntryMark); "" in a
    // record of an older build.
    std::string entryMark = {};
};

// The real path of a folder (native, without a trailing '/'); "" when it cannot be resolved.
std::string RealFolderPath(const std::string& folder);

// Where the record of the game folder (a real path) lives; "" when the user data folder is not
// usable.
std::string RecordPathFor(const std::string& game);

enum class GameLock
{
    Taken,       // this process holds the game's lock until it ends
    Busy,        // another updater holds it
    HeldByOther, // another program that could change the game holds a lock: `holder` names it
    NotWritable, // no lock is held: this account cannot create names in the game folder (`error`)
    Unusable,    // it cannot be taken: `error` says why
};

struct GameLockHolder
{
    pid_t process = 0;
    std::string name; // the process's short name
    std::string user;
};

// Takes the updater's lock on the game folder (a real path) and holds it for the rest of the
// process: a write lock of an open file description on the updater's lock file in the folder
// (OwnLockFile::k_gameLockName, mode 0600), which only an account that may write the game can take,
// so no other account can take, block or void it, in this PID namespace or another. The process
// removes the file when it ends normally; a file left by a run that was killed is simply locked
// again. Taking it again in the same process answers Taken.
// A program that could change the game (its user may write the folder) and holds a whole-file lock
// on the folder itself is named; holders that could not change it, or that this process cannot see,
// are no reason to stop.
GameLock LockGame(const std::string& game, int& error, GameLockHolder& holder);

// Fills the record's roots from its paths.
void SetRoots(Record& record);

// Writes the record durably over whatever record the game had. False (with the reason) when any
// step fails; an earlier record is then left as it was.
bool Write(const Record& record, std::string& reason);

// Removes the game's record; true when none is left.
bool Remove(const std::string& game);

enum class ReadResult
{
    None,         // no record for this game
    Found,        // read and checked
    Unreadable,   // cannot be read, is damaged, or lies in a folder that others could change
    OtherVersion, // written in another format version
    OtherGame,    // names another folder, a path outside its roots, or a system folder
};

// Reads the record of the game folder (a real path).
ReadResult Read(const std::string& game, Record& record, std::string& recordPath);

enum class UndoResult
{
    Done,       // every move the record lists is undone, or was never made
    Failed,     // a move back failed: `problems` names it
    Undecided,  // a name holds neither what was moved nor nothing: nothing was touched
    Spent,      // nothing the record names is left at any of its names: nothing was touched
};

// Moves the originals back to their names in the reverse order of the record's moves. A move is
// taken back only when its destination holds the object it moved and its source name is free; one
// whose source still holds the object was never made (or is undone already). Each move is judged
// by its names as they will be once the moves after it are undone, all before the first is made:
// any other state means something else changed the names, and then nothing at all is moved. A
// record none of whose objects is left at any name it may have (another run finished or undid
// the update, say) is spent: there is nothing to take back.
//
// With `kept`, a folder the run made and moved to its name that holds something the record did not
// make (a file the player saved there since) is not taken back, nor is any move inside it: the
// undo would carry that file to a temporary name nobody looks at. `kept` then says which moves
// stand, each such folder and the first thing in it that is not the run's.
struct KeptFolders
{
    std::vector<bool> moves; // per move of the record: left standing
    std::vector<std::pair<std::string, std::string>> folders; // the folder, and what it holds
};
UndoResult UndoMoves(const Record& record, std::vector<InstallerStatus>& problems, KeptFolders* kept = nullptr);

// Where a temporary the record names is now, once the moves `kept` leaves standing stay made.
std::string NameOnceUndone(const Record& record, const KeptFolders& kept, std::string_view path);

// The record's text, and the record read back from one (false when the text is not a whole record
// of this format version; `otherVersion` tells that case apart).
std::string Format(const Record& record);
bool Parse(const std::string& text, Record& record, bool& otherVersion);

} // namespace InstallRecord

// What start-up found and did about an interrupted update of the game folder.
struct RecoveryResult
{
    enum Kind
    {
        Nothing,       // no record
        RolledBack,    // the originals are back, the temporaries gone
        RolledForward, // the update was finished (problems may name what could not be deleted)
        Spent,         // a record that names nothing left in the game: removed
        Refused,       // a record that cannot be used: left in place, the run must stop
        Failed,        // the undo itself failed: the record stays, the run must stop
    };
    Kind kind = Nothing;
    bool postflightDone = false; // rolled forward over a run whose postflight work had run
    std::string entryMark;       // rolled forward: the mark of that run's log entry, if it has one
    std::string recordPath;
    std::vector<InstallerStatus> problems; // errors, each naming its object
};

// Finds the record of the install folder (a native path) and rolls it back or forward, logging
// one line that says which; a record that cannot be used is only reported.
RecoveryResult RecoverInterruptedUpdate(const std::string& installFolder);
