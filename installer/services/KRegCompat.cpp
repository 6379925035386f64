/*
 * Keeps registry-style settings in text preference files, one for each root and first key
 * component, behind a case-insensitive cache. The load and save calls build a full path, bring its
 * file into the cache on first use through FindOrLoad, and then read or change the cached entry
 * alone. Changes reach the disk in KRegFlush, which rewrites the files from the cache and then
 * empties it, so the next access reads them anew. The public calls take the store's lock, and the
 * helpers that are given a Store rely on it being held. WriteEscaped and ReadEscaped are the two
 * directions of the value encoding.
 */
#include "installer/services/KRegCompat.h"

#include "core/Debug.h"
#include "core/Error.h"
#include "core/MacServices.h"
#include "core/Memory.h"
#include "core/PosixPath.h"
#include "core/SharedString.h"
#include "core/String.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/KRegCompatFormat.h"
#include "platform/AliasRecord.h"
#include "platform/FileReplace.h"
#include "platform/Folders.h"
#include "platform/TrustedFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::RegCompat;

namespace
{

// Every file of every root carries the maker's reverse-domain prefix.
constexpr const char* k_filePrefix = "com.velmoran";
constexpr const char* k_fileSuffix = ".prefs";

// A preference file is a few lines of settings; anything this large is not one.
constexpr size_t k_largestFile = 256u * 1024 * 1024;

// One cached setting, which owns its heap block; copying is deleted so that no two values free the
// same block. m_type tells which fields count: m_integer for an integer, m_block and m_size for a
// string or binary value. k_typeDeleted is a state of its own rather than an absence: such an
// entry stays in the cache and hides the record its file may still hold.
class KRegValue
{
public:
    KRegValue() = default;
    ~KRegValue() { Clear(); }
    KRegValue(const KRegValue&) = delete;
    KRegValue& operator=(const KRegValue&) = delete;

    void Clear()
    {
        Memory::Free(m_block);
        m_block = nullptr;
        m_type = k_typeDeleted;
        m_integer = 0;
        m_size = 0;
    }
    void SetInteger(uint32_t value)
    {
        Clear();
        m_type = k_typeInteger;
        m_integer = value;
    }
    // Copies the bytes, but frees the old block first, so `bytes` must not point into this value's
    // own block. A size of zero leaves m_block null, which is a valid empty binary value. A string
    // must bring its terminating zero, counted in the size, because AppendRecord and
    // KRegLoadString read the block as a C string.
    void SetBlock(uint32_t type, const void* bytes, uint32_t size)
    {
        Clear();
        m_type = type;
        m_size = size;
        if (size)
        {
            m_block = static_cast<uint8_t*>(Memory::Allocate(size));
            Memory::Copy(m_block, bytes, size);
        }
    }

