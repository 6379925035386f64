#pragma once
// The controls the skinned windows draw from images instead of the toolkit's own: VLProgress, a
// progress bar drawn from a full and an empty image cut where the value lies, and
// RolloverImageButton, a borderless button drawn from one of four images (normal, rollover,
// clicked, disabled) after the pointer and its own enabled flag, with its label (and the label's
// mnemonic) drawn over the image, so Stop never looks like OK, and a ring inside its edge while it
// has the keyboard's focus. Every skinned button of the windows is one of these.
//
// Threading: main thread (GTK).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace Velmoran::UI
{

// Where the bar cuts its images, in image points from the left: the filled width. The value is
// clamped to the range; an empty range (max equal to min) cuts at the left margin; a step table
// gives the filled width (after the left margin) for each of its equal steps of the range, its
// index kept inside the table. The result lies within [0, imageWidth].
struct BarGeometry
{
    double min = 0.0;
    double max = 100.0;
    double value = 0.0;
    float leftSpace = 0.0f;
    float rightSpace = 0.0f;
    const int32_t* steps = nullptr;
    int32_t stepCount = 0;
};
int BarSplit(const BarGeometry& bar, int imageWidth);

// Paints the image scaled to fill a width x height area from its origin (a skinned background or
// button).
void PaintStretched(cairo_t* cairo, GdkPixbuf* image, int width, int height);
// The keyboard's focus on a control the toolkit draws no ring for (a skinned button, a list on the
// skin): a white ring inside its edge, from 1 to 5 points in, over a dark one, seen on a light
// image and on a dark one alike.
void PaintFocusRing(cairo_t* cairo, int width, int height);

// The skin decides the colour of the words drawn over it, never the desktop's theme (dark, high
// contrast): SetSkinInk gives a background the ink that stands out more from its image, a dark
// brown over a light image, white over a dark one, and every widget marked DrawnOverSkin inside
// it takes that ink (a text view keeps a white page under the dark ink). Without an image the
// theme's own colours stay.
void SetSkinInk(GtkWidget* background, GdkPixbuf* image);
void DrawnOverSkin(GtkWidget* widget);
// The image's mean relative luminance (0 black, 1 white); 1 without an image.
double RelativeLuminance(GdkPixbuf* image);

class VLProgress
{
public:
    VLProgress();
    ~VLProgress();
    VLProgress(const VLProgress&) = delete;
    VLProgress& operator=(const VLProgress&) = delete;

    // The drawing area; its owner packs it (the bar keeps its own reference).
    GtkWidget* Widget() const { return m_widget; }

    // Set the range or the margins; the next redraw shows them.
    void SetRange(double min, double max);
    void SetSpace(float left, float right);
    void SetSpaceTop(float top, float bottom);
    // Moves the bar and redraws it.
    void SetProgress(double value);
    void SetDoubleValue(double value) { SetProgress(value); }
    // Holds a reference to each (either may be null); the empty image is optional.
    void SetProgressImage(GdkPixbuf* full, GdkPixbuf* empty);
    double MaxValue() const { return m_bar.max; }
    double DoubleValue() const { return m_bar.value; }
    // Redraws now, or marks the bar for the next time it is shown while it is hidden.
    void DrawBar();
    // The table is the caller's and must outlive its use here; not copied.
    void SetSteps(const int32_t* steps, int32_t count);
    void ResetSteps();

    // How many times the bar was drawn (tests wait for a redraw).
    int DrawCount() const { return m_draws; }

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cairo, gpointer self);
    void Draw(cairo_t* cairo);

    GtkWidget* m_widget = nullptr;
    GdkPixbuf* m_full = nullptr;
    GdkPixbuf* m_empty = nullptr;
    BarGeometry m_bar;
    float m_topSpace = 0.0f;
    float m_bottomSpace = 0.0f;
    bool m_dirty = false;
    double m_lastValue = 0.0;
    int m_draws = 0;
};

// A button's four images; null leaves that state without an image.
struct ButtonImageGroup
{
    GdkPixbuf* normal = nullptr;
    GdkPixbuf* rollover = nullptr;
    GdkPixbuf* clicked = nullptr;
    GdkPixbuf* disabled = nullptr;
};

// The installer's button labels mark their mnemonic with the first '&'; GTK's with '_'. A
// parenthesised "(&X)" after the text leaves the label whole and marks X in the text where it
// occurs; a marker before another '&' or at the end marks nothing.
std::string ToolkitMnemonic(const std::string& label);

class RolloverImageButton
{
public:
    // `enabled`: the state the window starts it in.
    explicit RolloverImageButton(bool enabled = true);
    ~RolloverImageButton();
    RolloverImageButton(const RolloverImageButton&) = delete;
    RolloverImageButton& operator=(const RolloverImageButton&) = delete;

    // A toolkit button (it takes the keyboard focus, its mnemonic and the window's default);
    // without a normal image it keeps the toolkit's look.
    GtkWidget* Widget() const { return m_box; }

    // The text drawn over the images, its mnemonic marked the installer's way (ToolkitMnemonic).
    void SetLabel(const std::string& label);
    std::string Label() const;

    // Holds a reference to each image; the button takes the normal image's size.
    void SetNormalImage(GdkPixbuf* normal, GdkPixbuf* rollover, GdkPixbuf* clicked, GdkPixbuf* disabled);
    void SetImages(const ButtonImageGroup& group);
    // The skin's image sets by base name: "_normal.png", "_over.png", "_down.png" and
    // "_disabled.png"; the bitmap set "_off.bmp" (also for disabled), "_over.bmp" and "_down.bmp";
    // and "_off", "_over", "_down", "_disabled" with the given extension.
    void SetImagesWithFilename(const std::string& base);
    void SetImagesWithBMPFilename(const std::string& base);
    void SetImagesWithFilenameAndExt(const std::string& base, const std::string& extension);

    // The button's own state: a disabled button shows its disabled image and a dimmed label,
    // ignores clicks and keys and shows no rollover; the window trace shows "enabled" or
    // "disabled".
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return m_enabled; }
    // Whether the pointer shows the rollover image.
    void SetActive(bool active) { m_active = active; }
    // Called on the main thread when a press is released over the enabled button, or when it is
    // activated from the keyboard (its mnemonic, Space, Return as the window's default).
    void SetAction(std::function<void()> action) { m_action = std::move(action); }
    void FitToContent();

private:
    enum class Shown
    {
        Normal,
        Rollover,
        Clicked,
        Disabled,
    };
    void Show(Shown shown);
    void Release();
    // Normal, rollover, clicked and disabled, by their names in the skin.
    void SetNamedImages(const std::array<std::string, 4>& names);
    static gboolean OnEnter(GtkWidget*, GdkEventCrossing*, gpointer self);
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnDraw(GtkWidget*, cairo_t* cairo, gpointer self);
    static void OnClicked(GtkButton*, gpointer self);

    GtkWidget* m_box = nullptr;
    ButtonImageGroup m_images;
    Shown m_shown = Shown::Normal;
    bool m_enabled = true;
    bool m_active = true;
    bool m_pressed = false;
    bool m_inside = false;
    std::function<void()> m_action;
};

} // namespace Velmoran::UI
