// The operations of the installer file list in document order, and the engine's seven passes
// over them. A pass calls one slot of every operation in order and treats each result by one
// rule (ReportResult): a pending stop turns it into a cancellation, an error inside a nonfatal
// block into a message, an error or a cancellation stops the pass, warnings and worse are
// collected for the user, and every result goes to the install log. Every pass, completed or
// stopped, ends by resetting the install state's per-pass part. The four install passes give
// every operation its weight's share of the current progress range.
//
// Threading: no lock. The first three passes run on the main thread, the install passes on the
// install thread, which alone touches the list while it runs.
#pragma once

#include "installer/engine/CancelState.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <vector>

class FileOperation;

using ResultList = std::vector<InstallerStatus>;

class OperationList
{
public:
    // The passes and every operation added ask `cancel` whether a stop is pending.
    explicit OperationList(const CancelState& cancel = CancelState::Never()) : m_cancel(cancel) {}
    ~OperationList();
    OperationList(const OperationList&) = delete;
    OperationList& operator=(const OperationList&) = delete;

    // The list takes ownership and hands the operation its cancel state.
    void Add(FileOperation* operation);
    // Deletes every operation; the total install size returns to 0.
    void DeleteAll();

    size_t GetCount() const { return m_operations.size(); }
    FileOperation* GetOperation(size_t index) const { return m_operations[index]; }
    uint64_t GetTotalInstallSize() const { return m_totalInstallSize; }

    // Each returns true when it reached the end of the list, false when a result stopped it;
    // results of severity 2 and above are appended to `results`.
    bool Validate(ResultList& results);
    // The sizing pass, then the total install size and every operation's weight: its share of
    // the summed durations. When every duration is 0, n operations weigh 1/n each.
    bool CalculateDiskSpaceAndInstallDuration(ResultList& results);
    bool ConflictCheck(ResultList& results);
    bool Preflight(ResultList& results);
    bool Preload(ResultList& results);
    bool Execute(ResultList& results);
    bool Postflight(ResultList& results);
    // Between Execute and Postflight: deletes the operations, and the whole groups, that have
    // nothing left for Postflight (FileOperation::GetPostflightRole); the others keep their order.
    void DropOperationsWithoutPostflight();

    // The per-result rule; may change the result, and clears goOn when the pass must stop.
    void ReportResult(InstallerStatus& result, ResultList& results, bool& goOn) const;

private:
    using Slot = InstallerStatus (FileOperation::*)();
    bool RunPass(Slot slot, bool divideProgress, ResultList& results);

    const CancelState& m_cancel;
    std::vector<FileOperation*> m_operations;
    uint64_t m_totalInstallSize = 0;
};
