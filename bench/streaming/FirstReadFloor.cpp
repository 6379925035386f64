// The floor of a first streamed read: only what one must do, with nothing of the layer. Fetches
// the given ranges in order over one kept connection, hands each byte to the output as it arrives
// (md5sum reads it, as it reads curl's), and stores the bytes durably beside that on a thread of
// its own: 2 MiB batches, each written in one call and synced, then a table entry per 16 KiB
// chunk written after its batch is on disk. bench/streaming/first-read-near-curl.sh times it
// against curl over the same ranges in the same run, beside streamtool.
//   first_read_floor URL RANGES-FILE STORE-PATH   (RANGES-FILE: a "first-last" per line)
#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t k_batch = 2 * 1024 * 1024;
constexpr size_t k_chunk = 16 * 1024;
constexpr size_t k_entrySize = 20;
constexpr size_t k_queued = 2; // batches waiting for the disk, at most

struct Store
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> queue;
    bool done = false;
    bool failed = false;
    int descriptor = -1;
};

bool WriteAll(int descriptor, const uint8_t* bytes, size_t length, off_t offset)
{
    while (length > 0)
    {
        const ssize_t moved = pwrite(descriptor, bytes, length, offset);
        if (moved <= 0)
            return false;
        bytes += moved;
        length -= static_cast<size_t>(moved);
        offset += moved;
    }
    return true;
}

// Slots first, one sync, then the entries of the batch's chunks (synced with the next batch).
void StoreBatches(Store& store, size_t chunkCount)
{
    const off_t tableSize = static_cast<off_t>(chunkCount * k_entrySize);
    off_t dataEnd = tableSize;
    size_t chunksStored = 0;
    for (;;)
    {
        std::vector<uint8_t> batch;
        {
            std::unique_lock lock(store.mutex);
            store.changed.wait(lock, [&] { return store.done || !store.queue.empty(); });
            if (store.queue.empty())
                return;
            batch = std::move(store.queue.front());
            store.queue.pop_front();
            store.changed.notify_all();
        }
        const size_t chunks = (batch.size() + k_chunk - 1) / k_chunk;
        batch.resize(chunks * k_chunk, 0);
        std::vector<uint8_t> entries(chunks * k_entrySize);
        for (size_t i = 0; i < chunks; ++i)
        {
            const uint64_t position = static_cast<uint64_t>(dataEnd) + i * k_chunk;
            entries[i * k_entrySize] = 3;
            std::memcpy(&entries[i * k_entrySize + 4], &position, sizeof position);
        }
        const bool ok = WriteAll(store.descriptor, batch.data(), batch.size(), dataEnd) &&
                        fsync(store.descriptor) == 0 &&
                        WriteAll(store.descriptor, entries.data(), entries.size(),
                                 static_cast<off_t>(chunksStored * k_entrySize));
        if (!ok)
        {
            std::lock_guard lock(store.mutex);
            store.failed = true;
            return;
        }
        dataEnd += static_cast<off_t>(batch.size());
        chunksStored += chunks;
    }
}

struct Fetch
{
    Store* store;
    std::vector<uint8_t> batch;
    bool outputFailed = false;
};

void HandOver(Store& store, std::vector<uint8_t>& batch)
{
    std::unique_lock lock(store.mutex);
    store.changed.wait(lock, [&] { return store.queue.size() < k_queued || store.failed; });
    store.queue.push_back(std::move(batch));
    store.changed.notify_all();
    batch.clear();
    batch.reserve(k_batch);
}

size_t Received(char* data, size_t size, size_t count, void* context)
{
    auto& fetch = *static_cast<Fetch*>(context);
    const size_t length = size * count;
    if (std::fwrite(data, 1, length, stdout) != length)
        fetch.outputFailed = true;
    for (size_t done = 0; done < length;)
    {
        const size_t take = std::min(length - done, k_batch - fetch.batch.size());
        fetch.batch.insert(fetch.batch.end(), data + done, data + done + take);
        done += take;
        if (fetch.batch.size() == k_batch)
            HandOver(*fetch.store, fetch.batch);
    }
    return fetch.outputFailed ? 0 : length;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: first_read_floor URL RANGES-FILE STORE-PATH\n");
        return 2;
    }
    std::vector<std::string> ranges;
    std::ifstream list(argv[2]);
    size_t total = 0;
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
        {
            ranges.push_back(line);
            total += std::stoull(line.substr(line.find('-') + 1)) - std::stoull(line) + 1;
        }
    Store store;
    store.descriptor = open(argv[3], O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (store.descriptor < 0)
    {
        std::perror(argv[3]);
        return 1;
    }
    std::thread storing(StoreBatches, std::ref(store), (total + k_chunk - 1) / k_chunk);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init(); // one handle: its connection is kept from range to range
    Fetch fetch{&store, {}};
    fetch.batch.reserve(k_batch);
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Received);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    int result = 0;
    for (const std::string& range : ranges)
    {
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        const CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK)
        {
            std::fprintf(stderr, "first_read_floor: %s: %s\n", range.c_str(), curl_easy_strerror(code));
            result = 1;
            break;
        }
    }
    curl_easy_cleanup(curl);
    if (!fetch.batch.empty())
        HandOver(store, fetch.batch);
    {
        std::lock_guard lock(store.mutex);
        store.done = true;
        store.changed.notify_all();
    }
    storing.join();
    if (store.failed)
    {
        std::fprintf(stderr, "first_read_floor: storing failed\n");
        result = 1;
    }
    close(store.descriptor);
    if (std::fflush(stdout) != 0 || fetch.outputFailed)
        result = 1;
    return result;
}
