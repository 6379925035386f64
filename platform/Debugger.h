// Stand-in for the debugger trap the fatal paths call before they abort.
// Safe to call from any thread; it keeps no state.
#pragma once

namespace Velmoran::Platform
{

// Stops in the debugger when one is attached to the process (raises SIGTRAP);
// does nothing otherwise, since every caller ends the process next.
void Debugger();

// True when a tracer (a debugger) is attached to this process.
bool IsDebuggerAttached();

} // namespace Velmoran::Platform
