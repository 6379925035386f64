/*
 * Parses, compares and prints four-part versions, and packs short texts into four-byte codes. A
 * bundle's version passes through GetBundleVersion, which builds the path of Info.plist,
 * ReadBundleFile, which loads it, and ReadPropertyListVersion, which picks a key and has
 * ScanVersionParts read its numbers. GetBundleVersion writes to its output even when it fails;
 * FromBundle and GetFileVersion work on a copy and hand it over only on success.
 */
#include "installer/services/Version.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "installer/services/InstallerStatus.h"
#include "platform/ByteOrder.h"
#include "platform/PropertyList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using namespace Velmoran;

const VersionNumber k_invalidVersion;

VersionNumber& VersionNumber::operator=(const VersionNumber& other)
{
    for (int32_t i = 0; i < Size(); ++i)
        (*this)[i] = other[i];
    return *this;
}

int32_t& VersionNumber::operator[](int32_t index)
{
    VELMORAN_ASSERT(index >= 0);
    VELMORAN_ASSERT(index < Size());
    return m_parts[static_cast<size_t>(index)];
}

int32_t VersionNumber::operator[](int32_t index) const
{
    VELMORAN_ASSERT(index >= 0);
    VELMORAN_ASSERT(index < Size());
    return m_parts[static_cast<size_t>(index)];
}

void VersionNumber::Clear(int32_t clearTo)
{
    VELMORAN_ASSERT(clearTo >= 0 || clearTo == k_invalidValue);
    m_parts.fill(clearTo);
}

bool VersionNumber::IsValid() const
{
    for (int32_t part : m_parts)
    {
        if (part < 0)
            return false;
    }
    return true;
}

