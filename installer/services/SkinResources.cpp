/*
 * Loads skin files through one process-wide archive handle. Open has to succeed first; before
 * that, and after Close, loads fail without reaching the archive library. LoadSkinResource turns a
 * name and a locale into up to three paths and tries them in order, through LoadNonEmpty and
 * LoadFile, until one yields bytes. The buffer it returns belongs to the caller and goes back
 * through FreeFile, while LoadSkinData releases it itself and hands out a copy.
 */
#include "installer/services/SkinResources.h"

#include "core/File.h"
#include "core/MacServices.h"
#include "core/Memory.h"
#include "core/Path.h"

#include <cstring>

namespace
{

// The locales whose own folder may be missing a file that a neighbour's has.
struct LocaleFallback
{
    uint32_t locale;
    uint32_t fallback;
};
// One step per locale, not a chain: a locale outside the table, such as frFR, goes from its own
// folder straight to the archive's root and does not try enUS.
constexpr LocaleFallback k_fallbacks[] = {
    {MakeLocaleCode("enGB"), MakeLocaleCode("enUS")},
    {MakeLocaleCode("enCN"), MakeLocaleCode("zhCN")},
    {MakeLocaleCode("enTW"), MakeLocaleCode("zhTW")},
    {MakeLocaleCode("esMX"), MakeLocaleCode("esES")},
};

// The program never sets a locale of its own.
constexpr uint32_t k_processLocale = 0;
constexpr uint32_t k_defaultLocale = MakeLocaleCode("enUS");

// A hit with no bytes is no hit: the next place is tried.
void* LoadNonEmpty(const std::string& path, uint32_t* size)
{
    void* buffer = nullptr;
    uint32_t loaded = 0;
    if (!SkinResMng::GetInstance().LoadFile(path.c_str(), &buffer, &loaded))
        return nullptr;
    if (buffer == nullptr || loaded == 0)
    {
        // An empty file may still have come with a buffer, which would leak here; FreeFile accepts
        // null for the other case.
        SkinResMng::FreeFile(buffer);
        return nullptr;
    }
    *size = loaded;
    return buffer;
}

} // namespace

std::string LocaleCodeText(uint32_t code)
{
    // For enUS the code is 0x656E5553, and the shifts take out 0x65, 0x6E, 0x55 and 0x53 in that
    // order.
    return {char(code >> 24), char(code >> 16 & 0xff), char(code >> 8 & 0xff), char(code & 0xff)};
}

SkinResMng& SkinResMng::GetInstance()
{
    static SkinResMng s_instance;
    return s_instance;
}

SkinResMng::~SkinResMng()
{
    Close();
}

void SkinResMng::SetArchiveName(const char* name)
{
    m_archiveName = name != nullptr ? name : k_defaultArchiveName;
}

int32_t SkinResMng::Open(const char* folder)
{
    // An open archive stays as it is, whatever `folder` or a newly set name says; switching needs
    // a Close first.
    if (m_open != 0)
        return 1;
    if (m_archiveName.empty())
        m_archiveName = k_defaultArchiveName;
    // Declared outside the block below because `folder` may point into it until the path is
    // joined.
    char applicationFolder[1024];
    if (folder == nullptr)
    {
        if (!Velmoran::File::GetApplicationFolder(applicationFolder, sizeof(applicationFolder)))
            return 0;
        folder = applicationFolder;
    }
    char joined[1024];
    if (Velmoran::File::JoinPath(joined, sizeof(joined), folder, m_archiveName.c_str()) == nullptr)
        return 0;
    if (Velmoran::File::IsFile(joined))
    {
        m_archivePath = joined;
    }
    else
    {
        char bundle[1024];
        if (!::GetApplicationBundlePath(bundle, sizeof(bundle)))
            return 0;
        m_archivePath = bundle;
    }
    if (KFileOpenArchive(m_archivePath.c_str(), 0, 0, &m_handle))
        m_open = 1;
    return m_open;
}

void SkinResMng::Close()
{
    if (m_handle != nullptr)
        KFileCloseArchiveQuietly(m_handle);
    // Clearing the handle makes later loads fail in LoadFile and keeps a second Close, such as the
    // destructor's, from closing it again.
    m_handle = nullptr;
    m_open = 0;
}

bool SkinResMng::LoadFile(const char* pathInArchive, void** buffer, uint32_t* size)
{
    *buffer = nullptr;
    *size = 0;
    // A null archive would search every open archive, not the skin.
    if (m_handle == nullptr)
        return false;
    return KFileLoadFile(m_handle, pathInArchive, buffer, size, 0, 0);
}

void SkinResMng::FreeFile(void* buffer)
{
    if (buffer != nullptr)
        Velmoran::FreeLoadedFile(buffer);
}

void* LoadSkinResource(const char* name, uint32_t localeCode, uint32_t* size)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    uint32_t locale = localeCode != 0 ? localeCode : k_processLocale;
    if (locale == 0)
        locale = k_defaultLocale;
    // For enGB and "bar.png" the tries are enGB/bar.png, enUS/bar.png and bar.png. *size is
    // written on a hit and left untouched otherwise.
    void* buffer = LoadNonEmpty(LocaleCodeText(locale) + "/" + name, size);
    for (const LocaleFallback& entry : k_fallbacks)
        if (buffer == nullptr && entry.locale == locale)
            buffer = LoadNonEmpty(LocaleCodeText(entry.fallback) + "/" + name, size);
    if (buffer == nullptr)
        buffer = LoadNonEmpty(name, size);
    return buffer;
}

std::optional<std::vector<uint8_t>> LoadSkinData(const std::string& name)
{
    uint32_t size = 0;
    void* buffer = LoadSkinResource(name.c_str(), 0, &size);
    if (buffer == nullptr)
        return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t> copy(bytes, bytes + size);
    SkinResMng::FreeFile(buffer);
    return copy;
}
