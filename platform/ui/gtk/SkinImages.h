#pragma once
// Images for the windows: skin images, whose bytes the program's skin source gives by name (the
// skin archive lives above this layer), and the bundle's own images in Contents/Resources. An
// image is decoded by the loader its name's extension picks (".png" or ".bmp"), never by what its
// bytes look like, so a file that does not hold what its name says fails instead of being taken
// for something else. A skin image that is missing or fails writes "FAILED TO LOAD:" and its name
// on standard error and gives null; a window then draws without it.
//
// Threading: main thread (GTK). The source is installed before the first window is built.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velmoran::UI
{

// The bytes of a skin file by name, or none when it is missing.
using SkinDataSource = std::optional<std::vector<uint8_t>> (*)(const std::string& name);
// Null: no skin, every skin image is missing.
void SetSkinDataSource(SkinDataSource source);

// Decodes the bytes with the loader of the name's extension; null for another extension or bytes
// that loader refuses. The caller owns the result (g_object_unref).
GdkPixbuf* DecodeImage(const std::string& name, const uint8_t* data, size_t size);

// The skin image of that name, owned by the caller, or null (with the line on standard error).
GdkPixbuf* SkinImageNamed(const std::string& name);

// A ".png" image of the bundle's resources by its name without the extension ("Error"), owned by
// the caller; null when it is missing or fails.
GdkPixbuf* MakeIconAttachment(const std::string& name);

} // namespace Velmoran::UI
