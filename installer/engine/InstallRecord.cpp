#include "installer/engine/InstallRecord.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FolderPermissions.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerPlatform.h"
#include "installer/services/OwnLockFile.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/LockHolders.h"
#include "platform/TreeChanges.h"
#include "platform/TrustedFiles.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <charconv>
#include <functional>
#include <new>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace InstallRecord
{

PathText::PathText(std::string_view text)
{
    if (text.empty())
        return;
    const size_t length = text.size();
    if (length > UINT32_MAX - sizeof(uint32_t) - 1)
        throw std::bad_alloc();
    m_block = static_cast<uint32_t*>(
        Velmoran::Memory::Allocate(static_cast<uint32_t>(sizeof(uint32_t) + length + 1), 0, __FILE__, __LINE__, "PathText"));
    *m_block = 1;
    char* characters = reinterpret_cast<char*>(m_block + 1);
    std::memcpy(characters, text.data(), length);
    characters[length] = '\0';
}

void PathText::Release(uint32_t* block) noexcept
{
    if (block && --*block == 0)
        Velmoran::Memory::Free(block);
}

namespace
{

constexpr const char* k_magic = "Velmoran update record ";
constexpr const char* k_folderName = "/Velmoran/Update Records";
// A record names a few paths per object of an install; anything larger is not one of ours.
constexpr off_t k_largestRecord = 256 * 1024 * 1024;

const char* StageName(Stage stage)
{
    switch (stage)
    {
    case Stage::Planned:
        return "planned";
    case Stage::Committed:
        return "committed";
    case Stage::Postflight:
        return "postflight";
    }
    return "planned";
}

// Tabs and line ends separate the fields: inside a name they are written as %XX, and so is '%'.
// Appended in place: a record names each new file's paths three times, and a string for every
// field would be the record's size again in copies.
void AppendEscaped(std::string& out, std::string_view text)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    size_t start = 0;
    for (size_t at = 0; at < text.size(); ++at)
    {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c != '%' && c != '\t' && c != '\n' && c != '\r')
            continue;
        out.append(text, start, at - start);
        out += '%';
        out += k_hex[c >> 4];
        out += k_hex[c & 15];
        start = at + 1;
    }
    out.append(text.substr(start));
}

// A NUL, written or escaped, is refused: no path holds one, and the record's texts end at it.
bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\0')
            return false;
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const std::string hex = text.substr(i + 1, 2);
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return false;
        const auto c = static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
        if (c == '\0')
            return false;
        out += c;
        i += 2;
    }
    return true;
}

std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

const char* ObjectKind(const Object& object)
{
    return object.trash ? (object.folder ? "trash-folder" : "trash-file") : (object.folder ? "folder" : "file");
}

template <typename Number>
void AppendNumber(std::string& out, Number value)
{
    char text[24]; // the longest 64-bit number, with its sign
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void AppendIdentity(std::string& out, const Identity& identity)
{
    AppendNumber(out, identity.device);
    out += ':';
    AppendNumber(out, identity.inode);
    out += ':';
    AppendNumber(out, identity.size);
}

bool ParseIdentity(const std::string& text, Identity& identity)
{
    unsigned long long device = 0, inode = 0;
    long long size = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llu:%llu:%lld%n", &device, &inode, &size, &used) != 3 ||
        used != static_cast<int>(text.size()) || size < -1)
        return false;
    identity = {.device = device, .inode = inode, .size = size};
    return true;
}

bool ParseObject(const std::vector<std::string>& fields, Object& object, bool identified)
{
    if (fields.size() != (identified ? 4u : 3u))
        return false;
    if (identified && !ParseIdentity(fields[3], object.identity))
        return false;
    const std::string& kind = fields[1];
    object.trash = kind.rfind("trash-", 0) == 0;
    const std::string base = object.trash ? kind.substr(6) : kind;
    if (base != "file" && base != "folder")
        return false;
    object.folder = base == "folder";
    std::string path;
    if (!Unescape(fields[2], path) || path.empty())
        return false;
    object.path = path;
    return true;
}

bool Inside(std::string_view path, std::string_view folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

uint64_t NameHash(const std::string& text)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The records' folder, made when missing; "" when it is missing and cannot be made, or when it is
// not a folder of this user's that nobody else can change.
std::string RecordFolder(bool create)
{
    std::string data;
    if (!(create ? Velmoran::Platform::GetUserDataFolder(data) : Velmoran::Platform::FindUserDataFolder(data)))
        return "";
    const std::string folder = data + k_folderName;
    if (create && Velmoran::Platform::CheckTrustedPath(folder, true) == Velmoran::Platform::Trust::missing)
        Velmoran::Platform::MakeFolders(folder);
    return Velmoran::Platform::CheckTrustedPath(folder, true) == Velmoran::Platform::Trust::trusted ? folder : "";
}

std::string RecordName(const std::string& game)
{
    char name[40];
    std::snprintf(name, sizeof name, "/%016llx.record", static_cast<unsigned long long>(NameHash(game)));
    return name;
}

// Visits every path the record names until visit answers false; answers whether all were
// visited. A record names a few paths for every file of the update: they are visited in place,
// never gathered into a list of their own.
template <typename Visit>
bool EveryPath(const Record& record, Visit visit)
{
    for (const Move& move : record.moves)
        if (!visit(move.from) || !visit(move.to))
            return false;
    for (const std::vector<Object>* list : {&record.temporaries, &record.deletions})
        for (const Object& object : *list)
            if (!visit(object.path))
                return false;
    for (const std::string& folder : record.cleanup)
        if (!visit(folder))
            return false;
    return record.finish.empty() || visit(record.finish);
}

// A write killed before its rename leaves its temporary (".<name>.XXXXXX"); the record it was
// to replace is still whole.
void RemoveUnfinishedWrites(const std::string& folder, const std::string& name)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return;
    const std::string prefix = "." + name + ".";
    while (const dirent* entry = readdir(listing))
    {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const std::string path = folder + "/" + entry->d_name;
        Velmoran::Platform::NoteTreeChange("unlink", path.c_str());
        unlink(path.c_str());
    }
    closedir(listing);
}

} // namespace