int32_t VersionNumber::Compare(const VersionNumber& a, const VersionNumber& b)
{
    for (int32_t i = 0; i < Size(); ++i)
    {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

std::string VersionNumber::ToString() const
{
    return FormatToString("%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
}

int32_t ScanVersionParts(const char* text, int32_t (&parts)[4])
{
    if (!text)
        return 0;
    const char* cursor = text;
    int32_t count = 0;
    while (count < 4)
    {
        // From the second number on, a '.' must come directly before it. "1.2.x" gives 2 and
        // "1..3" gives 1; the parts not reached keep the caller's values.
        if (count > 0)
        {
            if (*cursor != '.')
                break;
            ++cursor;
        }
        char* end = nullptr;
        // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
        // otherwise reject a good number. The 32-bit limits are tested as well because long may be
        // wider: 3000000000 can fit it without an error.
        errno = 0;
        const long value = std::strtol(cursor, &end, 10);
        if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
            break;
        parts[count++] = static_cast<int32_t>(value);
        cursor = end;
    }
    return count;
}

VersionNumber VersionNumber::FromString(const char* text)
{
    if (!text || !*text)
        return k_invalidVersion;
    int32_t parts[4] = {};
    if (ScanVersionParts(text, parts) != 4)
        return k_invalidVersion;
    VersionNumber version(parts[0], parts[1], parts[2], parts[3]);
    // A negative part such as in "1.-2.3.4" scans as a number, so validity is checked afterwards,
    // and the answer is then the invalid version with all parts -1.
    return version.IsValid() ? version : k_invalidVersion;
}

bool VersionNumber::FromBundle(const char* path, VersionNumber* out)
{
    if (!out || !path || !*path)
        return false;
    // GetBundleVersion zeroes its output first, so it works on a copy to keep the caller's value
    // on failure.
    VersionNumber copy = *out;
    if (!GetBundleVersion(path, &copy))
        return false;
    *out = copy;
    return true;
}

bool ReadBundleFile(const char* path, std::string& text)
{
    text.clear();
    File::FileInfo info{};
    // The size is checked before the file is opened, which bounds the allocation and keeps the
    // later cast to 32 bits exact.
    if (!path || !File::GetFileInfo(path, &info) || info.kind != File::k_kindFile || info.size < 0 ||
        info.size > static_cast<int64_t>(k_bundleFileLimit))
        return false;
    File::FileHandle* handle = nullptr;
    if (!File::Open(path, File::k_modeReadExistingNoLock, &handle))
        return false;
    text.resize(static_cast<size_t>(info.size));
    // An empty file counts as read, without a call to ReadExactly. Text is empty on failure too,
    // so only the result tells the two apart.
    const bool read =
        text.empty() || File::ReadExactly(handle, text.data(), static_cast<uint32_t>(text.size()));
    File::CloseQuietly(handle);
    if (!read)
        text.clear();
    return read;
}

bool GetBundleVersion(const char* path, VersionNumber* out)
{
    if (!out)
        return false;
    out->Clear(0);
    char native[1024];
    // At most 1023 characters pass, which leaves room for the terminating null in native.
    if (!path || String::Length(path) >= sizeof native)
        return false;
    String::CopyToNativePath(path, native, sizeof native);
    char plist[1025];
    char contents[1025];
    if (!File::JoinPath(contents, sizeof contents, native, "Contents") ||
        !File::JoinPath(plist, sizeof plist, contents, "Info.plist"))
        return false;
    std::string document;
    return ReadBundleFile(plist, document) && ReadPropertyListVersion(document, out);
}

bool ReadPropertyListVersion(const std::string& document, VersionNumber* out)
{
    Platform::StringDictionary dictionary;
    if (!Platform::ParsePropertyList(document, dictionary))
        return false;
    // Starting from the caller's values matters because ScanVersionParts leaves unread parts
    // alone. After GetBundleVersion's zeros, a bundle that has only a CFBundleVersion of "3.1"
    // gives 3.1.0.0.
    int32_t parts[4] = {(*out)[0], (*out)[1], (*out)[2], (*out)[3]};
    bool found = false;
    auto own = dictionary.find("VelmoranFileVersion");
    if (own != dictionary.end())
        found = ScanVersionParts(own->second.c_str(), parts) == 4;
    if (!found)
    {
        auto bundle = dictionary.find("CFBundleVersion");
        found = bundle != dictionary.end() && ScanVersionParts(bundle->second.c_str(), parts) >= 1;
    }
    for (int32_t i = 0; i < VersionNumber::Size(); ++i)
        (*out)[i] = parts[i];
    return found;
}

bool GetFileVersion(const char* path, VersionNumber* out)
{
    VersionNumber version;
    if (!VersionNumber::FromBundle(path, &version))
        return false;
    if (out)
        *out = version;
    return true;
}

bool GetProductVersion(const char* path, VersionNumber* out)
{
    if (!path || !*path)
        return false;
    return GetBundleVersion(path, out);
}

ComponentCode ComponentCode::FromString(const char* text)
{
    ComponentCode code;
    const uint32_t length = String::Length(text);
    // Unused bytes keep their initial zero, so "Orh" is stored as 'O', 'r', 'h', 0 and a text
    // longer than four characters is cut.
    for (uint32_t i = 0; i < 4 && i < length; ++i)
        code.m_bytes[i] = static_cast<uint8_t>(text[i]);
    return code;
}

std::string ComponentCode::ToString() const
{
    std::string text;
    for (uint8_t byte : m_bytes)
    {
        // Skipping the zero bytes removes the padding, so "Orh" comes back as three characters.
        if (byte != 0)
            text += static_cast<char>(byte);
    }
    return text;
}

uint32_t ComponentCode::ToNumber() const
{
    // The first character weighs most: "Orh" gives 0x4F726800. Equality compares this number, so
    // it covers all four bytes.
    return LoadBig32(m_bytes.data());
}

void ComponentCode::CopyTo(uint8_t (&buffer)[4]) const
{
    // Copies the padding as well and adds no terminating null, so the buffer is not a C string
    // when all four bytes are in use.
    std::memcpy(buffer, m_bytes.data(), sizeof buffer);
}

uint8_t ComponentCode::operator[](int32_t index) const
{
    VELMORAN_ASSERT(index >= 0 && index < 4);
    return m_bytes[static_cast<size_t>(index)];
}
