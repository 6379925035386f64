#include "installer/operations/ConvertersInternal.h"

#include "core/File.h"
#include "core/IOUnit.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerProgressBar.h"
#include "installer/engine/RepackTarget.h"
#include "installer/operations/ConverterInternal.h"
#include "installer/operations/InstallerBSDiffInternal.h"
#include "installer/operations/RepackRetryInternal.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/StringUtilities.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace
{

// The converters' shared buffers, 4 MiB inline each: files up to that size are converted without
// a heap allocation. Only the install thread converts, one operation at a time.
RepackBuffer s_inputBuffer;
RepackBuffer s_outputBuffer;

// Pieces for a target that takes an output in several writes, once the file reaches 4 MiB.
constexpr uint32_t k_passthroughPiece = 0x80000;
constexpr uint32_t k_piecedFrom = 0x400000;

constexpr bool k_discRequestAllowed = true;

const ArchiveList& ListOf(const RepackRequest& request, uint32_t input)
{
    return InstallerState->GetArchiveStack(request.m_inputChannel[input]);
}

} // namespace

InstallerStatus EmptyFileConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    s_inputBuffer.Resize(0);
    return WriteOutput(target, s_inputBuffer, request.m_to, std::string(), request.m_options);
}

InstallerStatus DeleteMarkerConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    KFileArchiveHandle archive = nullptr;
    InstallerStatus status = target.GetDRQArchive(archive);
    if (status.IsError())
        return status;
    if (!KFileCreateDeleteMarker(archive, request.m_to.c_str()))
    {
        status.Merge(InstallerStatus(
            k_severityError,
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                            ToNativePath(GetArchiveDisplayName(archive)).c_str())));
    }
    return status;
}

InstallerStatus DarqaCopyConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    DRQFile archived;
    std::string fullName;
    // No disk file: the stored data of an archived file is what is copied, so a file on disk
    // cannot stand in for it.
    InstallerStatus status = OpenInput(request.m_inputPath[0], request.m_inputMD5[0], ListOf(request, 0),
                                       &archived, nullptr, nullptr, fullName, nullptr, *request.m_cancel);
    if (!status.IsError())
        status.Merge(target.DoDRQCopy(archived, request.m_to));
    return status;
}

