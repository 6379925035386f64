// The POSIX layer's SidecarBatch (core/File.h): the sidecars of a run of moves, sought with one
// reading of the folder name cache's changes instead of one after each move.
#include "core/PosixFileLayerSharedInternal.h"

#include "core/File.h"
#include "core/FolderNameCacheInternal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <vector>

namespace Velmoran::File
{

struct SidecarBatch::State
{
    // A move's texts lie in `text`, each ended by a null: the file's native path before the move,
    // after it, and the sidecar's name beside the first.
    struct Change
    {
        struct stat folder;
        uint32_t from;
        uint32_t to;
        uint32_t sidecar;
    };
    std::vector<Change> changes;
    std::string text;
    SidecarBatch* outer = nullptr;

    const char* At(uint32_t offset) const { return text.c_str() + offset; }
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

uint32_t Append(std::string& text, std::string_view piece)
{
    const auto offset = static_cast<uint32_t>(text.size());
    text.append(piece);
    text.push_back('\0');
    return offset;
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
    State& state = *m_state;
    if (state.changes.empty())
        return;
    const size_t count = state.changes.size();
    std::vector<const struct stat*> folders(count);
    std::vector<const char*> names(count);
    // Every last name the moves took or left, each with the first move that did.
    std::vector<std::pair<std::string_view, size_t>> touched;
    touched.reserve(2 * count);
    for (size_t i = 0; i < count; ++i)
    {
        const State::Change& change = state.changes[i];
        folders[i] = &change.folder;
        names[i] = state.At(change.sidecar);
        touched.emplace_back(LastComponent(state.At(change.from)), i);
        touched.emplace_back(LastComponent(state.At(change.to)), i);
    }
    std::sort(touched.begin(), touched.end());
    std::vector<int> answers(count);
    PosixInternal::HasExactNamesInFolders(folders.data(), names.data(), count, answers.data());
    for (size_t i = 0; i < count; ++i)
    {
        const State::Change& change = state.changes[i];
        // The answers tell the folders as they stood before the first of these sidecars moved: the
        // sidecar of a name an earlier move of the run took or left (in any folder) is tried as the
        // folder is now.
        const std::string_view name = LastComponent(state.At(change.from));
        const auto first = std::lower_bound(touched.begin(), touched.end(), std::make_pair(name, size_t{0}));
        if (answers[i] == 0 && first->second >= i)
            continue;
        ChangeFolder source;
        ChangeFolder destination;
        if (PosixShared::OpenForChange(state.At(change.from), &source) &&
            (destination.ShareFolder(source, state.At(change.to)) ||
             PosixShared::OpenForChange(state.At(change.to), &destination)))
            PosixShared::MoveSidecar(source, destination);
    }
    state.changes.clear();
    state.text.clear();
}

bool PosixShared::DeferSidecarMove(const struct stat& folder, const char* from, const char* to)
{
    SidecarBatch* batch = t_batch;
    if (!batch || !PosixInternal::IsFolderCached(folder))
        return false;
    SidecarBatch::State& state = *batch->m_state;
    SidecarBatch::State::Change change{.folder = folder, .from = Append(state.text, from), .to = Append(state.text, to), .sidecar = 0};
    change.sidecar = static_cast<uint32_t>(state.text.size());
    state.text += "._";
    Append(state.text, LastComponent(from));
    state.changes.push_back(change);
    if (state.changes.size() >= k_changesPerReading)
        batch->Finish();
    return true;
}

} // namespace Velmoran::File
