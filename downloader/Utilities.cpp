/*
 * Turns values into text and back, hashes, splits and joins strings, asks the system about user,
 * host and disk, and claims a lock file per identifier. The functions build on one another:
 * hexadecimal text comes from HexByte, the string and number forms of Base64 go through the buffer
 * forms, and the lock file's name is made by SHA1OfString and BytesToHex. Failures show in the
 * return value, as 0, -1, null or a placeholder text.
 */
#include "downloader/UtilitiesInternal.h"

#include "core/Digest.h"
#include "core/File.h"
#include "platform/Folders.h"
#include "platform/MachineAddress.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmoran::Downloader
{

// The upper bound is left out: 5 and 8 give a span of 3 and so 5, 6 or 7. An empty or reversed
// range gives low.
int32_t RandomInRange(int32_t low, int32_t high)
{
    // Widened before subtracting, since the difference of two 32-bit values can overflow, as with
    // -2000000000 and 2000000000.
    const int64_t span = static_cast<int64_t>(high) - low;
    if (span <= 0)
        return low;
    return static_cast<int32_t>(low + std::rand() % span);
}

int32_t RandomBelow(int32_t n)
{
    // Also keeps the modulo below from dividing by zero.
    if (n <= 0)
        return 0;
    return std::rand() % n;
}

uint32_t RandomElement(const std::vector<uint32_t>& list)
{
    return list[static_cast<size_t>(std::rand()) % list.size()];
}

// Element i holds i, so 3 gives 0, 1, 2; 0 gives an empty list.
std::vector<uint32_t> MakeIndexList(uint32_t n)
{
    std::vector<uint32_t> list(n);
    for (uint32_t i = 0; i < n; ++i)
        list[i] = i;
    return list;
}

void SHA1OfBuffer(uint8_t digest[20], const void* bytes, size_t length)
{
    Velmoran::SHA1Digest(digest, bytes, length);
}

SHA1Hash SHA1OfString(const std::string& text)
{
    SHA1Hash digest{};
    Velmoran::SHA1Digest(digest.data(), text.data(), text.size());
    return digest;
}

std::string ToDecimalString(int32_t value)
{
    return std::to_string(value);
}
std::string ToDecimalString(int64_t value)
{
    return std::to_string(value);
}
std::string ToDecimalString(uint32_t value)
{
    return std::to_string(value);
}
std::string ToDecimalString(uint64_t value)
{
    return std::to_string(value);
}

std::string ToLowerString(std::string& text)
{
    // Without the cast to unsigned char, a byte above 0x7F could reach tolower as a negative
    // value, for which its behaviour is undefined.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The high four bits pick the first digit: 0x2F gives indexes 2 and 15, so "2F".
std::string HexByte(uint8_t byte)
{
    static constexpr char k_digits[] = "0123456789ABCDEF";
    return {k_digits[byte >> 4], k_digits[byte & 15]};
}

std::string BytesToHex(const void* bytes, size_t count)
{
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i)
        text += HexByte(static_cast<const uint8_t*>(bytes)[i]);
    return text;
}

// Replaced bytes carry no mark, so the text cannot be turned back: as file names, "a/b" and "a2Fb"
// both give "a2Fb".
std::string PrintableString(const std::string& text, bool forFileName)
{
    std::string result;
    for (char c : text)
    {
        const auto byte = static_cast<uint8_t>(c);
        const bool printable = byte >= 0x20 && byte <= 0x7E;
        if (printable && !(forFileName && std::strchr("\"*/:<>?\\|", c)))
            result += c;
        else
            result += HexByte(byte);
    }
    return result;
}

// The slash passes unchanged, so a whole path can go through in one call: "a b/c" becomes
// "a%20b/c".
std::string EscapeForURL(const void* bytes, size_t count)
{
    std::string result;
    for (size_t i = 0; i < count; ++i)
    {
        const auto byte = static_cast<const uint8_t*>(bytes)[i];
        if (std::isalnum(byte) || byte == '_' || byte == '.' || byte == '-' || byte == '/')
            result += static_cast<char>(byte);
        else
        {
            result += '%';
            result += HexByte(byte);
        }
    }
    return result;
}

namespace
{
// Index 64 is the padding sign, out of reach of the six-bit values 0 to 63.
const char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Padding and characters outside the alphabet count as 0; the decoder does not reject them.
uint8_t Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}
} // namespace