    uint32_t m_type = k_typeDeleted;
    uint32_t m_integer = 0;
    uint8_t* m_block = nullptr;
    uint32_t m_size = 0;
};

// Lets two spellings of a path that differ only in case meet in one entry, which keeps the
// spelling it was first stored with.
struct PathLess
{
    bool operator()(const SharedString& a, const SharedString& b) const
    {
        return StringLessNoCase()(a.GetString(), b.GetString());
    }
};

// What the run knows of a preference file. Only a file that is not there counts as empty; one
// that is there but could not be read must not be replaced by what little the run saved into it.
enum class FileState
{
    read,
    missing,
    unreadable,
};

// `cache` holds the values by full path, `files` the outcome of loading each preference file by
// its path. An entry in `files` keeps FindOrLoad from reading that file again before the flush,
// even when it was missing or unreadable.
struct Store
{
    std::recursive_mutex lock;
    std::map<SharedString, KRegValue, PathLess> cache;
    std::map<SharedString, FileState, PathLess> files;
    // The roots' folders, worked out on first use; forgotten with the cache.
    std::string userFolder;
    std::string sharedFolder;
};

// Never destroyed: the downloader's threads may still reach the store while the process exits.
Store& TheStore()
{
    static Store* s_store = new Store;
    return *s_store;
}

// The online flag wins when both are set, and neither flag means the current user. The first
// letters of the three names must stay distinct, because RootFolder picks the folder by that
// letter alone.
const char* RootName(uint32_t rootFlags)
{
    if (rootFlags & k_regRootOnline)
        return "Parlorin";
    if (rootFlags & k_regRootLocalMachine)
        return "Local Machine";
    return "Current User";
}

// The folder of a root, chosen by the first character of its name (in either case: files are
// matched without regard to it).
bool RootFolder(Store& store, char rootCharacter, std::string& folder)
{
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast through unsigned char.
    char root = static_cast<char>(std::toupper(static_cast<unsigned char>(rootCharacter)));
    if (root == 'C')
    {
        if (store.userFolder.empty() && !Platform::GetPreferencesFolder(store.userFolder))
            return false;
        folder = store.userFolder;
        return true;
    }
    if (root != 'L' && root != 'P')
        return false;
    if (store.sharedFolder.empty())
    {
        char shared[1024];
        if (!GetSharedUserDataFolder(shared, sizeof shared))
            return false;
        store.sharedFolder = shared;
    }
    folder = store.sharedFolder + (root == 'L' ? "/Velmoran" : "/Parlorin");
    return true;
}

// The root name, '\' and the first key component: the part of a full path that picks its file.
bool FileKeyOf(const std::string& fullPath, std::string& fileKey)
{
    // For "Current User\Sound\Mixer\Volume" the key is "Current User\Sound", so all values below
    // Sound, at whatever depth, share one file. A path with fewer than two backslashes has no file
    // key.
    size_t first = fullPath.find('\\');
    size_t second = first == std::string::npos ? first : fullPath.find('\\', first + 1);
    if (second == std::string::npos)
        return false;
    fileKey.assign(fullPath, 0, second);
    return true;
}

// The key "Current User\Sound" gives a file in the user's preferences folder, named from the
// prefix, a dot, "Sound" and the suffix. The test for an empty key has to stand before the use of
// fileKey[0]. The length is checked on the finished path, since the folder adds to it.
bool FilePathOf(Store& store, const std::string& fileKey, std::string& filePath)
{
    size_t slash = fileKey.find('\\');
    std::string component = fileKey.substr(slash + 1);
    std::string folder;
    // A '/' would put the file into another folder than its root's.
    if (fileKey.empty() || component.find('/') != std::string::npos || !RootFolder(store, fileKey[0], folder))
        return false;
    filePath = folder + "/" + k_filePrefix + "." + component + k_fileSuffix;
    return filePath.size() <= k_regPathLimit;
}

// Key "Sound\Mixer" and value "Volume" with no root flag give "Current User\Sound\Mixer\Volume". A
// path over the limit fails and is not cut, as a cut one would name another value.
bool MakeFullPath(const char* keyname, const char* valuename, uint32_t rootFlags, std::string& fullPath)
{
    fullPath = std::string(RootName(rootFlags)) + "\\" + keyname + "\\" + valuename;
    return fullPath.size() <= k_regPathLimit;
}

// KRegMakePaths: the value's full path, its file key and its preference file's path.
bool MakePaths(Store& store, const char* keyname, const char* valuename, uint32_t rootFlags,
               std::string& fullPath, std::string& fileKey, std::string& filePath)
{
    return MakeFullPath(keyname, valuename, rootFlags, fullPath) && FileKeyOf(fullPath, fileKey) &&
           FilePathOf(store, fileKey, filePath);
}

// Accepts an optional sign, at least one digit, and then only blanks, tabs or carriage returns.
// Anything else fails and leaves `value` as it was.
bool ParseInteger(const char* line, size_t length, uint32_t& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < length && (line[i] == '-' || line[i] == '+'))
        negative = line[i++] == '-';
    size_t digits = i;
    int64_t magnitude = 0;
    for (; i < length && line[i] >= '0' && line[i] <= '9'; ++i)
    {
        magnitude = magnitude * 10 + (line[i] - '0');
        // Tested after each digit, so a long row of digits cannot overflow the 64-bit magnitude.
        // The bound is 2147483648, which only a negative number may reach: "-2147483648" is taken
        // and becomes 0x80000000, while "2147483648" fails the next test.
        if (magnitude > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (i == digits || (!negative && magnitude > INT32_MAX))
        return false;
    for (; i < length; ++i)
        if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            return false;
    value = static_cast<uint32_t>(static_cast<int32_t>(negative ? -magnitude : magnitude));
    return true;
}

// Adds the file's records to the cache; values the cache holds already stay as they are.
void MergeRecords(Store& store, const std::string& text, const std::string& fileKey)
{
    size_t position = 0;
    const size_t end = text.size();
    // A record is two lines: a type character followed directly by the full path, then the value.
    // '#' marks an integer, '$' a string and '@' binary data. A path line without its newline ends
    // the reading, but a last value line without one is still taken.
    while (position < end)
    {
        char type = text[position++];
        size_t lineEnd = text.find('\n', position);
        if (lineEnd == std::string::npos)
            break;
        std::string path = text.substr(position, lineEnd - position);
        position = lineEnd + 1;
        if (type != '#' && type != '$' && type != '@')
            continue; // nothing more of such a record is read
        size_t valueEnd = text.find('\n', position);
        if (valueEnd == std::string::npos)
            valueEnd = end;
        const char* line = text.data() + position;
        size_t length = valueEnd - position;
        position = valueEnd < end ? valueEnd + 1 : end;

        // A record of another file would be written into that file at the flush, over values
        // this run never read from it.
        std::string recordKey;
        // The cache key is made from path.c_str(), so a path with a zero inside would be stored
        // cut short and pass for another value.
        if (path.size() > k_regPathLimit || path.find('\0') != std::string::npos ||
            !FileKeyOf(path, recordKey) || !String::EqualNoCase(recordKey.c_str(), fileKey.c_str()))
            continue;
        // Deleted entries count as held, so a value this run deleted does not come back from the
        // file. Of two records with the same path, the first wins.
        if (store.cache.count(SharedString::Borrow(path)))
            continue;
        uint32_t integer = 0;
        // Parsed before the entry is made: a bad number would otherwise leave an entry of type
        // deleted, which would shut out a later good record of the same path.
        if (type == '#' && !ParseInteger(line, length, integer))
            continue;
        KRegValue& value = store.cache.try_emplace(SharedString(path.c_str())).first->second;
        if (type == '#')
        {
            value.SetInteger(integer);
            continue;
        }
        std::vector<uint8_t> bytes = ReadEscaped(line, length);
        if (type == '$')
        {
            // A string ends at its first zero, as it is written back.
            bytes.erase(std::find(bytes.begin(), bytes.end(), uint8_t{0}), bytes.end());
            bytes.push_back(0);
        }
        value.SetBlock(type == '$' ? k_typeString : k_typeBinary, bytes.data(),
                       static_cast<uint32_t>(bytes.size()));
    }
}

// The whole file from the descriptor, which it closes: 0, or an error number.
int ReadAndClose(int file, std::string& text)
{
    // An interrupted read is repeated. After an error `text` still holds what had arrived, so
    // callers look at the result before using it. The size is tested after each chunk, so the text
    // goes at most one 64 KiB buffer over the limit.
    text.clear();
    char buffer[65536];
    int error = 0;
    for (;;)
    {
        ssize_t count = read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            error = errno;
        if (count <= 0)
            break;
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > k_largestFile)
        {
            error = EFBIG;
            break;
        }
    }
    close(file);
    return error;
}

// The whole file, or why not: ENOENT, or another error number.
int ReadWholeFile(const char* path, int flags, std::string& text)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO,
    // and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    return file < 0 ? errno : ReadAndClose(file, text);
}