namespace
{

// Copies `size` bytes of the opened input 0 from `offset` on into the target as one output: in
// pieces where the target takes them (it compresses and hashes each while the next is read),
// else in one. A failed read gives the output up and is tried again by the retry rule, the input
// opened afresh; a stop, or a step of the target that fails, gives it up for good.
InstallerStatus CopyIntoTarget(RepackTarget& target, const RepackRequest& request, bool discRequestAllowed,
                               DRQFile& archived, InstallerFile& disk, Velmoran::IOUnit* unit,
                               std::string& fullName, uint32_t offset, uint32_t size)
{
    const std::string& input = request.m_inputPath[0];
    const uint32_t piece = target.SupportsChunkedWrites() && size >= k_piecedFrom ? k_passthroughPiece : size;
    s_inputBuffer.Resize(0);
    s_inputBuffer.Resize(piece);

    InstallerStatus overall;
    InstallerStatus attempt;
    RepackRetry retry(*request.m_cancel);
    bool discInserted = false;
    bool retrying = false;
    while (retry.Next(attempt, discRequestAllowed, discInserted))
    {
        attempt = InstallerStatus();
        if (discInserted)
        {
            discInserted = false;
            ReopenChannelArchives(ListOf(request, 0));
        }
        // A retry comes after the archives were reopened (uncached, or from the inserted disc):
        // the input is opened again through them, since the open file still reads the descriptor
        // whose read failed.
        if (retrying)
        {
            // Inputs that were only read: closing them loses nothing.
            (void)archived.Close();
            (void)disk.Close();
            attempt = Converter::OpenInput(input, request.m_inputMD5[0], ListOf(request, 0), &archived, &disk,
                                           &unit, fullName, nullptr, *request.m_cancel);
            if (attempt.IsError())
                continue;
        }
        retrying = true;
        overall.Merge(target.Open(request.m_to, input, size, request.m_options));
        if (overall.IsError())
        {
            if (retry.ArchivesReopened())
                ReopenAllArchives(0);
            return overall;
        }
        for (uint32_t done = 0; done < size;)
        {
            const uint32_t n = std::min(size - done, piece);
            if (!unit->Read(s_inputBuffer.Data(), int64_t(offset) + done, n, nullptr))
            {
                attempt.Merge(Converter::MakeReadError(archived, disk));
                break;
            }
            InstallerProgressBar->SetProgress(float(done + n / 2) / float(size));
            if (request.m_cancel->IsCancelled())
            {
                overall.Merge(StopStatus());
                break;
            }
            overall.Merge(target.Write(s_inputBuffer.Data(), n));
            if (overall.IsError())
                break;
            done += n;
            InstallerProgressBar->SetProgress(float(done) / float(size));
        }
        if (attempt.IsError())
        {
            attempt.Merge(target.Abort());
            continue;
        }
        // A stopped or failed copy is given up: closing would keep a partial file as the output.
        overall.Merge(overall.IsError() ? target.Abort() : target.Close());
        break;
    }
    s_inputBuffer.Resize(0);
    overall.Merge(attempt);
    if (retry.ArchivesReopened())
        ReopenAllArchives(0);
    return overall;
}

// Whether input 0 is a patch that carries its result stored, opened, with the result's size: the
// only kind whose result can go to the target as it is read. Anything else, a failure included,
// is left to the whole-file road, which reports it.
bool OpenStoredPatch(const RepackRequest& request, DRQFile& archived, InstallerFile& disk, Velmoran::IOUnit*& unit,
                     std::string& fullName, uint32_t& resultSize)
{
    if (Converter::OpenInput(request.m_inputPath[0], request.m_inputMD5[0], ListOf(request, 0), &archived, &disk,
                             &unit, fullName, nullptr, *request.m_cancel)
            .IsError())
        return false;
    int64_t size = 0;
    uint8_t bytes[k_ptcHeaderSize];
    if (!unit->GetSize(&size) || size < int64_t(k_ptcHeaderSize) || uint64_t(size) >= k_fourGiB ||
        !unit->Read(bytes, 0, k_ptcHeaderSize, nullptr))
        return false;
    const PTCHeader header = DecodePTCHeader(bytes);
    if (header.m_headerSize != int16_t(k_ptcHeaderSize) || header.m_version != k_ptcVersion ||
        header.m_type != k_ptcStored || uint64_t(size) - k_ptcHeaderSize < header.m_targetSize)
        return false;
    resultSize = header.m_targetSize;
    return true;
}

} // namespace

InstallerStatus PassthroughConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    DRQFile archived;
    InstallerFile disk;
    Velmoran::IOUnit* unit = nullptr;
    std::string fullName;
    const std::string& input = request.m_inputPath[0];
    // The first open is not retried: a missing input stays missing.
    InstallerStatus overall = OpenInput(input, request.m_inputMD5[0], ListOf(request, 0), &archived, &disk,
                                        &unit, fullName, nullptr, *request.m_cancel);
    if (overall.IsError())
        return overall;
    int64_t fullSize = 0;
    if (!unit->GetSize(&fullSize) || fullSize < 0)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                               "(PassthroughConverter::Repack)",
                                               0, ToNativePath(fullName).c_str()));
    }
    if (uint64_t(fullSize) >= k_fourGiB)
        return InputTooLarge(fullName, "PassthroughConverter::Repack");
    const uint32_t size = uint32_t(fullSize);
    overall.Merge(CopyIntoTarget(target, request, k_discRequestAllowed, archived, disk, unit, fullName, 0, size));
    if (!overall.IsShown() && size != request.m_listedSize && !request.m_listedSizeIsApproximate)
    {
        overall.Merge(InstallerStatus(
            k_severityWarning,
            FormatToString("File size of \"%s\" (%u bytes) doesn't match installer file list size "
                           "(%u bytes). (PassthroughConverter::Repack)",
                           ToNativePath(input).c_str(), size, request.m_listedSize)));
    }
    return overall;
}

