#!/usr/bin/env python3
"""Makes the updater's default skin and the bundle's own images at build time.

    make_default_skin.py DRQTOOL RESOURCES

writes RESOURCES/SkinUpdater.drq (packed with `drqtool create`) holding every image the windows
load from the skin: the backgrounds (with the game's name), the progress bar's two images (with
their end caps) and the four states of each button (normal, pointer over, held down, disabled);
and beside it the bundle images of the message list (Error.png, Warning.png, Message.png) and
Localizable.strings, the bundle's localized strings. Everything is drawn here by ImageMagick's
`convert` with the DejaVu fonts, so nothing binary is kept in the sources. The buttons' labels are
not in the images: each button draws its own label over them.
"""

import os
import subprocess
import sys
import tempfile

# Named by its path: another `convert` may come first on PATH.
CONVERT = "/usr/bin/convert"
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
TITLE_FONT = os.path.join(FONT_DIR, "DejaVuSerif-Bold.ttf")
TEXT_FONT = os.path.join(FONT_DIR, "DejaVuSans.ttf")

GAME = "Orrenhold"
# The parchment of the windows and the ink of their lettering.
PAPER_TOP, PAPER_BOTTOM = "#f7f1e3", "#e3d6ba"
INK, GOLD, RULE = "#5a1e12", "#b8862b", "#8c6a3a"

# The progress bar's images: the side margins the window gives the bar are its end caps.
BAR_WIDTH, BAR_HEIGHT, BAR_CAP = 480, 18, 13

# Each button's colours by state, top to bottom of its gradient, and its frame.
BUTTONS = {
    "btn_cancel": {"normal": ("#c0453a", "#8a2018"), "over": ("#d8625a", "#a8352c"),
                   "down": ("#7a1a12", "#a8352c"), "frame": "#4a0e08"},
    "btn_ok": {"normal": ("#4f9a3c", "#2d6a1e"), "over": ("#6cb858", "#3f8530"),
               "down": ("#24561a", "#3f8530"), "frame": "#173d10"},
    "btn_repair": {"normal": ("#c98a2a", "#94600f"), "over": ("#dea444", "#ad7420"),
                   "down": ("#7f520c", "#ad7420"), "frame": "#4d3206"},
}
DISABLED = ("#7a7a7a", "#5e5e5e")
BUTTON_WIDTH, BUTTON_HEIGHT = 104, 30


def convert(*arguments):
    subprocess.run([CONVERT, *arguments], check=True, stdout=subprocess.DEVNULL)


def parchment(width, height):
    """The arguments that draw parchment with a gilt frame."""
    return ["-size", "%dx%d" % (width, height), "gradient:%s-%s" % (PAPER_TOP, PAPER_BOTTOM),
            "-fill", "none", "-stroke", GOLD, "-strokewidth", "3",
            "-draw", "rectangle 2,2 %d,%d" % (width - 3, height - 3),
            "-stroke", RULE, "-strokewidth", "1",
            "-draw", "rectangle 6,6 %d,%d" % (width - 7, height - 7)]


def background(path, width, height, subtitle):
    """Parchment with the game's name in the top band (the windows keep their controls under it)
    and a rule under it."""
    convert(*parchment(width, height),
            "-draw", "line 24,58 %d,58" % (width - 25),
            "-stroke", "none", "-fill", INK, "-font", TITLE_FONT, "-pointsize", "30",
            "-annotate", "+24+44", GAME,
            "-fill", RULE, "-font", TEXT_FONT, "-pointsize", "13",
            "-gravity", "NorthEast", "-annotate", "+26+30", subtitle,
            "PNG32:" + path)


def bar(path, fill):
    """The bar's trough (or its fill) between two rounded end caps of BAR_CAP points."""
    w, h, cap = BAR_WIDTH, BAR_HEIGHT, BAR_CAP
    convert("-size", "%dx%d" % (w, h), "xc:none",
            # The trough or the fill, inside the caps.
            "(", "-size", "%dx%d" % (w - 2 * cap + 2, h - 6), "gradient:%s-%s" % fill, ")",
            "-geometry", "+%d+3" % (cap - 1), "-composite",
            # The caps: gilt half-rounds closing both ends, and a thin frame joining them.
            "-fill", "none", "-stroke", RULE, "-strokewidth", "1",
            "-draw", "line %d,2 %d,2" % (cap, w - cap - 1),
            "-draw", "line %d,%d %d,%d" % (cap, h - 3, w - cap - 1, h - 3),
            "-stroke", "#6b4b1f", "-fill", GOLD,
            "-draw", "roundrectangle 1,1 %d,%d 6,6" % (cap - 1, h - 2),
            "-draw", "roundrectangle %d,1 %d,%d 6,6" % (w - cap, w - 2, h - 2),
            "PNG32:" + path)


