/*
 * Overwrites archived files with zeros in place, answers lookups over the channel table and the
 * file maps, builds progress texts and lists a folder tree as formatted lines. FixFonts drives
 * ZeroArchivedFile, which gets a byte range from FindStoredRange and opens the same archive file
 * for raw writing only after the archive library has closed it. The folder walk recurses between
 * ListFolderFiles and ListFolderFilesCallback; each level has its own copy of the context, while
 * the writer and the merged status are shared through pointers.
 */
#include "installer/patcher/PatcherHelpersInternal.h"

#include "archive/IODRQFileUnit.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <vector>

using namespace Velmoran;

namespace
{

const char* const k_fontFiles[] = {"Fonts\\FZBWJW.TTF", "Fonts\\FZJZJW.TTF", "Fonts\\FZLBJW.TTF",
                                   "Fonts\\FZXHJW.TTF", "Fonts\\FZXHLJW.ttf"};

constexpr uint32_t k_zeroPiece = 32768;

// Links are reported as files, so the walk never enters one: a listed link is deleted as itself.
constexpr uint32_t k_walkFlags = File::k_processDirLinksAsFiles;

// Where the file's bytes lie in the archive file: false when it has none there.
bool FindStoredRange(const char* archivePath, const char* name, uint64_t& position, uint64_t& size)
{
    KFileArchiveHandle archive = nullptr;
    if (!KFileOpenArchive(archivePath, 0, 0, &archive))
        return false;
    IODarqaUnit* file = nullptr;
    int64_t stored = 0;
    const bool opened = KFileOpenFile(archive, name, 0, &file);
    if (opened)
    {
        position = KFileGetFileOffset(file);
        // An unknown stored size becomes 0, which the final check turns into false.
        if (!file->GetFileCompressedSize(&stored))
            stored = 0;
        IOUnit::ReleaseQuietly(file);
    }
    KFileCloseArchiveQuietly(archive);
    size = stored > 0 ? static_cast<uint64_t>(stored) : 0;
    // A position of 0 counts as no range, so the caller never writes over the very start of the
    // archive file.
    return opened && size > 0 && position > 0;
}

} // namespace

bool ZeroArchivedFile(const char* archivePath, const char* name)
{
    uint64_t position = 0;
    uint64_t size = 0;
    if (!FindStoredRange(archivePath, name, position, size))
        return false;
    // A loose file or a damaged table could name bytes that are not the archive's.
    File::FileInfo info{};
    // The range may end exactly at the end of the file: position 900 with size 100 passes in a
    // file of 1000 bytes, size 101 does not.
    if (!File::GetFileInfo(archivePath, &info) || info.kind != File::k_kindFile || info.size < 0 ||
        position + size > static_cast<uint64_t>(info.size))
        return false;
    File::FileHandle* handle = nullptr;
    if (!File::Open(archivePath, File::k_modeWrite | File::k_modeMustExist, &handle))
        return false;
    const std::vector<uint8_t> zeros(k_zeroPiece, 0);
    bool written = true;
    for (uint64_t done = 0; written && done < size;)
    {
        // A stored size of 70000 is written as 32768, 32768 and 4464 bytes. A failed write ends
        // the loop, and the pieces before it stay zeroed.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(k_zeroPiece, size - done));
        written = File::WriteAtExactly(handle, zeros.data(), static_cast<int64_t>(position + done), piece);
        done += piece;
    }
    File::CloseQuietly(handle);
    return written;
}

bool FixFonts(const char* archivePath)
{
    for (const char* font : k_fontFiles)
    {
        // Fonts blanked before a failure stay blanked, as nothing is rolled back.
        if (!ZeroArchivedFile(archivePath, font))
            return false;
    }
    return true;
}

bool IsChannelInTable(const char* code, const ChannelTable& table)
{
    for (uint32_t i = 0; i < ChannelTable::k_slotCount && table.Slot(i)[0] != 0; ++i)
    {
        // Comparing only four characters lets the code be the start of a longer text, such as a
        // whole location.
        if (String::EqualN(code, table.Slot(i), 4))
            return true;
    }
    return false;
}

