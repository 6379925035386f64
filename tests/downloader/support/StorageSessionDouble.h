// A session for the storage's tests: it records what the storage tells it (status, messages,
// completion, log lines, refetches, bytes given back) and answers with fixed facts.
// Threading: one test thread.
#pragma once

#include "downloader/StorageWrapperInternal.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

// The records follow two rules. Message codes act as a set in first-raised order, while log lines
// and refetched pieces are plain histories that keep repeats, so a test can tell one refetch of a
// piece from two.
class StorageSessionDouble : public Downloader::StorageSession
{
public:
    // Hands out the public field itself, so a test can preset the status and then read what the
    // storage wrote there.
    Downloader::StorageStatus& Status() override { return status; }
    void PublishStatus() override { ++published; }
    void AddMessage(uint32_t code) override
    {
        // A code already held is not added again: adding 5, 7, 5 leaves 5, 7.
        if (std::find(messages.begin(), messages.end(), code) == messages.end())
        {
            messages.push_back(code);
        }
    }
    void RemoveMessage(uint32_t code) override { std::erase(messages, code); }
    void OnDownloadComplete() override { ++completions; }
    void MarkCompleted() override { ++completedMarks; }
    void CheckDiskSpace() override { ++diskChecks; }
    // Keeps the text alone; the number and the C string that come with it are dropped.
    void LogLine(const std::string& line, uint32_t, const char*) override { lines.push_back(line); }
    Downloader::SHA1Hash GetInfoHash() override { return infoHash; }
    std::string MetaTempName() override { return "peer-key.meta"; }
    std::string LogFolder() override { return "session"; }
    void RefetchPiece(uint32_t piece) override { refetched.push_back(piece); }
    void Unaccount(uint64_t bytes) override { unaccounted += bytes; }

    bool HasMessage(uint32_t code) const
    {
        return std::find(messages.begin(), messages.end(), code) != messages.end();
    }
    bool Logged(const std::string& part) const
    {
        // The part must lie within one line. An empty part matches as soon as one line exists.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    Downloader::StorageStatus status;
    Downloader::SHA1Hash infoHash{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
    int published = 0;
    int completions = 0;
    int completedMarks = 0;
    int diskChecks = 0;
    std::vector<uint32_t> messages;
    std::vector<std::string> lines;
    std::vector<uint32_t> refetched;
    uint64_t unaccounted = 0;
};

} // namespace Velmoran::Testing