namespace
{

// A decoded sound straight into the target as one output, by the rules of WriteOutput: Open, the
// bytes, then Close, or Abort once a step gave a warning or worse. A target that takes pieces gets
// them 512 KiB at a time; another gets the whole output in one Write, gathered first.
class TargetWaveSink final : public OggWaveSink
{
public:
    TargetWaveSink(RepackTarget& target, const RepackRequest& request, RepackBuffer& staging)
        : m_target(target), m_request(request), m_staging(staging), m_whole(!target.SupportsChunkedWrites())
    {
    }

    bool Begin(uint32_t waveSize) override
    {
        m_status = m_target.Open(m_request.m_to, m_request.m_inputPath[0], waveSize, m_request.m_options);
        m_refused = m_status.IsShown();
        if (m_status.IsError())
            return false;
        m_open = true;
        if (m_refused)
        {
            Abandon();
            return false;
        }
        m_staging.Resize(0);
        m_staging.Resize(m_whole ? waveSize : std::min(waveSize, k_passthroughPiece));
        m_staged = 0;
        return true;
    }
    bool Write(const uint8_t* bytes, uint32_t count) override
    {
        while (count > 0)
        {
            const uint32_t n = std::min(count, m_staging.Count() - m_staged);
            std::memcpy(m_staging.Data() + m_staged, bytes, n);
            m_staged += n;
            bytes += n;
            count -= n;
            if (!m_whole && m_staged == m_staging.Count() && !Flush())
                return false;
        }
        return true;
    }
    void Abandon() override
    {
        if (m_open)
            m_status.Merge(m_target.Abort());
        m_open = false;
    }
    // The end of a decoding that succeeded: the last bytes, then Close.
    InstallerStatus Finish()
    {
        if (Flush())
            m_status.Merge(m_target.Close());
        else
            Abandon();
        m_open = false;
        return m_status;
    }
    // The target gave a warning or worse: its status is the result, and the output was given up.
    bool Refused() const { return m_refused; }
    const InstallerStatus& Status() const { return m_status; }

private:
    bool Flush()
    {
        if (m_staged > 0)
            m_status.Merge(m_target.Write(m_staging.Data(), m_staged));
        m_staged = 0;
        m_refused = m_status.IsShown();
        return !m_refused;
    }

    RepackTarget& m_target;
    const RepackRequest& m_request;
    RepackBuffer& m_staging;
    const bool m_whole;
    InstallerStatus m_status;
    uint32_t m_staged = 0;
    bool m_open = false;
    bool m_refused = false;
};

} // namespace

namespace
{

// An open input read in pieces through its unit. A failed read is remembered, so that a read
// error (tried again) is told from a bad patch.
class UnitBytes final : public PTCBytes
{
public:
    void Set(Velmoran::IOUnit* unit, uint64_t size)
    {
        m_unit = unit;
        m_size = size;
        m_failed = false;
    }
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t position, uint8_t* out, uint32_t count) override
    {
        if (m_unit->Read(out, int64_t(position), count, nullptr))
            return true;
        m_failed = true;
        return false;
    }
    bool Failed() const { return m_failed; }

private:
    Velmoran::IOUnit* m_unit = nullptr;
    uint64_t m_size = 0;
    bool m_failed = false;
};

// One input of the request held open and read in pieces, never loaded whole.
class OpenedInput
{
public:
    OpenedInput() = default;
    OpenedInput(const OpenedInput&) = delete;
    OpenedInput& operator=(const OpenedInput&) = delete;

    InstallerStatus Open(const RepackRequest& request, uint32_t input)
    {
        Velmoran::IOUnit* unit = nullptr;
        InstallerStatus status =
            Converter::OpenInput(request.m_inputPath[input], request.m_inputMD5[input], ListOf(request, input),
                                 &m_archived, &m_disk, &unit, m_fullName, &m_crc, *request.m_cancel);
        if (status.IsError())
            return status;
        uint32_t size = 0;
        status.Merge(Converter::InputSize(unit, m_fullName, size));
        if (!status.IsError())
            m_bytes.Set(unit, size);
        return status;
    }
    UnitBytes& Bytes() { return m_bytes; }
    // The CRC-32 the archive recorded; 0 for a file on disk.
    uint32_t CRC() const { return m_crc; }
    InstallerStatus ReadError() { return Converter::MakeReadError(m_archived, m_disk); }

private:
    DRQFile m_archived;
    InstallerFile m_disk;
    std::string m_fullName;
    uint32_t m_crc = 0;
    UnitBytes m_bytes;
};

