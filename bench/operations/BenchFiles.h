// Whole-file inputs and outputs for the bench drivers: inputs mapped from the page cache and
// outputs written with the C library, so the drivers time the applier and the decoder rather
// than a copy into fresh memory. No state; a mapping belongs to one driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelmoranBench
{

class MappedFile
{
public:
    explicit MappedFile(const char* path)
    {
        const int descriptor = open(path, O_RDONLY);
        struct stat status = {};
        if (descriptor < 0 || fstat(descriptor, &status) != 0)
        {
            if (descriptor >= 0)
                close(descriptor);
            return;
        }
        m_size = static_cast<size_t>(status.st_size);
        m_valid = true;
        if (m_size)
        {
            void* mapped = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor, 0);
            m_valid = mapped != MAP_FAILED;
            m_data = m_valid ? static_cast<const uint8_t*>(mapped) : nullptr;
        }
        close(descriptor);
    }
    ~MappedFile()
    {
        if (m_data)
            munmap(const_cast<uint8_t*>(m_data), m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool Valid() const { return m_valid; }
    const uint8_t* Data() const { return m_data; }
    uint32_t Size() const { return static_cast<uint32_t>(m_size); }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    bool m_valid = false;
};

inline bool WriteWholeFile(const char* path, const uint8_t* bytes, size_t size)
{
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(bytes, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

} // namespace VelmoranBench