std::string RealFolderPath(const std::string& folder)
{
    std::string native = ToNativePath(folder);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    char* resolved = realpath(native.c_str(), nullptr);
    if (resolved == nullptr)
        return "";
    std::string path = resolved;
    std::free(resolved);
    return path;
}

namespace
{

// This program's short name, as the lock list's lookup gives each holder's.
std::string OwnProcessName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The holders of whole-file locks on the folder that could change the game; false when the kernel's
// list cannot be read.
bool FindWritingHolders(const struct stat& folder, std::vector<Velmoran::Platform::LockHolder>& writers)
{
    std::vector<Velmoran::Platform::LockHolder> holders;
    writers.clear();
    if (!Velmoran::Platform::FindLockHolders(folder.st_dev, folder.st_ino, holders))
        return false;
    for (Velmoran::Platform::LockHolder& holder : holders)
        if (Velmoran::Platform::MayWriteFolder(holder, folder.st_uid, folder.st_gid, folder.st_mode))
            writers.push_back(std::move(holder));
    return true;
}

// The holder of a process's record lock on the updater's lock file, as the system names it.
GameLockHolder DescribeProcess(pid_t process)
{
    GameLockHolder holder;
    holder.process = process;
    const std::string folder = "/proc/" + std::to_string(process);
    std::ifstream comm(folder + "/comm");
    std::getline(comm, holder.name);
    struct stat status;
    if (stat(folder.c_str(), &status) == 0)
        holder.user = Velmoran::Platform::UserName(status.st_uid);
    return holder;
}

// Whole-file locks on the game folder itself, which anyone who can open it may take: a holder that
// could change the game is named; one that could not, or that the kernel's list does not show to
// this process (it runs in another PID namespace), is none of the run's business. The folder is
// locked for a moment only to learn whether anyone holds it.
GameLock CheckFolderLocks(const std::string& game, int& error, GameLockHolder& holder)
{
    const int descriptor = open(game.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat folder = {};
    if (descriptor < 0 || fstat(descriptor, &folder) != 0)
    {
        error = errno;
        if (descriptor >= 0)
            close(descriptor);
        return GameLock::Unusable;
    }
    const bool free = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    close(descriptor);
    std::vector<Velmoran::Platform::LockHolder> writers;
    if (free || !FindWritingHolders(folder, writers) || writers.empty())
        return GameLock::Taken;
    const Velmoran::Platform::LockHolder& first = writers.front();
    // An updater of an earlier version locked the folder itself.
    if (first.name == OwnProcessName())
        return GameLock::Busy;
    holder = {.process = first.process, .name = first.name, .user = Velmoran::Platform::UserName(first.user)};
    return GameLock::HeldByOther;
}

std::string s_gameLockPath;
pid_t s_gameLockOwner = 0;

// Removed while still held, so that whoever opened it meanwhile finds the name gone once it holds
// the lock, and opens the next one. A forked child that exits is not the lock's owner.
void RemoveGameLock()
{
    if (getpid() == s_gameLockOwner && !s_gameLockPath.empty())
        unlink(s_gameLockPath.c_str());
}

} // namespace

GameLock LockGame(const std::string& game, int& error, GameLockHolder& holder)
{
    static std::string s_locked;
    error = 0;
    holder = {};
    if (!s_locked.empty() && s_locked == game)
        return GameLock::Taken;
    const std::string path = game + "/" + OwnLockFile::k_gameLockName;
    OwnLockFile::Lock lock;
    switch (OwnLockFile::Take(path, 0, lock))
    {
    case OwnLockFile::Result::Taken:
        break;
    case OwnLockFile::Result::Held:
        // Updaters lock with their description; a process's record lock is some other program's.
        if (lock.holder == 0)
            return GameLock::Busy;
        holder = DescribeProcess(lock.holder);
        return GameLock::HeldByOther;
    case OwnLockFile::Result::NotWritable:
        error = lock.error;
        return GameLock::NotWritable;
    case OwnLockFile::Result::Failed:
        error = lock.error;
        return GameLock::Unusable;
    }
    const GameLock folder = CheckFolderLocks(game, error, holder);
    if (folder != GameLock::Taken)
    {
        unlink(path.c_str());
        close(lock.descriptor);
        return folder;
    }
    // Never closed: the lock lives as long as the description, which the process alone holds.
    s_locked = game;
    s_gameLockPath = path;
    s_gameLockOwner = getpid();
    std::atexit(RemoveGameLock);
    return GameLock::Taken;
}

std::string RecordPathFor(const std::string& game)
{
    const std::string folder = RecordFolder(false);
    return folder.empty() ? "" : folder + RecordName(game);
}

namespace
{

// The record's text in pieces of about k_pieceSize, each handed to `piece` in turn (which may
// empty it); false as soon as one is refused. A record names a few paths for every new file, and
// held whole while it is written it would be the run's largest single allocation.
constexpr size_t k_pieceSize = 64 * 1024;

bool FormatInPieces(const Record& record, const std::function<bool(std::string&)>& piece)
{
    std::string text;
    text.reserve(k_pieceSize + 4096);
    const auto full = [&]
    {
        if (text.size() < k_pieceSize)
            return true;
        const bool taken = piece(text);
        text.clear();
        return taken;
    };
    const auto line = [&](const char* keyword, const std::string& value)
    {
        text += keyword;
        text += '\t';
        AppendEscaped(text, value);
        text += '\n';
        return full();
    };
    text += k_magic + std::to_string(k_formatVersion) + "\n";
    bool taken = line("game", record.game) && line("folder", record.folder);
    text += std::string("stage\t") + StageName(record.stage) + "\n";
    for (const std::string& root : record.roots)
        taken = taken && line("root", root);
    for (const Move& move : record.moves)
    {
        if (!taken)
            return false;
        text += "move\t";
        AppendEscaped(text, move.from);
        text += '\t';
        AppendEscaped(text, move.to);
        text += '\t';
        AppendIdentity(text, move.object);
        text += '\n';
        taken = full();
    }
    for (const Object& object : record.temporaries)
    {
        if (!taken)
            return false;
        text += "temporary\t";
        text += ObjectKind(object);
        text += '\t';
        AppendEscaped(text, object.path);
        text += '\t';
        AppendIdentity(text, object.identity);
        text += '\n';
        taken = full();
    }
    for (const Object& object : record.deletions)
    {
        if (!taken)
            return false;
        text += "delete\t";
        text += ObjectKind(object);
        text += '\t';
        AppendEscaped(text, object.path);
        text += '\n';
        taken = full();
    }
    for (const std::string& folder : record.cleanup)
        taken = taken && line("cleanup", folder);
    if (!record.finish.empty())
        taken = taken && line("finish", record.finish);
    if (!record.entryMark.empty())
        taken = taken && line("entry", record.entryMark);
    // A record cut short is told from a whole one by its last line.
    text += "end\n";
    return taken && piece(text);
}

} // namespace

std::string Format(const Record& record)
{
    std::string whole;
    FormatInPieces(record,
                   [&whole](std::string& piece)
                   {
                       whole += piece;
                       return true;
                   });
    return whole;
}

bool Parse(const std::string& text, Record& record, bool& otherVersion)
{
    record = Record{};
    otherVersion = false;
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();)
    {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false; // every line of a whole record ends
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty() || lines.front().rfind(k_magic, 0) != 0)
        return false;
    const std::string version = lines.front().substr(std::strlen(k_magic));
    if (version != std::to_string(k_formatVersion))
    {
        otherVersion = !version.empty() && version.find_first_not_of("0123456789") == std::string::npos;
        return false;
    }
    bool haveGame = false, haveFolder = false, haveStage = false, ended = false;
    for (size_t index = 1; index < lines.size(); ++index)
    {
        if (ended)
            return false;
        const std::vector<std::string> fields = SplitFields(lines[index]);
        const std::string& keyword = fields[0];
        std::string value;
        if (keyword == "end" && fields.size() == 1)
            ended = true;
        else if (keyword == "game" && fields.size() == 2 && !haveGame)
            haveGame = Unescape(fields[1], record.game) && !record.game.empty();
        else if (keyword == "folder" && fields.size() == 2 && !haveFolder)
            haveFolder = Unescape(fields[1], record.folder) && !record.folder.empty();
        else if (keyword == "stage" && fields.size() == 2 && !haveStage)
        {
            haveStage = true;
            if (fields[1] == "planned")
                record.stage = Stage::Planned;
            else if (fields[1] == "committed")
                record.stage = Stage::Committed;
            else if (fields[1] == "postflight")
                record.stage = Stage::Postflight;
            else
                return false;
        }
        else if (keyword == "move" && fields.size() == 4)
        {
            Move move;
            std::string from, to;
            if (!Unescape(fields[1], from) || !Unescape(fields[2], to) || from.empty() || to.empty() ||
                !ParseIdentity(fields[3], move.object))
                return false;
            move.from = from;
            move.to = to;
            record.moves.push_back(std::move(move));
        }
        else if (keyword == "temporary" || keyword == "delete")
        {
            Object object;
            if (!ParseObject(fields, object, keyword == "temporary"))
                return false;
            (keyword == "temporary" ? record.temporaries : record.deletions).push_back(std::move(object));
        }
        else if (keyword == "root" && fields.size() == 2 && Unescape(fields[1], value) && !value.empty())
            record.roots.push_back(value);
        else if (keyword == "cleanup" && fields.size() == 2 && Unescape(fields[1], value) && !value.empty())
            record.cleanup.push_back(value);
        else if (keyword == "finish" && fields.size() == 2 && record.finish.empty() && Unescape(fields[1], value))
            record.finish = value;
        else if (keyword == "entry" && fields.size() == 2 && record.entryMark.empty() &&
                 Unescape(fields[1], value) && !value.empty() &&
                 std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isalnum(c); }))
            record.entryMark = value;
        else
            return false;
    }
    return ended && haveGame && haveFolder && haveStage;
}

