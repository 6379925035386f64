// A file-stack layer for fault and crash tests. Once installed it sits on top of the stack and
// passes every request down, except the calls it has been told to fail: the n-th call of an
// operation (counted from the last arming), optionally every later one too, or any call a hook
// picks. A failed call returns false with the chosen error code and changes nothing below.
//
// Threading: the counters are atomic, so the layer may see calls from several threads; arm and
// disarm it while no other thread is inside a file operation.
#pragma once

#include "core/FileStack.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

class FaultInjectingFileLayer
{
public:
    // Pushes the layer once per process (the stack has no pop); later calls only disarm it.
    static void Install();

    // Fails the n-th call (1 is the next one) of the operation, with the given last error code;
    // with sticky set, every call after it fails too. Resets that operation's count.
    static void FailNth(uint32_t operation, uint32_t n, int32_t code = 8, bool sticky = false);

    // Called for every request before it is passed down; true fails it with the hook's code.
    using Hook = std::function<bool(const File::FileStackRequest& request, int32_t* code)>;
    static void SetHook(Hook hook);

    // Requests that change the tree: opens that may create or truncate (any open without the
    // must-exist bit, or with a truncating bit), writes, SetEOF, SetAttributes, CreateDirectory,
    // Move, Copy, Delete and RemoveDirectory. Combined operations are counted in their parts too.
    // The calls that change the tree beside the stack (platform/TreeChanges.h: mode and attribute
    // changes, the replace-by-rename of records) count as changes as well, and may be killed at;
    // the folders made for lasting data are only checked for durability.
    static bool ChangesTree(const File::FileStackRequest& request);
    // Changing requests seen since the last Disarm.
    static uint32_t ChangeCount();
    // Fails the n-th changing request (1 is the next one) with the code; with sticky set, every
    // later one too. Counts from the last Disarm.
    static void FailNthChange(uint32_t n, int32_t code = 8, bool sticky = false);
    // Ends the process with SIGKILL at the n-th changing request, before it is passed down, so a
    // crash test sees the tree exactly as the requests before it left it. 0 never.
    static void KillAtChange(uint32_t n);

    // What the last replace-by-rename beside the stack (a record's, say) found not yet on disk: a
    // new file moved through the stack whose bytes were never synced, a folder whose names a move
    // changed and which was not synced after it, a folder made beside the stack that was not synced
    // with its name in the folder above, or the replacing file itself unsynced. Each change is
    // checked at the first such rename after it. Such a rename's own folder must be synced in turn
    // before the next move or deletion through the stack (what the record allows). One text per
    // fault, naming the rename's path.
    // Only the sync calls themselves count: a program that checks this defines fsync, fdatasync
    // and syncfs itself, passing each call on and telling the layer of it (SyncStarting just
    // before, NoteSync once it succeeded); a sync covers what was changed before it started.
    static std::vector<std::string> DurabilityFaults();
    static uint64_t SyncStarting();
    static void NoteSync(int descriptor, bool wholeFileSystem, uint64_t startedAt);

    // Calls of the operation seen since the last arming or Disarm.
    static uint32_t CallCount(uint32_t operation);

    // Forgets every planned fault and the hook, and resets the counts.
    static void Disarm();

    FaultInjectingFileLayer() = delete;
};

} // namespace Velmoran::Testing
