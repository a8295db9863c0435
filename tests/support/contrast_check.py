#!/usr/bin/env python3
"""Checks the contrast of a page's screenshot against WCAG 2.2 AA.

usage: contrast_check.py SCREENSHOT.png ITEMS.json

ITEMS.json is what tests/fixtures/contrast/collect.js returns for the page at
the moment of the screenshot. Each text box is measured on the pixels: its
background is the colour most of the box shows, its text colour the pixel that
differs most from it; the ratio must reach 4.5:1 (3:1 for large text), and so
must a placeholder on its field. A round mark (a status dot) and a pressed
toggle must stand out from what lies around them by 3:1; so must a field's
edge (or its fill) from what lies around the field, and the focus indicator
of the control focused from the keyboard (its outline against either side of
it, or without one, the control's fill against what lies around it). A colour
glyph that drew without colour is an empty box; text that the page laid out
past the window's edge, or past the box that scrolls it, shows nowhere.
Prints one line per failure and exits with 1 when there was any; the figures
measured for placeholders, edges and focus indicators are kept beside the
screenshot, in SCREENSHOT.measured.txt.
"""
import json
import subprocess
import sys
from collections import Counter


def luminance(rgb):
    def channel(c):
        c = c / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


class Image:
    def __init__(self, path):
        size = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], check=True,
                              capture_output=True, text=True).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.data = subprocess.run(["convert", path + "[0]", "-alpha", "off", "-depth", "8", "rgb:-"],
                                   check=True, capture_output=True).stdout

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def box(self, x0, y0, x1, y1):
        x0, y0 = max(0, x0), max(0, y0)
        x1, y1 = min(self.width, x1), min(self.height, y1)
        return [self.pixel(x, y) for y in range(y0, y1) for x in range(x0, x1)]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    image = Image(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        page = json.load(f)
    scale = page.get("dpr", 1)
    # A window grab may hold more than the page (a title bar above it).
    dx = max(0, (image.width - round(page["width"] * scale)) // 2)
    dy = max(0, image.height - round(page["height"] * scale))
    failures = []
    measured = []

    def most(pixels):
        return Counter(pixels).most_common(1)[0][0] if pixels else None

    def column(x, y0, y1):
        return image.box(x, y0, x + 1, y1)

    for item in page["items"]:
        if item["kind"] == "overflow":
            failures.append(f"overflow {json.dumps(item['text'])} at {int(item['x'])},{int(item['y'])}: "
                            f"runs past {item['past']}")
            continue
        x0 = dx + int(item["x"] * scale)
        y0 = dy + int(item["y"] * scale)
        x1 = dx + int((item["x"] + item["w"]) * scale + 0.999)
        y1 = dy + int((item["y"] + item["h"]) * scale + 0.999)
        inside = image.box(x0, y0, x1, y1)
        if not inside:
            continue
        # The straight middle of a box's left side, clear of rounded corners.
        my0, my1 = y0 + (y1 - y0) // 4, y1 - (y1 - y0) // 4
        if item["kind"] == "edge":
            bw = max(1, round(item["border"] * scale))
            edge = most(image.box(x0, my0, x0 + bw, my1))
            outside = most(image.box(x0 - 3, my0, x0 - 1, my1))
            fill = most(image.box(x0 + bw + 2, y0 + bw + 2, x1 - bw - 2, y1 - bw - 2))
            if edge is None or outside is None or fill is None:
                continue
            got = max(ratio(edge, outside), ratio(fill, outside))
            fg, bg = (edge, outside) if ratio(edge, outside) >= ratio(fill, outside) else (fill, outside)
            measured.append(f"edge {json.dumps(item['text'])}: {got:.2f}:1 (#{'%02x%02x%02x' % fg} on #{'%02x%02x%02x' % bg})")
            if got + 1e-6 < 3.0:
                failures.append(f"edge {json.dumps(item['text'])} at {int(item['x'])},{int(item['y'])}: "
                                f"{got:.2f}:1 (needs 3.0:1; #{'%02x%02x%02x' % fg} on #{'%02x%02x%02x' % bg})")
            continue
        if item["kind"] == "focus":
            w = round(item["outline"] * scale)
            off = round(item["offset"] * scale)
            if w > 0:
                # The outline's middle line, and the pixels just beyond each side of it.
                mid = x0 - off - (w + 1) // 2
                ring = most(column(mid, my0, my1))
                sides = [most(column(x0 - off - w - 2, my0, my1)), most(column(x0 - off + 1, my0, my1))]
            else:
                ring = most(image.box(x0 + 2, y0 + 2, x1 - 2, y1 - 2))
                sides = [most(image.box(x0 - 3, my0, x0 - 1, my1))]
            sides = [c for c in sides if c is not None]
            if ring is None or not sides:
                continue
            worst = min(sides, key=lambda c: ratio(ring, c))
            got = ratio(ring, worst)
            measured.append(f"focus {json.dumps(item['text'])}: {got:.2f}:1 (#{'%02x%02x%02x' % ring} on #{'%02x%02x%02x' % worst})")
            if got + 1e-6 < 3.0:
                failures.append(f"focus {json.dumps(item['text'])} at {int(item['x'])},{int(item['y'])}: "
                                f"{got:.2f}:1 (needs 3.0:1; #{'%02x%02x%02x' % ring} on #{'%02x%02x%02x' % worst})")
            continue
        if item["kind"] in ("text", "placeholder"):
            bg = Counter(inside).most_common(1)[0][0]
            fg = max(inside, key=lambda p: ratio(p, bg))
            need = 3.0 if item.get("large") else 4.5
            got = ratio(fg, bg)
        else:
            # The mark's own colour against the ring of pixels around it.
            m = 3 if item["kind"] == "mark" else 2
            ring = [p for p in image.box(x0 - m, y0 - m, x1 + m, y1 + m)]
            inner = Counter(image.box(x0 + 1, y0 + 1, x1 - 1, y1 - 1) or inside).most_common(1)[0][0]
            outer_counts = Counter(ring)
            for p in inside:
                outer_counts[p] -= 1
            bg = max(outer_counts.items(), key=lambda kv: kv[1])[0]
            fg = inner
            need = 3.0
            got = ratio(fg, bg)
        # A box of one colour holds no drawn text (a blank at a line's end).
        if fg == bg:
            continue
        if item["kind"] == "placeholder":
            measured.append(f"placeholder {json.dumps(item['text'])}: {got:.2f}:1 (#{'%02x%02x%02x' % fg} on #{'%02x%02x%02x' % bg})")
        if got + 1e-6 < need:
            failures.append(f"{item['kind']} {json.dumps(item['text'])} at {int(item['x'])},{int(item['y'])}: "
                            f"{got:.2f}:1 (needs {need}:1; #{'%02x%02x%02x' % fg} on #{'%02x%02x%02x' % bg})")
    for glyph in page.get("glyphs", []):
        if not glyph["coloured"]:
            failures.append(f"glyph {glyph['char']} (U+{ord(glyph['char'][0]):04X}) drew as an empty box")
    with open(sys.argv[1] + ".measured.txt", "w", encoding="utf-8") as f:
        f.writelines(line + "\n" for line in measured)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
