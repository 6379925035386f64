#include "installer/app/LauncherBackend.h"

#include <cstdio>
#include <utility>

namespace
{

// Each line of the text is formatted into a buffer of the size the sheet's own lines have.
constexpr size_t k_lineCapacity = 1024;

std::string Line(const std::string& message)
{
    char line[k_lineCapacity];
    std::snprintf(line, sizeof line, "%s\n", message.c_str());
    return line;
}

} // namespace

LauncherBackend::LauncherBackend(Velmoran::UI::Backend& inner, LauncherReports reports)
    : ForwardingBackend(inner), m_reports(std::move(reports))
{
}

void LauncherBackend::ShowErrorSheet(const Velmoran::UI::ErrorSheetRequest& request,
                                     Velmoran::UI::AnswerFunction answer)
{
    std::string text = request.title + "||";
    for (const Velmoran::UI::SheetMessage& message : request.messages)
    {
        if (!message.text.empty())
            text += Line(message.text);
    }
    const int32_t kind = m_reports.m_isCancelled && m_reports.m_isCancelled() ? 3 : 1;
    const int32_t repair =
        request.button2 && m_reports.m_repairLabel && *request.button2 == m_reports.m_repairLabel() ? 1 : 0;
    if (m_reports.m_message)
        m_reports.m_message(text, kind, repair);
    // Nobody saw the question, so it is not taken as accepted: the answer is the last one a player
    // gave in this run, 0 (neither button) when none did.
    answer(Velmoran::UI::LastErrorSheetAnswer());
}

void LauncherBackend::ProgressSheetShow(const std::string& releaseNotesPath)
{
    // The launcher shows it when it wants: its toggle.
    Inner().ProgressSheetShowHidden(releaseNotesPath);
}

void LauncherBackend::ProgressSheetWaitForOK(std::function<void()> pressed)
{
    if (m_reports.m_complete)
        m_reports.m_complete();
    pressed();
}

void LauncherBackend::ProgressSheetUpdateBar(const Velmoran::UI::ProgressEvent& event)
{
    Inner().ProgressSheetUpdateBar(event);
    const float fraction = event.fraction;
    if (!event.MovesBar() || fraction <= m_shownFraction)
        return;
    m_shownFraction = fraction;
    const int32_t percent = static_cast<int32_t>(double(fraction) * 100.0 + 0.499999);
    if (percent <= m_reportedPercent)
        return;
    m_reportedPercent = percent;
    if (m_reports.m_progress)
        m_reports.m_progress(percent * 10000, 1000000);
}

void LauncherBackend::ProgressSheetSetMessage(const Velmoran::UI::MessageEvent& event)
{
    Inner().ProgressSheetSetMessage(event);
    if (m_reports.m_message)
        m_reports.m_message(event.message, 0, 0);
}
