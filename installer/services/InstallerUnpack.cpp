/*
 * Unpacks archived installer files and folders into the temporary data folder. UnpackResource
 * opens the archive through OpenInternalArchive, turns each archived name into a destination there
 * and hands it to ExtractDRQFile, which reads the file whole, decodes it if it is Ogg and writes
 * it through WriteNewFile. EnsureResourceUnpacked and UnpackInstallCDFolder work out the names and
 * then go the same way. Two pieces of state outlive a call: the atomic flag that picks the
 * user-interface archive, and the table of installer-data names already tried. Failures travel
 * back as an InstallerStatus.
 */
#include "installer/services/InstallerUnpack.h"

#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/ServiceHooks.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <atomic>
#include <memory>

namespace
{

constexpr uint32_t k_internalArchivePriority = 2000;

// Read on the preload thread too.
std::atomic<bool> s_preloadStarted{false};

KeywordTable& InstallerDataUnpacked()
{
    static KeywordTable s_unpacked;
    return s_unpacked;
}

// Once the engine's preload has started, the main user-interface archive serves.
int32_t CurrentUIDataKind()
{
    return s_preloadStarted.load() ? k_archiveMainUIData : k_archivePreloadUIData;
}

InstallerStatus NoTemporaryDataFolder()
{
    // The first placeholder takes the folder's name, the second the cause that the
    // temporary-folder code recorded.
    return InstallerStatus(k_severityError,
                           FormatLocalized("{CouldntCreateFolder%s}%s {ContactTechSupport} (GetTemporaryDataFolder)",
                                           "Velmoran Installer Temporary Data", TemporaryDataFolderCause().c_str()));
}

// A name from the archive (not authenticated yet) that would leave the temporary data folder.
InstallerStatus RefuseName(const std::string& name)
{
    return InstallerStatus(k_severityError, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (UnpackResource)",
                                                            ToNativePath(name).c_str()));
}

// Writes the bytes as the whole new file; a file that could not be written whole is removed.
InstallerStatus WriteNewFile(const std::string& path, const uint8_t* data, uint32_t size)
{
    InstallerFile file;
    InstallerStatus result = file.Create(path);
    // An empty file is created and closed without a write. A failed close counts like a failed
    // write, and the file is closed before it is deleted. The removal matters because
    // ExtractDRQFile takes any file at the name as already unpacked.
    if (!result.IsError() && size > 0)
    {
        result.Merge(file.Overwrite(0, size, data));
    }
    if (file.IsOpen())
    {
        result.Merge(file.Close());
    }
    if (result.IsError())
    {
        (void)Velmoran::File::Delete(path.c_str());
    }
    return result;
}

std::string WaveNameOf(const std::string& destination)
{
    // Keeps everything up to and including the last dot: "sounds/click.ogg" has it at index 12, so
    // 13 characters stay and the result is "sounds/click.wav". The name must have an extension,
    // which IsOggName has established for the one caller.
    return destination.substr(0, destination.find_last_of('.') + 1) + "wav";
}

bool IsOggName(const std::string& name)
{
    return Velmoran::String::EqualNoCase(Velmoran::String::FindExtension(name.c_str()), "ogg");
}

} // namespace

void SetUIDataPreloadStarted(bool started)
{
    s_preloadStarted.store(started);
}

