// Whole-file reads and writes for the bench drivers, with the C library, so the drivers time the
// applier and the decoder rather than a file layer. No state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace VelmoranBench
{

inline bool ReadWholeFile(const char* path, std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    return read;
}

inline bool WriteWholeFile(const char* path, const uint8_t* bytes, size_t size)
{
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(bytes, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

} // namespace VelmoranBench
