// Statistics reports to a regional tracker while the installer streams its data. Each report is a
// pair of tracker announces sent by HTTP GET on the calling thread: a "started" one carrying the
// statistics text and a "stopped" one, each bounded by the callback's time-out. The engine sets
// the application name, version and language before the first report; shutdown disables them.
// Trackers and the info-hash token are build settings (TrackerSettingsInternal.h).
//
// Threading: reports may come from several threads (the install thread, downloader threads); the
// process-wide values are kept under one lock, and the requests run outside it.
#pragma once

#include "core/Event.h"
#include "core/URL.h"

#include <cstdint>
#include <string>

namespace Tracker
{

void SetAppName(const char* name);
void SetVersion(const char* version);
// Stores the language and, while no tracker is chosen, picks the region's tracker (none for a
// language outside the table, so a later call may still choose).
void SetLanguage(const char* language);
// One report whose statistics text ends with ",msg=" and the message.
void ReportMessage(const char* message);
// One report ending with ",stg=", ",sta=" and, when the error is not 0, ",err=".
void ReportStatus(int32_t stage, int32_t status, int32_t error);
// Reports are no longer sent.
void Disable();

// Escapes every byte that is not an ASCII letter, digit, '_', '.', '-' or '/' as '%' and two
// upper-case hexadecimal digits.
std::string EscapeValue(const std::string& value);

// The transfer of one announce: collects the answer, signals its event when the transfer ends.
class TrackerHttpDataDownloadCallBack : public Velmoran::URL::DownloadCallback
{
public:
    TrackerHttpDataDownloadCallBack();
    ~TrackerHttpDataDownloadCallBack() override;

    uint32_t GetTimeout() override { return m_timeoutMilliseconds; }
    bool IsSynchronous() override { return m_synchronous; }
    bool OnData(const void* data, uint32_t count) override;
    void OnComplete(int32_t code) override;
    void SetTimeout(uint32_t milliseconds) { m_timeoutMilliseconds = milliseconds; }

    // Waits until the transfer has ended; false when it did not end within the time-out.
    bool WaitForCompletion(uint32_t milliseconds);
    const std::string& Response() const { return m_response; }

private:
    std::string m_response;
    uint32_t m_timeoutMilliseconds = 10000;
    REvent m_completion{};
    bool m_synchronous = true;
};

// Test-only: where every region's tracker is reached and how long a request may take. Setting
// them also forgets the process-wide state (chosen tracker, disabled flag, peer id, key, texts).
struct TestSettings
{
    std::string m_announceURL{}; // "" keeps the build's trackers
    uint32_t m_timeoutMilliseconds = 10000;
    bool (*m_computeMachineId)(uint8_t out[16]) = nullptr; // null: ComputeMachineId
    int (*m_random)() = nullptr;                           // null: rand
};
void SetTestSettings(const TestSettings& settings);

} // namespace Tracker
