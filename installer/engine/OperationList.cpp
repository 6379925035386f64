/*
 * Owns the file operations and drives each pass through RunPass, which calls one member function
 * on every operation until the end or a stopping result. ReportResult settles what each result
 * becomes, whether the pass goes on, and where the result is recorded. The sizing pass turns the
 * operations' durations into fractions of their sum, and the later passes that divide progress
 * read those fractions as weights, so it has to run before them.
 */
#include "installer/engine/OperationList.h"
#include "archive/KFile.h"
#include "core/ContainedPath.h"
#include "core/Streaming.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerProgressBar.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallLog.h"

#include <algorithm>

OperationList::~OperationList()
{
    DeleteAll();
}

void OperationList::Add(FileOperation* operation)
{
    // Set before the operation joins the list, so no pass can meet an operation without its cancel
    // state.
    operation->SetCancelState(m_cancel);
    m_operations.push_back(operation);
}

void OperationList::DeleteAll()
{
    for (FileOperation* operation : m_operations)
    {
        delete operation;
    }
    m_operations.clear();
    m_totalInstallSize = 0;
}

// Walks the list once with a stack of open groups, marking what to drop, then compacts the list. A
// group is judged only at its closing, when it is known whether anything inside was work. An
// opening that is never closed is therefore kept.
void OperationList::DropOperationsWithoutPostflight()
{
    using Role = FileOperation::PostflightRole;
    std::vector<bool> drop(m_operations.size(), false);
    struct Group
    {
        size_t first;
        bool hasWork;
    };
    std::vector<Group> open;
    for (size_t i = 0; i < m_operations.size(); ++i)
    {
        switch (m_operations[i]->GetPostflightRole())
        {
        case Role::k_opensGroup:
            open.push_back(Group{.first = i, .hasWork = false});
            break;
        case Role::k_closesGroup:
            if (open.empty())
                break; // a closing without its opening is kept, as work
            if (open.back().hasWork)
            {
                open.pop_back();
                // A nested group with work counts as work for the group around it, so the outer
                // opening and closing survive too.
                if (!open.empty())
                    open.back().hasWork = true;
            }
            else
            {
                // The range takes in both ends: an opening at 4 and its closing at 7 mark 4, 5, 6
                // and 7.
                std::fill(drop.begin() + static_cast<std::ptrdiff_t>(open.back().first),
                          drop.begin() + static_cast<std::ptrdiff_t>(i) + 1, true);
                open.pop_back();
            }
            break;
        case Role::k_none:
            // Outside a group such an operation goes at once. Inside one it stays for now and
            // shares the group's fate at the closing.
            drop[i] = open.empty();
            break;
        case Role::k_work:
            if (!open.empty())
                open.back().hasWork = true;
            break;
        }
    }
    // Compacts in place. The write index never passes the read index, so no pointer is overwritten
    // before it has been moved or deleted.
    size_t kept = 0;
    for (size_t i = 0; i < m_operations.size(); ++i)
    {
        if (drop[i])
            delete m_operations[i];
        else
            m_operations[kept++] = m_operations[i];
    }
    m_operations.resize(kept);
    m_operations.shrink_to_fit();
}

void OperationList::ReportResult(InstallerStatus& result, ResultList& results, bool& goOn) const
{
    // Comes before the nonfatal rule, so a pending stop ends the pass even inside a nonfatal
    // block, and replaces whatever the operation reported. A result that is already a cancellation
    // keeps its own text.
    if (m_cancel.IsCancelled() && result.m_severity != k_severityCancelled)
    {
        result = InstallerStatus(k_severityCancelled, Velmoran::IsStreamingInitialized()
                                                          ? FormatLocalized("{InstallationHalted}")
                                                          : FormatLocalized("{InstallCanceled}"));
    }
    if (result.IsError())
    {
        // Only plain errors are softened; a cancellation takes the other branch and stops the
        // pass.
        if (result.m_severity == k_severityError && InstallerState->IsNonfatal())
        {
            result.m_severity = k_severityMessage;
        }
        else
        {
            goOn = false;
        }
    }
    // The user's list and the log both receive the result as rewritten above, not as the operation
    // returned it.
    if (result.IsShown())
    {
        results.push_back(result);
    }
    InstallLog->AddMessage(result);
}

bool OperationList::RunPass(Slot slot, bool divideProgress, ResultList& results)
{
    bool goOn = true;
    bool failed = false;
    const size_t count = m_operations.size();
    float start = 0.0f;
    for (size_t i = 0; i < count && goOn; ++i)
    {
        FileOperation* operation = m_operations[i];
        // Declared inside the loop, so each operation has a division of its own that ends with the
        // iteration. Weights 0.25, 0.5 and 0.25 give starts of 0, 0.25 and 0.75.
        ProgressDivision division;
        if (divideProgress)
        {
            const float weight = operation->m_installDuration;
            division.Divide(start, weight);
            start = start + weight;
        }
        InstallerStatus result = (operation->*slot)();
        ReportResult(result, results, goOn);
        // Read after ReportResult, so an error softened to a message or turned into a cancellation
        // does not count as a failure.
        failed = !goOn && result.m_severity == k_severityError;
    }
    // A streamed archive whose tables said a file this pass needed is absent may hold another
    // version's (a cache's): given back before the pass closes its archives, they are read fresh
    // by the next run instead of failing it the same way. A stop is no such failure.
    if (failed)
        KFileGiveBackTablesAfterMisses();
    InstallerState->ResetAfterPass();
    return goOn;
}

bool OperationList::Validate(ResultList& results)
{
    // Progress is not divided here, since the weights come only from the sizing pass.
    return RunPass(&FileOperation::Validate, false, results);
}

bool OperationList::CalculateDiskSpaceAndInstallDuration(ResultList& results)
{
    // A stopped pass leaves the total as it was and the durations unscaled.
    if (!RunPass(&FileOperation::CalculateDiskSpaceAndInstallDuration, false, results))
    {
        return false;
    }
    m_totalInstallSize = 0;
    double sum = 0.0;
    for (const FileOperation* operation : m_operations)
    {
        m_totalInstallSize += operation->m_diskSpace;
        sum += double(operation->m_installDuration);
    }
    if (sum == 0.0)
    {
        // No operation gave an estimate: every one gets the same share.
        for (FileOperation* operation : m_operations)
        {
            // Four operations get 0.25 each. An empty list also arrives here with a sum of 0, but
            // the loop body, and so the division, never runs.
            operation->m_installDuration = float(1.0 / double(m_operations.size()));
        }
        return true;
    }
    // Durations of 2 and 6 give a factor of 0.125 and weights of 0.25 and 0.75.
    const double factor = 1.0 / sum;
    for (FileOperation* operation : m_operations)
    {
        operation->m_installDuration = float(double(operation->m_installDuration) * factor);
    }
    return true;
}

bool OperationList::ConflictCheck(ResultList& results)
{
    // Each registration checks the walk to its path, and the files of one folder come one after
    // another: each folder is walked once.
    Velmoran::File::KeptWalks keptWalks;
    return RunPass(&FileOperation::ConflictCheck, false, results);
}

bool OperationList::Preflight(ResultList& results)
{
    return RunPass(&FileOperation::Preflight, true, results);
}

bool OperationList::Preload(ResultList& results)
{
    return RunPass(&FileOperation::Preload, true, results);
}

bool OperationList::Execute(ResultList& results)
{
    return RunPass(&FileOperation::Execute, true, results);
}

bool OperationList::Postflight(ResultList& results)
{
    return RunPass(&FileOperation::Postflight, true, results);
}