InstallerStatus OpenInternalArchive(DRQArchive& archive, int32_t kind, uint32_t flags)
{
    // The installer-data kind has no symbol here and falls through to "MacOS_InstallerData", as
    // does a user-interface kind whose own symbol the product data lacks. If that is absent too,
    // the path comes from the "{InternalArchive}" symbol.
    const char* symbol = kind == k_archivePreloadUIData ? "MacOS_PreloadUIData"
                         : kind == k_archiveMainUIData  ? "MacOS_MainUIData"
                                                        : nullptr;
    if (!symbol || !InstallerProductData->HasSymbol(symbol))
    {
        symbol = InstallerProductData->HasSymbol("MacOS_InstallerData") ? "MacOS_InstallerData" : nullptr;
    }
    std::string path;
    if (!symbol)
    {
        path = InstallerSymbols->Substitute("{InternalArchive}");
    }
    else
    {
        const std::string spec = InstallerProductData->Substitute(std::string("{") + symbol + "}");
        const std::string relative = ToInternalPath(GetDelimitedField(spec.c_str(), ':', 2));
        // Nothing is put between the two, so the bootstrap folder has to bring its own trailing
        // separator; the same goes for the disc below.
        path = std::string(GetBootstrapFolder()) + relative;
        if (!Velmoran::File::IsFile(path.c_str()))
        {
            // The archive is on a disc: a mounted volume of that name holding it, else the one the
            // user inserts when asked; a dialog closed without one is the user's cancel.
            const std::string disc = InstallerRequestCD(GetDelimitedField(spec.c_str(), ':', 1), relative,
                                                        GetDelimitedField(spec.c_str(), ':', 0));
            if (disc.empty())
            {
                return InstallerStatus(k_severityCancelled);
            }
            path = disc + relative;
        }
    }
    return archive.OpenFromUnit(path.c_str(), k_internalArchivePriority, flags);
}

bool OpenUIDataArchive(DRQArchive& archive)
{
    return !OpenInternalArchive(archive, CurrentUIDataKind(), 0).IsError();
}

InstallerStatus ExtractDRQFile(KFileArchiveHandle archive, const std::string& name, const std::string& destination)
{
    const bool ogg = IsOggName(destination);
    const std::string written = ogg ? WaveNameOf(destination) : destination;
    // Both names are tested because an Ogg destination is never written itself: for "click.ogg"
    // the file that a former call left is "click.wav".
    if (Velmoran::File::Exists(destination.c_str()) || Velmoran::File::Exists(written.c_str()))
    {
        return InstallerStatus();
    }
    Velmoran::ByteBuffer data;
    // Read before the folder is made, so a name that cannot be read from the archive leaves no
    // empty folder behind.
    InstallerStatus result = ReadWholeFile(name.c_str(), archive, data);
    if (result.IsError())
    {
        return result;
    }
    const std::string folder = GetFolderPart(destination.c_str());
    if (!folder.empty() && !Velmoran::File::IsDirectory(folder.c_str()) &&
        !Velmoran::File::CreateDirectory(folder.c_str(), true))
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractDRQFile)",
                                               ToNativePath(folder).c_str()));
    }
    if (!ogg)
    {
        result.Merge(WriteNewFile(written, data.Data(), data.Size()));
        return result;
    }
    const auto decode = GetServiceHooks().Get(&ServiceHooks::decodeOggWave);
    if (!decode)
    {
        return InstallerStatus(k_severityError, FormatLocalized("Couldn't decompress Ogg data: no decoder. "
                                                                "{ContactTechSupport} (ExtractDRQFile)"));
    }
    // Decoded before anything is created, so a stream that does not decode leaves no file that a
    // later call would take for the unpacked sound. The 4 MiB of inline room stay off the stack.
    auto decoded = std::make_unique<UnpackBuffer>();
    result.Merge(decode(data.Data(), data.Size(), *decoded, 0xFFFFFFFF));
    if (result.IsError())
    {
        return result;
    }
    result.Merge(WriteNewFile(written, decoded->Data(), decoded->Count()));
    return result;
}

