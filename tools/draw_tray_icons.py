#!/usr/bin/env python3
"""Draws the icons of the common language library (updater/lang/common/icons).

Fourteen animation frames of the tray icon (a player with two arrows circling
it, turning clockwise by 1/14 of a turn per frame), the window icon and a
static player icon. Each .ico holds a 16 x 16 and a 32 x 32 image, 32-bit with
alpha and an AND mask, which every Windows from XP on shows with smooth
edges (older ones use the mask).

The output is committed; the build only compiles it. Run again after a change:
    python3 tools/draw_tray_icons.py
"""
import math
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "updater", "lang", "common", "icons")

# Frame k of the animation -> icon group id, in the order the tray plays them.
FRAMES = [343, 344, 345, 346, 347, 342, 341, 340, 338, 354, 358, 357, 361, 359]
WINDOW_ICON = 331
STATIC_ICON = 362

BODY = (0x2B, 0x3A, 0x4A)
BODY_EDGE = (0x14, 0x1E, 0x28)
SCREEN = (0x4F, 0xC3, 0xF7)
WHEEL = (0xC8, 0xD2, 0xDC)
ARROW = (0xFF, 0x8F, 0x00)
BADGE_DOWN = (0x1E, 0x88, 0xE5)
BADGE_OK = (0x43, 0xA0, 0x47)
WHITE = (0xFF, 0xFF, 0xFF)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(p, a, b, c):
    def side(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def player(x, y, scale=1.0, cx=0.5, cy=0.5):
    """The player: a rounded body, a screen and a wheel. Colour or None."""
    w, h = 0.34 * scale, 0.54 * scale
    x0, y0, x1, y1 = cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2
    if not in_round_rect(x, y, x0, y0, x1, y1, 0.07 * scale):
        return None
    if not in_round_rect(x, y, x0 + 0.035 * scale, y0 + 0.035 * scale, x1 - 0.035 * scale, y1 - 0.035 * scale,
                         0.05 * scale):
        return BODY_EDGE
    if x0 + 0.07 * scale <= x <= x1 - 0.07 * scale and y0 + 0.07 * scale <= y <= cy + 0.0:
        return SCREEN
    if (x - cx) ** 2 + (y - (cy + 0.14 * scale)) ** 2 <= (0.085 * scale) ** 2:
        return WHEEL
    return BODY


def arrows(x, y, turn):
    """Two arrows on a circle around the player, rotated by `turn` radians."""
    R, T = 0.375, 0.10
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    a = math.atan2(dy, dx)  # y grows downwards: increasing angle is clockwise
    span = math.radians(105)
    for k in range(2):
        start = turn + k * math.pi
        rel = (a - start) % (2 * math.pi)
        if abs(r - R) <= T / 2 and rel <= span:
            return ARROW
        end = start + span
        ux, uy = math.cos(end), math.sin(end)
        base_in = (0.5 + ux * (R - T * 1.15), 0.5 + uy * (R - T * 1.15))
        base_out = (0.5 + ux * (R + T * 1.15), 0.5 + uy * (R + T * 1.15))
        tip_a = end + math.radians(32)
        tip = (0.5 + math.cos(tip_a) * R, 0.5 + math.sin(tip_a) * R)
        if in_triangle((x, y), base_in, base_out, tip):
            return ARROW
    return None


def badge(x, y, colour, mark):
    """A round badge at the lower right with a white down arrow or tick."""
    cx, cy, rad = 0.72, 0.72, 0.25
    if (x - cx) ** 2 + (y - cy) ** 2 > rad * rad:
        return None
    if mark == "down":
        if abs(x - cx) <= 0.045 and cy - 0.15 <= y <= cy + 0.02:
            return WHITE
        if in_triangle((x, y), (cx - 0.13, cy - 0.01), (cx + 0.13, cy - 0.01), (cx, cy + 0.15)):
            return WHITE
    else:
        def near(p, q, width):
            px, py = q[0] - p[0], q[1] - p[1]
            t = max(0.0, min(1.0, ((x - p[0]) * px + (y - p[1]) * py) / (px * px + py * py)))
            return math.hypot(x - p[0] - t * px, y - p[1] - t * py) <= width
        if near((cx - 0.12, cy), (cx - 0.03, cy + 0.09), 0.04) or near((cx - 0.03, cy + 0.09), (cx + 0.13, cy - 0.09),
                                                                         0.04):
            return WHITE
    return colour


def render(size, shade):
    """RGBA rows, top row first; `shade(x, y)` gives a colour or None."""
    n = 4  # samples per axis
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = shade((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(v / hits) for v in acc) + (round(255 * hits / (n * n)),))
        rows.append(row)
    return rows


def dib(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def write_ico(path, shade):
    images = [(s, dib(render(s, shade))) for s in (16, 32)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in images:
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(path, "wb") as f:
        f.write(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    for k, group in enumerate(FRAMES):
        turn = -math.pi / 2 + k * 2 * math.pi / len(FRAMES)
        write_ico(os.path.join(OUT, "icon%d.ico" % group),
                  lambda x, y, t=turn: arrows(x, y, t) or player(x, y))
    write_ico(os.path.join(OUT, "icon%d.ico" % WINDOW_ICON),
              lambda x, y: badge(x, y, BADGE_DOWN, "down") or player(x, y, 1.25, 0.4, 0.45))
    write_ico(os.path.join(OUT, "icon%d.ico" % STATIC_ICON),
              lambda x, y: badge(x, y, BADGE_OK, "tick") or player(x, y, 1.25, 0.4, 0.45))


if __name__ == "__main__":
    main()