// A result made piece by piece into the target, by the rules of WriteOutput; a stop between two
// pieces gives the output up, and so does a piece that could not be made (readFailed tells it
// from a step of the target that failed). A target that takes one write gets the result whole.
InstallerStatus WriteAsMade(RepackTarget& target, PTCResultStream& result, RepackBuffer& window,
                            const RepackRequest& request, bool showProgress, bool& readFailed)
{
    readFailed = false;
    const uint32_t size = result.GetSize();
    InstallerStatus status = target.Open(request.m_to, request.m_inputPath[0], size, request.m_options);
    if (status.IsError())
        return status;
    const uint32_t piece = target.SupportsChunkedWrites() && size >= k_piecedFrom ? k_passthroughPiece : size;
    window.Resize(0);
    window.Resize(piece);
    for (uint32_t done = 0; done < size && !status.IsError();)
    {
        if (request.m_cancel->IsCancelled())
        {
            status.Merge(StopStatus());
            break;
        }
        const uint32_t n = std::min(piece, size - done);
        if (!result.Produce(window.Data(), n))
        {
            readFailed = true;
            break;
        }
        status.Merge(target.Write(window.Data(), n));
        done += n;
        if (showProgress)
            InstallerProgressBar->SetProgress(float(done) / float(size));
    }
    status.Merge(status.IsError() || readFailed ? target.Abort() : target.Close());
    window.Resize(0);
    return status;
}

// A middle result of a chain of patches: a file in the temporary data folder whose name goes as
// soon as it is open (a run that ends anyhow leaves nothing), written as it is made and read by
// position by the next patch. A target of its own, so that a middle result is made by the same
// steps as the last one.
class ChainResult final : public RepackTarget
{
public:
    explicit ChainResult(int index) : RepackTarget(ConflictResolution(), nullptr), m_index(index) {}
    ~ChainResult() override { (void)m_file.Close(); } // only this chain read it

