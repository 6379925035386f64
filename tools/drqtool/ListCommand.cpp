// drqtool list ARCHIVE: one line per name of the archive's "(listfile)": the name, a tab and
// the file's size in bytes. A listed name that does not open is reported on standard error and
// makes the exit status 1; the other names are still listed, and so is a name stored only for
// another locale. A line too long to be a name is skipped with a warning. Delete markers are
// named in the listfile only so that a rewrite keeps them: they are no files and are listed only
// with --all, as the name, a tab and "delete marker".
#include "tools/drqtool/Commands.h"

#include "archive/Listfile.h"
#include "core/Error.h"
#include "core/IOUnit.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace DrqTool
{

namespace
{

struct Listing
{
    KFileArchiveHandle archive;
    bool withMarkers;
    int status;
};

bool ListOne(void* context, const std::string& name)
{
    auto* listing = static_cast<Listing*>(context);
    if (KFileIsDeleteMarker(listing->archive, name.c_str()))
    {
        if (listing->withMarkers)
        {
            std::printf("%s\tdelete marker\n", name.c_str());
        }
        return true;
    }
    Velmoran::IODarqaUnit* file = nullptr;
    int64_t size = 0;
    Velmoran::SetErrorChain(nullptr);
    if (!KFileOpenFile(listing->archive, name.c_str(), k_lookupAnyLocale, &file) || !file->GetSize(&size))
    {
        listing->status = FailWithArchiveError(name.c_str());
    }
    else
    {
        std::printf("%s\t%" PRId64 "\n", name.c_str(), size);
    }
    Velmoran::IOUnit::ReleaseQuietly(file);
    return true;
}

void SkipLongLine(void*, const std::string& start)
{
    std::fprintf(stderr, "drqtool: warning: %s: skipped a line longer than %zu characters, starting \"%.40s\"\n",
                 Velmoran::Darqa::k_listfileName, Velmoran::Darqa::k_listfileNameLimit, start.c_str());
}

} // namespace

int ListCommand(int argc, char** argv)
{
    int status = 0;
    const bool withMarkers = argc == 3 && std::string(argv[2]) == "--all";
    KFileArchiveHandle archive = StartArchiveCommand(withMarkers ? 2 : argc, argv, 2, &status);
    if (!archive)
    {
        return status;
    }
    void* listfile = nullptr;
    uint32_t listfileSize = 0;
    Velmoran::SetErrorChain(nullptr);
    if (!KFileLoadFile(archive, Velmoran::Darqa::k_listfileName, &listfile, &listfileSize, 0, 0))
    {
        status = FailWithArchiveError(Velmoran::Darqa::k_listfileName);
        KFileCloseArchiveQuietly(archive);
        return status;
    }
    Listing listing{archive, withMarkers, 0};
    Velmoran::Darqa::ListfileLineReader reader(ListOne, &listing, SkipLongLine);
    reader.Feed(listfile, listfileSize);
    FreeLoadedFile(listfile);
    KFileCloseArchiveQuietly(archive);
    return listing.status;
}

} // namespace DrqTool
