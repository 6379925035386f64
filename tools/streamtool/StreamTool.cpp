// streamtool cat MANIFEST PATH [--block N]: starts streaming on the manifest and writes the file
// read through the File API in N-byte reads (default 65536) to standard output.
// streamtool drq-cat MANIFEST ARCHIVE NAME: the same, for a file inside a DRQ archive read
// through the archive library over the streaming layer.
// Both exit 0 with the bytes written, 1 with the error chain's texts on standard error (one a
// line, oldest first) when anything fails, 2 with a usage line for wrong arguments. The layer's
// logs go to "Logs/" beside the manifest. A fetch is tried a few times, so a dead server ends the
// run instead of waiting without end.
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/ByteBuffer.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOUnit.h"
#include "core/Log.h"
#include "core/Path.h"
#include "streaming/DownloadScheduler.h"
#include "streaming/StreamingLayer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int k_exitFailed = 1;
constexpr int k_exitUsage = 2;
constexpr uint32_t k_defaultBlock = 65536;
constexpr uint32_t k_archiveBlock = 1024 * 1024;
constexpr int32_t k_streamingLog = 3;

int Usage()
{
    std::fputs("usage: streamtool cat MANIFEST PATH [--block N] | streamtool drq-cat MANIFEST ARCHIVE NAME\n", stderr);
    return k_exitUsage;
}

// The calling thread's error texts, oldest first, then the tool's own line.
int Fail(const std::string& what)
{
    std::vector<Velmoran::ErrorEntry*> entries;
    for (Velmoran::ErrorEntry* entry = Velmoran::GetErrorChain(); entry; entry = entry->m_previous)
        entries.push_back(entry);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if ((*it)->m_message && *(*it)->m_message)
            std::fprintf(stderr, "%s\n", (*it)->m_message);
    std::fprintf(stderr, "streamtool: %s\n", what.c_str());
    return k_exitFailed;
}

bool WriteOut(const void* bytes, size_t count)
{
    return std::fwrite(bytes, 1, count, stdout) == count;
}

// Streaming started on the manifest, with the layer's logs beside it; shut down when it goes.
class StreamingRun
{
public:
    StreamingRun(const StreamingRun&) = delete;
    StreamingRun& operator=(const StreamingRun&) = delete;
    explicit StreamingRun(const char* manifest)
    {
        char absolute[PATH_MAX];
        char folder[PATH_MAX];
        if (Velmoran::File::MakeAbsolutePath(manifest, absolute, sizeof absolute, false) &&
            Velmoran::File::SplitPath(absolute, folder, sizeof folder, nullptr, 0))
        {
            Velmoran::Log::SetProperty(k_streamingLog, Velmoran::Log::k_propertyFolder, folder);
            Velmoran::Log::SetProperty(k_streamingLog, Velmoran::Log::k_propertyMuted, 0);
        }
        Velmoran::Streaming::SetSchedulerSettings({.retryLimit = 4, .backoffBaseMs = 200, .backoffCapMs = 1000});
        m_started = Velmoran::Streaming::InitializeStreaming(manifest, nullptr, nullptr, nullptr, 0);
    }
    ~StreamingRun()
    {
        Velmoran::Streaming::ShutdownStreamingLayer();
        Velmoran::Log::Flush(k_streamingLog);
    }
    bool Started() const { return m_started; }

private:
    bool m_started = false;
};

int Cat(const char* manifest, const char* path, uint32_t block)
{
    StreamingRun streaming(manifest);
    if (!streaming.Started())
        return Fail(std::string("cannot start streaming on ") + manifest);
    Velmoran::File::FileInfo info{};
    Velmoran::File::FileHandle* handle = nullptr;
    if (!Velmoran::File::GetFileInfo(path, &info) ||
        !Velmoran::File::Open(path, Velmoran::File::k_modeReadExisting, &handle))
        return Fail(std::string("cannot open ") + path);
    Velmoran::ByteBuffer buffer(block);
    int status = 0;
    for (int64_t offset = 0; offset < info.size;)
    {
        const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(block, info.size - offset));
        uint32_t count = wanted;
        if (!Velmoran::File::ReadAt(handle, buffer.Data(), offset, &count, 0) || count != wanted)
        {
            status = Fail(std::string("reading ") + path + " at " + std::to_string(offset) + " failed");
            break;
        }
        if (!WriteOut(buffer.Data(), count))
        {
            status = Fail("writing the output failed");
            break;
        }
        offset += count;
    }
    Velmoran::File::CloseQuietly(handle);
    return status;
}

int DrqCat(const char* manifest, const char* archivePath, const char* name)
{
    StreamingRun streaming(manifest);
    if (!streaming.Started())
        return Fail(std::string("cannot start streaming on ") + manifest);
    KFileArchiveHandle archive = nullptr;
    if (!KFileOpenArchive(archivePath, 0, 0, &archive))
        return Fail(std::string("cannot open the archive ") + archivePath + " (error " +
                    std::to_string(KFileGetLastError()) + ")");
    Velmoran::IODarqaUnit* file = nullptr;
    int64_t size = 0;
    int status = 0;
    if (!KFileOpenFile(archive, name, 0, &file) || !file->GetSize(&size))
        status = Fail(std::string("cannot open ") + name + " in the archive (error " +
                      std::to_string(KFileGetLastError()) + ")");
    Velmoran::ByteBuffer buffer(k_archiveBlock);
    for (int64_t done = 0; status == 0 && done < size;)
    {
        const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(k_archiveBlock, size - done));
        uint32_t count = 0;
        if (!KFileReadFile(file, buffer.Data(), wanted, &count) || count != wanted)
            status = Fail(std::string("reading ") + name + " failed (error " + std::to_string(KFileGetLastError()) + ")");
        else if (!WriteOut(buffer.Data(), count))
            status = Fail("writing the output failed");
        done += count;
    }
    if (file)
        Velmoran::IOUnit::ReleaseQuietly(file);
    // Tables that said the name is absent may be another version's answer: the next run reads
    // them fresh.
    if (status != 0)
        KFileGiveBackTablesAfterMisses();
    KFileCloseArchiveQuietly(archive);
    return status;
}

// A block size: decimal, 1 to 64 MiB.
bool ParseBlock(const char* text, uint32_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 || value > 64ul * 1024 * 1024)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    int status = k_exitUsage;
    if (std::strcmp(argv[1], "cat") == 0 && (argc == 4 || argc == 6))
    {
        uint32_t block = k_defaultBlock;
        if (argc == 6 && (std::strcmp(argv[4], "--block") != 0 || !ParseBlock(argv[5], &block)))
            return Usage();
        status = Cat(argv[2], argv[3], block);
    }
    else if (std::strcmp(argv[1], "drq-cat") == 0 && argc == 5)
    {
        // Relative archive names are the user's, against the working folder.
        if (!KFileSetBasePath("."))
            return Fail("cannot resolve archive names against the working folder");
        status = DrqCat(argv[2], argv[3], argv[4]);
    }
    else
        return Usage();
    if (std::fflush(stdout) != 0 && status == 0)
        status = Fail("writing the output failed");
    return status;
}