// Folder and file names are matched as the file layer matches them, so a key spelled in
// another case finds the file an earlier run wrote.
bool NativePathOf(const std::string& path, std::string& native)
{
    File::NativePath translated;
    if (!File::TranslatePath(path.c_str(), k_regPathLimit, &translated))
        return false;
    native = translated.text;
    return true;
}

FileState LoadFile(Store& store, const std::string& fileKey, const std::string& filePath)
{
    std::string native;
    std::string text;
    if (!NativePathOf(filePath, native))
        return FileState::unreadable;
    Platform::Trust trust = Platform::Trust::missing;
    const int file = Platform::OpenTrustedFile(native, trust);
    if (trust == Platform::Trust::missing)
        return FileState::missing;
    // What another account could have planted or changed must not set this user's values; the
    // flush then puts a file of this user's at the name, as where none was.
    if (trust != Platform::Trust::trusted && trust != Platform::Trust::unreadable)
    {
        DebugPrint(
            FormatToString("KRegCompat: ignoring %s: it %s; its values are not read\n", native.c_str(),
                           Platform::DescribeTrust(trust))
                .c_str());
        return FileState::missing;
    }
    // A read that fails partway merges nothing, so the cache never holds half a file as if it were
    // the whole.
    if (file < 0 || ReadAndClose(file, text) != 0)
        return FileState::unreadable;
    MergeRecords(store, text, fileKey);
    return FileState::read;
}

