// Saving and loading the resume block. Both pass the block's content through a file in the
// temporary-items folder, deleted afterwards.
#include "core/Error.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "core/Time.h"
#include "downloader/MetaBlockInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "platform/ByteOrder.h"

#include <cstdio>

namespace Velmoran::Downloader
{

namespace
{
constexpr uint32_t k_openCreateTruncate = 0x402;
constexpr uint32_t k_openReadExisting = 0x1001;

// Writes the bytes to a new file, then reads the whole file back. A failure leaves the file
// layer's code of the step that failed in *code.
bool RoundTrip(const std::string& path, const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out, int32_t* code)
{
    const auto failed = [code] {
        *code = GetLastErrorCode();
        return false;
    };
    File::FileHandle* handle = nullptr;
    if (!File::Open(path.c_str(), k_openCreateTruncate, &handle))
    {
        return failed();
    }
    if (!bytes.empty() && !File::WriteExactly(handle, bytes.data(), static_cast<uint32_t>(bytes.size())))
    {
        failed();
        File::CloseQuietly(handle);
        return false;
    }
    if (!File::Close(handle) || !File::Open(path.c_str(), k_openReadExisting, &handle))
    {
        return failed();
    }
    File::FileInfo info{};
    bool read = File::GetHandleFileInfo(handle, &info) && info.size >= 0 && info.size < (int64_t{1} << 31);
    if (read)
    {
        out.resize(static_cast<size_t>(info.size));
        read = out.empty() || File::ReadExactly(handle, out.data(), static_cast<uint32_t>(out.size()));
    }
    if (!read)
        failed();
    File::CloseQuietly(handle);
    return read;
}
} // namespace

std::string StorageWrapper::MakeMetaTempPath()
{
    char folder[1024];
    if (!GetChewableItemsFolder(folder, sizeof folder))
    {
        return {};
    }
    // The name stays one plain component whatever the session's name holds.
    std::string stem = PrintableString(m_session.MetaTempName(), true);
    char name[100];
    std::snprintf(name, sizeof name, "%s-%08x.tmp", stem.c_str(),
                  static_cast<uint32_t>(Time::GetTickMicroseconds()));
    char path[1200];
    if (File::JoinPath(path, sizeof path, folder, name) == nullptr)
    {
        return {};
    }
    return path;
}

bool StorageWrapper::SaveMetaData()
{
    if (!m_bMetaEnabled || m_bRestart)
    {
        m_storage.SetMetaBlock({});
        return false;
    }
    int32_t state = m_session.Status().state;
    if (state == k_stateComplete)
    {
        m_storage.SetMetaBlock({});
        return false;
    }
    if (state != k_stateRunning)
    {
        return false;
    }
    std::string path = MakeMetaTempPath();
    if (path.empty())
    {
        return false;
    }
    MetaContents contents;
    for (const auto& [piece, place] : m_places)
    {
        contents.places.emplace_back(piece, place);
    }
    contents.holes.assign(m_holes.begin(), m_holes.end());
    contents.have = m_have;
    m_storage.FlushAll();
    std::vector<uint8_t> payload = EncodeMetaPayload(contents, m_session.GetInfoHash(), m_storage.ComputeStamp());
    std::vector<uint8_t> block;
    int32_t code = 0;
    bool saved = !payload.empty() && RoundTrip(path, payload, block, &code);
    if (saved)
    {
        m_session.LogLine("Saving meta data file...\n");
        size_t size = block.size();
        block.resize(size + k_metaTrailerLength);
        StoreBig32(&block[size], k_metaTrailerWord);
        StoreBig32(&block[size + 4], static_cast<uint32_t>(-static_cast<int32_t>(size)));
        m_storage.SetMetaBlock(std::move(block));
    }
    else
    {
        // The block held from the start would go back onto the carrier, with a record that
        // vouches for it, as if it described the download as it is now.
        m_storage.SetMetaBlock({});
        m_session.LogLine("Unable to save the resume data, the next start checks the pieces: " + path +
                          File::SystemCause(code) + "\n");
    }
    if (File::Exists(path.c_str()))
    {
        (void)File::Delete(path.c_str()); // a scratch copy in the temporary folder: nothing reads it again
    }
    return saved;
}

bool StorageWrapper::LoadMetaData()
{
    const std::vector<uint8_t>& held = m_storage.GetMetaBlock();
    if (!m_bMetaEnabled || held.size() < k_metaTrailerLength)
    {
        return false;
    }
    // The block's stamp covers a carrier that is one of the files by its size alone: a block that
    // the files' record does not back is checked piece by piece before anything counts.
    if (!m_storage.IsStreamingMode() && !m_storage.IsMetaBlockBacked())
    {
        m_session.LogLine("The resume block is not backed by its files' record: checking the pieces\n");
        return false;
    }
    std::string path = MakeMetaTempPath();
    if (path.empty())
    {
        return false;
    }
    std::vector<uint8_t> payload(held.begin(), held.end() - k_metaTrailerLength);
    std::vector<uint8_t> back;
    MetaContents contents;
    MetaExpectation expected{.infoHash = m_session.GetInfoHash(), .stamp = m_storage.ComputeStamp(), .pieces = m_nPieces};
    int32_t code = 0;
    bool loaded = RoundTrip(path, payload, back, &code) && DecodeMetaPayload(back.data(), back.size(), expected, &contents);
    if (File::Exists(path.c_str()))
    {
        (void)File::Delete(path.c_str()); // a scratch copy in the temporary folder: nothing reads it again
    }
    if (!loaded)
    {
        return false;
    }
    for (const auto& [piece, place] : contents.places)
    {
        m_places[piece] = place;
    }
    m_holes.assign(contents.holes.begin(), contents.holes.end());
    uint32_t bits = static_cast<uint32_t>(contents.have.Length());
    uint32_t step = bits / 5;
    uint32_t marked = 0;
    for (uint32_t i = 0; i < bits; ++i)
    {
        if (!contents.have.Get(static_cast<int32_t>(i)))
        {
            continue;
        }
        MarkHave(i, false);
        RefreshStatus();
        if (step == 0 || ++marked % step == 0)
        {
            m_session.PublishStatus();
        }
    }
    m_session.PublishStatus();
    m_session.LogLine("Loading meta data file...\n");
    return true;
}

} // namespace Velmoran::Downloader
