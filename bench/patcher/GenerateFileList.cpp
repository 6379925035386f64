// The patch file-list generation over a synthetic third-generation game, for
// bench/patcher/generate-vs-list.sh:
//   generate_file_list make GAME SCALE   writes the game into the folder GAME: its archives with
//                                        200000 files, an earlier Data\patch.DRQ of 100000 and, at
//                                        GAME/orh-patch.DRQ, a patch of 50000 entries, all times
//                                        SCALE; the patch is left unsigned for the script to sign
//   generate_file_list run GAME          one generation with the patch as the updater's archive;
//                                        prints the list's line count
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/FileListSectionsInternal.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Ten entries, so the last decimal digit of a file's number picks its extension.
const char* const k_extensions[] = {"blp", "wav", "m2", "adt", "wmo", "dbc", "lua", "xml", "mp3", "skin"};
// The order matters: Make turns an archive's index back into one of these.
const char* const k_locales[] = {"enUS", "deDE"};

// One file held in memory until its archive is written; the full vector is needed first because
// WriteArchive sizes the hash table from the count.
struct ArchivedFile
{
    std::string name;
    std::string contents;
};

// Makes the parents and then the folder itself. The search starts at index 1 so that a leading
// slash does not yield an empty name. Results for the parents are ignored, because a missing
// parent makes the last mkdir fail; a path that already exists counts as success.
bool MakeFolders(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool WriteArchive(const std::string& path, const std::vector<ArchivedFile>& files)
{
    MakeFolders(path.substr(0, path.rfind('/')));
    Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(
        path.c_str(), Velmoran::File::k_modeRead | Velmoran::File::k_modeWrite |
                          Velmoran::File::k_modeNoLock | Velmoran::File::k_modeCreateTruncate);
    if (!unit)
        return false;
    // The table size is a power of two, at least twice the file count, from 16 up to a cap of
    // 2^24. For 12500 files the doubling stops at 32768, the first power not below 25000.
    uint32_t slots = 16;
    while (slots < files.size() * 2 && slots < (1u << 24))
        slots <<= 1;
    const KFileCreateParameters parameters = {.m_sectorSize = 4096,
                                              .m_unused = 0,
                                              .m_compressTables = 0,
                                              .m_formatVersion = 1,
                                              .m_hashSize = slots};
    KFileArchiveHandle archive = nullptr;
    const bool created = KFileCreateArchive(unit, path.c_str(), 0, 0, &archive, &parameters, 0);
    // This reference is dropped whether or not the creation succeeded, hence before the test.
    Velmoran::IOUnit::ReleaseQuietly(unit);
    if (!created)
        return false;
    bool ok = true;
    for (const ArchivedFile& file : files)
    {
        Velmoran::IODarqaUnit* out = nullptr;
        // After a first failure the short circuit creates no more files, and the loop just runs
        // out.
        ok = ok && KFileCreateFile(archive, file.name.c_str(), uint32_t(file.contents.size()), 0, &out) &&
             KFileWriteFile(out, file.contents.data(), uint32_t(file.contents.size()));
        // Release stands first so that it runs even after a failed write; its own failure counts
        // too.
        if (out)
            ok = Velmoran::IOUnit::Release(out) && ok;
    }
    // The close comes first for the same reason: the handle is closed even when a file failed.
    return KFileCloseArchive(archive) && ok;
}

// The same folder and number give the same name, which lets the patch list name a game file again
// without a lookup. World and 1234 give World\Zone234\File0001234.wmo: 1234 % 500 is 234 and 1234
// % 10 picks the fifth extension.
std::string Name(const char* folder, size_t number)
{
    char name[128];
    std::snprintf(name, sizeof name, "%s\\Zone%03zu\\File%07zu.%s", folder, number % 500, number,
                  k_extensions[number % std::size(k_extensions)]);
    return name;
}

std::string Contents(size_t number)
{
    return "old contents of file " + std::to_string(number);
}

int Make(const std::string& game, double scale)
{
    const size_t gameFiles = size_t(200000 * scale);
    const size_t earlierFiles = size_t(100000 * scale);
    const size_t patchEntries = size_t(50000 * scale);
    MakeFolders(game + "/Orrenhold.app/Contents/MacOS");

    // Sixteen archives of the game's own files: four shared, six per locale.
    std::vector<std::string> shared = {"Data/common.DRQ", "Data/common-2.DRQ", "Data/expansion.DRQ",
                                       "Data/grimveil.DRQ"};
    std::vector<std::string> localized;
    for (const char* locale : k_locales)
    {
        for (const char* kind : {"locale", "speech", "expansion-locale", "grimveil-locale",
                                 "expansion-speech", "grimveil-speech"})
            localized.push_back(std::string("Data/") + locale + "/" + kind + "-" + locale + ".DRQ");
    }
    // Fixes the index layout used below: 0 to 3 are shared, 4 to 9 enUS, 10 to 15 deDE.
    std::vector<std::string> all = shared;
    all.insert(all.end(), localized.begin(), localized.end());
    std::vector<std::vector<ArchivedFile>> contents(all.size());
    // Deals the files out in turn, 12500 to an archive at scale 1. File 20 goes to index 20 % 16 =
    // 4, the first enUS archive, and so is named under Sound.
    for (size_t i = 0; i < gameFiles; ++i)
        contents[i % all.size()].push_back(
            {Name(i % all.size() < shared.size() ? "World" : "Sound", i), Contents(i)});
    for (size_t i = 0; i < all.size(); ++i)
    {
        if (!WriteArchive(game + "/" + all[i], contents[i]))
            return 1;
    }
    // From here a failure is kept in ok, which skips the later archives and sets the exit code at
    // the end.
    bool ok = WriteArchive(game + "/Data/alternate.DRQ", {{"Alternate\\a.txt", "a"}});
    for (const char* locale : k_locales)
    {
        const std::string folder = game + "/Data/" + locale + "/";
        ok = ok && WriteArchive(folder + "backup-" + locale + ".DRQ", {{"Readme.txt", "readme"}}) &&
             WriteArchive(folder + "base-" + locale + ".DRQ", {{"Readme.txt", "readme"}});
    }
    // The earlier patch archive this patch rebuilds: what the patch does not list is carried over.
    std::vector<ArchivedFile> earlier;
    // No patch target begins with Earlier, so the patch replaces none of these files.
    for (size_t i = 0; i < earlierFiles; ++i)
        earlier.push_back({Name("Earlier", i), Contents(i)});
    ok = ok && WriteArchive(game + "/Data/patch.DRQ", earlier);

    // The patch: shared files patched from the shared archives, locale files from their locale's
    // archive, a tenth of the entries copy patches, and one loose file.
    std::string patchList;
    std::vector<ArchivedFile> patch;
    for (size_t n = 0; n < patchEntries; ++n)
    {
        // Takes every fourth game file, so at scale 1 the 50000 entries reach 50000 different
        // files. Entry 3 gives file 12, in archive 12. The remainder is never by zero: one patch
        // entry needs a scale that already gives at least four game files.
        const size_t i = n * 4 % gameFiles;
        const size_t archive = i % all.size();
        // Entries ending in 9 get a name under New, which no game archive holds. The others must
        // repeat the World or Sound choice made when the archives were filled, or the target would
        // name no existing file.
        const std::string target =
            n % 10 == 9 ? Name("New", n) : Name(archive < shared.size() ? "World" : "Sound", i);
        const std::string data = "p" + std::to_string(n) + ".ptc";
        std::string location = "base";
        if (n % 10 != 9 && archive >= shared.size())
        {
            // Six archives per locale follow the shared ones: archive 12 gives (12 - 4) / 6 = 1,
            // deDE. The location is then the locale, a backslash and the archive's path in
            // internal form.
            const char* locale = k_locales[(archive - shared.size()) / 6];
            location = std::string(locale) + "\\" + ToInternalPath(all[archive]);
        }
        else if (n % 10 == 9)
            location = n % 20 == 19 ? "enUS" : n % 40 == 9 ? "deDE" : "base";
        // One line per entry: the target, the name of its data file inside the patch archive, and
        // the location. The data file is added under the same name just below.
        patchList += target + ";" + data + ";" + location + "\r\n";
        patch.push_back({data, "patch data " + std::to_string(n)});
    }
    // The loose file, which is also named in hdfiles.lst and written to disk beside the archives
    // below.
    patchList += "Readme.txt;Readme.ptc;base\r\n";
    patch.push_back({"Readme.ptc", "readme patch"});
    patch.push_back({"patch.lst", patchList});
    patch.push_back({"patch.cmd", "TargetVersion 3.0.2.8874\r\nPatchVersion 3.0.2\r\n"});
    // This list and delete.lst are present but hold only a line break, so they name no files.
    patch.push_back({"revert.lst", "\r\n"});
    patch.push_back({"hdfiles.lst", "Readme.txt;base\r\n"});
    patch.push_back({"delete.lst", "\r\n"});
    std::ofstream(game + "/Readme.txt") << "readme";
    ok = ok && WriteArchive(game + "/orh-patch.DRQ", patch);
    return ok ? 0 : 1;
}

// Expects the folder Make wrote. The classes, paths and symbol are process-wide state and are set
// up before the generation is called.
int Run(const std::string& game)
{
    RegisterOperationClasses();
    const std::string patch = game + "/orh-patch.DRQ";
    SetBootstrapPaths(game + "/Orrenhold Updater", ToInternalPath(game + "/"));
    // The patch is given twice: its path in this symbol, its open handle as the argument of the
    // generation.
    InstallerSymbols->SetSymbol("InternalArchive", patch);
    KFileArchiveHandle internal = nullptr;
    if (!KFileOpenArchive(patch.c_str(), 0, 0, &internal))
        return 1;
    const InstallerStatus status = GeneratePatchFileList(internal);
    KFileCloseArchiveQuietly(internal);
    // Only an error or worse ends the run; a lesser severity still has its list counted.
    if (status.m_severity >= k_severityError)
    {
        std::fprintf(stderr, "generation failed: %s\n", status.m_message.c_str());
        return 1;
    }
    // The list's path is put together in internal form and must be made native before the C++
    // library can open it.
    std::ifstream list(ToNativePath(GetTemporaryDataFolder() + k_fileListName));
    size_t lines = 0;
    for (std::string line; std::getline(list, line);)
        ++lines;
    std::printf("%zu lines\n", lines);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // With fewer than two arguments the command stays empty, matches neither branch and ends at
    // the usage text.
    const std::string command = argc > 2 ? argv[1] : "";
    if (command == "make" && argc == 4)
        return Make(argv[2], std::atof(argv[3]));
    if (command == "run" && argc == 3)
        return Run(argv[2]);
    std::fprintf(stderr, "usage: %s make GAME SCALE | run GAME\n", argv[0]);
    return 2;
}
