// The calls that change the tree without going through the file stack (mode and attribute
// changes, the replace-by-rename of small records) announce themselves here first, so that a
// crash test can count them and end the process at any one of them, as it does for the file
// stack's requests. The syncs that make changes durable are announced too, so that a test can
// tell what would survive a power cut at any point.
//
// Threading: the observer is one atomic pointer; set it before the threads that change files
// start.
#pragma once

namespace Velmoran::Platform
{

// `call` names the system call, `path` what it changes.
using TreeChangeObserver = void (*)(const char* call, const char* path);

// Null: nobody observes (the program's normal state).
void SetTreeChangeObserver(TreeChangeObserver observer);

// Called just before the change is made.
void NoteTreeChange(const char* call, const char* path);

// Called once what is at the path (a file's bytes, a folder's entries) has reached the disk, or
// with wholeFileSystem, everything on the file system the path lies on; the observer sees it with
// the call "fsync" or "syncfs". A sync changes nothing, so a crash test counts none.
void NoteTreeSync(const char* path, bool wholeFileSystem = false);

} // namespace Velmoran::Platform