    bool SupportsChunkedWrites() override { return true; }
    InstallerStatus ConflictCheckFile(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
    InstallerStatus Preflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus Open(const std::string&, const std::string&, uint32_t, const std::string&) override
    {
        Forget();
        return m_file.Create(FormatToString("%sPatch chain %d", GetTemporaryDataFolder().c_str(), m_index),
                             Velmoran::File::k_modeUnlinkAfterOpen);
    }
    InstallerStatus Write(const void* data, uint32_t size) override
    {
        InstallerStatus status = m_file.Overwrite(m_written, size, data);
        m_written += size;
        return status;
    }
    InstallerStatus Close() override
    {
        m_bytes.Set(m_file.GetUnit(), m_written);
        m_whole = true;
        return InstallerStatus();
    }
    InstallerStatus Abort() override
    {
        Forget();
        return InstallerStatus();
    }
    InstallerStatus Postflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ReleaseTarget() override { return InstallerStatus(); }
    float InstallTimeFactor() override { return 1.0f; }
    float DiskSpaceFactor() override { return 1.0f; }

    // The last result closed, as the next patch reads it; empty after a failure.
    PTCBytes& Bytes() { return m_whole ? static_cast<PTCBytes&>(m_bytes) : m_nothing; }
    bool ReadFailed() const { return m_bytes.Failed(); }
    InstallerStatus ReadError()
    {
        DRQFile none;
        return Converter::MakeReadError(none, m_file);
    }
    // After a failed patch: the next one applies to nothing.
    void Forget()
    {
        (void)m_file.Close(); // only read and written here
        m_written = 0;
        m_whole = false;
        m_bytes.Set(nullptr, 0);
    }

private:
    const int m_index;
    InstallerFile m_file;
    UnitBytes m_bytes;
    PTCMemoryBytes m_nothing;
    uint32_t m_written = 0;
    bool m_whole = false;
};

// How a patch's result went into its target.
enum class MadeAsWritten
{
    k_done,     // written, or failed for good (a stop, a step of the target, a patch without source)
    k_tryAgain, // failed reading an input or checking the patch: the retry rule decides
};

// The patch `input` applied as it is read, its result written as it is made: the patch and the
// source (input 0, or the chain's previous result when given) are read in pieces, so a large
// file costs the pieces' memory, not its size; an Ogg Vorbis payload is decoded into the target as
// it is read too. Without `sourceAllowed` a patch that needs a source fails for good.
MadeAsWritten WritePatchAsMade(RepackTarget& target, const RepackRequest& request, uint32_t input,
                               ChainResult* previous, bool sourceAllowed, bool showProgress, RepackBuffer& window,
                               InstallerStatus& status)
{
    OpenedInput patch;
    status = patch.Open(request, input);
    if (status.IsError())
        return MadeAsWritten::k_tryAgain;
    uint8_t header[k_ptcHeaderSize] = {};
    const uint32_t patchSize = uint32_t(patch.Bytes().Size());
    if (patchSize >= k_ptcHeaderSize && !patch.Bytes().Read(0, header, sizeof header))
    {
        status.Merge(patch.ReadError());
        return MadeAsWritten::k_tryAgain;
    }
    OpenedInput sourceInput;
    PTCBytes* source = nullptr;
    uint32_t crc = 0;
    const bool needsSource = PTCNeedsSource(header, patchSize);
    if (needsSource && !sourceAllowed)
    {
        status = InstallerStatus(k_severityError,
                                 FormatToString("The source data for a patch file could not be located. (Patch: "
                                                "\"%s\". Output: \"%s\".) (CopyPatchConverter::Repack)",
                                                ToNativePath(request.m_inputPath[input]).c_str(),
                                                ToNativePath(request.m_to).c_str()));
        return MadeAsWritten::k_done;
    }
    if (previous != nullptr)
        source = &previous->Bytes();
    else if (needsSource)
    {
        status.Merge(sourceInput.Open(request, 0));
        if (status.IsError())
            return MadeAsWritten::k_tryAgain;
        source = &sourceInput.Bytes();
        crc = sourceInput.CRC();
    }
    // Which input's read failed, else none.
    const auto readError = [&]() -> std::optional<InstallerStatus>
    {
        if (patch.Bytes().Failed())
            return patch.ReadError();
        if (sourceInput.Bytes().Failed())
            return sourceInput.ReadError();
        if (previous != nullptr && previous->ReadFailed())
            return previous->ReadError();
        return std::nullopt;
    };
    PTCResultStream made;
    status.Merge(made.Begin(request.m_inputPath[input].c_str(), patch.Bytes(), source, crc));
    if (status.IsError())
    {
        if (auto failed = readError())
            status = *failed;
        return MadeAsWritten::k_tryAgain;
    }
    if (made.IsOgg())
    {
        TargetWaveSink sink(target, request, window);
        const InstallerStatus decoded = made.DecodeOgg(request.m_inputPath[input].c_str(), sink);
        window.Resize(0);
        if (sink.Refused())
        {
            // What the target said is final, as for a whole buffer written: no retry.
            status = sink.Status();
            return MadeAsWritten::k_done;
        }
        if (auto failed = readError())
        {
            status = *failed;
            return MadeAsWritten::k_tryAgain;
        }
        status.Merge(decoded);
        if (status.IsError())
            return MadeAsWritten::k_tryAgain;
        status.Merge(sink.Finish());
        return MadeAsWritten::k_done;
    }
    bool readFailed = false;
    status.Merge(WriteAsMade(target, made, window, request, showProgress, readFailed));
    if (!readFailed)
        return MadeAsWritten::k_done;
    if (auto failed = readError())
        status.Merge(*failed);
    return MadeAsWritten::k_tryAgain;
}

} // namespace

