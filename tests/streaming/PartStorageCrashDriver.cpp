// The crash driver of the part storage's tests: three downloaded chunks of a streamed file handed
// over out of order and written by the storage thread, then the file closed.
#include "core/File.h"
#include "core/Log.h"
#include "streaming/StreamingLayer.h"
#include "tests/support/CrashHarness.h"

#include <string>

using namespace Velmoran;

namespace
{

int DeliverThreeChunks(const std::string& tree)
{
    Log::SetProperty(3, Log::k_propertyMuted, 1);
    if (!Streaming::InitializeStreaming((tree + "/Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0))
        return 1;
    const std::string source = Testing::ReadTextFile(tree + "/source");
    File::FileHandle* handle = nullptr;
    if (!File::Open((tree + "/Data/x.drq").c_str(), File::k_modeReadExisting, &handle) || !File::IsStreamed(handle))
        return 2;
    Testing::WritePhaseMarker("opened");
    for (int64_t index : {2, 0, 1})
    {
        const int64_t offset = index * 16384;
        auto count = static_cast<uint32_t>(std::min<int64_t>(16384, int64_t(source.size()) - offset));
        if (!File::WriteAt(handle, source.data() + offset, offset, &count, 0x80))
            return 3;
    }
    if (!File::Close(handle))
        return 4;
    Testing::WritePhaseMarker("closed");
    Streaming::ShutdownStreamingLayer();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return Testing::CrashDriverMain(argc, argv, {{"deliver", DeliverThreeChunks}});
}
