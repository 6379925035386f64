// The pieces of a table rewrite that depend on nothing but numbers and bytes: how many hash
// slots a block count gets, how a full hash table grows, and how a table image is stored
// (compressed when that is asked for and pays, then enciphered). Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace Velmoran::Darqa
{

// Slots for a table of blockCount blocks: a power of two of at least 4 that leaves a quarter
// of the slots free, with every count from 32768 to 65535 getting 65536.
std::uint32_t HashSlotCountForBlocks(std::uint32_t blockCount);

// The slot count a full hash table of slotCount slots grows to: doubled when that passes
// 65536, else 65536.
std::uint32_t GrownHashSlotCount(std::uint32_t slotCount);

// Turns the little-endian image of a table into its stored bytes, in place: with compress,
// zlib-compressed when that makes it smaller (so a stored size equal to the image's always
// means raw), then enciphered with key.
void PackTableImage(std::vector<std::uint8_t>* image, bool compress, std::uint32_t key);

} // namespace Velmoran::Darqa
