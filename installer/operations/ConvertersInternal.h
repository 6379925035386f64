// The converters of the "repack" element: each turns the element's inputs into one output file
// of the current repack target (a plain copy, an archive-to-archive copy, a chain of binary
// patches, a whole-file patch, an Ogg Vorbis decoding, an empty file or a delete marker). The
// base also holds the input access every converter reads through: an input is found in the
// archives of its channel, newest first, or on disk, and read whole or in pieces.
//
// Converters keep no state between calls. They share two process-wide 4 MiB buffers, so only one
// conversion may run at a time.
//
// Threading: the install thread alone converts (the buffers and the archive reopening of the
// retry policy assume that no other thread reads the pushed archives meanwhile).
#pragma once

#include "installer/engine/CancelState.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/services/InstallerStatus.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class DRQFile;
class InstallerFile;
class RepackTarget;

namespace Velmoran
{
class IOUnit;
}

inline constexpr uint32_t k_repackInputCount = 8;

using RepackDigest = std::array<uint8_t, 16>;
using RepackPaths = std::array<std::string, k_repackInputCount>;
using RepackChannels = std::array<uint32_t, k_repackInputCount>;
using RepackDigests = std::array<RepackDigest, k_repackInputCount>;
// The search list of one channel, as InstallerState::GetArchiveStack gives it. The state keeps a
// single list for the channel asked for last, so callers take it afresh before every use.
using ArchiveList = std::vector<ArchiveStackEntry*>;

// The file-list size that means "not given".
inline constexpr uint32_t k_sizeNotGiven = 0xFFFFFFFF;

// One conversion's arguments: the inputs as listed (paths relative to the base path, empty for
// an unused input), the output name, the options and the file list's size.
struct RepackRequest
{
    const RepackPaths& m_inputPath;
    const RepackChannels& m_inputChannel;
    const RepackDigests& m_inputMD5;
    const std::string& m_to;
    const std::string& m_options;
    uint32_t m_listedSize;
    bool m_listedSizeIsApproximate;
    // Whether the run's stop is pending: a conversion ends early when it is.
    const CancelState* m_cancel = &CancelState::Never();
};

class Converter
{
public:
    Converter() = default;
    virtual ~Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Produces the output file through the target.
    virtual InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) = 0;
    virtual float DiskSpaceFactor() { return 1.0f; }
    virtual float InstallTimeFactor() { return 1.0f; }
    // Whether the converter works on n inputs, counted among inputs 0 and 1 only.
    virtual bool AcceptsInputCount(uint32_t n) { return n == 1; }

    // Opens one input: from the newest archive of the list that holds it (an archive of the
    // global stack only when an MD5 is given), else from disk when `disk` is given. On success the
    // unit out receives the open file's unit (no new use), `fullName` the name that was opened,
    // the CRC out the CRC-32 the archive recorded (left alone for a disk file). `archived` is
    // needed when the list is not empty.
    static InstallerStatus OpenInput(const std::string& path, const RepackDigest& md5,
                                     const ArchiveList& list, DRQFile* archived, InstallerFile* disk,
                                     Velmoran::IOUnit** unit, std::string& fullName, uint32_t* crc,
                                     const CancelState& cancel = CancelState::Never());
    // The whole input into the buffer. Inputs of 4 GiB or more are refused before anything is
    // allocated.
    static InstallerStatus Load(const std::string& path, const RepackDigest& md5, const ArchiveList& list,
                                RepackBuffer& buffer, uint32_t* crc,
                                const CancelState& cancel = CancelState::Never());
    // The size of an opened input (fullName names it in messages): severity 3 when the unit cannot
    // tell it, or for 4 GiB or more.
    static InstallerStatus InputSize(Velmoran::IOUnit* unit, const std::string& fullName, uint32_t& size);
    // Severity 3 for a failed read of whichever of the two files is open, with the thread's last
    // error code.
    static InstallerStatus MakeReadError(DRQFile& archived, InstallerFile& disk);
    // Makes a streamed input local ahead of the execute pass. Problems are only messages.
    static InstallerStatus Preload(const std::string& path, const RepackDigest& md5, const ArchiveList& list,
                                   const CancelState& cancel = CancelState::Never());
    // The buffer as one whole output file: Open, one Write unless empty, then Close, or Abort
    // when a step failed.
    static InstallerStatus WriteOutput(RepackTarget& target, const RepackBuffer& buffer,
                                       const std::string& name, const std::string& secondName,
                                       const std::string& options);
};

// "raw", or no type: input 0 copied unchanged, in 512 KiB pieces into a target that takes pieces.
class PassthroughConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
};

// "emptyfile": an empty output; no input.
class EmptyFileConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
    bool AcceptsInputCount(uint32_t n) override { return n == 0; }
};

// "drqcopy": input 0's stored data copied into an archive target, without decoding it.
class DarqaCopyConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
    float InstallTimeFactor() override { return 0.2f; }
};

// "deletemarker": a marker in an archive target that hides the output name from lower archives.
class DeleteMarkerConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
    bool AcceptsInputCount(uint32_t n) override { return n == 0; }
};

// "ogg": input 0 decoded from Ogg Vorbis into a RIFF/WAVE file, the stream read in pieces and the
// samples written as they are decoded.
class OggConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
    float DiskSpaceFactor() override { return 1.9f; }
    float InstallTimeFactor() override { return 18.0f; }
};

// "patch": input 0 patched by the PTC patches of inputs 1 to 7, in order. Every patch and input 0
// are read in pieces; each result but the last goes to an unnamed file of the temporary data
// folder as it is made, which the next patch reads by position, and the last to the target (whole,
// for a target that takes one write): no result, patch or source is held whole, an Ogg Vorbis
// payload's neither.
class PatchConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
    float InstallTimeFactor() override { return 1.5f; }
    bool AcceptsInputCount(uint32_t n) override { return n >= 2; }
};

// "copypatch": the file that the PTC patch of input 0 carries whole. A stored one is copied from
// the patch into the target as it is read, as "raw" copies; an Ogg Vorbis one is decoded as it is
// read.
class CopyPatchConverter final : public Converter
{
public:
    InstallerStatus Repack(RepackTarget& target, const RepackRequest& request) override;
};