// KRegFindOrLoad.
KRegValue* FindOrLoad(Store& store, const std::string& fullPath, const std::string& fileKey,
                      const std::string& filePath)
{
    auto found = store.cache.find(SharedString::Borrow(fullPath));
    if (found != store.cache.end())
        return &found->second;
    // try_emplace both asks whether the file was tried before and marks it as tried. The initial
    // `missing` is a placeholder that the outcome of the load replaces at once.
    auto [file, inserted] = store.files.try_emplace(SharedString(filePath.c_str()), FileState::missing);
    if (inserted)
        file->second = LoadFile(store, fileKey, filePath);
    found = store.cache.find(SharedString::Borrow(fullPath));
    // The entry found may be a deleted one. Lookup's type test turns it into "not found", while
    // FindOrCreate reuses it.
    return found == store.cache.end() ? nullptr : &found->second;
}

// KRegFindOrCreate: loads the file first, so that a saved value is never shadowed by it.
KRegValue* FindOrCreate(Store& store, const std::string& fullPath, const std::string& fileKey,
                        const std::string& filePath)
{
    // The existing entry is emptied and handed back for reuse. The caller must set a value
    // afterwards, because an entry counts as deleted until then, whether reused or new.
    if (KRegValue* value = FindOrLoad(store, fullPath, fileKey, filePath))
    {
        value->Clear();
        return value;
    }
    return &store.cache.try_emplace(SharedString(fullPath.c_str())).first->second;
}

// Types are not converted: a value stored as a string is not found when it is asked for as an
// integer.
const KRegValue* Lookup(Store& store, const char* keyname, const char* valuename, uint32_t rootFlags,
                        uint32_t type)
{
    std::string fullPath, fileKey, filePath;
    if (!MakePaths(store, keyname, valuename, rootFlags, fullPath, fileKey, filePath))
        return nullptr;
    const KRegValue* value = FindOrLoad(store, fullPath, fileKey, filePath);
    return value && value->m_type == type ? value : nullptr;
}

KRegValue* Create(Store& store, const char* keyname, const char* valuename, uint32_t rootFlags)
{
    std::string fullPath, fileKey, filePath;
    if (!MakePaths(store, keyname, valuename, rootFlags, fullPath, fileKey, filePath))
        return nullptr;
    return FindOrCreate(store, fullPath, fileKey, filePath);
}

void AppendRecord(std::string& out, const std::string& path, const KRegValue& value)
{
    if (value.m_type == k_typeInteger)
    {
        char number[16];
        // Written as signed, which ParseInteger reverses: 0xFFFFFFFF is stored as "-1" and read
        // back as 0xFFFFFFFF.
        String::Format(number, sizeof number, "%d", static_cast<int32_t>(value.m_integer));
        out += '#' + path + '\n' + number + '\n';
        return;
    }
    out += (value.m_type == k_typeString ? '$' : '@') + path + '\n';
    // The terminating zero is not written, and MergeRecords puts it back: "abc" takes four bytes
    // in the cache, three in the file and four again after loading.
    size_t count = value.m_type == k_typeString ? String::Length(reinterpret_cast<const char*>(value.m_block))
                                                : value.m_size;
    WriteEscaped(out, value.m_block, count);
}

// The new contents of one preference file during a flush. `text` stays empty when all cached
// values of the file are deleted, and WriteFile takes that as the order to remove it.
struct PendingFile
{
    std::string path;
    std::string text;
};

void Report(const char* what, const std::string& path)
{
    DebugPrint(
        FormatToString("KRegFlush: %s %s; this run's changes to its values are lost\n", what, path.c_str())
            .c_str());
}

