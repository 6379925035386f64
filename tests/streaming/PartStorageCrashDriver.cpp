// The crash driver of the part storage's tests: three downloaded chunks of a streamed file handed
// over out of order and written by the storage thread, then the file closed; and the next start,
// which reads back what is local.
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

// A start of its own after the kill: a process keeps the ".part" name it moved on to for every
// later file, so a test program that moved on would look at another file. One marker a chunk:
// "chunk N exact", "chunk N missing" or "chunk N wrong".
int ReadBackChunks(const std::string& tree)
{
    Log::SetProperty(3, Log::k_propertyMuted, 1);
    if (!Streaming::InitializeStreaming((tree + "/Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0))
        return 1;
    const std::string source = Testing::ReadTextFile(tree + "/source");
    File::FileHandle* handle = nullptr;
    if (!File::Open((tree + "/Data/x.drq").c_str(), File::k_modeReadExisting, &handle))
        return 2;
    for (int64_t index = 0; index * 16384 < int64_t(source.size()); ++index)
    {
        const int64_t offset = index * 16384;
        auto count = static_cast<uint32_t>(std::min<int64_t>(16384, int64_t(source.size()) - offset));
        std::string bytes(count, '\0');
        // 0x82: never wait for a download, fail when a piece is not local.
        const char* verdict = "missing";
        if (File::ReadAt(handle, bytes.data(), offset, &count, 0x82))
            verdict = count == bytes.size() && bytes == source.substr(size_t(offset), count) ? "exact" : "wrong";
        Testing::WritePhaseMarker(("chunk " + std::to_string(index) + " " + verdict).c_str());
    }
    if (!File::Close(handle))
        return 4;
    Streaming::ShutdownStreamingLayer();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return Testing::CrashDriverMain(argc, argv, {{"deliver", DeliverThreeChunks}, {"read-back", ReadBackChunks}});
}
