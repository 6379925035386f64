#pragma once
// The updater's screen wired in one call: WireScreen installs the backend the run draws with, the
// quit hooks of the menu's Quit and Ctrl+Q (the quit rule alone: while the install runs they are
// refused with a beep and the install goes on), and the skin archive as the windows' image source;
// the wiring it returns undoes all of it, in the reverse order, when it goes (and closes the skin).
//
// Threading: main thread; one wiring at a time.

#include "platform/ui/UserInterface.h"

namespace Updater
{

class ScreenWiring
{
public:
    explicit ScreenWiring(Velmoran::UI::Backend& backend);
    ~ScreenWiring();
    ScreenWiring(const ScreenWiring&) = delete;
    ScreenWiring& operator=(const ScreenWiring&) = delete;
};

// The skin archive must be open (SkinResMng).
[[nodiscard]] ScreenWiring WireScreen(Velmoran::UI::Backend& backend);

} // namespace Updater
