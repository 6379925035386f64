/*
 * Gets image bytes from the installed source or from the bundle and decodes them into pixbufs.
 * SkinImageNamed and MakeIconAttachment differ in where the bytes come from and in that only the
 * first reports a failure; both end in DecodeImage, which gives the caller one reference or null.
 */
#include "platform/ui/gtk/SkinImages.h"

#include "platform/Bundle.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace Velmoran::UI
{

namespace
{

SkinDataSource s_source = nullptr;

const char* LoaderType(const std::string& name)
{
    // Only the text after the last dot counts, in either case: "Logo.PNG" gives "png", while
    // "logo.png.bak" and "logo" give null.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return nullptr;
    const char* extension = name.c_str() + dot + 1;
    if (strcasecmp(extension, "png") == 0)
        return "png";
    if (strcasecmp(extension, "bmp") == 0)
        return "bmp";
    return nullptr;
}

} // namespace

void SetSkinDataSource(SkinDataSource source)
{
    s_source = source;
}

GdkPixbuf* DecodeImage(const std::string& name, const uint8_t* data, size_t size)
{
    const char* type = LoaderType(name);
    if (type == nullptr || data == nullptr || size == 0)
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (loader == nullptr)
        return nullptr;
    GdkPixbuf* image = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, data, size, nullptr) != FALSE;
    // Closing is what reports a truncated file, so it runs even after a failed write.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    if (written && closed)
    {
        // The loader owns the pixbuf it returns and is released below, so the image needs a
        // reference of its own to reach the caller.
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image != nullptr)
            g_object_ref(image);
    }
    g_object_unref(loader);
    return image;
}

GdkPixbuf* SkinImageNamed(const std::string& name)
{
    GdkPixbuf* image = nullptr;
    if (s_source != nullptr)
    {
        const std::optional<std::vector<uint8_t>> data = s_source(name);
        if (data)
            image = DecodeImage(name, data->data(), data->size());
    }
    if (image == nullptr)
    {
        // Reached alike with no source, no data and bytes that fail to decode.
        std::fprintf(stderr, "FAILED TO LOAD:%s fromDRQ:1\n", name.c_str());
        std::fflush(stderr);
    }
    return image;
}

GdkPixbuf* MakeIconAttachment(const std::string& name)
{
    std::string bundle;
    if (!Platform::GetApplicationBundlePath(bundle))
        return nullptr;
    std::ifstream file(bundle + "/Contents/Resources/" + name + ".png", std::ios::binary);
    if (!file)
        return nullptr;
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return DecodeImage(name + ".png", bytes.data(), bytes.size());
}

} // namespace Velmoran::UI
