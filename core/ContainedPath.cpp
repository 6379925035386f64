#include "core/ContainedPath.h"

#include "core/PosixPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmoran::File
{

namespace
{

// The kernel's own bound on links met in one lookup.
constexpr int k_maxLinkHops = 40;

std::mutex s_guardMutex;
std::vector<std::string> s_guarded; // native, no trailing separator

std::vector<std::string_view> Components(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// The next component of a path from position on ("" at the end), "." and empty ones skipped.
std::string_view NextComponent(std::string_view path, size_t* position)
{
    while (*position < path.size())
    {
        size_t end = path.find('/', *position);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(*position, end - *position);
        *position = end == path.size() ? end : end + 1;
        if (!part.empty() && part != ".")
            return part;
    }
    return {};
}

bool SameName(std::string_view a, std::string_view b)
{
    // Names are matched without regard to case everywhere else in the file layer.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// How many characters of the folder path the longest guarded folder spans; npos when none holds it.
size_t MatchGuard(std::string_view folder)
{
    if (folder.empty() || folder[0] != '/')
        return std::string_view::npos;
    std::lock_guard<std::mutex> lock(s_guardMutex);
    size_t best = std::string_view::npos;
    size_t bestCount = 0;
    for (const std::string& guard : s_guarded)
    {
        // Walk the folder's text component by component so the prefix ends on a boundary; the
        // guard's components are read as they are matched (this runs for every changed path).
        size_t guardPosition = 0;
        size_t position = 0;
        size_t matched = 0;
        bool ok = true;
        for (std::string_view wanted = NextComponent(guard, &guardPosition); ok && !wanted.empty();
             wanted = NextComponent(guard, &guardPosition))
        {
            for (;;)
            {
                while (position < folder.size() && folder[position] == '/')
                    ++position;
                size_t end = folder.find('/', position);
                if (end == std::string_view::npos)
                    end = folder.size();
                std::string_view part = folder.substr(position, end - position);
                if (part.empty())
                {
                    ok = false;
                    break;
                }
                position = end;
                if (part == ".")
                    continue;
                ok = SameName(part, wanted);
                break;
            }
            if (ok)
                ++matched;
        }
        if (ok && (best == std::string_view::npos || matched > bestCount))
        {
            best = position;
            bestCount = matched;
        }
    }
    return best;
}

// True when the path's own ".." components lead above its start ("G/../log" is not inside G);
// ".." that a link's target brings is the walk's business.
bool ClimbsAbove(std::string_view below)
{
    int depth = 0;
    size_t position = 0;
    for (std::string_view part = NextComponent(below, &position); !part.empty(); part = NextComponent(below, &position))
    {
        depth += part == ".." ? -1 : 1;
        if (depth < 0)
            return true;
    }
    return false;
}

// The components of an absolute link target below the root, or false when it does not lie there.
bool RemainderBelow(std::string_view target, std::string_view root, std::vector<std::string_view>* rest)
{
    std::vector<std::string_view> targetParts = Components(target);
    std::vector<std::string_view> rootParts = Components(root);
    if (targetParts.size() < rootParts.size())
        return false;
    for (size_t i = 0; i < rootParts.size(); ++i)
        if (targetParts[i] == ".." || targetParts[i] != rootParts[i])
            return false;
    rest->assign(targetParts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()), targetParts.end());
    return true;
}

std::string DescriptorPath(int descriptor)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char buffer[PATH_MAX];
    ssize_t length = readlink(link, buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string ReadLinkAt(int folder, const char* name)
{
    char buffer[PATH_MAX];
    ssize_t length = readlinkat(folder, name, buffer, sizeof buffer - 1);
    return length >= 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// The open folders of a walk, innermost last.
struct FolderStack
{
    std::vector<Descriptor> folders;
    int Top() const { return folders.back().Get(); }
    int Front() const { return folders.front().Get(); }
    void Push(int folder) { folders.emplace_back(folder); }
    void Pop() { folders.pop_back(); }
    int Release()
    {
        const int top = folders.back().Release();
        folders.pop_back();
        return top;
    }
};

} // namespace

void GuardFolder(const char* folder)
{
    if (!folder || (folder[0] != '/' && folder[0] != '\\'))
        return;
    std::string native(folder);
    for (char& c : native)
        if (c == '\\')
            c = '/';
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    std::lock_guard<std::mutex> lock(s_guardMutex);
    for (const std::string& known : s_guarded)
        if (known == native)
            return;
    s_guarded.push_back(std::move(native));
}

void ClearGuardedFolders()
{
    std::lock_guard<std::mutex> lock(s_guardMutex);
    s_guarded.clear();
}

bool IsBelowGuardedFolder(const char* path)
{
    // Asked for every registered file: the copy reuses its room.
    thread_local std::string s_native;
    s_native.assign(path ? path : "");
    for (char& c : s_native)
        if (c == '\\')
            c = '/';
    while (s_native.size() > 1 && s_native.back() == '/')
        s_native.pop_back();
    const size_t end = MatchGuard(s_native);
    return end != std::string_view::npos && end < s_native.size() &&
           !ClimbsAbove(std::string_view(s_native).substr(end));
}

namespace
{

// The folder part and the last component of a path; false when there is no last component that
// names an entry of its own.
bool SplitLast(const char* path, std::string_view* folder, std::string_view* name)
{
    std::string_view text = path ? path : "";
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    size_t slash = text.rfind('/');
    *name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..")
        return false;
    *folder = slash == std::string_view::npos ? std::string_view(".")
              : slash == 0                    ? std::string_view("/")
                                              : text.substr(0, slash);
    return true;
}

} // namespace

ChangeFolder::~ChangeFolder() = default;

bool ChangeFolder::ShareFolder(const ChangeFolder& other, const char* path)
{
    std::string_view folder;
    std::string_view name;
    if (!other.IsOpen() || !SplitLast(path, &folder, &name) || folder != other.m_folderText)
        return false;
    m_owned.Reset();
    m_folder = other.m_folder;
    m_folderText = other.m_folderText;
    m_name.assign(name);
    m_refused.clear();
    m_guarded = other.m_guarded;
    m_throughLink = other.m_throughLink;
    m_statusKnown = false;
    m_lender = &other;
    m_error = 0;
    m_result = k_changeFolderOpened;
    return true;
}

bool ChangeFolder::Status(struct stat* status) const
{
    if (!IsOpen())
        return false;
    // A lender whose slot took another folder since has nothing to tell.
    if (!m_statusKnown && m_lender && m_lender->m_statusKnown && m_lender->m_folder == m_folder)
    {
        m_status = m_lender->m_status;
        m_statusKnown = true;
    }
    if (!m_statusKnown)
    {
        if (fstat(m_folder, &m_status) != 0)
            return false;
        m_statusKnown = true;
        if (m_lender && m_lender->m_folder == m_folder)
        {
            m_lender->m_status = m_status;
            m_lender->m_statusKnown = true;
        }
    }
    *status = m_status;
    return true;
}

namespace
{
thread_local KeptWalks* t_keptWalks = nullptr;

// Every thread's live kept walks, so that a change made on one thread reaches them all.
std::mutex s_keptMutex;
std::vector<KeptWalks*> s_keptLive;
std::atomic<size_t> s_keptCount{0};

// The path's components, each after one slash ("." and empty ones dropped): two texts of one
// path are alike in this form whatever their extra slashes. True when a component is "..".
bool PlainForm(std::string_view path, std::string& plain)
{
    plain.clear();
    bool climbs = false;
    size_t position = 0;
    for (std::string_view part = NextComponent(path, &position); !part.empty(); part = NextComponent(path, &position))
    {
        climbs = climbs || part == "..";
        plain += '/';
        plain += part;
    }
    return climbs;
}

// True when a kept folder lies at or below the changed path, both in plain form: component by
// component and without regard to case (the names are matched so everywhere in the file layer).
// A ".." on either side may name anything. Asked of every kept folder at every move while walks
// are kept, so the kept side's form is made once, when it is kept.
bool AtOrBelow(std::string_view folder, bool folderClimbs, std::string_view changed, bool changedClimbs)
{
    if (folderClimbs || changedClimbs)
        return true;
    return folder.size() >= changed.size() && strncasecmp(folder.data(), changed.data(), changed.size()) == 0 &&
           (folder.size() == changed.size() || folder[changed.size()] == '/');
}

} // namespace

KeptWalks::KeptWalks() : m_outer(t_keptWalks)
{
    t_keptWalks = this;
    std::lock_guard<std::mutex> lock(s_keptMutex);
    s_keptLive.push_back(this);
    ++s_keptCount;
}

KeptWalks::~KeptWalks()
{
    t_keptWalks = m_outer;
    std::lock_guard<std::mutex> lock(s_keptMutex);
    std::erase(s_keptLive, this);
    --s_keptCount;
}

int32_t KeptWalks::Open(ChangeFolder* folder, const char* path)
{
    KeptWalks& kept = *t_keptWalks;
    // The path is split once here, and again only by the share that matches.
    std::string_view folderText;
    std::string_view name;
    if (SplitLast(path, &folderText, &name))
    {
        for (size_t i = 0; i < k_kept; ++i)
        {
            const ChangeFolder& slot = kept.m_folders[i];
            if (!kept.m_forgotten[i].load(std::memory_order_acquire) && slot.IsOpen() &&
                slot.m_folderText == folderText && folder->ShareFolder(slot, path))
                return folder->m_result;
        }
    }
    const int32_t result = folder->Walk(path, false);
    if (result != k_changeFolderOpened || !folder->m_owned.IsOpen() || !folder->m_guarded || folder->m_throughLink)
        return result;
    // The kept slot takes the descriptor over; the walk borrows it like any later one. The slot's
    // text is read by the forgetting of other threads, so it changes under their lock.
    std::lock_guard<std::mutex> lock(s_keptMutex);
    const size_t index = kept.m_next;
    ChangeFolder& slot = kept.m_folders[index];
    kept.m_next = (kept.m_next + 1) % k_kept;
    slot.m_owned = std::move(folder->m_owned);
    slot.m_folder = slot.m_owned.Get();
    slot.m_folderText = folder->m_folderText;
    kept.m_climbs[index] = PlainForm(slot.m_folderText, kept.m_plain[index]);
    slot.m_name.clear();
    slot.m_refused.clear();
    slot.m_guarded = folder->m_guarded;
    slot.m_throughLink = false;
    slot.m_statusKnown = false;
    slot.m_lender = nullptr;
    slot.m_error = 0;
    slot.m_result = k_changeFolderOpened;
    kept.m_forgotten[index].store(false, std::memory_order_release);
    folder->m_lender = &slot;
    return result;
}

bool KeptWalks::Forget(const ChangeFolder& folder)
{
    if (!t_keptWalks || !folder.IsOpen() || folder.m_owned.IsOpen())
        return false;
    for (KeptWalks* kept = t_keptWalks; kept; kept = kept->m_outer)
    {
        for (size_t i = 0; i < k_kept; ++i)
        {
            if (&kept->m_folders[i] != folder.m_lender || kept->m_forgotten[i].load())
                continue;
            // A folder still linked is where it was walked, or wherever another process moved it:
            // the name is missing there, and nothing is walked again.
            struct stat status;
            if (fstat(folder.m_folder, &status) != 0 || status.st_nlink != 0)
                return false;
            kept->m_forgotten[i].store(true);
            return true;
        }
    }
    return false;
}

void KeptWalks::ForgetAt(const ChangeFolder& walked, const char* path)
{
    if (s_keptCount.load() == 0 || !path)
        return;
    const bool everything = !walked.m_guarded || walked.m_throughLink || path[0] != '/';
    std::lock_guard<std::mutex> lock(s_keptMutex);
    static std::string s_changed; // under the lock; kept for its room
    const bool climbs = !everything && PlainForm(path, s_changed);
    for (KeptWalks* kept : s_keptLive)
    {
        for (size_t i = 0; i < k_kept; ++i)
        {
            const ChangeFolder& slot = kept->m_folders[i];
            if (slot.m_folder >= 0 &&
                (everything || AtOrBelow(kept->m_plain[i], kept->m_climbs[i], s_changed, climbs)))
                kept->m_forgotten[i].store(true, std::memory_order_release);
        }
    }
}

int32_t ChangeFolder::Open(const char* path, bool createFolders)
{
    if (t_keptWalks && !createFolders)
        return KeptWalks::Open(this, path);
    return Walk(path, createFolders);
}

int32_t ChangeFolder::Walk(const char* path, bool createFolders)
{
    m_owned.Reset();
    m_folder = -1;
    m_folderText.clear();
    m_refused.clear();
    m_guarded = false;
    m_throughLink = false;
    m_statusKnown = false;
    m_lender = nullptr;
    auto fail = [this](int error)
    {
        m_error = error;
        m_result = k_changeFolderFailed;
        return m_result;
    };
    std::string_view folder;
    std::string_view name;
    if (!SplitLast(path, &folder, &name))
        return fail(EINVAL);
    m_name.assign(name);
    m_folderText.assign(folder);

    size_t guardEnd = MatchGuard(folder);
    m_guarded = guardEnd != std::string_view::npos && !ClimbsAbove(folder.substr(guardEnd));
    std::string rootText(m_guarded ? folder.substr(0, guardEnd) : folder[0] == '/' ? "/" : ".");
    std::string_view below = m_guarded          ? folder.substr(guardEnd)
                             : folder[0] == '/' ? folder.substr(1)
                                                : folder;

    if (!m_guarded && !createFolders)
    {
        // Nothing to check on the way: the system's own walk is the walk, one call instead of
        // one a component.
        m_owned.Reset(open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        m_folder = m_owned.Get();
        if (m_folder < 0)
            return fail(errno);
        m_error = 0;
        m_result = k_changeFolderOpened;
        return m_result;
    }

    FolderStack stack;
    int root = open(rootText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 && errno == ENOENT && createFolders && m_guarded)
    {
        // A first install makes the guarded folder itself, by the rules of the folder it lies in.
        ChangeFolder parent;
        const int32_t made = parent.Open(rootText.c_str(), true);
        if (made == k_changeFolderOutside)
        {
            m_refused = parent.RefusedLink();
            m_result = k_changeFolderOutside;
            return m_result;
        }
        if (made != k_changeFolderOpened)
            return fail(parent.Error());
        if (mkdirat(parent.Folder(), parent.Name(), 0777) != 0 && errno != EEXIST)
            return fail(errno);
        root = open(rootText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (root < 0)
        return fail(errno);
    stack.Push(root);

    // Owned storage for components that came from link targets.
    std::deque<std::string> targets;
    std::deque<std::string_view> pending;
    for (std::string_view part : Components(below))
        pending.push_back(part);
    std::string shown = rootText;
    std::string lastLink; // the link whose target is being walked, named when a ".." leaves
    int hops = 0;
    while (!pending.empty())
    {
        std::string part(pending.front());
        pending.pop_front();
        if (part == "..")
        {
            if (m_guarded)
            {
                if (stack.folders.size() == 1)
                {
                    m_refused = lastLink.empty() ? shown : lastLink;
                    m_result = k_changeFolderOutside;
                    return m_result;
                }
                stack.Pop();
                size_t cut = shown.rfind('/');
                shown.resize(cut == std::string::npos || cut == 0 ? 1 : cut);
                continue;
            }
            int up = openat(stack.Top(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0)
                return fail(errno);
            stack.Push(up);
            continue;
        }
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (m_guarded ? O_NOFOLLOW : 0);
        int next = openat(stack.Top(), part.c_str(), flags);
        if (next < 0 && errno == ENOENT && createFolders)
        {
            if (mkdirat(stack.Top(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(errno);
            next = openat(stack.Top(), part.c_str(), flags);
        }
        const std::string here = shown == "/" ? "/" + part : shown + "/" + part;
        if (next >= 0)
        {
            stack.Push(next);
            shown = here;
            continue;
        }
        int error = errno;
        struct stat status;
        if (!m_guarded || (error != ENOTDIR && error != ELOOP) ||
            fstatat(stack.Top(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode))
            return fail(error);
        if (++hops > k_maxLinkHops)
            return fail(ELOOP);
        m_throughLink = true;
        targets.push_back(ReadLinkAt(stack.Top(), part.c_str()));
        const std::string& target = targets.back();
        lastLink = here;
        if (target.empty())
            return fail(errno ? errno : EINVAL);
        std::vector<std::string_view> spliced;
        if (target[0] == '/')
        {
            // An absolute target names the root by its real path or as the path spelled it; the
            // real path is asked for only here, since links on the way are rare.
            if (!RemainderBelow(target, DescriptorPath(stack.Front()), &spliced) &&
                !RemainderBelow(target, rootText, &spliced))
            {
                m_refused = here;
                m_result = k_changeFolderOutside;
                return m_result;
            }
            while (stack.folders.size() > 1)
                stack.Pop();
            shown = rootText;
        }
        else
            spliced = Components(target);
        pending.insert(pending.begin(), spliced.begin(), spliced.end());
    }
    m_owned.Reset(stack.Release());
    m_folder = m_owned.Get();
    m_error = 0;
    m_result = k_changeFolderOpened;
    return m_result;
}

std::string FindLinkLeadingOut(const char* path)
{
    NativePath native;
    if (!path || !TranslatePath(path, k_systemPathLimit, &native))
        return {};
    ChangeFolder folder;
    return folder.Open(native.text) == k_changeFolderOutside ? folder.RefusedLink() : std::string();
}

} // namespace Velmoran::File
