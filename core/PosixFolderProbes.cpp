// The POSIX layer's answers through FolderProbes (core/File.h): one walk and one listing of a folder
// for the probes of a run of its names.
#include "core/PosixFileLayerSharedInternal.h"

#include "core/ContainedPath.h"
#include "core/File.h"
#include "core/PosixPath.h"
#include "core/String.h"
#include "platform/ResourceFork.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace Velmoran::File
{

struct FolderProbes::State
{
    // One name of the listing. Its characters, with a terminating null, lie in `text`.
    struct Entry
    {
        uint32_t offset = 0;    // in text, as on disk
        uint32_t length = 0;
        uint32_t hash = 0;      // folded for ASCII case
        unsigned char type = 0; // d_type, never DT_UNKNOWN
        uint32_t spellings = 0; // names of the folder that fold to the same key
    };
    std::string folder; // the text of the requests' paths before their last separator
    uint32_t asked = 0; // probes in a row of names in that folder
    bool tried = false; // the walk and the listing were made (read says whether they worked)
    bool read = false;
    std::unique_ptr<ChangeFolder> at;
    // The listing's names one after another, each as read, so that no name is copied on its own.
    std::string text;
    std::vector<Entry> entries;
    // Open addressing over entries (index + 1, 0 free), a power of two long, at most half full.
    std::vector<uint32_t> slots;

    const char* NameOf(const Entry& entry) const { return text.data() + entry.offset; }
    // The entry whose name folds to the same as the given one; null when there is none.
    Entry* Find(const char* name, size_t length, uint32_t hash);
    void Add(const char* name, size_t length, unsigned char type);
    // The name asked last since the listing, and its entry (null: missing).
    std::string lastName;
    const Entry* last = nullptr;
    bool lastSet = false;

    void Clear()
    {
        text.clear();
        entries.clear();
        slots.clear();
        lastSet = false;
    }
};

FolderProbes::State::Entry* FolderProbes::State::Find(const char* name, size_t length, uint32_t hash)
{
    if (slots.empty())
        return nullptr;
    const size_t mask = slots.size() - 1;
    for (size_t index = hash & mask; slots[index] != 0; index = (index + 1) & mask)
    {
        Entry& entry = entries[slots[index] - 1];
        if (entry.hash == hash && entry.length == length &&
            String::EqualNoCaseN(NameOf(entry), name, static_cast<uint32_t>(length)))
            return &entry;
    }
    return nullptr;
}

void FolderProbes::State::Add(const char* name, size_t length, unsigned char type)
{
    const uint32_t hash = String::HashNoCaseN(name, length);
    if (Entry* same = Find(name, length, hash))
    {
        ++same->spellings;
        return;
    }
    // Puts the entry at this index into the first free slot from its hash on.
    const auto place = [this](size_t index)
    {
        const size_t mask = slots.size() - 1;
        size_t at = entries[index].hash & mask;
        while (slots[at] != 0)
            at = (at + 1) & mask;
        slots[at] = static_cast<uint32_t>(index + 1);
    };
    entries.push_back(Entry{.offset = static_cast<uint32_t>(text.size()),
                            .length = static_cast<uint32_t>(length),
                            .hash = hash,
                            .type = type,
                            .spellings = 1});
    text.append(name, length);
    text.push_back('\0');
    if (entries.size() * 2 > slots.size())
    {
        slots.assign(std::max<size_t>(64, slots.size() * 2), 0);
        for (size_t index = 0; index < entries.size(); ++index)
            place(index);
    }
    else
        place(entries.size() - 1);
}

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
        state.Add(entry->d_name, std::strlen(entry->d_name), type);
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
    // The last separator, sought from the end: a name is shorter than the folders before it.
    const size_t length = std::strlen(path);
    size_t at = length;
    while (at > 0 && !IsSeparator(path[at - 1]))
        --at;
    if (at <= 1 || at == length || Platform::IsResourceForkSidecarName(path + at))
        return nullptr;
    const std::string_view folder(path, at - 1);
    const std::string_view name(path + at, length - at);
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
        state->Clear();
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
    // A name is often asked twice in a row (its kind, then whether it is in use).
    if (state->lastSet && name == std::string_view(state->lastName))
    {
        *missing = !state->last;
        return state->last && state->last->spellings == 1 ? state->last : nullptr;
    }
    const FolderProbes::State::Entry* found =
        state->Find(name.data(), name.size(), String::HashNoCaseN(name.data(), name.size()));
    state->lastName.assign(name);
    state->last = found;
    state->lastSet = true;
    if (!found)
    {
        *missing = true;
        return nullptr;
    }
    // Two spellings of one name: the usual way tells which one the path means.
    return found->spellings == 1 ? found : nullptr;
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
    const FolderProbes::State& state = *request->probes->m_state;
    const int error = errno;
    const int descriptor = openat(state.at->Folder(), state.NameOf(*entry),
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
