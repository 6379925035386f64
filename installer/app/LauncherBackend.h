// The user interface while a launching process drives a hidden run: nothing is shown, and what
// the progress and error sheets would show goes to the launcher instead. Progress goes as the
// progress sheet reports it (whole percents, times 10000, out of 1000000, only when the bar moves
// to a higher percent), the sheet's message line as text of kind 0, and each error sheet as one
// text ("heading||" and every non-empty message followed by a newline) of kind 3 while the install
// is being cancelled and 1 otherwise, flagged 1 when its second button is the repair button. The
// error sheet then answers what the run's last answered sheet did (LastErrorSheetAnswer, 0 when
// none was), never an unseen "go on"; the OK wait ends at once after the completion report. The progress sheet is still kept by the backend underneath, shown hidden, so the
// launcher's toggle can bring it up with what it shows; everything else goes there too.
//
// Threading: a backend, so main thread only.
#pragma once

#include "platform/ui/UserInterface.h"

#include <cstdint>
#include <functional>
#include <string>

struct LauncherReports
{
    std::function<void(int32_t done, int32_t total)> m_progress;
    std::function<void(const std::string& text, int32_t kind, int32_t flag)> m_message;
    std::function<bool()> m_complete;
    std::function<bool()> m_isCancelled;
    // The repair button's label, localized when a sheet asks (the localization comes after the
    // connection).
    std::function<std::string()> m_repairLabel;
};

class LauncherBackend final : public Velmoran::UI::ForwardingBackend
{
public:
    LauncherBackend(Velmoran::UI::Backend& inner, LauncherReports reports);

    void ShowErrorSheet(const Velmoran::UI::ErrorSheetRequest& request,
                        Velmoran::UI::AnswerFunction answer) override;
    void ProgressSheetShow(const std::string& releaseNotesPath) override;
    void ProgressSheetWaitForOK(std::function<void()> pressed) override;
    void ProgressSheetUpdateBar(const Velmoran::UI::ProgressEvent& event) override;
    void ProgressSheetSetMessage(const Velmoran::UI::MessageEvent& event) override;

private:
    const LauncherReports m_reports;
    float m_shownFraction = 0.0f;
    int32_t m_reportedPercent = -1;
};
