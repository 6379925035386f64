// The crash driver of the file layer's own tests: a file replaced the way an installer does it,
// new bytes written under a temporary name and moved into place while the old file waits aside;
// and a folder moved, run under limits of the test's choosing.
#include "core/File.h"
#include "tests/support/CrashHarness.h"

#include <fstream>
#include <string>

using namespace Velmoran;

namespace
{

int ReplaceThroughTemporary(const std::string& tree)
{
    std::string target = tree + "/data";
    std::string temporary = tree + "/data.temp";
    std::string trash = tree + "/data.Trash";
    File::FileHandle* handle = nullptr;
    if (!File::Open(temporary.c_str(), File::k_modeCreateNewForWrite, &handle))
        return 1;
    Testing::WritePhaseMarker("created");
    const std::string parts[] = {"new ", "bytes ", "in three writes"};
    int64_t offset = 0;
    for (const std::string& part : parts)
    {
        if (!File::WriteAtExactly(handle, part.data(), offset, static_cast<uint32_t>(part.size())))
            return 2;
        offset += static_cast<int64_t>(part.size());
    }
    File::CloseQuietly(handle);
    Testing::WritePhaseMarker("resolving");
    if (!File::Move(target.c_str(), trash.c_str()) || !File::Move(temporary.c_str(), target.c_str()) ||
        !File::Delete(trash.c_str()))
        return 3;
    Testing::WritePhaseMarker("resolved");
    return 0;
}

// Moves "<tree>/from" to the path that "<tree>/to" names (on another volume, say): 0 moved, 4 not.
int MoveFolder(const std::string& tree)
{
    std::ifstream named(tree + "/to");
    std::string to;
    if (!std::getline(named, to) || to.empty())
        return 64;
    return File::Move((tree + "/from").c_str(), to.c_str()) ? 0 : 4;
}

} // namespace

int main(int argc, char** argv)
{
    return Testing::CrashDriverMain(argc, argv, {{"replace", ReplaceThroughTemporary}, {"move-folder", MoveFolder}});
}
