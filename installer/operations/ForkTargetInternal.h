// The repack target of "repack_into" type "fork": each output goes into one fork of a file at the
// target path joined with the output's name. The prefix of the first input's file name chooses
// the fork ("DF." the data fork, "RF." the resource fork, case ignored), so both forks of one file
// ship as two archived files written by two repacks of the same output. Data-fork contents may end
// in a 32-byte trailer (little-endian words: the marker ":VER", unused, flags, type, creator)
// that sets the file's type, creator and Finder flags and can be left out of the contents. An
// output comes in pieces of any size: the last 32 bytes of a data fork are held back until Close,
// where they are known to be its end.
//
// Threading: used by the thread of the current pass.
#pragma once

#include "installer/engine/RepackTarget.h"
#include "installer/operations/TargetOutputFileInternal.h"

#include <cstdint>

class ForkTarget final : public RepackTarget
{
public:
    using RepackTarget::RepackTarget;

    // Trailer words and flags.
    static constexpr uint32_t k_trailerSize = 32;
    static constexpr uint32_t k_trailerMarker = 0x5245563A;
    static constexpr uint32_t k_trailerNotContents = 0x1;
    static constexpr uint32_t k_trailerTypeAndCreator = 0x2;
    static constexpr uint32_t k_trailerFinderFlags = 0x8;

    bool SupportsChunkedWrites() override { return true; }
    InstallerStatus ConflictCheckFile(const std::string& name) override;
    InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
    InstallerStatus Preflight(const std::string& name) override { return TargetOutputFile::Announce(name); }
    // Severity 3 naming the input when its file name has neither prefix; options are not used.
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options) override;
    InstallerStatus Write(const void* data, uint32_t size) override;
    // Applies a trailer and writes what was held back, then counts the size given to Open, also
    // when a trailer was left out. A step that fails gives the output up, as Abort.
    InstallerStatus Close() override;
    InstallerStatus Abort() override
    {
        m_heldCount = 0;
        return m_output.Abort();
    }
    InstallerStatus Postflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ReleaseTarget() override;
    float InstallTimeFactor() override { return 1.0f; }
    float DiskSpaceFactor() override { return 1.0f; }

private:
    ~ForkTarget() override = default;

    InstallerStatus WriteAt(const uint8_t* bytes, uint32_t size);

    TargetOutputFile m_output;
    bool m_resourceFork = false;
    uint32_t m_outputSize = 0;
    uint32_t m_written = 0;
    // A data fork's last bytes so far: its trailer, when the output ends here.
    uint8_t m_held[k_trailerSize] = {};
    uint32_t m_heldCount = 0;
};
