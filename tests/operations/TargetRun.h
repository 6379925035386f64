// A repack target used as the repack operations use it: one install pass over a temporary
// destination folder, outputs registered with the real conflict manager, its objects created,
// the target's slots called in a converter's order, and the plan resolved, so a test sees what an
// install leaves in place.
//
// Threading: a run belongs to the test's main thread.
#pragma once

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/RepackTarget.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace VelmoranTest
{

class TargetRun
{
public:
    TargetRun()
    {
        Clear();
        Velmoran::Testing::MakeFolders(Root());
        InstallerState->m_installPass = 1;
        EXPECT_EQ(InstallerStatus(), InstallerState->SetTargetPath(ToInternalPath(Root() + "/")));
    }
    ~TargetRun() { Clear(); }
    TargetRun(const TargetRun&) = delete;
    TargetRun& operator=(const TargetRun&) = delete;

    // The destination folder (native form); the target path is this folder.
    std::string Root() const { return m_folder / "dest"; }
    std::string Path(const std::string& relative) const { return Root() + "/" + relative; }

    // Creates every object the plan holds; false on an error, which is reported.
    bool CreateObjects()
    {
        ConflictManager::ResultList results;
        bool created = ConflictManager->CreateObjects(results);
        for (const InstallerStatus& status : results)
            ADD_FAILURE() << status;
        return created;
    }
    bool Resolve()
    {
        ConflictManager::ResultList results;
        bool resolved = ConflictManager->ResolveConflicts(results);
        for (const InstallerStatus& status : results)
            ADD_FAILURE() << status;
        return resolved;
    }

    // One output written in pieces: Open, a Write per piece, Close; the first result of severity
    // 3 or more, else the merged results.
    static InstallerStatus WriteOutput(RepackTarget& target, const std::string& name,
                                       const std::string& input, const std::vector<std::string>& pieces,
                                       const std::string& options = "")
    {
        uint32_t size = 0;
        for (const std::string& piece : pieces)
            size += uint32_t(piece.size());
        InstallerStatus result = target.Open(name, input, size, options);
        if (result.m_severity >= k_severityError)
            return result;
        for (const std::string& piece : pieces)
        {
            InstallerStatus written = target.Write(piece.data(), uint32_t(piece.size()));
            result.Merge(written);
            if (written.m_severity >= k_severityError)
            {
                target.Abort();
                return written;
            }
        }
        result.Merge(target.Close());
        return result;
    }

    // The Finder information as getfattr reads it; empty when the file has none.
    static std::string FinderInfo(const std::string& path)
    {
        return Velmoran::Testing::RunProgram(
                   {"getfattr", "-n", "user.velmoran.FinderInfo", "--only-values", path},
                   {.error = "/dev/null", .seconds = 20})
            .output;
    }

private:
    static void Clear()
    {
        InstallerState->Reset();
        ConflictManager->Reset();
        InstallerEngine->m_cancelled = false;
    }

    Velmoran::Testing::TempDir m_folder;
};

} // namespace VelmoranTest
