// Reads a streamed file whose chunks are all stored through the File API, from several threads at
// once, in order or at random offsets, and prints the wall seconds the reads took
// (bench/streaming/streamed-read-vs-fio.sh times it against dd and fio on a plain copy).
//   streamed_read MANIFEST PATH seq|rand BLOCK THREADS logs|nologs
// In order, each thread reads its own slice of the file; at random, each reads as many blocks as
// its slice holds, at block-aligned offsets. With logs, the layer's log of local reads is written.
#include "core/File.h"
#include "core/Log.h"
#include "streaming/StreamingLayer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    using namespace Velmoran;
    if (argc != 7)
    {
        std::fprintf(stderr, "usage: streamed_read MANIFEST PATH seq|rand BLOCK THREADS logs|nologs\n");
        return 2;
    }
    const bool random = std::strcmp(argv[3], "rand") == 0;
    const uint32_t block = static_cast<uint32_t>(std::atoi(argv[4]));
    const int threads = std::atoi(argv[5]);
    if (block == 0 || threads <= 0)
        return 2;
    if (std::strcmp(argv[6], "logs") == 0)
    {
        char folder[1024] = {};
        (void)File::GetWorkingDirectory(folder, sizeof folder);
        Log::SetProperty(3, Log::k_propertyFolder, (std::string(folder) + "/").c_str());
        Log::SetProperty(3, Log::k_propertyMuted, 0);
    }
    if (!Streaming::InitializeStreaming(argv[1], nullptr, nullptr, nullptr, 0))
    {
        std::fprintf(stderr, "streamed_read: streaming does not start\n");
        return 1;
    }
    File::FileInfo info{};
    File::FileHandle* handle = nullptr;
    if (!File::GetFileInfo(argv[2], &info) || !File::Open(argv[2], File::k_modeReadExisting, &handle))
    {
        std::fprintf(stderr, "streamed_read: cannot open %s\n", argv[2]);
        return 1;
    }
    const int64_t blocks = info.size / block;
    std::vector<int> failed(static_cast<size_t>(threads), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                std::vector<char> buffer(block);
                std::mt19937_64 generator(static_cast<uint64_t>(t) + 1);
                const int64_t first = blocks * t / threads, last = blocks * (t + 1) / threads;
                for (int64_t i = first; i < last; ++i)
                {
                    const int64_t index = random ? static_cast<int64_t>(generator() % static_cast<uint64_t>(blocks)) : i;
                    uint32_t count = block;
                    if (!File::ReadAt(handle, buffer.data(), index * block, &count, 0) || count != block)
                        failed[static_cast<size_t>(t)] = 1;
                }
            });
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    File::CloseQuietly(handle);
    Streaming::ShutdownStreamingLayer();
    Log::Flush(3);
    for (int bad : failed)
        if (bad)
        {
            std::fprintf(stderr, "streamed_read: a read failed\n");
            return 1;
        }
    std::printf("%.4f\n", seconds);
    return 0;
}