bool Write(const Record& record, std::string& reason)
{
    const std::string folder = RecordFolder(true);
    if (folder.empty())
    {
        reason = "the folder of update records in the user data folder cannot be used";
        return false;
    }
    const std::string path = folder + RecordName(record.game);
    const auto fill = [&record](const Velmoran::Platform::PieceWriter& write)
    {
        return FormatInPieces(record, [&write](std::string& piece) { return write(piece.data(), piece.size()); });
    };
    if (!Velmoran::Platform::ReplaceFile(path, 0600, fill))
    {
        reason = FormatToString("\"%s\" cannot be written: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool Remove(const std::string& game)
{
    const std::string path = RecordPathFor(game);
    if (path.empty())
        return true;
    Velmoran::Platform::NoteTreeChange("unlink", path.c_str());
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

ReadResult Read(const std::string& game, Record& record, std::string& recordPath)
{
    std::string data;
    recordPath.clear();
    if (!Velmoran::Platform::FindUserDataFolder(data))
        return ReadResult::None;
    const std::string folderPath = data + k_folderName;
    const Velmoran::Platform::Trust folderTrust = Velmoran::Platform::CheckTrustedPath(folderPath, true);
    if (folderTrust == Velmoran::Platform::Trust::missing)
        return ReadResult::None;
    recordPath = folderPath + RecordName(game);
    const bool trusted = folderTrust == Velmoran::Platform::Trust::trusted;
    if (trusted)
        RemoveUnfinishedWrites(folderPath, RecordName(game).substr(1));
    Velmoran::Platform::Trust fileTrust = Velmoran::Platform::CheckTrustedPath(recordPath, false);
    if (fileTrust == Velmoran::Platform::Trust::missing)
        return ReadResult::None;
    // Somebody else's folder or file could steer what the recovery moves and deletes.
    if (!trusted)
        return ReadResult::Unreadable;
    const int descriptor = Velmoran::Platform::OpenTrustedFile(recordPath, fileTrust);
    if (descriptor < 0)
        return ReadResult::Unreadable;
    std::string text;
    struct stat info = {};
    bool readable = fstat(descriptor, &info) == 0 && info.st_size <= k_largestRecord;
    if (readable)
    {
        text.resize(static_cast<size_t>(info.st_size));
        readable = Velmoran::Platform::ReadExactly(descriptor, text.data(), text.size());
    }
    close(descriptor);
    if (!readable)
        return ReadResult::Unreadable;
    bool otherVersion = false;
    if (!Parse(text, record, otherVersion))
        return otherVersion ? ReadResult::OtherVersion : ReadResult::Unreadable;
    if (record.game != game || RealFolderPath(record.folder) != game)
        return ReadResult::OtherGame;
    // Only what the run could have changed: below its own folders, none of them the system's.
    if (record.roots.empty() || record.roots.front() != record.folder)
        return ReadResult::OtherGame;
    for (const std::string& root : record.roots)
    {
        if (root.size() < 2 || root.front() != '/' || root.back() == '/' || IsInSystemFolder(root))
            return ReadResult::OtherGame;
    }
    const bool inside = EveryPath(record,
                                  [&](std::string_view path)
                                  {
                                      return std::any_of(record.roots.begin(), record.roots.end(),
                                                         [&](const std::string& root)
                                                         { return path == root || Inside(path, root); });
                                  });
    return inside ? ReadResult::Found : ReadResult::OtherGame;
}

void SetRoots(Record& record)
{
    std::vector<std::string> roots = {record.folder};
    EveryPath(record,
              [&roots](std::string_view path)
              {
                  const bool covered = std::any_of(roots.begin(), roots.end(), [&](const std::string& root)
                                                   { return path == root || Inside(path, root); });
                  if (!covered)
                  {
                      const size_t slash = path.rfind('/');
                      roots.emplace_back(slash == std::string::npos || slash == 0 ? path : path.substr(0, slash));
                  }
                  return true;
              });
    record.roots = std::move(roots);
}

namespace
{

Identity IdentityFrom(const struct stat& status)
{
    return {.device = static_cast<uint64_t>(status.st_dev),
            .inode = static_cast<uint64_t>(status.st_ino),
            .size = S_ISREG(status.st_mode) ? static_cast<int64_t>(status.st_size) : -1};
}

} // namespace

bool IdentityOf(const char* path, Identity& identity)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return false;
    identity = IdentityFrom(status);
    return true;
}

bool IdentityAt(int folder, const char* name, Identity& identity)
{
    struct stat status;
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    identity = IdentityFrom(status);
    return true;
}

namespace
{

// What a name holds, as the undo tells it apart.
enum class Holding
{
    Free,     // nothing at the name (nor at a folder on its way)
    Object,   // the object the record names
    Other,    // something else
    Unasked,  // a name that cannot be asked
};

Holding HoldingAt(const char* path, const Identity& expected)
{
    Identity found;
    if (!IdentityOf(path, found))
        return errno == ENOENT || errno == ENOTDIR ? Holding::Free : Holding::Unasked;
    return expected.inode != 0 && found == expected ? Holding::Object : Holding::Other;
}

bool IsOrIsBelow(std::string_view path, std::string_view name)
{
    return path == name || Inside(path, name);
}

std::string Rebased(std::string_view path, std::string_view from, std::string_view to)
{
    std::string rebased(to);
    rebased += path.substr(from.size());
    return rebased;
}

enum class MoveState
{
    NotMade, // the source holds the object: never made, or undone already
    Made,    // the destination holds the object and the source name is free
    Unknown, // anything else: somebody else changed the names
};

MoveState StateOf(Holding from, Holding to)
{
    if (from == Holding::Object)
        return MoveState::NotMade;
    if (from == Holding::Free && to == Holding::Object)
        return MoveState::Made;
    return MoveState::Unknown;
}

// The undo as it will run, decided on the names alone before anything moves: the moves are taken
// in undo order, and each one's names are read as they will be once the later moves it follows
// are undone. A move inside a folder that a later move put in place names the folder's temporary
// name, which exists again only once that later move is undone.
//
// A name is read against only the later moves that name it or a folder above it, found in the
// moves sorted by their names: an undo of a run that ran out of memory among 200,000 moves took
// minutes when each name was compared with every later move.
class UndoPlan
{
public:
    explicit UndoPlan(const Record& record) : m_moves(record.moves) {}

    // One state per move, in the record's order; false when one cannot be told.
    bool Decide(std::vector<MoveState>& states)
    {
        states.assign(m_moves.size(), MoveState::NotMade);
        SortByName(m_bySource, &Move::from);
        SortByName(m_byDestination, &Move::to);
        for (size_t index = m_moves.size(); index-- > 0;)
        {
            const Move& move = m_moves[index];
            states[index] = StateOf(HoldingOnceUndone(move.from.Copy(), move.object, index, states),
                                    HoldingOnceUndone(move.to.Copy(), move.object, index, states));
            if (states[index] == MoveState::Unknown)
                return false;
        }
        return true;
    }

private:
    using Name = decltype(Move::from) Move::*;

    // Every move's index, ordered by the name, then by the index.
    void SortByName(std::vector<uint32_t>& order, Name name) const
    {
        order.resize(m_moves.size());
        for (size_t index = 0; index < order.size(); ++index)
            order[index] = static_cast<uint32_t>(index);
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b)
                  {
                      const std::string_view first(m_moves[a].*name), second(m_moves[b].*name);
                      const int compared = first.compare(second);
                      return compared < 0 || (compared == 0 && a < b);
                  });
    }

    // The first move after `index` in `order`'s name `name` that the plan found made, or SIZE_MAX.
    size_t FirstMadeAfter(const std::vector<uint32_t>& order, Name field, std::string_view name, size_t index,
                          const std::vector<MoveState>& states) const
    {
        auto at = std::lower_bound(order.begin(), order.end(), std::pair(name, index + 1),
                                   [&](uint32_t move, const std::pair<std::string_view, size_t>& key)
                                   {
                                       const int compared = std::string_view(m_moves[move].*field).compare(key.first);
                                       return compared < 0 || (compared == 0 && move < key.second);
                                   });
        for (; at != order.end() && std::string_view(m_moves[*at].*field) == name; ++at)
            if (states[*at] == MoveState::Made)
                return *at;
        return SIZE_MAX;
    }

    // The first move after `index` that was made and names `name` or a folder above it, as its
    // source or its destination; SIZE_MAX when there is none.
    size_t NextMadeMove(std::string_view name, size_t index, const std::vector<MoveState>& states) const
    {
        size_t first = SIZE_MAX;
        for (size_t end = name.size(); end > 0 && end != std::string_view::npos; end = name.rfind('/', end - 1))
        {
            const std::string_view folder = name.substr(0, end);
            first = std::min({first, FirstMadeAfter(m_bySource, &Move::from, folder, index, states),
                              FirstMadeAfter(m_byDestination, &Move::to, folder, index, states)});
        }
        return first;
    }

    // What the name will hold once every move after `index` that was made is undone: each undo,
    // the last first, is peeled off to find where the name's object is now.
    Holding HoldingOnceUndone(std::string name, const Identity& expected, size_t index,
                              const std::vector<MoveState>& states) const
    {
        for (size_t later = NextMadeMove(name, index, states); later != SIZE_MAX;
             later = NextMadeMove(name, later, states))
        {
            const Move& move = m_moves[later];
            if (!IsOrIsBelow(name, move.from))
                return Holding::Free; // the undo empties the destination it takes the object from
            name = Rebased(name, move.from, move.to);
        }
        return HoldingAt(name.c_str(), expected);
    }

    const std::vector<Move>& m_moves;
    std::vector<uint32_t> m_bySource;
    std::vector<uint32_t> m_byDestination;
};

// Every name where the object of the move at `index` may be now: as recorded, or carried along by
// any of the later moves of a folder it lies in.
void NamesNow(const std::vector<Move>& moves, size_t index, const std::string& name, std::vector<std::string>& names)
{
    names.push_back(name);
    for (size_t later = index + 1; later < moves.size(); ++later)
    {
        if (IsOrIsBelow(name, moves[later].from))
            NamesNow(moves, later, Rebased(name, moves[later].from, moves[later].to), names);
    }
}

// True when some object of the record is still in the game folder (a move's object at any name it
// may have, a temporary the run made), or when a name there cannot be asked. What the record names
// elsewhere (the install log's folders in the user's own data folder, say) no other user's run
// finishes or cleans up, so it says nothing of whether the update was finished.
bool AnyObjectStands(const Record& record)
{
    const auto inGame = [&record](std::string_view path) { return Inside(path, record.folder); };
    std::vector<std::string> names;
    for (size_t index = 0; index < record.moves.size(); ++index)
    {
        names.clear();
        NamesNow(record.moves, index, record.moves[index].from.Copy(), names);
        NamesNow(record.moves, index, record.moves[index].to.Copy(), names);
        for (const std::string& name : names)
        {
            const Holding held = inGame(name) ? HoldingAt(name.c_str(), record.moves[index].object) : Holding::Other;
            if (held == Holding::Object || held == Holding::Unasked)
                return true;
        }
    }
    return std::any_of(record.temporaries.begin(), record.temporaries.end(),
                       [&](const Object& temporary)
                       {
                           if (!inGame(temporary.path))
                               return false;
                           const Holding held = HoldingAt(temporary.path.c_str(), temporary.identity);
                           return held == Holding::Object || held == Holding::Unasked;
                       });
}

void NoteChangedFolder(std::string_view name, std::vector<std::string>& changed)
{
    const size_t slash = name.rfind('/');
    const std::string folder(slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash));
    if (std::find(changed.begin(), changed.end(), folder) == changed.end())
        changed.push_back(folder);
}

// Takes back the moves the plan found made, the last first; the folders whose names changed are
// added to `changed`. A move whose names no longer show it made once the moves after it are undone
// was changed by somebody else meanwhile, or lies in a folder whose own undo failed: it is left.
void TakeBackMoves(const Record& record, const std::vector<MoveState>& states, std::vector<std::string>& changed,
                   std::vector<InstallerStatus>& problems)
{
    for (size_t index = record.moves.size(); index-- > 0;)
    {
        const Move& move = record.moves[index];
        if (states[index] != MoveState::Made)
            continue;
        if (StateOf(HoldingAt(move.from.c_str(), move.object), HoldingAt(move.to.c_str(), move.object)) !=
            MoveState::Made)
        {
            if (problems.empty())
                problems.push_back(InstallerStatus(
                    k_severityError, FormatToString("\"%s\" changed while the update was undone; it was left as it is.",
                                                    move.to.c_str())));
            continue;
        }
        if (!ConflictManager->MoveWithRetry(move.to.c_str(), move.from.c_str(), true))
        {
            problems.push_back(InstallerStatus(
                k_severityError, FormatLocalized("{CouldntRename%sTo%s}%s ", move.to.c_str(), move.from.c_str(),
                                                 SystemCause(Velmoran::GetLastErrorCode()).c_str()) +
                                     FormatToString("It was left at \"%s\".", move.to.c_str())));
            continue;
        }
        NoteChangedFolder(move.from, changed);
        NoteChangedFolder(move.to, changed);
    }
}

// What was put back is on disk before the record that says so changes or goes.
void SyncChangedFolders(const std::vector<std::string>& changed, std::vector<InstallerStatus>& problems)
{
    for (const std::string& folder : changed)
    {
        if (!Velmoran::Platform::SyncToDisk(folder))
            problems.push_back(InstallerStatus(
                k_severityError, FormatToString("The folder \"%s\" could not be written to the disk (%s).",
                                                folder.c_str(), std::strerror(errno))));
    }
}

using ObjectKey = std::pair<uint64_t, uint64_t>;

ObjectKey KeyOf(const Identity& identity)
{
    return {identity.device, identity.inode};
}

// The first name below the folder (walked without following links) that is none of the record's
// objects; "" when everything there is the run's own.
std::string FirstForeignEntry(const std::string& folder, const std::set<ObjectKey>& ours, int depth)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return "";
    std::string found;
    while (found.empty())
    {
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0)
            continue;
        if (ours.count({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}) == 0)
            found = path;
        else if (S_ISDIR(status.st_mode) && depth < 64)
            found = FirstForeignEntry(path, ours, depth + 1);
    }
    closedir(listing);
    return found;
}

