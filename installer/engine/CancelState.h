// Whether a stop asked for during a run still counts: from the stop until the commit point. Past
// that point the new files stay whatever is asked, so the answer turns false again (which is why
// this is not a one-way stop token). The engine's own answer, InstallerEngine::IsCancelled, is
// this one; the passes, the operations, the repack targets and the converters below the engine are
// handed the object and ask it instead of reaching up for the engine.
//
// Threading: read from any thread; the flags it reads are atomics that the engine writes.
#pragma once

#include <atomic>

class CancelState
{
public:
    // The answer is `stopped` and not `committed`; both belong to the caller and outlive this.
    constexpr CancelState(const std::atomic<bool>& stopped, const std::atomic<bool>& committed)
        : m_stopped(stopped), m_committed(committed)
    {
    }
    CancelState(const CancelState&) = delete;
    CancelState& operator=(const CancelState&) = delete;

    bool IsCancelled() const { return m_stopped.load() && !m_committed.load(); }

    // Work done outside an engine's run (a test of one operation, a tool) is never stopped.
    static const CancelState& Never();

private:
    const std::atomic<bool>& m_stopped;
    const std::atomic<bool>& m_committed;
};
