#pragma once
// A notification on the desktop's notification server, reached over the session bus: summary and
// application name the title, body the message, and an icon when a file is given. It is sent only
// while the server's name has an owner, so that no call of ours makes the bus start one; with no
// bus or no server nothing is shown and nothing is reported. The body is escaped as markup when
// the server reads markup. The calls run asynchronously on GLib's main context and outlive the
// caller.
//
// Threading: main thread (the one that turns GLib's default main context).

#include <string>

namespace Velmoran::UI
{

// `iconPath` may be empty: no icon.
void SendDesktopNotification(const std::string& title, const std::string& message, const std::string& iconPath);

} // namespace Velmoran::UI
