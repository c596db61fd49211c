#!/usr/bin/env python3
"""Draws Brindel's icon: a gold medallion around a slice of wood bearing a golden sprig.

Writes a Windows .ico with five images (16, 32, 48, 64 and 256 pixels): the small ones as
32-bit bitmaps, the 256-pixel one as PNG, as Windows expects. Standard library only.

Usage: make_icon.py OUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 256)
SAMPLES = 4  # per axis, for smooth edges

GOLD = (214, 168, 56)
GOLD_LIGHT = (250, 222, 130)
GOLD_DARK = (130, 92, 22)
WOOD_LIGHT = (176, 118, 66)
WOOD_DARK = (118, 70, 34)
OUTLINE = (84, 50, 18)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def in_leaf(px, py, cx, cy, angle, length, width):
    c, s = math.cos(angle), math.sin(angle)
    u = (px - cx) * c + (py - cy) * s
    v = -(px - cx) * s + (py - cy) * c
    return (u / length) ** 2 + (v / width) ** 2


# The sprig: a stem from lower left to upper right, leaves alternating along it.
STEM = (-0.46, 0.44, 0.30, -0.32)


def _on_stem(t):
    return STEM[0] + (STEM[2] - STEM[0]) * t, STEM[1] + (STEM[3] - STEM[1]) * t


LEAVES = (  # base x, base y, direction, half length, half width
    _on_stem(0.28) + (-1.90, 0.20, 0.080),
    _on_stem(0.46) + (0.33, 0.20, 0.080),
    _on_stem(0.66) + (-1.90, 0.17, 0.070),
    _on_stem(0.80) + (0.33, 0.15, 0.065),
    _on_stem(1.00) + (-0.79, 0.15, 0.065),
)


def emblem(x, y):
    """Colour of the sprig at (x, y), or None outside it."""
    stem = seg_dist(x, y, *STEM)
    best = None
    for cx, cy, ang, ln, wd in LEAVES:
        e = in_leaf(x, y, cx + ln * math.cos(ang), cy + ln * math.sin(ang), ang, ln, wd)
        if best is None or e < best[0]:
            best = (e, cx, cy, ang, ln)
    if stem < 0.030 or best[0] < 1.0:
        shade = 0.5 + 0.5 * (-(x + y) / 1.5)
        return mix(GOLD, GOLD_LIGHT, shade)
    if stem < 0.055 or best[0] < 1.45:
        return OUTLINE
    return None


def shade(x, y):
    """RGBA of one sample; x, y in [-1, 1], y pointing down."""
    r = math.hypot(x, y)
    if r > 0.98:
        return None
    light = -(x + y) / (1.4142 * max(r, 1e-6))  # from the upper left
    if r > 0.80:
        if r > 0.955 or r < 0.825:
            return GOLD_DARK
        t = (r - 0.825) / 0.13  # bevel: lit on the inside, darker towards the rim
        base = mix(GOLD_LIGHT, GOLD, t)
        return mix(base, GOLD_DARK, 0.35 - 0.35 * light) if light < 0 else mix(base, GOLD_LIGHT, 0.4 * light)
    col = emblem(x, y)
    if col is not None:
        return col
    # Growth rings, slightly off centre and wavy, like a cut branch.
    ox, oy = x - 0.07, y + 0.05
    rr = math.hypot(ox, oy)
    theta = math.atan2(oy, ox)
    wave = rr + 0.012 * math.sin(3 * theta + 1.3) + 0.006 * math.sin(7 * theta)
    ring = 0.5 + 0.5 * math.sin(wave * 2 * math.pi * 6.5)
    wood = mix(WOOD_DARK, WOOD_LIGHT, 0.35 + 0.65 * ring)
    return mix(wood, (255, 240, 210), 0.12 * max(0.0, -(x + y)))


def render(size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    c = shade(x, y)
                    if c is not None:
                        cover += 1
                        for i in range(3):
                            acc[i] += c[i]
            if cover:
                rgb = tuple(int(round(acc[i] / cover)) for i in range(3))
                a = int(round(255 * cover / (SAMPLES * SAMPLES)))
            else:
                rgb, a = (0, 0, 0), 0
            row.append(rgb + (a,))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for i, p in enumerate(row):
            if p[3] == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + pixels + bytes(mask)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= 256 else dib(rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
