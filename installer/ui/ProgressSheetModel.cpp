#include "installer/ui/ProgressSheetModel.h"

#include <algorithm>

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
    Inner().ProgressSheetUpdateBar(drawn);
}

} // namespace Updater
