/*
 * Maps fractions of nested ranges to one bar position and sends it to the progress sheet once it
 * has grown enough. Divide pushes a range computed from the current one, SetProgress maps through
 * the top range alone, and Undivide pops it. ProgressDivision ties the push and the pop to a
 * scope; since the pop takes whatever range is on top, divisions must end in the reverse order of
 * their opening.
 */
#include "installer/engine/InstallerProgressBar.h"

#include "core/Error.h"
#include "core/Time.h"
#include "installer/services/ProgressBridge.h"

Velmoran::Bound<class InstallerProgressBar> InstallerProgressBar;

InstallerProgressBar::InstallerProgressBar()
{
    Reset();
}

void InstallerProgressBar::Reset()
{
    m_stack.clear();
    m_lastSent = 0.0f;
    m_timerEnabled = false;
    m_stack.push_back({0.0f, 1.0f, 0});
}

void InstallerProgressBar::Divide(double start, double scale)
{
    VELMORAN_ASSERT(!m_stack.empty());
    const ProgressRange parent = m_stack.back();
    // Ranges are stored in absolute terms: within {0.5, 0.5}, Divide(0.5, 0.5) gives start 0.75
    // and scale 0.25, so fraction 1 is position 1.
    const float newScale = parent.m_scale * float(scale);
    const float newStart = parent.m_start + parent.m_scale * float(start);
    m_stack.push_back({newStart, newScale, 0});
    SetProgress(0.0);
}

void InstallerProgressBar::Undivide()
{
    // Closing a range nested inside the timed one leaves timer mode on.
    if (m_stack.back().m_timer != 0)
    {
        m_timerEnabled = false;
    }
    // The root range stays: popping it is a broken invariant.
    if (m_stack.size() <= 1)
    {
        Velmoran::Debug::AssertionFailed("!m_stack.empty()", __FILE__, __LINE__);
    }
    m_stack.pop_back();
}

void InstallerProgressBar::SetProgress(double fraction)
{
    const ProgressRange& top = m_stack.back();
    const float value = float(fraction) * top.m_scale + top.m_start;
    // Also true when the value went down: the bar never moves back.
    if (double(value) - double(m_lastSent) < k_step)
    {
        return;
    }
    double shown = double(value) + k_step;
    if (shown > 1.0)
    {
        shown = 1.0;
    }
    ProgressSheetUpdateBar(shown, std::string(), 0.0);
    // Kept without the lead, so growth is measured from the real position: after 0.5 is shown as
    // 0.501, 0.5005 is not sent.
    m_lastSent = value;
}

void InstallerProgressBar::StartTimer()
{
    VELMORAN_ASSERT(!m_timerEnabled);
    m_timerEnabled = true;
    m_timerStart = m_stack.back().m_start;
    m_timerScale = m_stack.back().m_scale;
    m_timerStartTime = Velmoran::Time::GetTickMilliseconds();
    m_stack.back().m_timer = 1;
}

ProgressDivision::~ProgressDivision()
{
    if (m_isDivided)
    {
        InstallerProgressBar->Undivide();
    }
}

void ProgressDivision::Divide(double start, double scale)
{
    VELMORAN_ASSERT(!m_isDivided);
    InstallerProgressBar->Divide(start, scale);
    m_isDivided = true;
}
