// Process-start settings the socket layer relies on. A peer that goes away must surface as an
// error from send, never as a signal that ends the process, so SIGPIPE is ignored from start-up
// (unless the program installed a handler of its own). Safe from any thread; idempotent.
#pragma once

namespace Velmoran::Platform
{

void IgnoreBrokenPipeSignal();

} // namespace Velmoran::Platform
