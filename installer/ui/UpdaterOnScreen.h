#pragma once
// The updater's application delegate on screen: it chooses the backend (GTK when a display opens,
// else headless; VELMORAN_UI=gtk or VELMORAN_UI=headless forces one), shows the main window with
// the application menu named after the bundle, sends the menu's Quit and Ctrl+Q to the quit rule,
// lets a second launch bring the running instance forward, and runs the updater over it.
//
// Threading: main thread; once per process.

namespace Updater
{

// Which backend the run takes, and the one line on standard error when a display was named but
// could not be opened (or GTK was forced and failed: then the run cannot start).
enum class Screen
{
    Gtk,
    Headless,
    Failed,
};
Screen ChooseScreen();

// The updater's exit status (installer/app/HeadlessRun.h).
int MainOnScreen(int argc, const char* const* argv);

} // namespace Updater
