#pragma once
// A streamed game for the download scheduler's tests: streaming started on a manifest of one
// file, "Data/game.drq", whose bytes nginx serves (or a port of the test's choosing), opened
// through the File API; the streaming layer and the scheduler's settings undone when it goes.

#include "core/Error.h"
#include "core/File.h"
#include "core/Log.h"
#include "streaming/DownloadSchedulerInternal.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/StreamingLayer.h"
#include "tests/streaming/ManifestFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServers.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{

// Domain-21 texts of the calling thread's chain, oldest first.
inline std::vector<std::string> DownloadErrors()
{
    return StreamingErrors(k_errorDomainStreamingDownload);
}

class SchedulerFixture : public ::testing::Test
{
protected:
    static constexpr int64_t k_gameSize = 200000;

    SchedulerFixture()
    {
        char saved[1024] = "";
        EXPECT_TRUE(File::GetWorkingDirectory(saved, sizeof saved));
        m_saved = saved;
        MakeFolders(m_game / "Data");
        MakeFolders(m_game / "www/files");
        std::mt19937 random(106);
        m_bytes.resize(k_gameSize);
        for (char& c : m_bytes)
            c = static_cast<char>(random());
        WriteTextFile(m_game / "www/files/game.drq", m_bytes);
        WriteTextFile(m_game / "Orh.mfil", "file=Data/game.drq\nsize=" + std::to_string(k_gameSize) + "\n");
        Log::SetProperty(3, Log::k_propertyFolder, (m_game.Path() + "/").c_str());
        Log::SetProperty(3, Log::k_propertyMuted, 0);
        Log::SetProperty(3, Log::k_propertyNoTimePrefix, 1);
        SetErrorChain(nullptr);
    }
    ~SchedulerFixture() override
    {
        if (m_handle)
            File::CloseQuietly(m_handle);
        Streaming::ShutdownStreamingLayer();
        (void)Streaming::InstallStreamingDownloadHooks(nullptr); // null is never refused
        Streaming::SetSchedulerSettings({});
        EXPECT_TRUE(File::SetWorkingDirectory(m_saved.c_str()));
        SetErrorChain(nullptr);
    }

    // Starts streaming with the file served from base ("http://host:port/"), the pause between
    // background requests 0 and one try per fetch; flags are the file's layout flags.
    void Start(const std::string& base, uint32_t flags = 0)
    {
        ASSERT_TRUE(Streaming::InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0));
        auto& store = File::Manifests::GetManifestStore();
        auto server = std::make_unique<File::Manifests::ServerItem>("s1");
        server->m_location = base;
        server->m_maxRetry = 1;
        m_server = store.AddServer(std::move(server));
        store.AddParameter("bgpreloadsleep", "0");
        File::Manifests::FileItem* item = store.FindFileItem(Streaming::CanonicalPath((m_game / "Data/game.drq").c_str()));
        ASSERT_NE(item, nullptr);
        item->m_path = "files/";
        item->m_displayName = "game.drq";
        item->m_flags = flags;
        ASSERT_TRUE(File::Open((m_game / "Data/game.drq").c_str(), File::k_modeReadExisting, &m_handle));
    }
    void StartNginx(uint32_t flags = 0)
    {
        ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
        Start(m_nginx.URL("/"), flags);
    }

    Streaming::RecordRef Record() const { return Streaming::StreamedInfoOf(m_handle)->record; }
    std::vector<uint32_t> States() const { return Streaming::Storage::ChunkStates(Record()); }

    // Queues a read's request and waits for it on this thread.
    bool Read(int64_t offset, int64_t length, uint32_t priority = 0)
    {
        Streaming::RequestWaiter waiter;
        if (!Streaming::PrepareWaiter(&waiter) ||
            !Streaming::QueueRangeDownload(m_handle, priority, offset, length, &waiter))
            return false;
        return Streaming::WaitForRequest(&waiter);
    }

    // Runs read() on a thread of its own and waits for it at most `bound`: a read still waiting
    // then fails the test and is ended by stopping the scheduler (which fails every waiter), so a
    // broken bound fails in its time instead of hanging the program.
    template <class Read>
    ::testing::AssertionResult EndsWithin(std::chrono::milliseconds bound, Read read, const std::string& what)
    {
        std::atomic<bool> done{false};
        std::thread reader(
            [&]
            {
                read();
                done = true;
            });
        ::testing::AssertionResult ended = WaitFor([&] { return done.load(); }, bound, what);
        if (!ended)
            Streaming::StopDownloadScheduler();
        reader.join();
        return ended;
    }

    // The stored bytes of the range, read through the File API once the writes are on disk.
    std::string Stored(int64_t offset, uint32_t length)
    {
        Streaming::Storage::FlushWrites(Record());
        std::string bytes(length, '\0');
        uint32_t count = length;
        if (!File::ReadAt(m_handle, bytes.data(), offset, &count))
            return "";
        bytes.resize(count);
        return bytes;
    }

    std::string LogText(const std::string& name)
    {
        Log::Flush(3);
        std::ifstream file(m_game / ("Logs/" + name));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TempDir m_game;
    std::string m_saved;
    std::string m_bytes;
    ServerProcess m_nginx;
    File::FileHandle* m_handle = nullptr;
    File::Manifests::ServerItem* m_server = nullptr; // the one server Start adds
};

} // namespace Velmoran::Testing
