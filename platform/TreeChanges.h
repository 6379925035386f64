// The calls that change the tree without going through the file stack (mode and attribute
// changes, the replace-by-rename of small records) announce themselves here first, so that a
// crash test can count them and end the process at any one of them, as it does for the file
// stack's requests. The folders made for lasting data ("mkdir") are announced too, so that a test
// can tell whether they would survive a power cut. The syncs are not announced: such a test sees
// the sync calls themselves.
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

} // namespace Velmoran::Platform
