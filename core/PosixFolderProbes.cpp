// The POSIX layer's answers through FolderProbes (core/File.h): one walk and one listing of a folder
// for the probes of a run of its names.
#include "core/PosixFileLayerSharedInternal.h"

#include "core/ContainedPath.h"
#include "core/File.h"
#include "core/FolderNameCacheInternal.h"
#include "core/PosixPath.h"
#include "platform/ResourceFork.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

namespace Velmoran::File
{

struct FolderProbes::State
{
    struct Entry
    {
        std::string name;         // as on disk
        unsigned char type = 0;   // d_type, never DT_UNKNOWN
        uint32_t spellings = 0;   // names of the folder that fold to the same key
    };
    std::string folder; // the text of the requests' paths before their last separator
    uint32_t asked = 0; // probes in a row of names in that folder
    bool tried = false; // the walk and the listing were made (read says whether they worked)
    bool read = false;
    std::unique_ptr<ChangeFolder> at;
    std::unordered_map<std::string, Entry> names; // folded for ASCII case
};

FolderProbes::~FolderProbes()
{
    Forget();
}

void FolderProbes::Forget()
{
    delete m_state;
    m_state = nullptr;
}

namespace
{

std::string Folded(std::string_view name)
{
    return PosixInternal::FoldedName(name.data(), name.size());
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Walks to the folder as a change to one of its names would, and lists it through the descriptor
// the walk opened.
bool ReadFolder(FolderProbes::State& state)
{
    NativePath folder;
    if (!TranslatePath(state.folder.c_str(), k_systemPathLimit, &folder))
        return false;
    // The walk opens the folder that holds its last name, which it never looks at.
    std::string probe = folder.text;
    probe += "/probe";
    state.at = std::make_unique<ChangeFolder>();
    if (state.at->OpenOwned(probe.c_str()) != k_changeFolderOpened)
        return false;
    int descriptor = openat(state.at->Folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!listing)
    {
        if (descriptor >= 0)
            close(descriptor);
        return false;
    }
    while (dirent* entry = readdir(listing))
    {
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN)
        {
            struct stat status;
            if (fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the listing: as if never listed
            type = S_ISREG(status.st_mode)   ? DT_REG
                   : S_ISDIR(status.st_mode) ? DT_DIR
                   : S_ISLNK(status.st_mode) ? DT_LNK
                                             : DT_FIFO;
        }
        FolderProbes::State::Entry& slot = state.names[Folded(entry->d_name)];
        if (slot.spellings++ == 0)
        {
            slot.name = entry->d_name;
            slot.type = type;
        }
    }
    closedir(listing);
    return true;
}

// The listing's entry for the request's last name; null when the probes cannot answer for it (nor
// for anything when the request carries none). *missing says the folder holds no such name.
const FolderProbes::State::Entry* Look(FileStackRequest* request, bool* missing)
{
    *missing = false;
    const char* path = request->path;
    if (!request->probes || !path)
        return nullptr;
    const char* last = nullptr;
    for (const char* c = path; *c; ++c)
    {
        if (IsSeparator(*c))
            last = c;
    }
    if (!last || last == path || !last[1] || Platform::IsResourceForkSidecarName(last + 1))
        return nullptr;
    const std::string_view folder(path, static_cast<size_t>(last - path));
    const std::string_view name(last + 1);
    if (name == "." || name == "..")
        return nullptr;
    FolderProbes::State*& state = request->probes->m_state;
    if (!state)
        state = new FolderProbes::State;
    if (state->folder != folder)
    {
        // A folder named once is asked the usual way; a run of its names is worth its listing.
        state->folder.assign(folder);
        state->asked = 0;
        state->tried = false;
        state->read = false;
        state->names.clear();
        state->at.reset();
    }
    if (++state->asked < 2)
        return nullptr;
    if (!state->tried)
    {
        state->tried = true;
        const int error = errno;
        state->read = ReadFolder(*state);
        errno = error;
    }
    if (!state->read)
        return nullptr;
    auto found = state->names.find(Folded(name));
    if (found == state->names.end())
    {
        *missing = true;
        return nullptr;
    }
    // Two spellings of one name: the usual way tells which one the path means.
    return found->second.spellings == 1 ? &found->second : nullptr;
}

} // namespace

int32_t PosixShared::ProbeKind(FileStackRequest* request, bool* isLink)
{
    *isLink = false;
    bool missingName = false;
    const FolderProbes::State::Entry* entry = Look(request, &missingName);
    if (missingName)
        return missing;
    if (!entry)
        return -1;
    *isLink = entry->type == DT_LNK;
    return entry->type == DT_DIR ? k_kindFolder : k_kindFile;
}

int32_t PosixShared::ProbeInUse(FileStackRequest* request)
{
    bool missingName = false;
    const FolderProbes::State::Entry* entry = Look(request, &missingName);
    if (missingName)
        return 0;
    if (!entry)
        return -1;
    if (entry->type == DT_DIR)
        return 0; // a folder is no file in use
    if (entry->type != DT_REG)
        return -1;
    // The trial open of a regular file as the listing named it, never through a link that took its
    // place since; a failure is asked again the usual way, which tells a file in use from one gone.
    const int error = errno;
    const int descriptor = openat(request->probes->m_state->at->Folder(), entry->name.c_str(),
                                  O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
    {
        errno = error;
        return -1;
    }
    close(descriptor);
    return 0;
}

} // namespace Velmoran::File
