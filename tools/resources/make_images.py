#!/usr/bin/python3
"""Draws the interface's bitmaps into the assembled resources folder.

Run with Debian's python3 (numpy and python3-pil); the build runs it:

    /usr/bin/python3 tools/resources/make_images.py --output-dir DIR [--only NAME]

Each image is written as DIR/<name> (for example DIR/images/GenericDialFilm.png).
Nothing here is random and nothing is read from outside: the same script
gives the same pixels on every run.

The interface draws every bitmap at twice its pixel density, so a frame of
128 x 128 pixels shows as 64 x 64. Shapes are computed as coverage at 4 x 4
samples per pixel and averaged (with premultiplied colour), which gives
smooth edges without any drawing library.

Angles are in degrees clockwise from 12 o'clock, as the knobs count them.
Film strips are one column of frames, top to bottom; frame i of n shows the
value i / (n - 1).

images/GenericDialFilm.png: 127 frames of 128 x 128 (128 x 16256 pixels).
  A dark dial with a lighter rim; a white pointer turns from -135 degrees
  (frame 0) to +135 degrees (frame 126).
images/GenericUnipolarCoronaFilm.png: 127 frames of 128 x 128.
  A ring (radii 52 to 60 pixels) growing clockwise from -135 degrees: empty
  in frame 0, the whole 270 degrees in frame 126. White, the shape in the
  alpha channel: the knob draws it tinted, as a mask.
images/GenericCoronaBackground.png: 128 x 128.
  The ring's track: the same ring over the whole 270 degrees, a dim grey.

To add an image: write a function that returns it as an RGBA uint8 array,
add it to IMAGES with its name, and say what it is above.
"""

import argparse
import os
import sys

import numpy as np
from PIL import Image

SUPERSAMPLING = 4
FRAME = 128
FRAMES = 127
START_ANGLE = -135.0
END_ANGLE = 135.0

CORONA_INNER = 52.0
CORONA_OUTER = 60.0


def sample_grid(size):
    """Coordinates of the sample points of a size x size image, in pixels
    relative to its centre (x right, y down), one row per sub-row."""
    n = size * SUPERSAMPLING
    offsets = (np.arange(n, dtype=np.float64) + 0.5) / SUPERSAMPLING - size / 2.0
    x, y = np.meshgrid(offsets, offsets)
    return x, y


def clockwise_angle(x, y):
    """Degrees clockwise from 12 o'clock, in (-180, 180]."""
    return np.degrees(np.arctan2(x, -y))


def downsample(premultiplied):
    """Averages SUPERSAMPLING x SUPERSAMPLING blocks of a premultiplied
    float RGBA image and returns straight-alpha RGBA bytes."""
    h, w, _ = premultiplied.shape
    s = SUPERSAMPLING
    blocks = premultiplied.reshape(h // s, s, w // s, s, 4).mean(axis=(1, 3))
    alpha = blocks[..., 3:4]
    rgb = np.where(alpha > 0, blocks[..., :3] / np.maximum(alpha, 1e-12), 0.0)
    out = np.concatenate([rgb, alpha], axis=-1)
    return np.clip(np.rint(out * 255.0), 0, 255).astype(np.uint8)


def over(base, colour, coverage):
    """Composites a colour (r, g, b, a in 0..1) with per-sample coverage over a
    premultiplied image, in place."""
    a = colour[3] * coverage
    for c in range(3):
        base[..., c] = colour[c] * a + base[..., c] * (1.0 - a)
    base[..., 3] = a + base[..., 3] * (1.0 - a)


def capsule(x, y, angle, r0, r1, half_width):
    """Coverage of a rounded line from radius r0 to r1 along `angle`."""
    theta = np.radians(angle)
    dx, dy = np.sin(theta), -np.cos(theta)
    along = np.clip(x * dx + y * dy, r0, r1)
    px, py = x - along * dx, y - along * dy
    return (px * px + py * py <= half_width * half_width).astype(np.float64)


def frame_angle(i):
    return START_ANGLE + (END_ANGLE - START_ANGLE) * i / (FRAMES - 1)


def dial_film():
    x, y = sample_grid(FRAME)
    r = np.hypot(x, y)
    body = np.zeros(x.shape + (4,))
    over(body, (0.80, 0.80, 0.82, 1.0), (r <= 54.0).astype(np.float64))  # rim
    # The face, lit from the top: a little lighter above the centre.
    shade = np.clip(0.5 - y / 100.0, 0.0, 1.0)
    face = np.zeros(x.shape + (4,))
    face[..., 0] = face[..., 1] = 0.16 + 0.08 * shade
    face[..., 2] = 0.17 + 0.08 * shade
    inside = (r <= 50.0).astype(np.float64)
    for c in range(3):
        body[..., c] = face[..., c] * inside + body[..., c] * (1.0 - inside)
    frames = []
    for i in range(FRAMES):
        frame = body.copy()
        over(frame, (1.0, 1.0, 1.0, 1.0), capsule(x, y, frame_angle(i), 14.0, 44.0, 3.0))
        frames.append(downsample(frame))
    return np.concatenate(frames, axis=0)


def ring_coverage(x, y, end_angle):
    r = np.hypot(x, y)
    a = clockwise_angle(x, y)
    in_ring = (r >= CORONA_INNER) & (r <= CORONA_OUTER)
    return (in_ring & (a >= START_ANGLE) & (a <= end_angle)).astype(np.float64)


def corona_film():
    x, y = sample_grid(FRAME)
    frames = []
    for i in range(FRAMES):
        frame = np.zeros(x.shape + (4,))
        if i > 0:
            over(frame, (1.0, 1.0, 1.0, 1.0), ring_coverage(x, y, frame_angle(i)))
        frames.append(downsample(frame))
    return np.concatenate(frames, axis=0)


def corona_background():
    x, y = sample_grid(FRAME)
    image = np.zeros(x.shape + (4,))
    over(image, (0.33, 0.33, 0.35, 1.0), ring_coverage(x, y, END_ANGLE))
    return downsample(image)


IMAGES = {
    "images/GenericDialFilm.png": dial_film,
    "images/GenericUnipolarCoronaFilm.png": corona_film,
    "images/GenericCoronaBackground.png": corona_background,
}


def write_png(path, pixels):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    Image.fromarray(pixels, "RGBA").save(temporary, format="PNG")
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--only", choices=sorted(IMAGES), help="draw just this image")
    args = parser.parse_args()
    for name, draw in IMAGES.items():
        if args.only is None or args.only == name:
            write_png(os.path.join(args.output_dir, name), draw())
    return 0


if __name__ == "__main__":
    sys.exit(main())
