// The core's last-resort exits and plain diagnostics: the fatal-error exit used when
// memory runs out, and a raw print to standard error. Both are safe from any thread and
// allocate nothing, so they still work when the heap is exhausted.
#pragma once

namespace Velmoran::Debug
{

// Writes the message unchanged to standard error (no line feed added; nothing for null),
// stops in an attached debugger, then aborts. Does not return.
[[noreturn]] void FatalError(const char* message);

} // namespace Velmoran::Debug

namespace Velmoran
{

// Writes the text unchanged to standard error; nothing for null.
void DebugPrint(const char* text);

} // namespace Velmoran
