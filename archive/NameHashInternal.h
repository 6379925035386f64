// Name hashing and the word cipher of DRQ archives: the four 32-bit name hashes that place
// and identify names in the hash table, the per-file cipher key, the in-place cipher of
// tables and sectors, and the 64-bit name hash of the compact name table.
// Pure computation over static tables: no allocation, no locking, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmoran::Darqa
{

// What a name hash is used for; the value selects the scramble group.
enum HashKind : std::uint32_t
{
    k_hashSlot = 0,    // home slot in the hash table (masked by the entry count - 1)
    k_hashNameA = 1,   // name hash A of a hash entry
    k_hashNameB = 2,   // name hash B of a hash entry
    k_hashFileKey = 3, // base of a file's cipher key
};

// Hash of the given kind (0 to 3) over a name, blind to ASCII case and to '/' versus '\'.
// A null or empty name gives the first hash seed.
std::uint32_t HashArchiveName(const char* name, std::uint32_t kind);

// (name hash A << 32) | name hash B, the pair a hash entry is matched against.
std::uint64_t HashArchiveNamePair(const char* name);

// Cipher key of a file stored under `name` (only its last component counts, so a file keeps
// its key under any folder). With the key-adjusted block flag the key also depends on where
// the file lies and how large it is. Positions are absolute; only their low 32 bits count.
std::uint32_t GetFileKey(const char* name, std::uint32_t blockFlags, std::uint64_t dataPosition,
                         std::uint32_t fileSize, std::uint64_t headerPosition);

// In place over the whole little-endian 32-bit words of the buffer; 1 to 3 trailing bytes
// are left as they are. Either direction restores what the other produced with the same key.
void DecipherWords(void* buffer, std::size_t byteCount, std::uint32_t key);
void EncipherWords(void* buffer, std::size_t byteCount, std::uint32_t key);

// Bob Jenkins' public-domain lookup3 hashlittle2, reading bytes as a little-endian string
// so the result is the same on every host. `primary` and `secondary` are the initial values
// in and the two results out.
void Lookup3HashLittle2(const void* data, std::size_t length, std::uint32_t* primary,
                        std::uint32_t* secondary);

// Key of the compact name table: lookup3 over the name lower-cased, with '/' as '\', cut to
// 1023 bytes; (secondary << 32) | primary. A null name hashes as the empty one.
std::uint64_t NameHash64(const char* name);

} // namespace Velmoran::Darqa
