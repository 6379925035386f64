// Downloads one URL through DownloadURL on the asynchronous road (the main thread's loop drives
// the transfer, as in the updater) and prints the byte count; bench/core/download-vs-curl.sh
// times it against curl on the same server.
//   download_url URL
#include "core/URL.h"
#include "platform/MainThreadQueue.h"

#include <atomic>
#include <cstdio>

namespace
{
class CountingCallback : public Velmoran::URL::DownloadCallback
{
public:
    uint64_t bytes = 0;
    std::atomic<int32_t> code{-1};
    bool OnData(const void*, uint32_t count) override
    {
        bytes += count;
        return true;
    }
    void OnComplete(int32_t value) override { code = value; }
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    CountingCallback callback;
    if (!DownloadURL(argv[1], &callback))
        return 1;
    auto& queue = Velmoran::Platform::MainThreadQueue::Get();
    while (callback.code < 0)
        queue.RunOnce(-1);
    std::printf("%llu\n", static_cast<unsigned long long>(callback.bytes));
    return callback.code == Velmoran::URL::k_completeSuccess ? 0 : 1;
}
