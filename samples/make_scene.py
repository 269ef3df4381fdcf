#!/usr/bin/env python3
"""Writes samples/scene.ppm: a 320 x 240 synthetic colour scene (sky and
ground gradients, a sun, a house with a roof and windows, a tree) with
deterministic Gaussian noise. Run it again to regenerate the sample."""
import math
import random
import sys

W, H = 320, 240


def clamp(v):
    return max(0, min(255, int(round(v))))


def colour_at(x, y):
    # Sky above the horizon, ground below it.
    horizon = 150 + 8 * math.sin(x / 37.0)
    if y < horizon:
        t = y / horizon
        c = (90 + 80 * t, 140 + 70 * t, 230 - 30 * t)
    else:
        t = (y - horizon) / (H - horizon)
        c = (70 + 40 * t, 140 - 40 * t, 50 + 10 * t)
    if (x - 260) ** 2 + (y - 45) ** 2 < 22 ** 2:  # sun
        c = (250, 220, 60)
    if 60 <= x < 170 and 110 <= y < 190:  # house walls
        c = (200, 170, 140)
    if 60 <= x < 170 and 70 <= y < 110 and abs(x - 115) < (y - 70) * 55 / 40 + 1:  # roof
        c = (150, 40, 35)
    for wx in (75, 135):  # windows
        if wx <= x < wx + 20 and 125 <= y < 145:
            c = (60, 90, 160)
    if 105 <= x < 125 and 150 <= y < 190:  # door
        c = (90, 55, 30)
    if 225 <= x < 237 and 130 <= y < 200:  # trunk
        c = (100, 70, 40)
    if (x - 231) ** 2 + ((y - 115) * 1.3) ** 2 < 30 ** 2:  # crown
        c = (40, 110 + 20 * math.sin(x / 5.0 + y / 7.0), 40)
    return c


def main(path):
    rng = random.Random(20261222)
    out = bytearray()
    for y in range(H):
        for x in range(W):
            r, g, b = colour_at(x, y)
            out += bytes(clamp(v + rng.gauss(0, 6)) for v in (r, g, b))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (W, H))
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "samples/scene.ppm")
