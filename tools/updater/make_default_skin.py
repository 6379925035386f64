#!/usr/bin/env python3
"""Makes the updater's default skin and the bundle's own images at build time.

    make_default_skin.py DRQTOOL RESOURCES

writes RESOURCES/SkinUpdater.drq (packed with `drqtool create`) holding every image the windows
load from the skin: the backgrounds, the progress bar's two images and the four states of each
button; and beside it the bundle images of the message list (Error.png, Warning.png,
Message.png) and Localizable.strings, the bundle's localized strings. The images are plain
colours drawn here with the standard library alone, so nothing binary is kept in the sources.
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


def png(width, height, pixel):
    """An RGBA PNG whose pixel (x, y) is pixel(x, y), a 4-tuple."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def framed(width, height, fill, frame):
    """A rectangle of one colour with a one-pixel frame of another."""
    def pixel(x, y):
        edge = x in (0, width - 1) or y in (0, height - 1)
        return frame if edge else fill
    return png(width, height, pixel)


def button(fill):
    return framed(96, 28, fill, (40, 40, 48, 255))


# Each button's states: normal, the pointer over it, held down, disabled.
BUTTON_STATES = {
    "normal": (196, 200, 210, 255),
    "over": (222, 226, 236, 255),
    "down": (150, 156, 170, 255),
    "disabled": (170, 170, 170, 160),
}

SKIN = {
    "main_backgnd.png": framed(480, 160, (236, 238, 242, 255), (120, 124, 136, 255)),
    "main_backgnd_patchnote.png": framed(640, 480, (236, 238, 242, 255), (120, 124, 136, 255)),
    "pref_backgnd.png": framed(460, 320, (240, 240, 240, 255), (120, 124, 136, 255)),
    "progressbar.png": framed(300, 16, (60, 120, 200, 255), (30, 60, 110, 255)),
    "progressbar_empty.png": framed(300, 16, (210, 214, 222, 255), (30, 60, 110, 255)),
}
for base in ("btn_ok", "btn_cancel", "btn_repair"):
    for state, fill in BUTTON_STATES.items():
        SKIN["%s_%s.png" % (base, state)] = button(fill)

BUNDLE_IMAGES = {
    "Error.png": framed(16, 16, (200, 40, 40, 255), (120, 20, 20, 255)),
    "Warning.png": framed(16, 16, (230, 180, 40, 255), (140, 100, 20, 255)),
    "Message.png": framed(16, 16, (60, 120, 200, 255), (30, 60, 110, 255)),
}

STRINGS = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Language</key>
	<string>English</string>
</dict>
</plist>
"""


def write(path, data):
    temporary = path + ".new"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def main():
    drqtool, resources = sys.argv[1], sys.argv[2]
    os.makedirs(resources, exist_ok=True)
    for name, data in BUNDLE_IMAGES.items():
        write(os.path.join(resources, name), data)
    write(os.path.join(resources, "Localizable.strings"), STRINGS.encode())
    archive = os.path.join(resources, "SkinUpdater.drq")
    with tempfile.TemporaryDirectory() as sources:
        pairs = []
        for name, data in sorted(SKIN.items()):
            path = os.path.join(sources, name)
            write(path, data)
            pairs.append("%s=%s" % (name, path))
        temporary = archive + ".new"
        if os.path.exists(temporary):
            os.remove(temporary)
        subprocess.run([drqtool, "create", temporary] + pairs, check=True, stdout=subprocess.DEVNULL)
        os.replace(temporary, archive)


if __name__ == "__main__":
    main()
