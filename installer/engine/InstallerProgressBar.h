// The install's one progress fraction. Code that knows only its own progress reports a fraction
// of its own range; the bar maps it through a stack of nested ranges (the engine's phases, the
// operations of a pass by their weights) to a position from 0 to 1, and hands that to the
// progress sheet only when it has grown by at least 0.001 since the last one sent, 0.001 ahead
// and at most 1. ProgressDivision opens one range for the length of a scope.
//
// Threading: no lock. The main thread resets the bar before an install; during the install only
// the install thread divides it and reports into it. It only posts to the main thread, never
// waits for it.
#pragma once

#include "core/Bound.h"
#include <cstdint>
#include <vector>

struct ProgressRange
{
    // Absolute position of the range's fraction 0, and the range's absolute length.
    float m_start;
    float m_scale;
    // Set on the range that started timer mode.
    uint32_t m_timer;
};

class InstallerProgressBar
{
public:
    InstallerProgressBar();
    InstallerProgressBar(const InstallerProgressBar&) = delete;
    InstallerProgressBar& operator=(const InstallerProgressBar&) = delete;

    // Back to the root range {0, 1}, nothing sent so far, timer mode off. Sends nothing.
    void Reset();
    // Opens the share (start, scale) of the current range, then reports its fraction 0.
    void Divide(double start, double scale);
    // Closes the current range; closing the root range is a broken invariant.
    void Undivide();
    // The fraction of the current range.
    void SetProgress(double fraction);
    // Marks the current range as the timed one until it is closed; twice is a broken invariant.
    void StartTimer();

    const ProgressRange& GetCurrentRange() const { return m_stack.back(); }
    float GetLastSent() const { return m_lastSent; }

    // The smallest step that is sent, and how far the shown value runs ahead.
    static constexpr double k_step = 0.001;

private:
    std::vector<ProgressRange> m_stack;
    float m_lastSent = 0.0f;
    bool m_timerEnabled = false;
    uint32_t m_timerStartTime = 0;
    float m_timerStart = 0.0f;
    float m_timerScale = 0.0f;
};

// The run's bar, bound by start-up to the instance the application owns (core/Bound.h). The type
// is written `class InstallerProgressBar` where it is needed.
extern Velmoran::Bound<class InstallerProgressBar> InstallerProgressBar;

// One range of the process's bar for the length of a scope: Divide opens it, the destructor
// closes it; a division that was never opened closes nothing.
class ProgressDivision
{
public:
    ProgressDivision() = default;
    ~ProgressDivision();
    ProgressDivision(const ProgressDivision&) = delete;
    ProgressDivision& operator=(const ProgressDivision&) = delete;

    // Dividing one object twice is a broken invariant.
    void Divide(double start, double scale);

private:
    bool m_isDivided = false;
};
