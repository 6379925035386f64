// Stand-in for the system's debugger trap: stops in an attached debugger, and does nothing when
// no debugger is tracing the process (callers abort right after). Safe from any thread.
#pragma once

namespace Velmoran::Platform
{

void Debugger();

} // namespace Velmoran::Platform