// Packs three bytes into 24 bits and writes them as four six-bit indexes. "Ma" is 0x4D 0x61, the
// group 0x4D6100, the indexes 19, 22 and 4, and so "TWE=".
size_t Base64Encode(const void* bytes, size_t count, char* out, size_t capacity)
{
    if (capacity == 0)
        return 0;
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t written = 0;
    // Input that does not fit is cut after a whole group, which shows only in the returned length:
    // a capacity of 8 takes one group, a second needs 9.
    for (size_t i = 0; i < count && written + 4 < capacity; i += 3)
    {
        const size_t left = count - i;
        const uint32_t group = (in[i] << 16) | (left > 1 ? in[i + 1] << 8 : 0) | (left > 2 ? in[i + 2] : 0);
        out[written++] = k_base64[(group >> 18) & 63];
        out[written++] = k_base64[(group >> 12) & 63];
        out[written++] = left > 1 ? k_base64[(group >> 6) & 63] : k_base64[64];
        out[written++] = left > 2 ? k_base64[group & 63] : k_base64[64];
    }
    out[written] = '\0';
    return written;
}

size_t Base64EncodeString(char* out, const std::string& text, size_t capacity)
{
    return Base64Encode(text.data(), text.size(), out, capacity);
}

// Characters after the last full group of four are ignored. Padding still yields bytes, so "QQ=="
// writes 0x41, 0, 0 and returns 3.
size_t Base64Decode(const char* text, size_t count, uint8_t* out, size_t capacity)
{
    size_t written = 0;
    for (size_t i = 0; i + 4 <= count && written + 3 < capacity; i += 4)
    {
        const uint32_t group = (Base64Value(text[i]) << 18) | (Base64Value(text[i + 1]) << 12) |
                               (Base64Value(text[i + 2]) << 6) | Base64Value(text[i + 3]);
        out[written++] = static_cast<uint8_t>(group >> 16);
        out[written++] = static_cast<uint8_t>(group >> 8);
        out[written++] = static_cast<uint8_t>(group);
    }
    return written;
}

size_t Base64DecodeString(uint8_t* out, const char* text, size_t capacity)
{
    if (capacity == 0)
        return 0;
    const size_t written = Base64Decode(text, std::strlen(text), out, capacity);
    // In bounds because the decoder stops while at least one byte of the capacity is still free.
    out[written] = 0;
    return written;
}

// The bytes go in with the highest first, whatever the machine's order: 1 becomes 0, 0, 0, 1 and
// then "AAAAAQ==".
std::string EncodeNumberBase64(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    char text[16];
    Base64Encode(bytes, 4, text, sizeof text);
    return text;
}

