// A tokenizer over bytes in memory that hands out words and lines: the reader of symbol-table
// text and of the installer's list files. It does not own the bytes, which must outlive it.
//
// Threading: one thread at a time.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

class LineReader
{
public:
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Starts reading the bytes at position 0. A reader is attached once: attaching it again
    // is a broken invariant.
    InstallerStatus Attach(const void* buffer, uint32_t size);
    bool AtEnd() const { return m_position >= m_size; }
    // The bytes up to the first white space (space, tab, CR, LF, VT, FF), NUL or the end; then
    // skips spaces, tabs and NULs, but not line ends.
    std::string ReadWord();
    // The bytes up to CR, LF or the end (NULs belong to the line); then skips one CR LF, CR or
    // LF. The line end is not returned.
    std::string ReadLine();

private:
    const uint8_t* m_buffer = nullptr;
    uint32_t m_size = 0;
    uint32_t m_position = 0;
};