HDFileMap::iterator FindHDFile(HDFileMap& map, const std::string& path, const char* channel)
{
    // The map's order ignores case, so this range holds every spelling of the path; the channel
    // then picks among its records.
    auto [first, last] = map.equal_range(path);
    for (auto it = first; it != last; ++it)
    {
        if (String::EqualNoCase(it->second.channel, channel))
            return it;
    }
    return map.end();
}

bool ChannelHasArchiveEntries(const PatchFileMap& map, const char* channel)
{
    // The map is keyed by target, so finding a channel takes a pass over the entries.
    for (const auto& [target, entry] : map)
    {
        if (entry.isHDFile == 0 && String::EqualN(entry.channel, channel, 4))
            return true;
    }
    return false;
}

bool IsTemporaryOrTrash(const char* path)
{
    const char* extension = String::FindExtension(path);
    return String::EqualNoCase(extension, "Temporary") || String::EqualNoCase(extension, "Trash");
}

bool MakeProgressMessage(bool migrate, const char* extension, std::string& last,
                         const std::string& archivePath, std::string& message)
{
    // The caller keeps `last` between calls: the extensions "wav", "WAV", "txt" give a message,
    // none, and a message.
    if (String::EqualNoCase(extension, last.c_str()))
        return false;
    last = extension ? extension : "";
    // Upper case makes the symbol independent of the file's spelling: "wav" looks up
    // "MeaningOfExtensionWAV".
    std::string key = "MeaningOfExtension" + ToUpper(last);
    if (!InstallerLocalization->HasSymbol(key))
        key = "UnknownExtension";
    const std::string meaning = InstallerLocalization->Substitute("{" + key + "}");
    message = EscapeXML(FormatLocalized(migrate ? "{Migrating%sInto%s}" : "{Installing%sInto%s}",
                                        meaning.c_str(), String::FindFileName(archivePath.c_str())));
    return true;
}

bool ListFolderFiles(const FolderWalkContext& context)
{
    // The cast only fits the callback's untyped context pointer; the callback reads it back as
    // const.
    return File::ProcessDir(context.folderA.c_str(), const_cast<FolderWalkContext*>(&context),
                            ListFolderFilesCallback, k_walkFlags);
}

bool ListFolderFilesCallback(const File::ProcessDirRecord* record)
{
    const auto* context = static_cast<const FolderWalkContext*>(record->context);
    char pathA[1024];
    char pathB[1024];
    // An entry whose joined path does not fit is skipped, and the walk goes on.
    if (!File::JoinPath(pathA, sizeof pathA, context->folderA.c_str(), record->name) ||
        !File::JoinPath(pathB, sizeof pathB, context->folderB.c_str(), record->name))
        return true;
    if (record->folderFlag)
    {
        // With depth 1 the files of the start folder and of its direct subfolders are listed; with
        // 0, only those of the start folder.
        if (context->depth > 0)
        {
            FolderWalkContext inner = *context;
            inner.folderA = pathA;
            inner.folderB = pathB;
            inner.depth = context->depth - 1;
            // The result is dropped, so a subfolder that cannot be listed does not end the walk.
            ListFolderFiles(inner);
        }
        return true;
    }
    // The filter sees the unescaped path below folder A and is asked about files only, so it
    // cannot keep a folder from being entered.
    if (!context->format || (context->filter && !context->filter(pathA)))
        return true;
    File::FileInfo info{};
    if (context->writer && File::GetFileInfo(pathA, &info))
    {
        // The format must take two texts and one unsigned number, in this order.
        const InstallerStatus written = context->writer->WriteLine(
            FormatToString(context->format, EscapeXML(ToInternalPath(pathA)).c_str(),
                           EscapeXML(ToInternalPath(pathB)).c_str(), static_cast<uint32_t>(info.size)));
        if (context->written)
            context->written->Merge(written);
    }
    return true;
}