InstallerStatus OggConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    InstallerStatus status;
    RepackRetry retry(*request.m_cancel);
    bool discInserted = false;
    while (retry.Next(status, k_discRequestAllowed, discInserted))
    {
        if (discInserted)
        {
            ReopenChannelArchives(ListOf(request, 0));
            discInserted = false;
        }
        // The stream is read in pieces and the samples go to the target as they are decoded: a
        // small stream may decode to gigabytes, and a large one is never held whole.
        OpenedInput input;
        status = input.Open(request, 0);
        if (status.IsError())
            continue;
        PTCOggBytes stream(input.Bytes(), 0);
        TargetWaveSink sink(target, request, s_outputBuffer);
        const InstallerStatus decoded = InstallerStreamOgg(stream, sink, k_largestRepackOutput);
        if (sink.Refused())
        {
            // What the target said is final, as for a whole buffer written: no retry.
            status = sink.Status();
            break;
        }
        status.Merge(input.Bytes().Failed() ? input.ReadError() : decoded);
        if (!status.IsError())
        {
            status.Merge(sink.Finish());
            break;
        }
    }
    s_outputBuffer.Resize(0);
    if (retry.ArchivesReopened())
        ReopenAllArchives(0);
    return status;
}

InstallerStatus PatchConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    // The chain's last result goes to the target as it is made; each one before it to a file of
    // the temporary data folder that the next patch reads by position: none is ever whole in
    // memory, nor is any patch or source.
    uint32_t lastPatch = 0;
    for (uint32_t i = 1; i < k_repackInputCount; ++i)
    {
        if (!request.m_inputPath[i].empty())
            lastPatch = i;
    }
    ChainResult results[2] = {ChainResult(0), ChainResult(1)};
    ChainResult* previous = nullptr; // input 0
    int next = 0;
    InstallerStatus status;
    // A failed patch does not stop the chain: a later patch that carries its whole result can
    // still make the output. The failure must not vanish with it.
    InstallerStatus skipped;
    for (uint32_t i = 1; i < k_repackInputCount; ++i)
    {
        if (request.m_inputPath[i].empty())
            continue;
        const bool last = i == lastPatch;
        RepackTarget& into = last ? target : static_cast<RepackTarget&>(results[next]);
        RepackRetry retry(*request.m_cancel);
        bool discInserted = false;
        while (retry.Next(status, k_discRequestAllowed, discInserted))
        {
            if (discInserted)
            {
                ReopenChannelArchives(ListOf(request, i));
                discInserted = false;
            }
            if (WritePatchAsMade(into, request, i, previous, true, last, s_outputBuffer, status) ==
                MadeAsWritten::k_done)
                break;
        }
        if (retry.ArchivesReopened())
            ReopenAllArchives(0);
        if (status.m_severity > k_severityError)
            return status; // stopped
        if (status.m_severity == k_severityError)
        {
            skipped = InstallerStatus(
                k_severityWarning,
                FormatToString("Patch \"%s\" of \"%s\" failed and the patches after it went on: %s "
                               "(PatchConverter::Repack)",
                               ToNativePath(request.m_inputPath[i]).c_str(),
                               ToNativePath(request.m_to).c_str(), status.m_message.c_str()));
            results[next].Forget();
        }
        if (!last)
        {
            previous = &results[next];
            next ^= 1;
        }
    }
    // A warning of the write itself keeps its place.
    if (!status.IsError() && !status.IsShown())
        status.Merge(skipped);
    return status;
}

InstallerStatus CopyPatchConverter::Repack(RepackTarget& target, const RepackRequest& request)
{
    {
        DRQFile archived;
        InstallerFile disk;
        Velmoran::IOUnit* unit = nullptr;
        std::string fullName;
        uint32_t resultSize = 0;
        if (OpenStoredPatch(request, archived, disk, unit, fullName, resultSize))
            return CopyIntoTarget(target, request, !k_discRequestAllowed, archived, disk, unit, fullName,
                                  k_ptcHeaderSize, resultSize);
    }
    // Anything else (an Ogg Vorbis payload, or a failure that this road reports) is made as it is
    // read, as the last patch of a chain is.
    InstallerStatus status;
    RepackRetry retry(*request.m_cancel);
    bool discInserted = false;
    while (retry.Next(status, !k_discRequestAllowed, discInserted))
    {
        if (discInserted)
        {
            ReopenChannelArchives(ListOf(request, 0));
            discInserted = false;
        }
        if (WritePatchAsMade(target, request, 0, nullptr, false, true, s_outputBuffer, status) == MadeAsWritten::k_done)
            break;
    }
    if (retry.ArchivesReopened())
        ReopenAllArchives(0);
    return status;
}