uint32_t DecodeNumberBase64(const char* text)
{
    if (!text)
        return 0;
    // Zeroed so that text too short for two groups still gives a defined number. Eight characters
    // decode to six bytes, of which the first four count.
    uint8_t bytes[8] = {};
    Base64Decode(text, strnlen(text, 8), bytes, sizeof bytes);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Gives at least one piece, and keeps empty ones: "a,,b" has three pieces and an empty text has
// one.
std::vector<std::string> SplitString(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t found; (found = text.find(separator, start)) != std::string::npos; start = found + 1)
        pieces.push_back(text.substr(start, found - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string JoinWithSeparator(const std::vector<std::string>& pieces, char separator)
{
    std::string result;
    for (const auto& piece : pieces)
    {
        // A separator already present on either side is enough, and empty pieces add nothing, so
        // joining the pieces of "a,,b" gives "a,b".
        if (!piece.empty() && !result.empty() && result.back() != separator && piece.front() != separator)
            result += separator;
        result += piece;
    }
    return result;
}

// The path loses its leading slash: "host/a/b" gives "host" and "a/b". Outputs for which no part
// is found keep the caller's value; without a slash the rest goes to path and host stays as it
// was.
void SplitURL(const std::string& url, std::string& scheme, std::string& host, std::string& path)
{
    size_t hostStart = 0;
    if (url.find("http://") != std::string::npos)
    {
        scheme = url.substr(0, 7);
        hostStart = 7;
    }
    if (hostStart > url.size())
        hostStart = url.size();
    const size_t slash = url.find('/', hostStart);
    if (slash != std::string::npos)
    {
        host = url.substr(hostStart, slash - hostStart);
        path = url.substr(slash + 1);
    }
    else
        path = url.substr(hostStart);
}

std::string GetLoginName()
{
    // getlogin returns null when the process has no login name, for example without a terminal.
    const char* name = getlogin();
    return name ? name : "<unknown>";
}

std::string GetHostName()
{
    return Velmoran::Platform::GetMachineHostName();
}

void GetMACAddress(uint8_t out[6])
{
    Velmoran::Platform::GetPrimaryMACAddress(out);
}

uint64_t GetFreeDiskSpace(const char* path, const FreeSpaceSources& sources)
{
    std::string native = path ? path : "";
    for (char& c : native)
        if (c == '\\')
            c = '/';
    // The nearest existing parent stands for a path that does not exist yet.
    struct stat info;
    // Drops one component per round, "/a/b" to "/a" to "/". A relative name without a slash has no
    // parent to try and gives 0, as does a null path.
    while (::stat(native.c_str(), &info) != 0)
    {
        const size_t slash = native.find_last_of('/');
        if (slash == std::string::npos)
            return 0;
        native.resize(slash == 0 ? 1 : slash);
    }
    uint64_t free = Velmoran::File::GetFreeSpace(native.c_str());
    struct stat root;
    // Equal device numbers mean the same volume. The comparison before subtracting keeps the
    // unsigned value from wrapping: 60 MiB free reports 10 MiB, 40 MiB reports 0.
    if (::stat(sources.systemRoot, &root) == 0 && root.st_dev == info.st_dev)
        free = free > k_systemVolumeReserve ? free - k_systemVolumeReserve : 0;
    return free;
}

bool ClearLockedFlag(const char* path)
{
    return path && Velmoran::File::Exists(path) != 0;
}

// A stored -1 cannot be told from a missing key, and a value that does not start with a number
// reads as 0.
int32_t GetSettingInt(const std::map<std::string, std::string>& settings, const char* key)
{
    if (!key || !key[0])
        return -1;
    const auto found = settings.find(key);
    if (found == settings.end())
        return -1;
    return std::atoi(found->second.c_str());
}

SingleInstanceClaim* AcquireSingleInstance(const std::string& identifier)
{
    std::string folder;
    if (!Velmoran::Platform::GetPerUserFolder(folder))
        return nullptr;
    const SHA1Hash digest = SHA1OfString(identifier);
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    // The digest gives a name of fixed length without slashes, whatever the identifier contains.
    // The file stays behind after release: the lock marks the claim, not the file's presence.
    const std::string path = folder + "VDE=" + BytesToHex(digest.data(), digest.size());
    // O_CLOEXEC keeps a program started from here from inheriting the open file and with it the
    // lock; O_NOFOLLOW refuses a symbolic link in the file's place.
    Velmoran::Descriptor claim(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // A lock belongs to the open file, so a second claim in this process is refused as well.
    if (!claim.IsOpen() || ::flock(claim.Get(), LOCK_EX | LOCK_NB) != 0)
        return nullptr;
    return new SingleInstanceClaim(std::move(claim));
}

void ReleaseSingleInstance(SingleInstanceClaim* claim)
{
    delete claim;
}

} // namespace Velmoran::Downloader
