// Bounded string and path writers on arbitrary text and buffer sizes: every result must stay
// within its buffer (exact-size heap buffers, so the address sanitizer sees any overrun) and
// be terminated.
#include "core/Path.h"
#include "core/String.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran;

// Aborting ends the process, which the fuzzer reports together with the input that led to it;
// unlike assert, the check also stays active when NDEBUG is defined.
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// An exact-size buffer; size 0 gets a one-byte sentinel that must stay untouched.
struct Buffer
{
    // The initialisers read the parameters, not the members of the same name, so bytes can be
    // built before size and fill are set.
    explicit Buffer(uint32_t size, char fill = '#') : bytes(size ? size : 1, fill), size(size), fill(fill) {}
    char* Data() { return bytes.data(); }
    bool Terminated() const
    {
        return size == 0 ? bytes[0] == fill : std::memchr(bytes.data(), 0, size) != nullptr;
    }
    std::vector<char> bytes;
    uint32_t size;
    char fill;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // The remainders keep sizes within 0 to 39 and the limit within 0 to 47, so size 0 and cut
    // results come up often; a byte of 45 gives size 5.
    const uint32_t sizeA = data[0] % 40;
    const uint32_t sizeB = data[1] % 40;
    const uint32_t limit = data[2] % 48;
    std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
    // Two zero-terminated parts: text up to the first NUL, and what follows it.
    const std::string first = text.substr(0, text.find('\0'));
    // With no NUL, first is the whole text and second is empty. Going through c_str() ends second
    // at the next NUL: "ab\0cd\0ef" gives "ab" and "cd".
    const size_t split = text.find('\0');
    const std::string second = split == std::string::npos ? std::string() : text.substr(split + 1).c_str();

    {
        Buffer out(sizeA);
        uint32_t length = String::Copy(out.Data(), first.c_str(), sizeA);
        Require(out.Terminated());
        // The returned length leaves out the terminator: ten characters into size 4 give 3.
        Require(sizeA == 0 ? length == 0 : length == std::min<uint32_t>(first.size(), sizeA - 1));
    }
    {
        Buffer out(sizeA);
        String::Copy(out.Data(), first.c_str(), sizeA);
        String::Append(out.Data(), second.c_str(), sizeA);
        Require(out.Terminated());
    }
    {
        Buffer out(sizeA);
        // An empty second part is swapped for "/", so that there is something to search for;
        // replacing it by three characters makes the output grow.
        String::ReplaceAll(first.c_str(), out.Data(), sizeA, second.empty() ? "/" : second.c_str(), "%ll");
        Require(out.Terminated());
    }
    {
        const char* found = String::Find(first.c_str(), second.c_str(), limit);
        // The whole match has to lie within the limit, not just its start: with limit 4, a match
        // of two characters starts at offset 2 at the latest.
        if (found)
            Require(found + second.size() <= first.c_str() + std::min<size_t>(first.size(), limit));
        // These results are dropped; the calls are here for the reads they make, which the
        // sanitizer watches.
        String::FindNoCase(first.c_str(), second.c_str(), limit);
        String::FindChar(first.c_str(), second.empty() ? '/' : second[0], limit);
        String::FindLastPathSeparator(first.c_str(), limit);
        String::FindExtension(first.c_str());
    }
    {
        Buffer out(sizeA);
        // The fuzzed text is passed as arguments, not as the format, where a stray conversion
        // would read arguments that were never given.
        String::Format(out.Data(), sizeA, "%s|%I64d|%s", first.c_str(), static_cast<int64_t>(limit),
                       second.c_str());
        Require(out.Terminated());
    }
    {
        Buffer out(sizeA);
        char* joined = File::JoinPath(out.Data(), sizeA, first.c_str(), second.c_str());
        Require(out.Terminated());
        // A joined path must fit with its terminator, and a null result must leave an empty string
        // behind.
        if (joined)
            Require(std::strlen(joined) < sizeA);
        else if (sizeA)
            Require(out.bytes[0] == '\0');
    }
    {
        Buffer folder(sizeA);
        Buffer name(sizeB);
        File::SplitPath(first.c_str(), folder.Data(), sizeA, name.Data(), sizeB);
        Require(folder.Terminated() && name.Terminated());
    }
    {
        Buffer path(sizeA, '\0');
        String::Copy(path.Data(), first.c_str(), sizeA);
        File::EnsureTrailingSeparator(path.Data(), sizeA, second.empty() ? '\0' : '\\');
        Require(path.Terminated());
        // Source and destination are the same buffer here, so this also covers conversion in
        // place.
        String::CopyWithUniformSeparators(path.Data(), path.Data(), sizeA);
        Require(path.Terminated());
    }
    {
        Buffer out(sizeB);
        String::CopyToNativePath(first.c_str(), out.Data(), sizeB);
        Require(out.Terminated());
    }
    return 0;
}
