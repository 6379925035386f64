// The installer's side of the connection to the process that launched it hidden: a hello with the
// process id, progress and message texts while the install runs, and the install-complete report
// at the end. The launcher may tell the installer to quit (0x8002) or to show or hide its window
// (0x8005); those arrive on the channel's receive thread and go to the actions given here, with
// the context given to Connect.
//
// Threading: Connect on one thread before anything else; SendProgress, SendMessage and
// ReportComplete from any thread (the channel serialises sending). The actions run on the
// channel's receive thread.
#pragma once

#include "installer/app/CommChannel.h"
#include "installer/services/LauncherLink.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Message types of the launcher channel.
inline constexpr uint16_t k_launcherHello = 0x8001;
inline constexpr uint16_t k_launcherComplete = 0x8002; // also the launcher's quit request
inline constexpr uint16_t k_launcherProgress = 0x8003;
inline constexpr uint16_t k_launcherText = 0x8004;
inline constexpr uint16_t k_launcherShowToggle = 0x8005;
inline constexpr uint16_t k_launcherReply = 0x7001;

// The client id the install engine says hello with.
inline constexpr int32_t k_launcherEngineClientId = 1001;

// What the launcher's requests do; a missing action ignores its request.
struct LauncherActions
{
    void (*m_quit)(void* context) = nullptr;
    void (*m_showToggle)(void* context) = nullptr;
};

class LauncherChannel final : public LauncherLink
{
public:
    explicit LauncherChannel(uint16_t port, const LauncherActions& actions = {},
                             const CommChannel::ChannelTimings& timings = {});
    // Deletes the channel, which stops its receive thread and closes its connection.
    ~LauncherChannel() override;
    LauncherChannel(const LauncherChannel&) = delete;
    LauncherChannel& operator=(const LauncherChannel&) = delete;

    // Connects to 127.0.0.1 on the port and says hello with the client id and the process id.
    // True only when the launcher accepted the hello (reply 0x7001 with status 0).
    bool Connect(int32_t clientId, void* context) override;
    // One-way progress report. On failure, when the connection is gone and a context is set, the
    // quit action runs: a launcher that went away ends the hidden installer at its next report.
    bool SendProgress(int32_t done, int32_t total) override;
    // One-way text with its terminating zero byte as the data block.
    bool SendMessage(const char* text, int32_t code, int32_t flag) override;
    // 0x8002 with status 1, waiting for the launcher's acknowledgement (0x7001 with status 0).
    bool ReportComplete() override;

    // The channel's handler for every message that is not a reply; context is the LauncherChannel.
    static int HandleMessage(CommChannel::CommBuf* header, void* context);

    // The channel, or null before Connect: for the channel's error code.
    const CommChannel::CClientChannel* Channel() const { return m_channel.get(); }

private:
    bool SendAwaitingAcceptance(CommChannel::CommBuf* header);

    std::unique_ptr<CommChannel::CClientChannel> m_channel;
    const uint16_t m_port;
    std::atomic<void*> m_context{nullptr};
    const LauncherActions m_actions;
    const CommChannel::ChannelTimings m_timings;
};
