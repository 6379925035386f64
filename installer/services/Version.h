// Versions of four numbers and four-character codes: how the updater compares versions (command
// file conditions, installed components, replacement installers) and names products, components
// and locales. Also the version of an application bundle, read from its Contents/Info.plist.
//
// Threading: plain values and reentrant functions; the invalid version is a constant built before
// main.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class VersionNumber
{
public:
    static constexpr int32_t k_invalidValue = -1;

    // The invalid version.
    VersionNumber() { Invalidate(); }
    VersionNumber(int32_t major, int32_t minor, int32_t revision, int32_t build)
        : m_parts{major, minor, revision, build}
    {
    }
    VersionNumber(const VersionNumber&) = default;
    VersionNumber& operator=(const VersionNumber& other);

    static constexpr int32_t Size() { return 4; }
    // Index 0 (major) to 3 (build); any other index is a broken invariant.
    int32_t& operator[](int32_t index);
    int32_t operator[](int32_t index) const;

    // All four parts to the value (0 or more, or k_invalidValue).
    void Clear(int32_t clearTo);
    void Invalidate() { Clear(k_invalidValue); }
    bool IsValid() const;

    // -1, 0 or 1 at the first part that differs, parts compared as signed numbers, so an invalid
    // part sorts below every valid one.
    static int32_t Compare(const VersionNumber& a, const VersionNumber& b);
    bool operator<=(const VersionNumber& other) const { return Compare(*this, other) != 1; }
    bool operator>(const VersionNumber& other) const { return Compare(*this, other) == 1; }

    // "%d.%d.%d.%d".
    std::string ToString() const;
    // Four numbers joined by '.', each 0 or more and within 32 bits, each optionally led by blanks
    // and a sign; text after the fourth is ignored. Anything else gives the invalid version.
    static VersionNumber FromString(const char* text);
    static VersionNumber FromString(const std::string& text) { return FromString(text.c_str()); }
    // The bundle's version (GetBundleVersion) into out; out is left as it was on failure.
    static bool FromBundle(const char* path, VersionNumber* out);
    static bool FromBundle(const std::string& path, VersionNumber* out)
    {
        return FromBundle(path.c_str(), out);
    }

private:
    std::array<int32_t, 4> m_parts;
};

// Parsing's answer on failure.
extern const VersionNumber k_invalidVersion;

// Reads up to four numbers of "%d.%d.%d.%d" from the text into parts, each stored as it is read:
// how many were read. A number that does not fit 32 bits is not read and ends the reading.
int32_t ScanVersionParts(const char* text, int32_t (&parts)[4]);

// The version of the application bundle at the path (internal or native form): all four parts are
// first set to 0; then "VelmoranFileVersion" of the bundle's Contents/Info.plist with four numbers
// gives those, else "CFBundleVersion" with at least one number gives what it has. False when the
// bundle has no readable XML property list or neither key holds a version.
bool GetBundleVersion(const char* path, VersionNumber* out);
// Steps after the first of GetBundleVersion, on the text of a property list.
bool ReadPropertyListVersion(const std::string& document, VersionNumber* out);
// FromBundle from the invalid version; out (may be null) receives it on success.
bool GetFileVersion(const char* path, VersionNumber* out);
// GetBundleVersion, false for a null or empty path (out then holds zeros or a partial version).
bool GetProductVersion(const char* path, VersionNumber* out);

// The largest file a bundle's small text files (its property list, its component description) may
// be; a larger one is treated as unreadable.
inline constexpr uint32_t k_bundleFileLimit = 1024 * 1024;
// The whole regular file at the path through the File API, opened read-only. False when it is
// missing, a folder, larger than k_bundleFileLimit, or cannot be read; text is then left empty.
bool ReadBundleFile(const char* path, std::string& text);

// A code of four bytes naming a product ("Orh"), a component ("Game") or a locale ("enUS"). Made
// from the first four characters of a text, padded with zero bytes.
class ComponentCode
{
public:
    ComponentCode() = default;

    static ComponentCode FromString(const char* text);
    static ComponentCode FromString(const std::string& text) { return FromString(text.c_str()); }
    // The non-zero bytes in order.
    std::string ToString() const;
    // Byte 0 in the most significant position.
    uint32_t ToNumber() const;
    void CopyTo(uint8_t (&buffer)[4]) const;

    // Index 0 to 3; any other index is a broken invariant.
    uint8_t operator[](int32_t index) const;

    bool operator==(const ComponentCode& other) const { return ToNumber() == other.ToNumber(); }

private:
    std::array<uint8_t, 4> m_bytes{};
};