bool WriteFile(Store& store, const PendingFile& file)
{
    auto state = store.files.find(SharedString::Borrow(file.path));
    if (state != store.files.end() && state->second == FileState::unreadable)
    {
        Report("could not read", file.path);
        return false;
    }
    std::string native;
    size_t slash = file.path.rfind('/');
    std::string folder;
    // The folder is translated and made first, so that the file's name is then matched inside a
    // folder that exists.
    if (!NativePathOf(file.path.substr(0, slash), folder) || !Platform::MakeFolders(folder) ||
        !NativePathOf(file.path, native))
    {
        Report("could not make the folder of", file.path);
        return false;
    }
    if (file.text.empty())
    {
        // Only a file this run has read is removed: one that appeared since is somebody else's.
        if (state != store.files.end() && state->second == FileState::read && unlink(native.c_str()) != 0 &&
            errno != ENOENT)
        {
            Report("could not remove", file.path);
            return false;
        }
        return true;
    }
    std::string current;
    // A file that would come out the same is not written again. O_NOFOLLOW makes the open fail on
    // a symbolic link at the name, which therefore goes on to the replacement instead of being
    // compared through the link.
    if (ReadWholeFile(native.c_str(), O_NOFOLLOW, current) == 0 && current == file.text)
        return true;
    if (!Platform::ReplaceFile(native, file.text.data(), file.text.size(), 0600))
    {
        Report("could not write", file.path);
        return false;
    }
    return true;
}

} // namespace

namespace Velmoran::RegCompat
{

// Writes 0x20 to 0x7F as they are, '%' as "%%", and other bytes as hex digits in a run between two
// '%'. Bytes 41 01 42 43 give "A%01%BC": the run opens at 01 and closes before 42, because 43 is
// plain too. Inside a run '%' itself goes out as 25, since a bare one would end the run. A newline
// is always escaped, which keeps a value on one line.
void WriteEscaped(std::string& out, const uint8_t* bytes, size_t count)
{
    auto plain = [](uint8_t b) { return b >= 0x20 && b <= 0x7F && b != '%'; };
    auto hex = [&out](uint8_t b)
    {
        out += HexDigitChar(b >> 4);
        out += HexDigitChar(b);
    };
    bool inRun = false;
    for (size_t i = 0; i < count; ++i)
    {
        uint8_t b = bytes[i];
        if (!inRun)
        {
            if (plain(b))
                out += static_cast<char>(b);
            else if (b == '%')
                out += "%%";
            else
            {
                out += '%';
                hex(b);
                inRun = true;
            }
        }
        else if (!plain(b))
            hex(b);
        // A lone plain byte between two hex bytes stays in the run: closing and reopening it
        // would cost more than its two digits.
        else if (i + 1 == count || plain(bytes[i + 1]))
        {
            out += '%';
            out += static_cast<char>(b);
            inRun = false;
        }
        else
            hex(b);
    }
    // Closes a run that reaches the end. Bytes 00 41 01 stay a single run, "%004101%", because 41
    // stands alone between two hex bytes.
    if (inRun)
        out += '%';
    out += '\n';
}

std::vector<uint8_t> ReadEscaped(const char* line, size_t length)
{
    std::vector<uint8_t> bytes;
    bool inRun = false;
    bool justOpened = false;
    bool highHalf = true;
    for (size_t i = 0; i < length; ++i)
    {
        auto c = static_cast<unsigned char>(line[i]);
        if (!inRun)
        {
            if (c == '%')
            {
                inRun = true;
                justOpened = true;
                highHalf = true;
            }
            else
                bytes.push_back(c);
            continue;
        }
        if (c == '%')
        {
            // justOpened tells "%%" from the end of a run: a '%' directly after the opening one
            // stands for a literal percent sign.
            if (justOpened)
                bytes.push_back('%');
            inRun = false;
            continue;
        }
        justOpened = false;
        // The first digit of a pair adds a byte with its high half, the second fills in the low
        // half. An odd digit count leaves the last low half zero, so "%4%" gives 0x40.
        if (highHalf)
            bytes.push_back(static_cast<uint8_t>(HexDigitValue(c) << 4));
        else
            bytes.back() = static_cast<uint8_t>(bytes.back() | HexDigitValue(c));
        highHalf = !highHalf;
    }
    return bytes;
}

// Copies what the cache holds at this moment. Values in files that have not been loaded are not
// fetched for it, and the caller can use the copies without the lock.
std::vector<CachedValue> Snapshot()
{
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    std::vector<CachedValue> values;
    for (const auto& [path, value] : store.cache)
    {
        if (value.m_type == k_typeDeleted)
            continue;
        // An integer has a null block and size 0, which makes an empty range; adding zero to a
        // null pointer is defined in C++.
        values.push_back({path.GetString(), value.m_type, value.m_integer,
                          std::vector<uint8_t>(value.m_block, value.m_block + value.m_size)});
    }
    return values;
}

} // namespace Velmoran::RegCompat