def button(path, colours, frame):
    w, h = BUTTON_WIDTH, BUTTON_HEIGHT
    convert("-size", "%dx%d" % (w, h), "xc:none",
            # The gradient cut to a rounded rectangle.
            "(", "-size", "%dx%d" % (w - 2, h - 2), "gradient:%s-%s" % colours, "-alpha", "set",
            "(", "-size", "%dx%d" % (w - 2, h - 2), "xc:none", "-fill", "white",
            "-draw", "roundrectangle 0,0 %d,%d 7,7" % (w - 3, h - 3), ")",
            "-compose", "DstIn", "-composite", ")",
            "-geometry", "+1+1", "-compose", "Over", "-composite",
            "-fill", "none", "-stroke", frame, "-strokewidth", "1.5",
            "-draw", "roundrectangle 1,1 %d,%d 7,7" % (w - 2, h - 2),
            "-stroke", "#ffffff60", "-strokewidth", "1",
            "-draw", "line 8,3 %d,3" % (w - 9),
            "PNG32:" + path)


def icon(path, fill, frame, mark):
    convert("-size", "16x16", "xc:none", "-fill", fill, "-stroke", frame,
            "-draw", "circle 7.5,7.5 7.5,1", "-stroke", "none", "-fill", "white",
            "-font", TITLE_FONT, "-pointsize", "11", "-gravity", "center", "-annotate", "+0+0", mark,
            "PNG32:" + path)


STRINGS = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Language</key>
	<string>English</string>
</dict>
</plist>
"""


def make_skin(folder):
    """The skin's images in the folder, by their names in the archive."""
    names = {
        "main_backgnd.png": lambda p: background(p, 520, 200, "Update"),
        "main_backgnd_patchnote.png": lambda p: background(p, 560, 540, "Release notes"),
        # The error sheet is stretched to its list: no lettering to stretch with it.
        "pref_backgnd.png": lambda p: convert(*parchment(480, 240), "PNG32:" + p),
        "progressbar.png": lambda p: bar(p, ("#e9c25a", "#a8741c")),
        "progressbar_empty.png": lambda p: bar(p, ("#3d3327", "#5c4e3b")),
    }
    for base, colours in BUTTONS.items():
        for state in ("normal", "over", "down"):
            names["%s_%s.png" % (base, state)] = (lambda c, f: lambda p: button(p, c, f))(colours[state],
                                                                                        colours["frame"])
        names["%s_disabled.png" % base] = lambda p: button(p, DISABLED, "#3c3c3c")
    paths = []
    for name, draw in sorted(names.items()):
        path = os.path.join(folder, name)
        draw(path)
        paths.append((name, path))
    return paths


def main():
    drqtool, resources = sys.argv[1], sys.argv[2]
    os.makedirs(resources, exist_ok=True)
    icon(os.path.join(resources, "Error.png"), "#c8281e", "#7a140c", "!")
    icon(os.path.join(resources, "Warning.png"), "#e0a81e", "#8c6410", "!")
    icon(os.path.join(resources, "Message.png"), "#3c78c8", "#1e3c6e", "i")
    temporary = os.path.join(resources, "Localizable.strings.new")
    with open(temporary, "w") as out:
        out.write(STRINGS)
    os.replace(temporary, os.path.join(resources, "Localizable.strings"))
    archive = os.path.join(resources, "SkinUpdater.drq")
    with tempfile.TemporaryDirectory() as sources:
        pairs = ["%s=%s" % pair for pair in make_skin(sources)]
        temporary = archive + ".new"
        if os.path.exists(temporary):
            os.remove(temporary)
        subprocess.run([drqtool, "create", temporary] + pairs, check=True, stdout=subprocess.DEVNULL)
        os.replace(temporary, archive)


if __name__ == "__main__":
    main()