void FindKeptFolders(const Record& record, KeptFolders& kept)
{
    kept.moves.assign(record.moves.size(), false);
    kept.folders.clear();
    std::set<ObjectKey> ours, madeFolders;
    for (const Object& temporary : record.temporaries)
    {
        if (temporary.identity.inode == 0)
            continue;
        ours.insert(KeyOf(temporary.identity));
        if (temporary.folder)
            madeFolders.insert(KeyOf(temporary.identity));
    }
    for (const Move& move : record.moves)
        ours.insert(KeyOf(move.object));
    for (size_t index = 0; index < record.moves.size(); ++index)
    {
        const Move& move = record.moves[index];
        Identity at;
        if (madeFolders.count(KeyOf(move.object)) == 0 || !IdentityOf(move.to.c_str(), at) ||
            KeyOf(at) != KeyOf(move.object))
            continue;
        std::string foreign = FirstForeignEntry(move.to.Copy(), ours, 0);
        if (foreign.empty())
            continue;
        kept.moves[index] = true;
        kept.folders.emplace_back(move.to.Copy(), std::move(foreign));
    }
    // What was moved inside a kept folder, before or after it, stays where it went too.
    if (kept.folders.empty())
        return;
    for (size_t index = 0; index < record.moves.size(); ++index)
    {
        for (size_t folder = 0; folder < record.moves.size() && !kept.moves[index]; ++folder)
        {
            const Move& outer = record.moves[folder];
            const Move& move = record.moves[index];
            if (kept.moves[folder] && folder != index &&
                (Inside(move.from, outer.from) || Inside(move.to, outer.from) || Inside(move.from, outer.to) ||
                 Inside(move.to, outer.to)))
                kept.moves[index] = true;
        }
    }
}

} // namespace

