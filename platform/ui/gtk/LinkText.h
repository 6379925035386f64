#pragma once
// Links in a text view: every address DetectURLs finds in the buffer (platform/ui/TextLinks.h)
// gets a tag that underlines it in blue and carries its address.
//
// Threading: main thread (GTK).

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace Velmoran::UI
{

// Tags the buffer's addresses; returns how many.
int AddLinkTags(GtkTextBuffer* buffer);
// The address of the link at the position, or "" when it is no link.
std::string LinkAt(const GtkTextIter* position);
// Selects the link after the selection (`forward`) or before it, as Tab and Shift+Tab step through
// the links of a list; false, with nothing selected, when there is none that way. With nothing
// selected the first step reaches the first link (or the last one backwards).
bool SelectNextLink(GtkTextBuffer* buffer, bool forward);
// The address of the link the selection covers exactly, else "".
std::string SelectedLink(GtkTextBuffer* buffer);

} // namespace Velmoran::UI
