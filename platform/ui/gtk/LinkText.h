#pragma once
// Links in a text view: every address DetectURLs finds in the buffer (platform/ui/TextLinks.h)
// gets a tag that underlines it in blue and carries its address.
//
// Threading: main thread (GTK).

#include <gtk/gtk.h>

#include <string>

namespace Velmoran::UI
{

// Tags the buffer's addresses; returns how many.
int AddLinkTags(GtkTextBuffer* buffer);
// The address of the link at the position, or "" when it is no link.
std::string LinkAt(const GtkTextIter* position);

} // namespace Velmoran::UI
