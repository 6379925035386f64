// Carries out an install over a tree the way the engine does, for timing against rsync: every
// file of each folder below <tree> is replaced and as many new ones are added beside them, all
// with 4 KiB of new bytes; the conflict manager creates the objects, the bytes are written at the
// pass's paths, and the resolution moves them into place and removes what they replaced.
//   conflict_install <tree>
// Prints the number of files written.
#include "bench/engine/FolderListing.h"
#include "core/File.h"
#include "installer/engine/ConflictManager.h"

#include <cstdio>
#include <string>
#include <vector>


int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: conflict_install <tree>\n");
        return 2;
    }
    std::string top = argv[1];
    FolderListing folders;
    if (!folders.Read(top))
        return 1;
    std::vector<std::string> outputs;
    for (const std::string& folder : folders.folders)
    {
        std::string path = top + "/" + folder;
        FolderListing files;
        if (!files.Read(path))
            return 1;
        for (const std::string& name : files.files)
        {
            outputs.push_back(path + "/" + name);
            outputs.push_back(path + "/new-" + name);
        }
    }
    for (const std::string& output : outputs)
    {
        if (ConflictManager->AddFile(1, output, k_uninstallInfoNormal, k_conflictResolutionReplace, false).m_severity >
            k_severityWarning)
            return 1;
    }
    std::vector<InstallerStatus> list;
    if (!ConflictManager->CreateObjects(list))
        return 1;
    std::string bytes(4096, 'n');
    for (const std::string& output : outputs)
    {
        ConflictManager->NoteWritingStarted(1, output);
        std::string path = ConflictManager->GetPathForPass(1, output);
        Velmoran::File::FileHandle* handle = nullptr;
        if (!Velmoran::File::Open(path.c_str(), Velmoran::File::k_modeWriteExisting, &handle))
            return 1;
        bool written = Velmoran::File::WriteAtExactly(handle, bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
        if (!Velmoran::File::Close(handle) || !written)
            return 1;
        ConflictManager->NoteWritingCompleted(1, output);
    }
    if (!ConflictManager->ResolveConflicts(list) || !list.empty())
        return 1;
    std::printf("%zu\n", outputs.size());
    return 0;
}
