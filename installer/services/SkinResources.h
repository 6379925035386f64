#pragma once
// The skin: every image the windows draw (backgrounds, the progress bar, the button states) comes
// from one archive in the bundle's resources, looked up per locale. SkinResMng owns that archive
// for the process; LoadSkinResource finds a file for a locale ("enUS/name" first, then the locale's
// fallback, then "name" at the archive's root).
//
// Threading: the instance is not locked; the program uses it on the main thread (the archive
// library locks each archive per call, so a load from another thread is safe while nobody opens
// or closes it).

#include "archive/KFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A locale as four characters packed high byte first: 'enUS' holds 'e', 'n', 'U', 'S' from the
// high byte down.
// Anything but four characters gives 0, the default locale.
constexpr uint32_t MakeLocaleCode(std::string_view text)
{
    if (text.size() != 4)
        return 0;
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
           uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}
// The four characters of a locale code, whatever the processor's byte order.
std::string LocaleCodeText(uint32_t code);

class SkinResMng
{
public:
    static constexpr const char* k_defaultArchiveName = "VLskin.drq";

    // The process's one instance, made on first use; the archive closes when the process ends.
    static SkinResMng& GetInstance();

    // The archive's file name; null sets the default name.
    void SetArchiveName(const char* name);
    // Opens the archive named by SetArchiveName inside `folder` (null: the folder that holds the
    // application bundle). When no such file is there the bundle itself is opened, as a folder of
    // loose files. 1 when the archive is open (at once when it already was), else 0.
    int32_t Open(const char* folder);
    // Closes the archive when it is open; a later Open opens it anew.
    void Close();
    // The archived file whole into a new buffer the caller releases with FreeFile.
    bool LoadFile(const char* pathInArchive, void** buffer, uint32_t* size);
    static void FreeFile(void* buffer);

    bool IsOpen() const { return m_open != 0; }
    // What was opened, and its handle (null when closed).
    const std::string& ArchivePath() const { return m_archivePath; }
    KFileArchiveHandle Handle() const { return m_handle; }

    SkinResMng(const SkinResMng&) = delete;
    SkinResMng& operator=(const SkinResMng&) = delete;

private:
    SkinResMng() = default;
    ~SkinResMng();

    std::string m_archivePath;
    std::string m_archiveName;
    int32_t m_open = 0;
    KFileArchiveHandle m_handle = nullptr;
};

// The bytes of the skin file `name` for the locale (0: the process's default, "enUS"), or null;
// *size gets their number. A file of no bytes counts as missing. Release with SkinResMng::FreeFile.
void* LoadSkinResource(const char* name, uint32_t localeCode, uint32_t* size);
// The same for the default locale, as a copy; none when the file is missing.
std::optional<std::vector<uint8_t>> LoadSkinData(const std::string& name);
