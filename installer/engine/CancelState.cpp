/*
 * Supplies one shared CancelState whose two flags both stay false.
 */
#include "installer/engine/CancelState.h"

const CancelState& CancelState::Never()
{
    static const std::atomic<bool> s_never{false};
    static const CancelState s_state(s_never, s_never);
    return s_state;
}
