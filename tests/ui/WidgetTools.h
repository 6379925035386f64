#pragma once
// What the display tests ask of this process's own windows: a control found by its window's and
// its own widget names, and where a point of it lies on the screen (for xdotool's pointer).
//
// Threading: main thread (GTK).

#include <gtk/gtk.h>

#include <utility>

namespace Velmoran::Testing
{

// The widget named `control` inside the top-level window named `window`; null when there is none.
GtkWidget* FindControl(const char* window, const char* control);
// The screen position of the point (x, y) of the widget's allocation.
std::pair<int, int> PointOnScreen(GtkWidget* widget, int x, int y);

} // namespace Velmoran::Testing
