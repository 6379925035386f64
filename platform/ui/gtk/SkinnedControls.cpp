/*
 * Draws a progress bar and an image button on plain GTK widgets, and picks a readable ink for text
 * over a skin. The bar keeps its range, value and spaces in one geometry, which BarSplit turns
 * into the column where the full image gives way to the empty one. The button remembers which of
 * four images to show; its setters and pointer handlers change that and queue a redraw, and OnDraw
 * paints it under the toolkit's label. Both pass themselves to GTK as handler data, so their
 * destructors disconnect before letting the widget go.
 */
#include "platform/ui/gtk/SkinnedControls.h"

#include "platform/ui/gtk/SkinImages.h"
#include "platform/ui/gtk/WindowTrace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace Velmoran::UI
{

namespace
{

// Takes a reference to the new image before dropping the old one, so setting the image already
// held cannot free it in between. A null image just empties the slot, which is how the destructors
// use it.
void Replace(GdkPixbuf*& held, GdkPixbuf* image)
{
    if (image != nullptr)
        g_object_ref(image);
    if (held != nullptr)
        g_object_unref(held);
    held = image;
}

// Paints the image, scaled to the height only, inside the band [left, right) of the area.
void PaintBand(cairo_t* cairo, GdkPixbuf* image, double left, double right, double height)
{
    if (right <= left || height <= 0)
        return;
    const int imageHeight = gdk_pixbuf_get_height(image);
    cairo_save(cairo);
    // The clip is set before the scale, so the band stays in widget pixels. The image starts at x
    // 0 whatever the band is: with a split at 55 the empty image appears from its own column 55
    // on, not from its left edge.
    cairo_rectangle(cairo, left, 0, right - left, height);
    cairo_clip(cairo);
    if (imageHeight > 0)
        cairo_scale(cairo, 1.0, height / imageHeight);
    gdk_cairo_set_source_pixbuf(cairo, image, 0, 0);
    cairo_paint(cairo);
    cairo_restore(cairo);
}

} // namespace

void PaintFocusRing(cairo_t* cairo, int width, int height)
{
    // Half of the 4 pixel line lies outside the rectangle, so an inset of 3 leaves 1 pixel free at
    // the border. At 6 pixels or less nothing remains between the insets.
    constexpr double k_inset = 3.0;
    if (width <= 2 * k_inset || height <= 2 * k_inset)
        return;
    cairo_save(cairo);
    cairo_rectangle(cairo, k_inset, k_inset, width - 2 * k_inset, height - 2 * k_inset);
    cairo_set_source_rgba(cairo, 0.0, 0.0, 0.0, 0.75);
    cairo_set_line_width(cairo, 4.0);
    // The path is kept for the second, narrower stroke: white over the middle leaves 1 dark pixel
    // on both sides, so the ring shows on light and dark images.
    cairo_stroke_preserve(cairo);
    cairo_set_source_rgb(cairo, 1.0, 1.0, 1.0);
    cairo_set_line_width(cairo, 2.0);
    cairo_stroke(cairo);
    cairo_restore(cairo);
}

// Gives the column where the full image ends, from 0 to the image's width. An empty or non-finite
// range, or a non-finite value, leaves the split at the left space.
int BarSplit(const BarGeometry& bar, int imageWidth)
{
    double split = bar.leftSpace;
    const double range = bar.max - bar.min;
    if (range != 0.0 && std::isfinite(range) && std::isfinite(bar.value))
    {
        // The range may run downwards, with min above max, so the clamp sorts the two first; in
        // the divisions below the signs then cancel.
        const double value = std::clamp(bar.value, std::min(bar.min, bar.max), std::max(bar.min, bar.max));
        if (bar.steps == nullptr || bar.stepCount <= 0)
        {
            // With an image 200 wide, spaces of 10 on both sides, a range of 0 to 100 and a value
            // of 25, this gives 10 + 180 * 25 / 100 = 55.
            split = bar.leftSpace + (imageWidth - bar.leftSpace - bar.rightSpace) * (value - bar.min) / range;
        }
        else if (value != bar.min)
        {
            // Rounds down to a table entry: with five steps over 0 to 100, 50 gives index 2, 74
            // still gives 2 (from 2.96) and only 100 reaches 4. A value at min skips the table and
            // stays at the left space.
            const double step = std::trunc((value - bar.min) * (bar.stepCount - 1) / range);
            const int32_t index = static_cast<int32_t>(std::clamp(step, 0.0, double(bar.stepCount - 1)));
            split = bar.leftSpace + bar.steps[index];
        }
    }
    // A space that is not finite ends here, as converting such a split to int would be undefined.
    if (!std::isfinite(split))
        return 0;
    return static_cast<int>(std::trunc(std::clamp(split, 0.0, double(std::max(imageWidth, 0)))));
}

// Scales the axes separately, so the image takes the widget's proportions: 100 by 20 in a 200 by
// 30 widget is scaled by 2 and 1.5. The conversion to double keeps the division from truncating.
void PaintStretched(cairo_t* cairo, GdkPixbuf* image, int width, int height)
{
    cairo_save(cairo);
    cairo_scale(cairo, double(width) / gdk_pixbuf_get_width(image), double(height) / gdk_pixbuf_get_height(image));
    gdk_cairo_set_source_pixbuf(cairo, image, 0, 0);
    cairo_paint(cairo);
    cairo_restore(cairo);
}

VLProgress::VLProgress() : m_widget(gtk_drawing_area_new())
{
    // A new widget's reference is floating; sinking it makes it this object's own, so the widget
    // lives until the destructor's unref even when a container drops it.
    g_object_ref_sink(m_widget);
    g_signal_connect(m_widget, "draw", G_CALLBACK(OnDraw), this);
}

VLProgress::~VLProgress()
{
    g_signal_handlers_disconnect_by_data(m_widget, this);
    g_object_unref(m_widget);
    Replace(m_full, nullptr);
    Replace(m_empty, nullptr);
}

// Records the numbers without asking for a repaint, which SetProgress and SetProgressImage do; a
// caller can set range and spaces first and draw once.
void VLProgress::SetRange(double min, double max)
{
    m_bar.min = min;
    m_bar.max = max;
    m_dirty = true;
}

void VLProgress::SetSpace(float left, float right)
{
    m_bar.leftSpace = left;
    m_bar.rightSpace = right;
    m_dirty = true;
}

void VLProgress::SetSpaceTop(float top, float bottom)
{
    m_topSpace = top;
    m_bottomSpace = bottom;
    m_dirty = true;
}

void VLProgress::SetProgress(double value)
{
    m_lastValue = m_bar.value;
    m_bar.value = value;
    m_dirty = true;
    DrawBar();
}

void VLProgress::SetProgressImage(GdkPixbuf* full, GdkPixbuf* empty)
{
    Replace(m_full, full);
    Replace(m_empty, empty);
    DrawBar();
}

// A hidden bar is not queued but stays marked dirty. For a visible one this only requests a draw,
// and GTK calls OnDraw later.
void VLProgress::DrawBar()
{
    if (!gtk_widget_get_visible(m_widget))
    {
        m_dirty = true;
        return;
    }
    gtk_widget_queue_draw(m_widget);
    m_dirty = false;
}

// Keeps the pointer, not a copy: the array must hold count entries and stay alive until ResetSteps
// or another table replaces it. With a null table or a count of 0, BarSplit places the value in
// proportion instead.
void VLProgress::SetSteps(const int32_t* steps, int32_t count)
{
    m_bar.steps = steps;
    m_bar.stepCount = count;
}

void VLProgress::ResetSteps()
{
    m_bar.steps = nullptr;
    m_bar.stepCount = 0;
}

gboolean VLProgress::OnDraw(GtkWidget*, cairo_t* cairo, gpointer self)
{
    static_cast<VLProgress*>(self)->Draw(cairo);
    return FALSE;
}

void VLProgress::Draw(cairo_t* cairo)
{
    ++m_draws;
    if (m_full == nullptr)
        return;
    const double width = gtk_widget_get_allocated_width(m_widget);
    const double height = gtk_widget_get_allocated_height(m_widget);
    // Measured in the image's columns, not the widget's width, so a widget wider than the image
    // does not move the split.
    const int split = BarSplit(m_bar, gdk_pixbuf_get_width(m_full));
    PaintBand(cairo, m_full, 0, split, height);
    // The images are never widened: the bar is as wide as they are.
    if (m_empty != nullptr)
        PaintBand(cairo, m_empty, split, width, height);
}

// Turns a label that marks its shortcut with '&' into GTK's form, which marks it with '_': "&File"
// becomes "_File". Underscores of the text itself are doubled, as in "a_b" to "a__b", or GTK would
// take them for the mark.
std::string ToolkitMnemonic(const std::string& label)
{
    const auto escaped = [](const std::string& text)
    {
        std::string out;
        for (char c : text)
            out += c == '_' ? std::string("__") : std::string(1, c);
        return out;
    };
    const size_t marker = label.find('&');
    if (marker == std::string::npos)
        return escaped(label);
    // Handles a key in brackets, as in "Open(&O)": the brackets are cut and the first matching
    // letter is marked instead, giving "_Open". If the text has no such letter, it comes back
    // without a shortcut. The size check must precede the read of label[marker + 2].
    if (marker > 0 && label[marker - 1] == '(' && marker + 2 < label.size() && label[marker + 2] == ')')
    {
        const std::string text = label.substr(0, marker - 1) + label.substr(marker + 3);
        const char key = g_ascii_tolower(label[marker + 1]);
        // Only ASCII letters and digits can match, so the underscore never lands inside a
        // multi-byte UTF-8 character.
        for (size_t at = 0; at < text.size(); ++at)
            if (g_ascii_tolower(text[at]) == key && g_ascii_isalnum(key))
                return escaped(text.substr(0, at)) + "_" + escaped(text.substr(at));
        return escaped(text);
    }
    const std::string before = escaped(label.substr(0, marker));
    const std::string after = label.substr(marker + 1);
    // A doubled mark stands for the character itself: "A && B" becomes "A & B" with no shortcut. A
    // single mark at the very end is dropped.
    if (after.empty() || after[0] == '&')
        return before + escaped(after);
    return before + "_" + escaped(after);
}

namespace
{

// The dark ink over a light skin, and its relative luminance (the light ink is white).
constexpr const char* k_darkInk = "#2a1c10";
// Must change together with k_darkInk, as SetSkinInk compares contrasts with it. It is the
// weighted sum of Linear over the ink's channels: about 0.0049 + 0.0083 + 0.0004.
constexpr double k_darkInkLuminance = 0.0136;

// WCAG's relative luminance of an sRGB channel value.
double Linear(guchar channel)
{
    // Channel values are not proportional to light: 128, about half the range, gives only 0.216.
    // They have to be converted before they can be averaged.
    const double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The skin's look wins over the desktop theme's, whatever theme it is: a skinned button draws
// nothing of the toolkit's own but its label, white over the images with a shadow that keeps it
// readable on a light image and grey while the button is disabled; a label over the skin takes the
// ink its background chose; the error list over the skin keeps a white page with the dark ink, so
// its blue links stay readable too.
void InstallSkinStyle()
{
    // The static's initialiser runs on the first call only, so buttons and labels can each call
    // this and the screen still gets a single provider.
    static const bool s_installed = []
    {
        GtkCssProvider* provider = gtk_css_provider_new();
        const std::string css =
            std::string("button.skinned, button.skinned:hover, button.skinned:active, button.skinned:focus {"
                        " background: none; border: none; box-shadow: none; outline: none; padding: 0;"
                        " min-width: 0; min-height: 0; }"
                        "button.skinned label { color: #ffffff; font-weight: bold;"
                        " text-shadow: 0 1px 2px rgba(0, 0, 0, 0.7); }"
                        "button.skinned.skin-disabled label { color: #a0a0a0; text-shadow: none; }"
                        ".skin-light label.skin-ink { color: ") +
            k_darkInk +
            "; text-shadow: none; }"
            ".skin-dark label.skin-ink { color: #ffffff; text-shadow: none; }"
            "textview.skin-ink, textview.skin-ink text { background-color: #ffffff; color: " +
            k_darkInk + "; }";
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        // For the screen, as a button's label inside takes its colour from it; its rules reach only
        // what is marked as drawn over the skin.
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The screen holds its own reference to the provider, so this one can go.
        g_object_unref(provider);
        return true;
    }();
    (void)s_installed;
}

} // namespace

double RelativeLuminance(GdkPixbuf* image)
{
    // No image, or one whose pixels are not at least three 8 bit channels, counts as white; the
    // loop below could not read it.
    if (image == nullptr || gdk_pixbuf_get_bits_per_sample(image) != 8 || gdk_pixbuf_get_n_channels(image) < 3)
        return 1.0;
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    double sum = 0.0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Rows may be padded, so a row starts at a multiple of the stride, not of width times
            // channels. Alpha, when there is a fourth channel, is not weighed.
            const guchar* pixel = pixels + y * stride + x * channels;
            sum += 0.2126 * Linear(pixel[0]) + 0.7152 * Linear(pixel[1]) + 0.0722 * Linear(pixel[2]);
        }
    return width > 0 && height > 0 ? sum / (double(width) * height) : 1.0;
}

void SetSkinInk(GtkWidget* background, GdkPixbuf* image)
{
    InstallSkinStyle();
    GtkStyleContext* style = gtk_widget_get_style_context(background);
    // Both classes go first, so a change of image cannot leave the old one beside the new.
    gtk_style_context_remove_class(style, "skin-light");
    gtk_style_context_remove_class(style, "skin-dark");
    // Without its image the window shows the theme's own background, under the theme's own ink.
    if (image == nullptr)
        return;
    const double luminance = RelativeLuminance(image);
    // Compares the contrast of white ink with that of the dark ink and takes the higher. A
    // luminance of 0.1 gives 7.0 against 2.4, so the skin is dark and gets white ink; 0.5 gives
    // 1.9 against 8.6 and gets the dark ink. The two meet near 0.21.
    const bool dark = (1.05 / (luminance + 0.05)) > (luminance + 0.05) / (k_darkInkLuminance + 0.05);
    gtk_style_context_add_class(style, dark ? "skin-dark" : "skin-light");
}

// Only marks the widget. A label's colour comes from the class SetSkinInk puts on a background
// that must be its ancestor, so the two calls can come in either order. A text view gets its
// colours without that class.
void DrawnOverSkin(GtkWidget* widget)
{
    InstallSkinStyle();
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "skin-ink");
}

