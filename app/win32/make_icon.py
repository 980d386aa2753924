#!/usr/bin/env python3
"""Draws VkDrumlin.ico: a drive with a green drumlin on it, at 32x32 and 16x16 pixels, 16 colours.

Run by hand after changing the drawing (python3 make_icon.py); the build uses the committed .ico.
"""
import struct
import sys

# The standard 16-colour palette, as (blue, green, red, reserved) quads.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]  # (r, g, b)
BLACK, DARK_GREEN, DARK_GREY, LIGHT_GREY, GREEN, WHITE = 0, 2, 8, 7, 10, 15
TRANSPARENT = None


def draw(size):
    """Returns size rows (top first) of palette indices or TRANSPARENT."""
    s = size / 32.0
    px = [[TRANSPARENT] * size for _ in range(size)]
    # The drive: a box in the lower half with a dark outline and a green activity light.
    left, right = round(2 * s), size - 1 - round(2 * s)
    top, bottom = round(17 * s), size - 1 - round(3 * s)
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            edge = y in (top, bottom) or x in (left, right)
            px[y][x] = BLACK if edge else LIGHT_GREY
    for y in range(top + 1, bottom):
        px[y][right - 1] = DARK_GREY  # shade on the right side
    for x in range(left + 1, right):
        px[bottom - 1][x] = DARK_GREY  # and along the bottom
    led_y = bottom - max(2, round(4 * s))
    for x in range(right - max(2, round(6 * s)), right - max(1, round(3 * s))):
        px[led_y][x] = GREEN
    # The drumlin: a long, low hump resting on the drive, steeper at its left end.
    cx, base = (left + right) / 2.0 - 5 * s, top - 1
    half, height = (right - left) / 2.0 + 1, 10 * s
    for y in range(0, base + 1):
        for x in range(left, right + 1):
            dx = (x + 0.5 - cx) / half
            dx = dx * 1.6 if dx < 0 else dx * 0.85
            rise = base + 1 - (y + 0.5)
            if abs(dx) < 1.0 and rise <= height * (1.0 - dx * dx) ** 0.5:
                outline = rise > height * (1.0 - dx * dx) ** 0.5 - 1.2 * max(s, 0.75)
                px[y][x] = DARK_GREEN if outline else GREEN
    for x in range(left, right + 1):
        if px[base][x] is TRANSPARENT:
            px[base][x] = DARK_GREEN
    return px


def image(size):
    px = draw(size)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    xor = bytearray()
    mask = bytearray()
    for row in reversed(px):  # bitmaps are stored bottom row first
        nibbles = [(c if c is not TRANSPARENT else BLACK) for c in row]
        line = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, size, 2))
        xor += line + b'\0' * (-len(line) % 4)
        bits = 0
        mline = bytearray()
        for i, c in enumerate(row):
            bits = (bits << 1) | (1 if c is TRANSPARENT else 0)
            if i % 8 == 7:
                mline.append(bits)
                bits = 0
        mask += mline + b'\0' * (-len(mline) % 4)
    return header + palette + bytes(xor) + bytes(mask)


def main(path):
    sizes = [32, 16]
    images = [image(n) for n in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', n, n, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'VkDrumlin.ico')