InstallerStatus UnpackResource(const std::string& name, bool folder, int32_t kind, uint32_t flags)
{
    uint32_t unused = 0;
    // The kind is tested first, so unpacking user-interface data never touches the table, which
    // has no lock.
    if (kind == k_archiveInstallerData && InstallerDataUnpacked().Lookup(name.c_str(), unused))
    {
        return InstallerStatus();
    }
    const std::string& temporary = GetTemporaryDataFolder();
    if (temporary.empty())
    {
        return NoTemporaryDataFolder();
    }
    DRQArchive archive;
    InstallerStatus result = OpenInternalArchive(archive, kind, flags);
    if (result.IsError())
    {
        return result;
    }
    if (kind == k_archiveInstallerData)
    {
        // Recorded once the archive is open but before anything is extracted: a call that failed
        // to open it, for instance because the user cancelled the disc request, can be repeated,
        // while a name that got this far counts as tried.
        InstallerDataUnpacked().Add(name.c_str(), 1);
    }
    if (!folder)
    {
        // Sounds are asked for as WAVE but archived as Ogg. A request for "click.wav" reads
        // "click.ogg", and since the destination keeps the "ogg" extension, ExtractDRQFile decodes
        // it and writes "click.wav".
        std::string archived = name;
        ReplaceExtension(archived, "wav", "ogg");
        const std::string relative = MapToArchiveName(GetInstallCDIndex(), archived, false);
        if (!Velmoran::File::IsContainedName(relative.c_str()))
        {
            return RefuseName(relative);
        }
        return ExtractDRQFile(archive.GetHandle(), archived, temporary + relative);
    }
    std::vector<std::string> entries;
    const InstallerStatus listed = ListInternalArchiveFolder(archive.GetHandle(), name, entries);
    // A listing error does not stop the work: the entries that were found are extracted first, and
    // the status of the listing is merged at the end.
    result = InstallerStatus();
    for (const std::string& entry : entries)
    {
        if (!Velmoran::File::IsContainedName(entry.c_str()))
        {
            result.Merge(RefuseName(entry));
            return result;
        }
        // The entry is relative to the folder prefix, so the prefix stays out of the destination:
        // entry "a.png" below "InstallCD\Art\" lands directly in the temporary folder. The first
        // error ends the loop, and files extracted before it stay.
        result.Merge(ExtractDRQFile(archive.GetHandle(), name + entry, temporary + entry));
        if (result.IsError())
        {
            return result;
        }
    }
    result.Merge(listed);
    return result;
}

InstallerStatus EnsureResourceUnpacked(const std::string& name)
{
    const std::string& temporary = GetTemporaryDataFolder();
    if (temporary.empty())
    {
        return NoTemporaryDataFolder();
    }
    const std::string internal = ToInternalPath(name);
    std::string target = internal;
    // A name that already contains the temporary folder's path is used as it stands; any other is
    // joined to that folder, and one that does not fit the buffer is refused.
    if (!Velmoran::String::FindNoCase(internal.c_str(), temporary.c_str(), uint32_t(internal.size())))
    {
        char joined[1025];
        if (!Velmoran::File::JoinPath(joined, sizeof joined, temporary.c_str(), internal.c_str()))
        {
            return RefuseName(internal);
        }
        target = joined;
    }
    // Tested before any archive is opened, so a resource already unpacked never leads to a request
    // for a disc.
    if (Velmoran::File::Exists(target.c_str()))
    {
        return InstallerStatus();
    }
    const int32_t kind = CurrentUIDataKind();
    DRQArchive probe;
    // A trial open, so that a status to be passed on as it is ends the call here. UnpackResource
    // opens the archive again with a wrapper of its own.
    InstallerStatus opened = OpenInternalArchive(probe, kind, 0);
    if (opened.IsShown())
    {
        return opened;
    }
    (void)probe.Close(); // read only: closing it loses nothing
    return UnpackResource(MapToArchiveName(GetInstallCDIndex(), name, true), false, kind, 0);
}

InstallerStatus UnpackInstallCDFolder(const std::string& name, int32_t kind, uint32_t flags)
{
    // The backslash belongs to the value, so the pattern holds with and without a code: "ABC" and
    // locale "enUS" give "InstallCD\ABC\enUS\", no code gives "InstallCD\enUS\".
    const std::string product =
        InstallerProductDefs->HasSymbol("ProductCode") ? InstallerProductDefs->Substitute("\\{ProductCode}") : std::string();
    if (!InstallerProductDefs->HasSymbol("LocCode"))
    {
        return UnpackResource(FormatToString("InstallCD\\%s\\", name.c_str()), true, kind, flags);
    }
    // The locale folder has to come first. Both folders unpack to the same destinations and an
    // existing file is not extracted again, so where both hold a name, the locale's version stays.
    InstallerStatus result = UnpackResource(
        InstallerProductDefs->Substitute(FormatToString("InstallCD%s\\{LocCode}\\%s\\", product.c_str(), name.c_str())),
        true, kind, flags);
    if (!result.IsError())
    {
        result.Merge(UnpackResource(
            InstallerProductDefs->Substitute(FormatToString("InstallCD%s\\Global\\%s\\", product.c_str(), name.c_str())),
            true, kind, flags));
    }
    return result;
}
