// The end of the updater's run: ends the replacement download and waits for its thread, stops the
// read-ahead cache, launches what the install asked to launch, writes the registry-compatibility
// values to their preference files (the only time they reach disk) and queues the private
// temporary data for deletion at termination (InstallerApplicationInternal.h), children before their
// folder.
//
// Threading: main thread, once, after the install thread has ended.
#pragma once

void Shutdown();
