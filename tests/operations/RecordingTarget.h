// A repack target for the converter tests: it keeps every call it is given as a line of text,
// the bytes of the output being written and of the last one closed, the progress fraction the bar
// had reached at each write, and answers each call with success unless a test scripted another
// result. It is made on the test's stack and never released through the install state.
//
// Threading: the test's thread.
#pragma once

#include "installer/engine/InstallerProgressBar.h"
#include "installer/engine/RepackTarget.h"
#include "installer/engine/UninstallInfo.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VelmoranTest
{

struct RecordingTargetSettings
{
    bool m_chunked = true;
    float m_diskSpaceFactor = 1.0f;
    float m_installTimeFactor = 1.0f;
};

class RecordingTarget final : public RepackTarget
{
public:
    explicit RecordingTarget(const RecordingTargetSettings& settings = {})
        : RepackTarget(ConflictResolution(), &k_uninstallInfoNormal), m_settings(settings)
    {
    }
    ~RecordingTarget() override = default;

    bool SupportsChunkedWrites() override { return m_settings.m_chunked; }
    InstallerStatus ConflictCheckFile(const std::string& name) override
    {
        return Note("ConflictCheckFile " + name);
    }
    InstallerStatus ConflictCheckTarget() override { return Note("ConflictCheckTarget"); }
    InstallerStatus Preflight(const std::string& name) override { return Note("Preflight " + name); }
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options) override
    {
        m_bytes.clear();
        return Note("Open " + name + " input=" + inputName + " size=" + std::to_string(size) +
                    " options=" + options);
    }
    InstallerStatus Write(const void* data, uint32_t size) override
    {
        m_progressAtWrite.push_back(InstallerProgressBar->GetLastSent());
        m_bytes.append(static_cast<const char*>(data), size);
        return Note("Write " + std::to_string(size));
    }
    InstallerStatus Close() override
    {
        m_closed = m_bytes;
        return Note("Close");
    }
    InstallerStatus Abort() override { return Note("Abort"); }
    InstallerStatus Postflight(const std::string& name) override { return Note("Postflight " + name); }
    InstallerStatus ReleaseTarget() override { return Note("ReleaseTarget"); }
    float InstallTimeFactor() override { return m_settings.m_installTimeFactor; }
    float DiskSpaceFactor() override { return m_settings.m_diskSpaceFactor; }

    // The calls whose line starts with the text.
    size_t Count(const std::string& prefix) const
    {
        size_t count = 0;
        for (const std::string& call : m_calls)
            count += call.rfind(prefix, 0) == 0;
        return count;
    }

    std::vector<std::string> m_calls;
    std::vector<float> m_progressAtWrite;
    std::string m_bytes;
    std::string m_closed;
    // The result of a call, by its line (the call is recorded first); success when not set.
    std::function<InstallerStatus(const std::string& call)> m_answer;

private:
    InstallerStatus Note(const std::string& call)
    {
        m_calls.push_back(call);
        return m_answer ? m_answer(call) : InstallerStatus();
    }

    RecordingTargetSettings m_settings;
};

} // namespace VelmoranTest