RolloverImageButton::RolloverImageButton(bool enabled) : m_box(gtk_button_new()), m_enabled(enabled)
{
    g_object_ref_sink(m_box);
    gtk_button_set_use_underline(GTK_BUTTON(m_box), TRUE);
    gtk_widget_add_events(m_box, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                     GDK_BUTTON_RELEASE_MASK);
    InstallSkinStyle();
    // The pointer's presses are the button's own (so a disabled one takes them and does nothing);
    // the toolkit's click comes only from the keyboard.
    g_signal_connect(m_box, "enter-notify-event", G_CALLBACK(OnEnter), this);
    g_signal_connect(m_box, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(m_box, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(m_box, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(m_box, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(m_box, "clicked", G_CALLBACK(OnClicked), this);
    // The focus ring comes and goes with the focus.
    for (const char* signal : {"focus-in-event", "focus-out-event"})
        g_signal_connect(m_box, signal, G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean
                                                   {
                                                       // Needs the widget alone and is connected with null
                                                       // data, so the destructor's disconnect by data
                                                       // neither finds it nor has to.
                                                       gtk_widget_queue_draw(widget);
                                                       return FALSE;
                                                   }),
                         nullptr);
    // m_enabled already holds the value; this call adds the shown image, style class and trace
    // state that go with it.
    SetEnabled(enabled);
}

RolloverImageButton::~RolloverImageButton()
{
    g_signal_handlers_disconnect_by_data(m_box, this);
    g_object_unref(m_box);
    Release();
}

void RolloverImageButton::SetLabel(const std::string& label)
{
    gtk_button_set_label(GTK_BUTTON(m_box), ToolkitMnemonic(label).c_str());
}

std::string RolloverImageButton::Label() const
{
    const char* label = gtk_button_get_label(GTK_BUTTON(m_box));
    return label != nullptr ? label : "";
}

void RolloverImageButton::Release()
{
    Replace(m_images.normal, nullptr);
    Replace(m_images.rollover, nullptr);
    Replace(m_images.clicked, nullptr);
    Replace(m_images.disabled, nullptr);
}

// Takes references of its own, so the caller still releases its images. The normal image decides
// whether the button is skinned: without it OnDraw paints none of the others. The shown state
// falls back to normal or disabled, so a pressed or rollover look does not outlast the change.
void RolloverImageButton::SetNormalImage(GdkPixbuf* normal, GdkPixbuf* rollover, GdkPixbuf* clicked,
                                         GdkPixbuf* disabled)
{
    Replace(m_images.normal, normal);
    Replace(m_images.rollover, rollover);
    Replace(m_images.clicked, clicked);
    Replace(m_images.disabled, disabled);
    GtkStyleContext* style = gtk_widget_get_style_context(m_box);
    if (m_images.normal != nullptr)
        gtk_style_context_add_class(style, "skinned");
    else
        gtk_style_context_remove_class(style, "skinned");
    gtk_widget_set_app_paintable(m_box, m_images.normal != nullptr);
    Show(m_enabled ? Shown::Normal : Shown::Disabled);
    FitToContent();
}

void RolloverImageButton::SetImages(const ButtonImageGroup& group)
{
    SetNormalImage(group.normal, group.rollover, group.clicked, group.disabled);
}

void RolloverImageButton::SetImagesWithFilenameAndExt(const std::string& base, const std::string& extension)
{
    SetNamedImages({base + "_off." + extension, base + "_over." + extension, base + "_down." + extension,
                    base + "_disabled." + extension});
}

void RolloverImageButton::SetImagesWithFilename(const std::string& base)
{
    SetNamedImages({base + "_normal.png", base + "_over.png", base + "_down.png", base + "_disabled.png"});
}

void RolloverImageButton::SetImagesWithBMPFilename(const std::string& base)
{
    SetNamedImages({base + "_off.bmp", base + "_over.bmp", base + "_down.bmp", base + "_off.bmp"});
}

void RolloverImageButton::SetNamedImages(const std::array<std::string, 4>& names)
{
    std::array<GdkPixbuf*, 4> images{};
    for (size_t i = 0; i < names.size(); ++i)
    {
        // A name given twice is loaded once (and reported once when it fails).
        const auto same = std::find(names.begin(), names.begin() + i, names[i]);
        images[i] = same != names.begin() + i ? images[same - names.begin()] : SkinImageNamed(names[i]);
        // A repeated name shares one image but needs a reference per slot, as the last loop drops
        // one per slot. SetImagesWithBMPFilename relies on this: its slots 0 and 3 both name
        // "_off.bmp".
        if (same != names.begin() + i && images[i] != nullptr)
            g_object_ref(images[i]);
    }
    SetNormalImage(images[0], images[1], images[2], images[3]);
    for (GdkPixbuf* image : images)
        if (image != nullptr)
            g_object_unref(image);
}

// Disabling also forgets a press in progress, so the release that follows runs no action, even if
// the button was enabled again in between.
void RolloverImageButton::SetEnabled(bool enabled)
{
    Show(enabled ? Shown::Normal : Shown::Disabled);
    m_enabled = enabled;
    if (!enabled)
        m_pressed = false;
    GtkStyleContext* style = gtk_widget_get_style_context(m_box);
    if (enabled)
        gtk_style_context_remove_class(style, "skin-disabled");
    else
        gtk_style_context_add_class(style, "skin-disabled");
    SetTraceState(m_box, enabled ? "enabled" : "disabled");
}

// Without a normal image the size requested last stays in force.
void RolloverImageButton::FitToContent()
{
    if (m_images.normal != nullptr)
        gtk_widget_set_size_request(m_box, gdk_pixbuf_get_width(m_images.normal),
                                    gdk_pixbuf_get_height(m_images.normal));
}

void RolloverImageButton::Show(Shown shown)
{
    m_shown = shown;
    gtk_widget_queue_draw(m_box);
}

gboolean RolloverImageButton::OnDraw(GtkWidget* widget, cairo_t* cairo, gpointer self)
{
    const auto& button = *static_cast<RolloverImageButton*>(self);
    GdkPixbuf* image = nullptr;
    switch (button.m_shown)
    {
    case Shown::Normal:
        image = button.m_images.normal;
        break;
    case Shown::Rollover:
        image = button.m_images.rollover;
        break;
    case Shown::Clicked:
        image = button.m_images.clicked;
        break;
    case Shown::Disabled:
        image = button.m_images.disabled;
        break;
    }
    // With nothing to paint for this state, FALSE still lets the toolkit draw the button and its
    // label.
    if (image == nullptr || button.m_images.normal == nullptr)
        return FALSE;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    PaintStretched(cairo, image, width, height);
    if (gtk_widget_has_focus(widget) && button.m_enabled)
        PaintFocusRing(cairo, width, height);
    return FALSE; // the label draws on top
}

// SetEnabled does not make the GTK widget insensitive, so keyboard clicks arrive while the button
// is disabled too and have to be turned away here.
void RolloverImageButton::OnClicked(GtkButton*, gpointer self)
{
    auto& button = *static_cast<RolloverImageButton*>(self);
    if (button.m_enabled && button.m_action)
        button.m_action();
}

// Crossings made by a grab (the press's own) are not the pointer moving.
gboolean RolloverImageButton::OnEnter(GtkWidget*, GdkEventCrossing* event, gpointer self)
{
    auto& button = *static_cast<RolloverImageButton*>(self);
    if (event->mode != GDK_CROSSING_NORMAL)
        return FALSE;
    button.m_inside = true;
    // Coming back with the press still held shows the clicked image again, and a release then
    // counts as a click. The rollover image also needs m_active.
    if (button.m_enabled && button.m_pressed)
        button.Show(Shown::Clicked);
    else if (button.m_enabled && button.m_active)
        button.Show(Shown::Rollover);
    return FALSE;
}

gboolean RolloverImageButton::OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer self)
{
    auto& button = *static_cast<RolloverImageButton*>(self);
    if (event->mode != GDK_CROSSING_NORMAL)
        return FALSE;
    // m_pressed stays set: the press is only suspended until the pointer returns or the release
    // comes.
    button.m_inside = false;
    if (button.m_enabled && (button.m_active || button.m_pressed))
        button.Show(Shown::Normal);
    return FALSE;
}

gboolean RolloverImageButton::OnPress(GtkWidget*, GdkEventButton* event, gpointer self)
{
    auto& button = *static_cast<RolloverImageButton*>(self);
    // A double click sends an extra GDK_2BUTTON_PRESS besides its two ordinary presses, which is
    // skipped here. Returning TRUE in every case keeps the press from the toolkit, which would
    // otherwise emit "clicked" and run the action a second time.
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS || !button.m_enabled)
        return TRUE;
    button.m_pressed = true;
    // The press itself shows that the pointer is inside, even if OnEnter skipped the crossing
    // because a grab caused it.
    button.m_inside = true;
    button.Show(Shown::Clicked);
    return TRUE;
}

gboolean RolloverImageButton::OnRelease(GtkWidget*, GdkEventButton* event, gpointer self)
{
    auto& button = *static_cast<RolloverImageButton*>(self);
    if (event->button != 1 || !button.m_pressed)
        return TRUE;
    button.m_pressed = false;
    if (!button.m_enabled)
        return TRUE;
    // The state is put back before the action runs, so an action that disables this button or
    // changes its images is not overwritten afterwards.
    button.Show(Shown::Normal);
    // Released outside: no click, as a press dragged off a button is taken back.
    if (button.m_inside && button.m_action)
        button.m_action();
    return TRUE;
}

} // namespace Velmoran::UI
