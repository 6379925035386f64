#pragma once
// Opening a URL with the desktop's URL opener (xdg-open). Safe to call from any thread; the call
// waits for the opener to answer.

namespace Velmoran::Platform
{

// Hands `url` to the opener as its single argument, never through a shell. Refuses a null or
// empty text and one beginning with '-' (the opener would take it for an option). True when the
// opener ran and exited with success.
bool OpenURLInBrowser(const char* url);

} // namespace Velmoran::Platform
