// Small helpers every part of the downloader shares: random numbers, digests, text conversions,
// splitting, machine facts and the single-instance claim. Plain functions without state of their
// own (rand() is process-wide); callable from any thread.
#pragma once

#include "core/Descriptor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::Downloader
{

// Random numbers from the C library's generator (seeded with the time at start-up).
int32_t RandomInRange(int32_t low, int32_t high);
int32_t RandomBelow(int32_t n);
uint32_t RandomElement(const std::vector<uint32_t>& list); // the list must not be empty
std::vector<uint32_t> MakeIndexList(uint32_t n);

using SHA1Hash = std::array<uint8_t, 20>;
void SHA1OfBuffer(uint8_t digest[20], const void* bytes, size_t length);
SHA1Hash SHA1OfString(const std::string& text);

std::string ToDecimalString(int32_t value);
std::string ToDecimalString(int64_t value);
std::string ToDecimalString(uint32_t value);
std::string ToDecimalString(uint64_t value);
std::string ToLowerString(std::string& text); // lowers in place and returns a copy
std::string HexByte(uint8_t byte);            // two upper-case digits
std::string BytesToHex(const void* bytes, size_t count);
// Bytes 0x20 to 0x7E kept, others as two hexadecimal digits; for file names also the characters
// a file name may not hold.
std::string PrintableString(const std::string& text, bool forFileName);
std::string EscapeForURL(const void* bytes, size_t count);

// Base64: a group is written only while it leaves room for the terminator (encode) or while the
// bytes written plus 3 stay below the capacity (decode); both return what they wrote.
size_t Base64Encode(const void* bytes, size_t count, char* out, size_t capacity);
size_t Base64EncodeString(char* out, const std::string& text, size_t capacity);
size_t Base64Decode(const char* text, size_t count, uint8_t* out, size_t capacity);
size_t Base64DecodeString(uint8_t* out, const char* text, size_t capacity); // terminates the bytes
std::string EncodeNumberBase64(uint32_t value);
uint32_t DecodeNumberBase64(const char* text); // null gives 0

std::vector<std::string> SplitString(const std::string& text, char separator);
std::string JoinWithSeparator(const std::vector<std::string>& pieces, char separator);
void SplitURL(const std::string& url, std::string& scheme, std::string& host, std::string& path);

std::string GetLoginName();
std::string GetHostName();
// The primary interface's hardware address (platform/MachineAddress.h, whose sources tests
// replace); always fills the 6 bytes.
void GetMACAddress(uint8_t out[6]);

// Where the free-space reserve applies: the volume of the system's root. A test names another.
struct FreeSpaceSources
{
    const char* systemRoot = "/";
};
// 50 MiB stay free on the system's volume.
inline constexpr uint64_t k_systemVolumeReserve = 52428800;
// The free bytes of the volume of the path's nearest existing parent; 0 when none is found.
uint64_t GetFreeDiskSpace(const char* path, const FreeSpaceSources& sources = {});
// There is no "locked" flag here to clear: true when the file can be reached.
bool ClearLockedFlag(const char* path);

// -1 when the key is missing or empty; else atoi of its value.
int32_t GetSettingInt(const std::map<std::string, std::string>& settings, const char* key);

// One downloader per identifier at a time, across processes and within one: the claim is a
// lock on a file in the user's private folder, released with the handle or when the process ends.
class SingleInstanceClaim
{
public:
    SingleInstanceClaim(const SingleInstanceClaim&) = delete;
    SingleInstanceClaim& operator=(const SingleInstanceClaim&) = delete;

private:
    friend SingleInstanceClaim* AcquireSingleInstance(const std::string& identifier);
    explicit SingleInstanceClaim(Velmoran::Descriptor descriptor) : m_hFile(std::move(descriptor)) {}
    Velmoran::Descriptor m_hFile;
};
// Null when another claim on the identifier is held (or the folder cannot be used).
SingleInstanceClaim* AcquireSingleInstance(const std::string& identifier);
void ReleaseSingleInstance(SingleInstanceClaim* claim);

// What the sessions of a process share, kept in the downloader's context: the lock under which
// one claims its files, and the counter that makes each peer id its own.
struct SessionIdentityState
{
    std::mutex instanceMutex;
    std::mutex peerIdMutex;
    uint32_t peerIdCounter = 0; // peer-id mutex
};
SessionIdentityState& ProcessSessionIdentity();

} // namespace Velmoran::Downloader
