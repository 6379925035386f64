// The byte-exact archives that tests/archive/fixtures/fixture_set.py builds from the format's
// tables, generated once per test program into a private temporary folder, with the bytes each
// listed file must read back; plus small helpers for opening them through the archive API.
//
// Threading: Get() is safe from any thread (made once); the helpers belong to one test.
#pragma once

#include "archive/KFile.h"
#include "core/Error.h"

#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmoran::Testing
{

class ArchiveFixtures
{
public:
    using FileList = std::vector<std::pair<std::string, Bytes>>;

    static const ArchiveFixtures& Get()
    {
        static const ArchiveFixtures s_fixtures;
        return s_fixtures;
    }

    // The archive file of a fixture ("" when the set has no such fixture).
    std::string Path(const std::string& fixture) const
    {
        const auto found = m_archives.find(fixture);
        return found == m_archives.end() ? std::string() : m_dir / found->second;
    }

    // The files the fixture must read back, with their bytes.
    const FileList& Files(const std::string& fixture) const
    {
        static const FileList s_none;
        const auto found = m_files.find(fixture);
        return found == m_files.end() ? s_none : found->second;
    }

    bool Generated() const { return m_generated; }

private:
    ArchiveFixtures()
    {
        m_generated = RunTool({"python3", VELMORAN_TEST_DIR "/fixtures/fixture_set.py", m_dir.Path()}) == 0;
        for (const std::vector<std::string>& cells :
             Velmoran::Testing::ReadTabSeparated(m_dir / "manifest.tsv"))
        {
            if (cells.size() == 3 && cells[0] == "archive")
            {
                m_archives[cells[1]] = cells[2];
            }
            else if (cells.size() == 4 && cells[0] == "file")
            {
                m_files[cells[1]].emplace_back(cells[2], ReadBytes(m_dir / cells[3]));
            }
        }
    }

    TempDir m_dir;
    bool m_generated = false;
    std::map<std::string, std::string> m_archives;
    std::map<std::string, FileList> m_files;
};

// An archive handle closed at the end of the scope.
class ScopedArchive
{
public:
    ScopedArchive() = default;
    ~ScopedArchive() { Close(); }
    ScopedArchive(const ScopedArchive&) = delete;
    ScopedArchive& operator=(const ScopedArchive&) = delete;

    // Opens the fixture's archive file; false (with the last error of the API) when it fails.
    bool Open(const std::string& fixture, std::uint32_t priority = 0, std::uint32_t flags = 0)
    {
        Close();
        const std::string path = ArchiveFixtures::Get().Path(fixture);
        EXPECT_FALSE(path.empty()) << "no fixture " << fixture;
        return KFileOpenArchive(path.c_str(), priority, flags, &m_handle);
    }

    void Close()
    {
        if (m_handle != nullptr)
        {
            EXPECT_TRUE(KFileCloseArchive(m_handle));
            m_handle = nullptr;
        }
    }

    KFileArchiveHandle Get() const { return m_handle; }

private:
    KFileArchiveHandle m_handle = nullptr;
};

// The whole file through KFileLoadFile; false when it fails.
inline bool LoadArchivedFile(KFileArchiveHandle archive, const std::string& name, Bytes* contents,
                             std::uint32_t lookupFlags = 0)
{
    void* buffer = nullptr;
    std::uint32_t size = 0;
    if (!KFileLoadFile(archive, name.c_str(), &buffer, &size, 0, lookupFlags))
    {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    contents->assign(bytes, bytes + size);
    std::free(buffer);
    return true;
}

// Every file the fixture lists reads back byte for byte, under its name and under the name
// with other letter case and '/' for '\'.
inline void ExpectFixtureReadsBack(KFileArchiveHandle archive, const std::string& fixture)
{
    const ArchiveFixtures::FileList& files = ArchiveFixtures::Get().Files(fixture);
    EXPECT_FALSE(files.empty()) << fixture;
    for (const auto& [name, expected] : files)
    {
        std::string other = name;
        for (char& c : other)
        {
            c = c == '\\' ? '/'
                          : static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                                          : std::tolower(c));
        }
        for (const std::string& spelling : {name, other})
        {
            Bytes contents;
            ASSERT_TRUE(LoadArchivedFile(archive, spelling, &contents))
                << fixture << ": " << spelling << " (last error " << KFileGetLastError() << ")";
            EXPECT_TRUE(contents == expected)
                << fixture << ": " << spelling << " differs (" << contents.size() << " bytes read, "
                << expected.size() << " expected)";
        }
    }
}

// True when the calling thread's error chain holds an entry whose text contains `text`.
inline bool ErrorChainHolds(const char* text)
{
    for (const Velmoran::ErrorEntry* entry = Velmoran::GetErrorChain(); entry != nullptr;
         entry = entry->m_previous)
    {
        if (entry->m_message != nullptr && std::strstr(entry->m_message, text) != nullptr)
        {
            return true;
        }
    }
    return false;
}

// Empties the calling thread's error chain (setting a new head frees the old chain).
inline void ClearErrorChain()
{
    Velmoran::SetErrorChain(nullptr);
}

// Ends the test program when the scope is not left within the time given: a reader that
// loops on damaged input must fail the run, not hang it.
class Watchdog
{
public:
    // The fixtures are made before the clock starts: on a loaded machine their generation alone
    // can take longer than the guard, which is meant for the reader.
    explicit Watchdog(const std::string& what, int seconds = 10)
        : m_fixturesMade((ArchiveFixtures::Get(), true)),
          m_thread(
              [this, what, seconds]
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; }))
                  {
                      std::fprintf(stderr, "%s did not finish within %d seconds\n", what.c_str(), seconds);
                      std::_Exit(1);
                  }
              })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    [[maybe_unused]] bool m_fixturesMade;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace Velmoran::Testing