std::string NameOnceUndone(const Record& record, const KeptFolders& kept, std::string_view path)
{
    std::string name(path);
    // No kept folder, no move kept: the common case, asked once for each of the record's objects.
    if (kept.folders.empty())
        return name;
    for (size_t index = 0; index < record.moves.size() && index < kept.moves.size(); ++index)
    {
        const Move& move = record.moves[index];
        if (kept.moves[index] && IsOrIsBelow(name, move.from))
            name = Rebased(name, move.from, move.to);
    }
    return name;
}

UndoResult UndoMoves(const Record& record, std::vector<InstallerStatus>& problems, KeptFolders* kept)
{
    // A name that holds neither the object nor nothing means somebody else changed the game since
    // the record was written; a guess there could move or remove that somebody's file. Unless
    // nothing of the record is left to guess about.
    std::vector<MoveState> states;
    if (!UndoPlan(record).Decide(states))
        return AnyObjectStands(record) ? UndoResult::Undecided : UndoResult::Spent;
    if (kept != nullptr)
    {
        FindKeptFolders(record, *kept);
        for (size_t index = 0; index < states.size(); ++index)
            if (kept->moves[index])
                states[index] = MoveState::NotMade;
    }
    std::vector<std::string> changed;
    TakeBackMoves(record, states, changed, problems);
    SyncChangedFolders(changed, problems);
    return problems.empty() ? UndoResult::Done : UndoResult::Failed;
}

} // namespace InstallRecord

