// The names in one folder, files and folders apart, as the engine's benchmarks walk their trees.
#pragma once

#include "core/File.h"

#include <string>
#include <vector>

struct FolderListing
{
    std::vector<std::string> files;
    std::vector<std::string> folders;

    // Links are listed as files, never followed.
    bool Read(const std::string& folder)
    {
        return Velmoran::File::ProcessDir(folder.c_str(), this, Collect, Velmoran::File::k_processDirLinksAsFiles);
    }

private:
    static bool Collect(const Velmoran::File::ProcessDirRecord* record)
    {
        FolderListing* listing = static_cast<FolderListing*>(record->context);
        (record->folderFlag ? listing->folders : listing->files).push_back(record->name);
        return true;
    }
};
