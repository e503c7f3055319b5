#!/usr/bin/python3
"""Draws the application icon (a Smith-chart-like disc with a calibration tick) as a 32-bit ICO."""
import math
import struct
import sys

SIZES = (16, 24, 32, 48, 64, 128, 256)


def pixel(x, y, n):
    c = (n - 1) / 2.0
    r = math.hypot(x - c, y - c) / (n / 2.0)
    if r > 0.96:
        return (0, 0, 0, 0)
    if r > 0.84:
        return (40, 110, 200, 255)           # rim
    # constant-resistance circle and the real axis, as on a Smith chart
    u, v = (x - c) / (n / 2.0), (y - c) / (n / 2.0)
    if abs(math.hypot(u - 0.42, v) - 0.42) < 0.06 or abs(v) < 0.045:
        return (150, 200, 255, 255)
    # check mark: the calibrated state
    if (abs((v - 0.25) + (u + 0.3)) < 0.1 and -0.5 < u < -0.1) or \
       (abs((v - 0.25) - 1.6 * (u + 0.1) * -1) < 0.12 and -0.1 <= u < 0.45):
        return (63, 185, 80, 255)
    return (18, 38, 70, 255)


def image(n):
    rows = []
    for y in range(n - 1, -1, -1):                 # BMP rows are bottom-up
        row = b''.join(struct.pack('<BBBB', b, g, r, a)
                       for (r, g, b, a) in (pixel(x, y, n) for x in range(n)))
        rows.append(row)
    xor = b''.join(rows)
    mask_row = ((n + 31) // 32) * 4
    and_mask = b'\0' * (mask_row * n)
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + xor + and_mask


def main(path):
    images = [image(n) for n in SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(SIZES, images):
        out += struct.pack('<BBBBHHII', n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'app/icons/quellix.ico')
