// The POSIX layer's SidecarBatch (core/File.h): the sidecars of a run of moves, sought with one
// reading of the folder name cache's changes instead of one after each move.
#include "core/PosixFileLayerSharedInternal.h"

#include "core/File.h"
#include "core/FolderNameCacheInternal.h"

#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace Velmoran::File
{

struct SidecarBatch::State
{
    struct Change
    {
        struct stat folder;
        std::string from;    // the file's native path before the move
        std::string to;      // and after it
        std::string sidecar; // the sidecar's name beside from
    };
    std::vector<Change> changes;
    SidecarBatch* outer = nullptr;
};

namespace
{

// Enough to make the reading of the changes rare, few enough that a sidecar follows its file
// soon and the names held stay few.
constexpr size_t k_changesPerReading = 256;

thread_local SidecarBatch* t_batch = nullptr;

std::string_view LastComponent(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

SidecarBatch::SidecarBatch() : m_state(new State)
{
    m_state->outer = t_batch;
    t_batch = this;
}

SidecarBatch::~SidecarBatch()
{
    Finish();
    t_batch = m_state->outer;
    delete m_state;
}

void SidecarBatch::Finish()
{
    std::vector<State::Change> changes;
    changes.swap(m_state->changes);
    if (changes.empty())
        return;
    std::vector<const struct stat*> folders;
    std::vector<const char*> names;
    folders.reserve(changes.size());
    names.reserve(changes.size());
    for (const State::Change& change : changes)
    {
        folders.push_back(&change.folder);
        names.push_back(change.sidecar.c_str());
    }
    std::vector<int> answers(changes.size());
    PosixInternal::HasExactNamesInFolders(folders.data(), names.data(), changes.size(), answers.data());
    // The answers tell the folders as they stood before the first of these sidecars moved: the
    // sidecar of a name an earlier move of the run took or left (in any folder) is tried as the
    // folder is now.
    std::unordered_set<std::string_view> moved;
    moved.reserve(2 * changes.size());
    for (size_t i = 0; i < changes.size(); ++i)
    {
        const State::Change& change = changes[i];
        const std::string_view name = LastComponent(change.from);
        const bool act = answers[i] != 0 || moved.count(name) != 0;
        moved.insert(name);
        moved.insert(LastComponent(change.to));
        if (!act)
            continue;
        ChangeFolder source;
        ChangeFolder destination;
        if (PosixShared::OpenForChange(change.from.c_str(), &source) &&
            (destination.ShareFolder(source, change.to.c_str()) ||
             PosixShared::OpenForChange(change.to.c_str(), &destination)))
            PosixShared::MoveSidecar(source, destination);
    }
}

bool PosixShared::DeferSidecarMove(const struct stat& folder, const char* from, const char* to)
{
    SidecarBatch* batch = t_batch;
    if (!batch || !PosixInternal::IsFolderCached(folder))
        return false;
    const std::string_view name = LastComponent(from);
    std::string sidecar = "._";
    sidecar += name;
    batch->m_state->changes.push_back(
        {.folder = folder, .from = from, .to = to, .sidecar = std::move(sidecar)});
    if (batch->m_state->changes.size() >= k_changesPerReading)
        batch->Finish();
    return true;
}

} // namespace Velmoran::File