// Returns 1 when an integer is found and 0 otherwise. On 0 `*value` is left untouched, so a caller
// can put its default there beforehand.
int KRegLoadValue(const char* keyname, const char* valuename, uint32_t rootFlags, uint32_t* value)
{
    VELMORAN_ASSERT(keyname);
    VELMORAN_ASSERT(valuename);
    if (!*keyname || !*valuename)
        return 0;
    VELMORAN_ASSERT(value);
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    const KRegValue* found = Lookup(store, keyname, valuename, rootFlags, k_typeInteger);
    if (!found)
        return 0;
    *value = found->m_integer;
    return 1;
}

int KRegLoadString(const char* keyname, const char* valuename, uint32_t rootFlags, char* buffer,
                   uint32_t buffersize)
{
    VELMORAN_ASSERT(keyname);
    VELMORAN_ASSERT(valuename);
    VELMORAN_ASSERT(buffer);
    VELMORAN_ASSERT(buffersize);
    if (!*keyname || !*valuename)
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    const KRegValue* found = Lookup(store, keyname, valuename, rootFlags, k_typeString);
    if (!found)
        return 0;
    // The block is never null here and ends in a zero: KRegSaveString stores the terminator and
    // MergeRecords appends one.
    String::Copy(buffer, reinterpret_cast<const char*>(found->m_block), buffersize);
    return 1;
}

int KRegLoadData(const char* keyname, const char* valuename, uint32_t rootFlags, void* buffer,
                 uint32_t buffersize, uint32_t* count)
{
    VELMORAN_ASSERT(keyname);
    VELMORAN_ASSERT(valuename);
    if (!*keyname || !*valuename)
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    const KRegValue* found = Lookup(store, keyname, valuename, rootFlags, k_typeBinary);
    if (!found)
        return 0;
    // Without a buffer the call only reports the full size. With one it copies what fits and still
    // returns 1: a 10-byte value read into 4 bytes gives a count of 4, so a caller that needs it
    // whole asks for the size first.
    uint32_t size = found->m_size;
    if (buffer && buffersize > 0)
    {
        size = std::min(size, buffersize);
        if (size)
            Memory::Copy(buffer, found->m_block, size);
    }
    if (count)
        *count = size;
    return 1;
}

int KRegLoadAliasPath(const char* keyname, const char* valuename, uint32_t rootFlags, char* buffer,
                      uint32_t buffersize)
{
    uint32_t size = 0;
    if (!KRegLoadData(keyname, valuename, rootFlags, nullptr, 0, &size) || size == 0)
        return 0;
    std::vector<uint8_t> record(size);
    std::string path;
    // The lock is released between the two calls, so the value may have changed. The second call
    // sets `size` to the bytes it copied, and only those are resolved.
    if (!KRegLoadData(keyname, valuename, rootFlags, record.data(), size, &size) ||
        !Platform::ResolveAliasRecord(record.data(), size, path))
        return 0;
    // A cut path would name another object.
    if (!buffer || path.size() >= buffersize)
        return 0;
    String::Copy(buffer, path.c_str(), buffersize);
    return 1;
}

// The unnamed last parameter is ignored, as in the two other save calls. A file that could not be
// read does not make a save fail; that shows only in the result of KRegFlush.
int KRegSaveValue(const char* keyname, const char* valuename, uint32_t rootFlags, uint32_t value, uint32_t)
{
    VELMORAN_ASSERT(keyname);
    VELMORAN_ASSERT(valuename);
    if (!*keyname || !*valuename)
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    KRegValue* record = Create(store, keyname, valuename, rootFlags);
    if (!record)
        return 0;
    record->SetInteger(value);
    return 1;
}

int KRegSaveString(const char* keyname, const char* valuename, uint32_t rootFlags, const char* string,
                   uint32_t)
{
    VELMORAN_ASSERT(keyname);
    VELMORAN_ASSERT(valuename);
    VELMORAN_ASSERT(string);
    if (!*keyname || !*valuename)
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    KRegValue* record = Create(store, keyname, valuename, rootFlags);
    if (!record)
        return 0;
    // The added one covers the terminating zero, which the cached string has to include.
    record->SetBlock(k_typeString, string, String::Length(string) + 1);
    return 1;
}

