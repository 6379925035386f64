// Reading "(listfile)": one name per line, a line ending at CR, LF or CR LF, bytes taken as
// they are, and a last line without its line end left out (it may have been cut short).
// ListfileTokenizer walks a whole loaded file in place; ListfileLineReader takes the file in
// pieces of any size as it is read, which is how the name collection reads it.
//
// Threading: one object per caller; nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmoran::Darqa
{

inline constexpr const char* k_listfileName = "(listfile)";
inline constexpr const char* k_attributesName = "(attributes)";
inline constexpr const char* k_signatureName = "(signature)";
inline constexpr const char* k_specialNames[] = {k_listfileName, k_signatureName, k_attributesName};

// True for the three special names in any letter case: no caller may create a file under one,
// since the writer rebuilds or drops those files at every change.
bool IsSpecialName(const char* name);

// Longest name a listfile line may hold.
inline constexpr std::size_t k_listfileNameLimit = 1023;

// State of NextListfileName over a buffer holding a whole "(listfile)". The buffer is changed:
// each line end handed past becomes a zero byte.
struct ListfileTokenizer
{
    char* buffer = nullptr;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    std::uint32_t trailer = 0; // special names handed out after the buffer
};

void BeginListfileTokenizer(ListfileTokenizer* state, char* buffer, std::uint32_t size);

// The next line of the buffer (empty lines come out as empty names, for the caller to skip or
// refuse), then "(listfile)" and "(attributes)", then null. A name points into the buffer or
// to a constant.
const char* NextListfileName(ListfileTokenizer* state);

// Turns pieces of a "(listfile)" into its non-empty names.
class ListfileLineReader
{
public:
    // Called with each complete name; returning false stops the reading.
    using NameCallback = bool (*)(void* context, const std::string& name);
    // Called with the start of a line too long to be a name (its first k_listfileNameLimit
    // bytes) once the line has ended; the reading goes on with the next line.
    using LongLineCallback = void (*)(void* context, const std::string& start);

    // Without a long-line callback, a line too long to be a name ends the reading.
    ListfileLineReader(NameCallback callback, void* context, LongLineCallback longLine = nullptr)
        : m_callback(callback), m_longLine(longLine), m_context(context)
    {
    }
    ListfileLineReader(const ListfileLineReader&) = delete;
    ListfileLineReader& operator=(const ListfileLineReader&) = delete;

    // False once the callback stopped, or a name grew past k_listfileNameLimit with no long-line
    // callback; the rest of the file is then not worth reading.
    bool Feed(const void* data, std::size_t size);

private:
    NameCallback m_callback;
    LongLineCallback m_longLine;
    void* m_context;
    std::string m_name;
    bool m_tooLong = false; // the current line passed the limit: skipped to its end
    bool m_stopped = false;
};

} // namespace Velmoran::Darqa
