/*
 * Sits in front of the drawing backend, keeps the drawn bar from going back and passes texts
 * through ToNSString. Showing the sheet, visible or hidden, resets m_shown, which
 * ProgressSheetUpdateBar then raises. Events and requests are copied before they are changed, so
 * the caller's own stay as they were.
 */
#include "installer/ui/ProgressSheetModel.h"

#include "installer/services/InterfaceText.h"

#include <algorithm>
#include <utility>

namespace Updater
{

using Velmoran::UI::ProgressEvent;

void ProgressSheetModel::ProgressSheetShow(const std::string& releaseNotesPath)
{
    m_shown = 0.0f;
    Inner().ProgressSheetShow(releaseNotesPath);
}

void ProgressSheetModel::ProgressSheetShowHidden(const std::string& releaseNotesPath)
{
    m_shown = 0.0f;
    Inner().ProgressSheetShowHidden(releaseNotesPath);
}

void ProgressSheetModel::ProgressSheetUpdateBar(const ProgressEvent& event)
{
    ProgressEvent drawn = event;
    // With 0.4 shown, an event of 0.3 with a text goes on with fraction -1, and without a text it
    // goes nowhere. An event of 1.2 is drawn as 1, so m_shown stays within 0 to 1.
    if (event.MovesBar() && event.fraction > m_shown)
    {
        m_shown = std::min(event.fraction, 1.0f);
        drawn.fraction = m_shown;
    }
    else
    {
        if (event.text.empty())
            return;
        // The text still reaches the second line; the bar stays.
        drawn.fraction = -1.0f;
    }
    drawn.text = ToNSString(drawn.text);
    Inner().ProgressSheetUpdateBar(drawn);
}

void ProgressSheetModel::ProgressSheetSetMessage(const Velmoran::UI::MessageEvent& event)
{
    Velmoran::UI::MessageEvent shown = event;
    shown.message = ToNSString(event.message);
    Inner().ProgressSheetSetMessage(shown);
}

void ProgressSheetModel::ShowErrorSheet(const Velmoran::UI::ErrorSheetRequest& request,
                                        Velmoran::UI::AnswerFunction answer)
{
    Velmoran::UI::ErrorSheetRequest shown = request;
    shown.title = ToNSString(request.title);
    shown.button1 = ToNSString(request.button1);
    if (request.button2)
        shown.button2 = ToNSString(*request.button2);
    for (Velmoran::UI::SheetMessage& message : shown.messages)
        message.text = ToNSString(message.text);
    Inner().ShowErrorSheet(shown, std::move(answer));
}

} // namespace Updater