int KRegSaveData(const char* keyname, const char* valuename, uint32_t rootFlags, const void* bytes,
                 uint32_t count, uint32_t)
{
    VELMORAN_ASSERT(keyname);
    VELMORAN_ASSERT(valuename);
    // Null bytes are accepted with a count of zero, which saves an empty binary value rather than
    // none.
    if (!*keyname || !*valuename || (count && !bytes))
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    KRegValue* record = Create(store, keyname, valuename, rootFlags);
    if (!record)
        return 0;
    record->SetBlock(k_typeBinary, bytes, count);
    return 1;
}

int KRegDeleteValue(const char* keyname, const char* valuename, uint32_t rootFlags)
{
    std::string fullPath;
    if (!keyname || !valuename || !MakeFullPath(keyname, valuename, rootFlags, fullPath))
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    auto found = store.cache.find(SharedString::Borrow(fullPath));
    // Cleared, not erased: MergeRecords passes over paths the cache holds, so the deleted entry
    // also keeps a later load from bringing the saved value back.
    if (found != store.cache.end())
        found->second.Clear();
    return 1;
}

int KRegDeleteKey(const char* keyname, uint32_t rootFlags)
{
    VELMORAN_ASSERT(keyname);
    if (!*keyname)
        return 0;
    // The closing backslash limits the match to whole components: deleting "Set" leaves
    // "Settings\Volume" alone. Values in subkeys are covered, since their paths begin with the
    // same prefix.
    std::string prefix = std::string(RootName(rootFlags)) + "\\" + keyname + "\\";
    if (prefix.size() > k_regPathLimit)
        return 0;
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    // The cache is ordered without regard to case, so the paths under the prefix follow each other.
    for (auto entry = store.cache.lower_bound(SharedString::Borrow(prefix));
         entry != store.cache.end() &&
         String::EqualNoCaseN(entry->first.GetString(), prefix.c_str(), static_cast<uint32_t>(prefix.size()));
         ++entry)
        entry->second.Clear();
    return 1;
}

int KRegFlush()
{
    Store& store = TheStore();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    std::map<SharedString, PendingFile, PathLess> pending;
    // Deleted entries are not passed over here. A file whose values were all deleted must still
    // become pending, or it would stay on disk as it was.
    for (const auto& [path, value] : store.cache)
    {
        std::string fullPath = path.GetString();
        std::string fileKey;
        PendingFile file;
        if (!FileKeyOf(fullPath, fileKey) || pending.count(SharedString::Borrow(fileKey)) ||
            !FilePathOf(store, fileKey, file.path))
            continue;
        pending.emplace(SharedString(fileKey.c_str()), std::move(file));
    }
    // A file that was there but could not be read gets one more try; what it holds is merged
    // under the values of this run.
    for (const auto& [fileKey, file] : pending)
    {
        auto [state, inserted] =
            store.files.try_emplace(SharedString(file.path.c_str()), FileState::unreadable);
        if (inserted || state->second == FileState::unreadable)
            state->second = LoadFile(store, fileKey.GetString(), file.path);
    }
    // A pass of its own after the loading, which may have added entries. The map hands out the
    // paths in order, so equal values give equal text and WriteFile can recognise an unchanged
    // file.
    for (const auto& [path, value] : store.cache)
    {
        std::string fileKey;
        if (value.m_type == k_typeDeleted || !FileKeyOf(path.GetString(), fileKey))
            continue;
        auto file = pending.find(SharedString::Borrow(fileKey));
        if (file != pending.end())
            AppendRecord(file->second.text, path.GetString(), value);
    }
    bool written = true;
    // WriteFile stands before the "&&", so one failure does not keep the remaining files from
    // being written.
    for (const auto& [fileKey, file] : pending)
        written = WriteFile(store, file) && written;
    // Dropped after a failed write as well, so those changes are gone. The next access loads the
    // files and works out the root folders from the start, and no pointer to a cached value may be
    // kept across this point.
    store.cache.clear();
    store.files.clear();
    store.userFolder.clear();
    store.sharedFolder.clear();
    return written ? 1 : 0;
}
