// Fuzzes the file-list parser over arbitrary documents, with the element classes registered, and
// runs the validating and sizing passes over what it made. Every input ends in a result, never
// an assertion. "reuse_archive" opens archives, so the run works in an empty folder that stands
// for the game and the file layer refuses every request for a path outside it.
#include "installer/engine/FileListParser.h"
#include "installer/engine/InstallerState.h"
#include "installer/engine/OperationList.h"
#include "installer/operations/OperationClasses.h"
#include "installer/services/InstallLog.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/TestFiles.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::FaultInjectingFileLayer;

bool IsInside(const char* path, const std::string& folder)
{
    if (path == nullptr)
    {
        return true;
    }
    std::string native = path;
    for (char& c : native)
    {
        c = c == '\\' ? '/' : c;
    }
    return native.compare(0, folder.size(), folder) == 0 &&
           (native.size() == folder.size() || native[folder.size()] == '/') &&
           native.find("/../") == std::string::npos &&
           (native.size() < 3 || native.compare(native.size() - 3, 3, "/..") != 0);
}

// Removed with everything in it at exit.
Velmoran::Testing::TempDir s_game;

void SetUpOnce()
{
    static const bool s_done = []
    {
        RegisterOperationClasses();
        std::string internal = s_game.Path();
        for (char& c : internal)
        {
            c = c == '/' ? '\\' : c;
        }
        InstallerSymbols->SetPermanentSymbol("OriginalInstallPath", internal);
        FaultInjectingFileLayer::Install();
        FaultInjectingFileLayer::SetHook(
            [game = s_game.Path()](const Velmoran::File::FileStackRequest& request, int32_t* code)
            {
                if (IsInside(request.path, game) && IsInside(request.secondPath, game))
                {
                    return false;
                }
                *code = 5;
                return true;
            });
        return true;
    }();
    (void)s_done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
    {
        return 0;
    }
    SetUpOnce();
    InstallerSymbols->RevertToPermanentSymbols();
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::vector<uint8_t>(data, data + size));
    unit->SetLogging(false);
    OperationList list;
    {
        FileListParser parser(&list);
        const InstallerStatus status = parser.InternalLoad(unit, "InstallerFileList.xml");
        if (status.m_severity < 0 || status.m_severity > 4)
        {
            std::abort();
        }
    }
    Velmoran::IOUnit::ReleaseQuietly(unit);
    ResultList results;
    // As the engine does, no later pass runs over a list that failed validation.
    if (list.Validate(results))
        list.CalculateDiskSpaceAndInstallDuration(results);
    list.DeleteAll();
    InstallerState->Reset();
    InstallLog->Clear();
    return 0;
}
