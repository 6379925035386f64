// Where a change to the disk happens, found with descriptors. An installer changes files below
// folders it was given (the game folder, the desktop, ...); a symbolic link planted inside such a
// folder must not carry a delete, a write, a new folder, a move or a permission change out of it.
// Those folders are registered here as guarded. A path below a guarded folder is walked from that
// folder one component at a time with openat and O_NOFOLLOW; a link met on the way is resolved by
// hand and followed only while its target stays inside the guarded folder, otherwise the path is
// refused. The walk ends on a descriptor of the folder that holds the last component, which the
// caller changes with the *at calls, so nothing can be swapped between the check and the change;
// the last component itself is never followed. A path below no guarded folder has its folder
// opened as named (links followed); its last component is still acted on as itself. So is a path
// whose own ".." components climb out of the guarded folder's name ("G/../x" is not below G).
//
// Threading: the guarded set is shared and locked; walks keep their state in their ChangeFolder
// and run on any thread.
#pragma once

#include "core/Descriptor.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace Velmoran::File
{

// Adds a folder (absolute, either separator, a trailing one or not) to the guarded set; empty and
// relative folders are ignored. Guarding the same folder twice is one entry.
void GuardFolder(const char* folder);
// Empties the guarded set (tests, and a run that starts over).
void ClearGuardedFolders();
// True when the path (native or internal form) lies below a guarded folder by its text.
bool IsBelowGuardedFolder(const char* path);

// The outcome of a walk.
enum ChangeFolderResult : int32_t
{
    k_changeFolderOpened = 0,  // folder holds the last component's folder
    k_changeFolderOutside = 1, // a link leads out of the guarded folder; nothing was opened
    k_changeFolderFailed = 2,  // the system refused the walk (error says why)
};

// The folder that holds a path's last component, open, and that component's name.
class ChangeFolder
{
public:
    ChangeFolder() = default;
    ~ChangeFolder();
    ChangeFolder(const ChangeFolder&) = delete;
    ChangeFolder& operator=(const ChangeFolder&) = delete;

    int32_t Result() const { return m_result; }
    bool IsOpen() const { return m_result == k_changeFolderOpened; }
    // The descriptor (O_PATH) of the folder, -1 unless opened.
    int Folder() const { return m_folder; }
    const char* Name() const { return m_name.c_str(); }
    // A sibling name in the same folder ("._" + Name() for a resource-fork sidecar).
    std::string Sibling(const char* prefix) const { return prefix + m_name; }
    // True when the path lies below a guarded folder, so the last component is never followed.
    bool Guarded() const { return m_guarded; }
    // The link that leads out (as the path spelled it up to that link), when refused.
    const std::string& RefusedLink() const { return m_refused; }
    // The errno of a failed walk.
    int Error() const { return m_error; }
    // The open folder's stat, asked of the descriptor once: a folder borrowed from a kept walk
    // shares the walk's. False when the descriptor cannot tell (or nothing is open).
    bool Status(struct stat* status) const;

    // Walks a native path (slash separators, already spelled as on disk). With createFolders,
    // missing folders on the way are made (mode 0777 less the umask) beneath the guarded folder.
    // A missing folder on the way otherwise fails with ENOENT.
    int32_t Open(const char* path, bool createFolders = false);
    // As Open, never borrowing a kept walk's folder: for a caller that holds the folder across
    // later requests, whose walks may give a kept slot to another folder.
    int32_t OpenOwned(const char* path) { return Walk(path, false); }
    // For a path whose folder is spelled exactly as that of the path other was opened for: takes
    // other's open folder instead of walking the same text again. other keeps the descriptor and
    // must outlive this one. False, with nothing taken, when other is not open or the folder
    // texts differ.
    bool ShareFolder(const ChangeFolder& other, const char* path);

private:
    friend class KeptWalks;
    int32_t Walk(const char* path, bool createFolders);

    int m_folder = -1;     // open, borrowed or owned
    Descriptor m_owned;    // m_folder when this walk opened it, else nothing
    std::string m_folderText; // as the walk was given it
    std::string m_name;
    std::string m_refused;
    int m_error = 0;
    int32_t m_result = k_changeFolderFailed;
    bool m_guarded = false;
    bool m_throughLink = false; // the walk followed a link on the way
    // The folder's stat, once asked; a borrowed folder asks and fills its lender's.
    mutable struct stat m_status
    {
    };
    mutable bool m_statusKnown = false;
    const ChangeFolder* m_lender = nullptr;
};

// While one lives, the walks its thread makes keep the last few folders they opened: a walk to
// a folder spelled as one of them takes its descriptor instead of walking the same text again, so
// a run of changes to the names of one folder walks it once (each name is still changed through
// the *at calls, its last component never followed when guarded). A kept folder stays the one
// first walked for as long as the program itself does not move or remove it: every move, delete
// and folder removal of the file layer (any thread) forgets the kept folders at or below the name
// it changed, so their next walk is made afresh. What another process does meanwhile is not
// seen: a folder it renames keeps taking the names, and a link it plants is never followed.
// Only guarded walks that met no link are kept (an unguarded walk or a link's target could name
// a folder by text the forgetting never matches), and walks that make missing folders walk as
// always. The creation of an install's new objects, their writing and their moves into place use
// one. Threading: the thread that made it, which it must not outlive; the forgetting is locked.
class KeptWalks
{
public:
    KeptWalks();
    ~KeptWalks();
    KeptWalks(const KeptWalks&) = delete;
    KeptWalks& operator=(const KeptWalks&) = delete;

    // A walk of this thread: borrows a kept folder into folder, or walks and keeps what it opened.
    static int32_t Open(ChangeFolder* folder, const char* path);
    // An *at call in a folder borrowed from a kept walk of this thread found nothing there: when
    // the folder was removed since (by another process, or outside the file layer), the kept walk
    // is forgotten and true tells the caller to walk again (once). False when the folder still
    // stands, or was not borrowed from a kept walk.
    static bool Forget(const ChangeFolder& folder);
    // The program moved or removed what the path (native, as walked) names, reached through
    // walked, the walk made for the change: the kept walks of every thread to it or below it are
    // walked afresh from now on. A change whose walk was not guarded or met a link may have
    // reached its object by another text, so it forgets every kept walk. Cheap when none is kept.
    static void ForgetAt(const ChangeFolder& walked, const char* path);

private:
    // A request walks two folders at most (a move); a few more leave room for the walks a request
    // makes inside another.
    static constexpr size_t k_kept = 8;
    ChangeFolder m_folders[k_kept];
    // Set (under the lock of the live set) when the program moved or removed the folder; a
    // forgotten folder keeps its descriptor until its slot is taken, since a walk of this thread
    // may still hold it.
    std::atomic<bool> m_forgotten[k_kept] = {};
    // Each folder's text in the form the forgetting compares, and whether it has a "..": set
    // with the folder, under the same lock.
    std::string m_plain[k_kept];
    bool m_climbs[k_kept] = {};
    size_t m_next = 0; // the slot the next new folder takes, the oldest
    KeptWalks* m_outer;
};

// Looks without changing anything: the empty string when a change to the path (native or
// internal form) would stay inside its guarded folder (or it has none, or a folder on the way does
// not exist yet, so nothing below can be a link), else the link that leads out.
std::string FindLinkLeadingOut(const char* path);

} // namespace Velmoran::File