namespace
{

using InstallRecord::Record;

bool Exists(const char* path)
{
    bool link = false;
    return Velmoran::File::ExistsNoFollow(path, &link) != Velmoran::File::missing;
}

void LogLine(const char* line)
{
    ShowMessage(InstallerStatus(k_severityMessage, line), FormatLocalized("{Installer}"), FormatLocalized("{OK}"),
                nullptr, 1);
}

// Once the originals are back, the record says so before any temporary goes: a recovery killed
// among the removals must not take a removed temporary's name for a move never made.
bool ForgetUndoneMoves(const Record& record, RecoveryResult& result)
{
    if (record.moves.empty())
        return true;
    Record rest = record;
    rest.moves.clear();
    std::string reason;
    if (InstallRecord::Write(rest, reason))
        return true;
    result.problems.push_back(InstallerStatus(k_severityError, reason));
    return false;
}

void RemoveOwnTemporaries(const Record& record, const InstallRecord::KeptFolders& kept = {})
{
    for (const InstallRecord::Object& object : record.temporaries)
    {
        // A kept folder is the player's to keep, with what it holds: the folders the player's file
        // lies in among it.
        const std::string path = InstallRecord::NameOnceUndone(record, kept, object.path);
        if (std::any_of(kept.folders.begin(), kept.folders.end(),
                        [&](const auto& folder) { return InstallRecord::IsOrIsBelow(path, folder.first); }))
            continue;
        // Only the temporary the run made: whatever else took its name since is left alone.
        InstallRecord::Identity found;
        if (!InstallRecord::IdentityOf(path.c_str(), found) || found != object.identity)
            continue;
        const bool removed = object.folder ? Velmoran::File::RemoveDirectory(path.c_str())
                                           : Velmoran::File::Delete(path.c_str());
        // A temporary left behind is only a leftover name, which a later run's clean-up removes.
        if (!removed)
            ShowMessage(InstallerStatus(k_severityWarning,
                                        FormatLocalized(object.folder ? "{ErrorDeletingFolder%s}%s" : "{ErrorDeletingFile%s}%s",
                                                        path.c_str(), SystemCause(Velmoran::GetLastErrorCode()).c_str())),
                        FormatLocalized("{Installer}"), FormatLocalized("{OK}"), nullptr, 1);
    }
}

// Undecided and Spent changed nothing.
InstallRecord::UndoResult RollBack(const Record& record, RecoveryResult& result)
{
    InstallRecord::KeptFolders kept;
    const InstallRecord::UndoResult undone = InstallRecord::UndoMoves(record, result.problems, &kept);
    if (undone == InstallRecord::UndoResult::Undecided || undone == InstallRecord::UndoResult::Spent)
        return undone;
    LogLine("Undoing an interrupted update.");
    if (undone != InstallRecord::UndoResult::Done || !ForgetUndoneMoves(record, result))
        return InstallRecord::UndoResult::Failed;
    RemoveOwnTemporaries(record, kept);
    for (const auto& [folder, foreign] : kept.folders)
        ShowMessage(InstallerStatus(k_severityWarning,
                                    FormatToString("The folder \"%s\", which the interrupted update made, holds \"%s\", "
                                                   "which the update did not make; the folder was left in place with it.",
                                                   folder.c_str(), foreign.c_str())),
                    FormatLocalized("{Installer}"), FormatLocalized("{OK}"), nullptr, 1);
    return InstallRecord::UndoResult::Done;
}

void RollForward(const Record& record, RecoveryResult& result)
{
    // The deletions share one retry budget, as the run's own did: a folder still closed to writing
    // costs the start seconds, not seconds for each of its files.
    ConflictManager::RetryClock clock;
    for (const InstallRecord::Object& object : record.deletions)
    {
        if (!Exists(object.path.c_str()) || ConflictManager->DeleteWithRetry(object.path.c_str(), 0, &clock))
            continue;
        result.problems.push_back(InstallerStatus(
            k_severityError,
            FormatLocalized(object.folder ? "{ErrorDeletingFolder%s}%s" : "{ErrorDeletingFile%s}%s", object.path.c_str(),
                            SystemCause(Velmoran::GetLastErrorCode()).c_str()) +
                FormatToString(" \"%s\" was left in place.", object.path.c_str())));
    }
    for (const std::string& folder : record.cleanup)
        InstallerEngine::RemoveLeftovers(ToInternalPath(folder));
    if (!record.finish.empty())
    {
        // The install stands whatever the platform's hook says.
        LogUnusedResult(OnInstallSucceeded());
        if (!CheckFolderPermissions(record.finish.c_str(), 2) && !WidenFolderPermissions(record.finish.c_str()))
            ShowMessage(InstallerStatus(k_severityWarning,
                                        FormatToString("Could not set permissions for folder %s", record.finish.c_str())),
                        FormatLocalized("{InstalledWithWarnings}"), FormatLocalized("{OK}"), nullptr, 1);
    }
}

} // namespace

