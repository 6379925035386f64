// The updater application's own services around start-up and shutdown: one running instance per
// product, and the queue of files and folders deleted when the application terminates.
//
// Threading: main thread only. The instance claim is served by the main thread's loop
// (MainThreadQueue), where a later instance's wake-up arrives.
#pragma once

#include <string>

// True when another instance of this product runs; it has been woken. Otherwise this process
// claims the product's name for the rest of the run (a claim that cannot be set up is passed
// over, so the program still starts) and the answer is false. The name comes from the product
// data's "ProductName".
bool InstallerCheckSingleInstance();
// Gives the claim up (a replacement program may then take it; tests).
void ReleaseSingleInstance();

// Queues a file or a folder (either path form) for deletion at termination.
void InstallerDeleteOnExit(const std::string& path);
// Carries the queue out and empties it: first every queued entry that is a file (or a link, never
// followed) is deleted, then every queued entry that is a folder is removed when it is empty, each
// pass in queue order. What cannot be deleted stays, unreported.
void RunDeleteOnExitQueue();
