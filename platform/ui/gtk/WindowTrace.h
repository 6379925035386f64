#pragma once
// A record of what the program's windows show, for tests that drive the real program from
// outside: with VELMORAN_UI_TRACE naming a file, every change of a window (mapped, moved, a
// control's state) appends a snapshot of all of them, so a test clicks a control by its name at
// its rectangle and checks its state without reading pixels. Unset, nothing is written.
//
// A snapshot: one line per top-level window and one per named control inside a mapped one,
// then "end":
//   window XID NAME mapped|unmapped X Y WIDTH HEIGHT TITLE
//   control WINDOW-NAME CONTROL-NAME X Y WIDTH HEIGHT visible|hidden STATE
//   text WINDOW-NAME CONTROL-NAME TEXT   (after the line of a label, a button or a text view)
// Between snapshots, a line "beep" for each beep of a refused quit.
// Rectangles are in screen coordinates; STATE is what the control says of itself ("-" when it
// says nothing; a skinned button says "enabled" or "disabled").
//
// Threading: main thread (GTK).

#include <gtk/gtk.h>

namespace Velmoran::UI
{

// Whether VELMORAN_UI_TRACE is set; read once.
bool WindowTraceOn();
// Appends a snapshot when the trace is on.
void TraceWindows();
// Appends the line "beep" when the trace is on.
void TraceBeep();
// Makes the window trace itself whenever it is mapped, hidden or moved.
void TraceWindow(GtkWidget* window);
// Appends a snapshot soon when the trace is on, for a change no window event follows (a line's
// new text).
void TraceSoon();
// The state the trace shows for the control.
void SetTraceState(GtkWidget* control, const char* state);

} // namespace Velmoran::UI
