/*
 * Turns transfer figures into display text and passes progress-sheet requests on to the user
 * interface. A transfer report is formatted first and then takes the same path as any other bar
 * update, as a posted event. Showing and hiding instead go through the main-thread queue and wait
 * until they have run.
 */
#include "installer/services/ProgressBridge.h"

#include "installer/services/InstallerStatus.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"

namespace
{

// A byte count by the first row whose strict test holds; `formats` follow the rows, the last one
// for the plain count.
std::string SizeText(int64_t value, const char* const (&formats)[6])
{
    struct Row
    {
        int64_t above;
        double scale;
    };
    // Rows run from the largest threshold down, since the first match wins. Two rows share each of
    // the MB and KB scales so that values above 100 units lose their decimal: 209715200 gives "200
    // MB", 1572864 gives "1.5 MB". Exactly 1048576 fails the strict test and shows as "1024 KB".
    static constexpr Row k_rows[] = {
        {1073741824, 1.0 / 1073741824.0}, {104857600, 1.0 / 1048576.0}, {1048576, 1.0 / 1048576.0},
        {102400, 1.0 / 1024.0},           {1024, 1.0 / 1024.0},
    };
    for (size_t row = 0; row < 5; ++row)
    {
        if (value > k_rows[row].above)
            return FormatToString(formats[row], double(value) * k_rows[row].scale);
    }
    return FormatToString(formats[5], static_cast<long long>(value));
}

} // namespace

std::string FormatTransferText(int64_t done, int64_t total, uint32_t rate)
{
    static constexpr const char* k_done[6] = {"%0.1f GB", "%3.0f MB", "%3.1f MB",
                                              "%3.0f KB", "%3.1f KB", "%lld B"};
    static constexpr const char* k_total[6] = {" / %0.1f GB - ", " / %3.0f MB - ", " / %3.1f MB - ",
                                               " / %3.0f KB - ", " / %3.1f KB - ", " / %lld B - "};
    std::string text = SizeText(done, k_done) + SizeText(total, k_total);
    // The last branch sees at most 1024, so the cast to int cannot overflow.
    if (rate > 1048576)
        text += FormatToString("%3.1f MB/s", double(rate) / 1048576.0);
    else if (rate > 1024)
        text += FormatToString("%3.1f KB/s", double(rate) / 1024.0);
    else
        text += FormatToString("%d B/s", int(rate));
    return text;
}

void ProgressSheetReportTransfer(int64_t first, int64_t local, int64_t downloaded, uint32_t rate)
{
    // The local bytes count in both sums: with first 600, local 400 and downloaded 300, done is
    // 700 of 1000 and the secondary value 0.7.
    const int64_t total = first + local;
    const int64_t done = local + downloaded;
    ProgressSheetUpdateBar(-1.0, FormatTransferText(done, total, rate), float(done) / float(total));
}

// The sheet's showing and hiding count it as an open sheet, so they run where the count lives.
void ProgressSheetShow(const std::string& releaseNotesPath)
{
    Velmoran::Platform::MainThreadQueue::Get().Perform(
        [releaseNotesPath]
        {
            Velmoran::UI::BeginSheet();
            Velmoran::UI::GetBackend().ProgressSheetShow(releaseNotesPath);
        },
        true);
}

void ProgressSheetHide()
{
    // Reverse order of showing: the sheet is hidden before it stops being counted, so it is
    // counted for as long as it is up.
    Velmoran::Platform::MainThreadQueue::Get().Perform(
        []
        {
            Velmoran::UI::GetBackend().ProgressSheetHide();
            Velmoran::UI::EndSheet();
        },
        true);
}

void ProgressSheetWaitForOK()
{
    Velmoran::UI::ProgressSheetWaitForOK();
}

void ProgressSheetUpdateBar(double fraction, const std::string& text, double secondary)
{
    Velmoran::UI::PostProgressEvent({.fraction = float(fraction), .text = text, .secondary = float(secondary)});
}

void ProgressSheetSetMessage(const std::string& message, const std::string& detail, int32_t flag)
{
    Velmoran::UI::PostMessageEvent({.message = message, .detail = detail, .flag = flag});
}

void ProgressSheetDisableStop()
{
    // Posted without waiting, so the caller may go on before the backend has been told.
    Velmoran::Platform::MainThreadQueue::Get().Post([] { Velmoran::UI::GetBackend().ProgressSheetDisableStop(); });
}