RecoveryResult RecoverInterruptedUpdate(const std::string& installFolder)
{
    RecoveryResult result;
    const std::string game = InstallRecord::RealFolderPath(installFolder);
    if (game.empty())
        return result;
    Record record;
    const InstallRecord::ReadResult read = InstallRecord::Read(game, record, result.recordPath);
    if (read == InstallRecord::ReadResult::None)
        return result;
    if (read != InstallRecord::ReadResult::Found)
    {
        const char* why = read == InstallRecord::ReadResult::OtherVersion ? "was written by another version of the updater"
                          : read == InstallRecord::ReadResult::OtherGame  ? "does not match the game folder"
                                                                          : "cannot be read";
        result.kind = RecoveryResult::Refused;
        result.problems.push_back(InstallerStatus(
            k_severityWarning,
            FormatToString("The record of an interrupted update \"%s\" %s; it was left in place and nothing was changed.",
                           result.recordPath.c_str(), why)));
        return result;
    }
    if (record.stage == InstallRecord::Stage::Planned)
    {
        const InstallRecord::UndoResult undone = RollBack(record, result);
        if (undone == InstallRecord::UndoResult::Undecided)
        {
            result.kind = RecoveryResult::Refused;
            result.problems.push_back(InstallerStatus(
                k_severityWarning,
                FormatToString("The record of an interrupted update \"%s\" does not match the files of the game "
                               "folder; it was left in place and nothing was changed.",
                               result.recordPath.c_str())));
            return result;
        }
        if (undone == InstallRecord::UndoResult::Spent)
        {
            // Another run (another session's, say) finished or undid the update since: the record
            // has nothing left to act on, and kept it would stop every later run.
            LogLine(FormatToString("The record of an interrupted update \"%s\" names nothing that is left in the game "
                                   "folder; another run finished or undid that update, so the record is removed.",
                                   result.recordPath.c_str())
                        .c_str());
            // Its own temporaries outside the game are still this user's to remove.
            RemoveOwnTemporaries(record);
            result.kind = RecoveryResult::Spent;
        }
        else
            result.kind = result.problems.empty() ? RecoveryResult::RolledBack : RecoveryResult::Failed;
    }
    else
    {
        LogLine("Finishing an interrupted update.");
        RollForward(record, result);
        result.kind = RecoveryResult::RolledForward;
        result.postflightDone = record.stage == InstallRecord::Stage::Postflight;
        result.entryMark = record.entryMark;
    }
    // A step that failed is tried again by the next start.
    if (result.problems.empty())
        InstallRecord::Remove(game);
    return result;
}
