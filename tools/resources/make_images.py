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

The main window's panel backgrounds, each sized for its rectangle of the
1372 x 852 window at twice the density: a rounded rectangle (corner radius
16 pixels) filled with the panel's colour inside an edge band 4 pixels wide,
anti-aliased at the outer boundary only, transparent outside it. Colours as
0xAARRGGBB, all opaque:

images/BrowserPanel.png: 604 x 1590, fill 0xff17171a, edge 0xff34343c.
images/BrowserPanelExpanded.png: 2732 x 1590, fill 0xff17171a, edge 0xff34343c.
images/RoutingPanel.png: 2122 x 522, fill 0xff1c1c21, edge 0xff34343c.
images/ExpandedRoutingPanel.png: 2122 x 984, fill 0xff1c1c21, edge 0xff34343c.
images/AmpPanel.png: 2122 x 514, fill 0xff221f1c, edge 0xff3c3630.
images/CollapsedAmpPanel.png: 2122 x 52, fill 0xff221f1c, edge 0xff3c3630.
images/GenericControlPanel.png: 2122 x 542, fill 0xff1a1d21, edge 0xff34343c.

The standalone program's window buttons, masks that the top bar tints: white
strokes 8 pixels wide with round ends, the shape in the alpha channel, on a
transparent square of 80 x 80 pixels (20 x 20 at the buttons' half scale):

images/WindowExpandIcon.png: 80 x 80. A square outline (44 pixels across,
  centred): fit the window to the screen.
images/WindowCollapseIcon.png: 80 x 80. One level bar (44 pixels long),
  its centre 14 pixels below the image's: minimise.
images/WindowCloseIcon.png: 80 x 80. Two diagonals crossing at the centre
  (44 pixels along each axis): close.
The signal-flow view's blocks and wires. All are white on transparent and
drawn as masks (tinted by the view), except the empty block frame and the
unselected junction, which are drawn as they are:

images/BlockEmpty.png: 100 x 100. The frame of a block: a rounded square
  (corner radius 14, 2 pixels inside the image) filled 0xff232327 with a
  3 pixel edge 0xff4a4a52.
images/BlockSelected.png: 100 x 100. The same rounded square, filled (mask).
images/BlockOutline.png: 100 x 100. The rounded square's edge only, 5 pixels
  wide (mask).
images/SplitDiamond.png: 104 x 104. A junction: a square turned by 45 degrees
  (its corners 8 pixels inside the image) filled 0xff2c2c31 with a 4 pixel
  edge 0xff8a8a8a.
images/SplitDiamondSelected.png: 104 x 104. The same diamond, filled (mask).
images/RoutingCorner1.png to images/RoutingCorner4.png: 52 x 52 each. The four
  bends of the 4 pixel wire (2 pixels on screen) through the image's centre,
  rounded with radius 12, for nine-slicing with 4 pixel insets: 1 leads right
  and down, 2 left and down, 3 up and right, 4 up and left (masks).
images/blockIcons/<Name>.png: 112 x 112 masks, one glyph each, drawn in the
  box from (22, 14) to (90, 74) so that they sit above a block's label:
  Amp (a cabinet with three knobs), Drive (a clipped wave), NAM (three joined
  nodes), Cab (a box with a speaker), Boost (an arrow up), Compressor (two
  arrows pressing on a bar), EQ (three sliders), TimeBased (three fading
  bars), Gate (a square pulse), Modulation (a sine wave), Input (an arrow
  into a bar) and Output (an arrow out of a bar).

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


PANEL_RADIUS = 16.0
PANEL_EDGE = 4.0
BROWSER = (0xFF17171A, 0xFF34343C)
ROUTING = (0xFF1C1C21, 0xFF34343C)
AMP = (0xFF221F1C, 0xFF3C3630)
CONTROLS = (0xFF1A1D21, 0xFF34343C)


def argb(value):
    """0xAARRGGBB as r, g, b, a in 0..1."""
    return tuple(((value >> shift) & 0xFF) / 255.0 for shift in (16, 8, 0, 24))


def panel(width, height, colours):
    """A panel background of width x height pixels. Computed per pixel from
    the signed distance to the rounded outline (the images are too large to
    supersample): coverage is 0.5 minus the distance, clamped."""
    fill, edge = argb(colours[0]), argb(colours[1])
    x = np.arange(width, dtype=np.float64) + 0.5
    y = np.arange(height, dtype=np.float64) + 0.5
    x, y = np.meshgrid(x, y)
    # Distance to a rectangle shrunk by the radius, minus the radius.
    qx = np.abs(x - width / 2.0) - (width / 2.0 - PANEL_RADIUS)
    qy = np.abs(y - height / 2.0) - (height / 2.0 - PANEL_RADIUS)
    outside = np.hypot(np.maximum(qx, 0.0), np.maximum(qy, 0.0))
    distance = outside + np.minimum(np.maximum(qx, qy), 0.0) - PANEL_RADIUS
    coverage = np.clip(0.5 - distance, 0.0, 1.0)
    in_edge = distance > -PANEL_EDGE
    rgb = np.where(in_edge[..., None], np.array(edge[:3]), np.array(fill[:3]))
    alpha = coverage * np.where(in_edge, edge[3], fill[3])
    out = np.concatenate([rgb, alpha[..., None]], axis=-1)
    return np.clip(np.rint(out * 255.0), 0, 255).astype(np.uint8)


WINDOW_ICON = 80
WINDOW_STROKE = 4.0  # half the stroke width
WINDOW_REACH = 22.0  # half the shapes' extent


def window_icon(segments):
    """A white mask of the given segments (in pixels from the centre)."""
    x, y = sample_grid(WINDOW_ICON)
    coverage = np.zeros(x.shape)
    for start, end in segments:
        coverage = np.maximum(coverage, segment(x, y, *start, *end, WINDOW_STROKE))
    image = np.zeros(x.shape + (4,))
    over(image, (1.0, 1.0, 1.0, 1.0), coverage)
    return downsample(image)


def window_expand_icon():
    r = WINDOW_REACH
    corners = [(-r, -r), (r, -r), (r, r), (-r, r)]
    return window_icon([(corners[i], corners[(i + 1) % 4]) for i in range(4)])


def window_collapse_icon():
    return window_icon([((-WINDOW_REACH, 14.0), (WINDOW_REACH, 14.0))])


def window_close_icon():
    r = WINDOW_REACH
    return window_icon([((-r, -r), (r, r)), ((r, -r), (-r, r))])
WHITE = (1.0, 1.0, 1.0, 1.0)


def canvas(size):
    """Sample coordinates of a size x size image measured from its top-left
    corner, and an empty premultiplied image to draw into."""
    x, y = sample_grid(size)
    return x + size / 2.0, y + size / 2.0, np.zeros(x.shape + (4,))


def rounded_box_distance(x, y, cx, cy, half, radius):
    """Signed distance to a square of half-width `half` with rounded corners."""
    qx = np.abs(x - cx) - (half - radius)
    qy = np.abs(y - cy) - (half - radius)
    outside = np.hypot(np.maximum(qx, 0.0), np.maximum(qy, 0.0))
    return outside + np.minimum(np.maximum(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by, half_width):
    """Coverage of a line with round ends from (ax, ay) to (bx, by)."""
    dx, dy = bx - ax, by - ay
    t = np.clip(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0)
    px, py = x - ax - t * dx, y - ay - t * dy
    return (px * px + py * py <= half_width * half_width).astype(np.float64)


def polyline(x, y, points, half_width):
    cover = np.zeros(x.shape)
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        cover = np.maximum(cover, segment(x, y, ax, ay, bx, by, half_width))
    return cover


def disc(x, y, cx, cy, r):
    return ((x - cx) ** 2 + (y - cy) ** 2 <= r * r).astype(np.float64)


def ring(x, y, cx, cy, r, half_width):
    return (np.abs(np.hypot(x - cx, y - cy) - r) <= half_width).astype(np.float64)


def box(x, y, x0, y0, x1, y1):
    return ((x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)).astype(np.float64)


def box_outline(x, y, x0, y0, x1, y1, width):
    return box(x, y, x0, y0, x1, y1) * (1.0 - box(x, y, x0 + width, y0 + width, x1 - width, y1 - width))


def triangle(x, y, a, b, c):
    """Coverage of the triangle a, b, c (either winding)."""
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    inside = ((s1 >= 0) & (s2 >= 0) & (s3 >= 0)) | ((s1 <= 0) & (s2 <= 0) & (s3 <= 0))
    return inside.astype(np.float64)


def mask(size, cover):
    image = np.zeros(cover.shape + (4,))
    over(image, WHITE, np.clip(cover, 0.0, 1.0))
    return downsample(image)


BLOCK = 100
BLOCK_HALF = 48.0
BLOCK_RADIUS = 14.0


def block_empty():
    x, y, image = canvas(BLOCK)
    d = rounded_box_distance(x, y, 50.0, 50.0, BLOCK_HALF, BLOCK_RADIUS)
    over(image, argb(0xFF4A4A52), (d <= 0.0).astype(np.float64))
    over(image, argb(0xFF232327), (d <= -3.0).astype(np.float64))
    return downsample(image)


def block_selected():
    x, y, _ = canvas(BLOCK)
    d = rounded_box_distance(x, y, 50.0, 50.0, BLOCK_HALF, BLOCK_RADIUS)
    return mask(BLOCK, (d <= 0.0).astype(np.float64))


def block_outline():
    x, y, _ = canvas(BLOCK)
    d = rounded_box_distance(x, y, 50.0, 50.0, BLOCK_HALF, BLOCK_RADIUS)
    return mask(BLOCK, ((d <= 0.0) & (d > -5.0)).astype(np.float64))


DIAMOND = 104


def diamond_distance(x, y):
    """Distance in the diamond's own metric: 0 on its edge, negative inside."""
    return (np.abs(x - 52.0) + np.abs(y - 52.0) - 44.0) / np.sqrt(2.0)


def split_diamond():
    x, y, image = canvas(DIAMOND)
    d = diamond_distance(x, y)
    over(image, argb(0xFF8A8A8A), (d <= 0.0).astype(np.float64))
    over(image, argb(0xFF2C2C31), (d <= -4.0).astype(np.float64))
    return downsample(image)


def split_diamond_selected():
    x, y, _ = canvas(DIAMOND)
    return mask(DIAMOND, (diamond_distance(x, y) <= 0.0).astype(np.float64))


CORNER = 52
WIRE_HALF = 2.0
BEND = 12.0


def routing_corner(right, down):
    """A bend of the wire from the image's centre towards the right (or left)
    edge and the bottom (or top) edge, drawn for the right-and-down case and
    mirrored."""
    x, y, _ = canvas(CORNER)
    if not right:
        x = CORNER - x
    if not down:
        y = CORNER - y
    c = CORNER / 2.0
    horizontal = box(x, y, c + BEND, c - WIRE_HALF, CORNER + 1.0, c + WIRE_HALF)
    vertical = box(x, y, c - WIRE_HALF, c + BEND, c + WIRE_HALF, CORNER + 1.0)
    in_quarter = (x <= c + BEND) & (y <= c + BEND)
    arc = ring(x, y, c + BEND, c + BEND, BEND, WIRE_HALF) * in_quarter
    return mask(CORNER, np.maximum(np.maximum(horizontal, vertical), arc))


ICON = 112


def icon(draw):
    def make():
        x, y, _ = canvas(ICON)
        return mask(ICON, draw(x, y))
    return make


def amp_icon(x, y):
    cover = box_outline(x, y, 24, 18, 88, 70, 5)
    for cx in (40, 56, 72):
        cover = np.maximum(cover, disc(x, y, cx, 34, 5))
    return np.maximum(cover, box(x, y, 32, 50, 80, 55))


def drive_icon(x, y):
    return polyline(x, y, [(24, 56), (36, 28), (50, 28), (62, 56), (76, 56), (88, 28)], 3.5)


def nam_icon(x, y):
    nodes = [(32, 60), (56, 24), (80, 60)]
    cover = polyline(x, y, nodes + [nodes[0]], 2.5)
    for cx, cy in nodes:
        cover = np.maximum(cover, disc(x, y, cx, cy, 8))
    return cover


def cab_icon(x, y):
    cover = box_outline(x, y, 28, 14, 84, 74, 5)
    cover = np.maximum(cover, ring(x, y, 56, 44, 17, 3))
    return np.maximum(cover, disc(x, y, 56, 44, 5))


def boost_icon(x, y):
    cover = triangle(x, y, (56, 14), (34, 40), (78, 40))
    return np.maximum(cover, box(x, y, 49, 38, 63, 74))


def compressor_icon(x, y):
    cover = box(x, y, 24, 41, 88, 47)
    cover = np.maximum(cover, triangle(x, y, (42, 14), (70, 14), (56, 34)))
    return np.maximum(cover, triangle(x, y, (42, 74), (70, 74), (56, 54)))


def eq_icon(x, y):
    cover = np.zeros(x.shape)
    for cx, knob in ((36, 54), (56, 30), (76, 46)):
        cover = np.maximum(cover, segment(x, y, cx, 16, cx, 72, 2))
        cover = np.maximum(cover, box(x, y, cx - 8, knob - 4, cx + 8, knob + 4))
    return cover


def time_based_icon(x, y):
    cover = np.zeros(x.shape)
    for left, top in ((26, 14), (48, 30), (70, 46)):
        cover = np.maximum(cover, box(x, y, left, top, left + 14, 74))
    return cover


def gate_icon(x, y):
    return polyline(x, y, [(22, 66), (38, 66), (38, 22), (74, 22), (74, 66), (90, 66)], 3.5)


def modulation_icon(x, y):
    t = np.linspace(0.0, 1.0, 49)
    points = list(zip(24 + 64 * t, 44 - 22 * np.sin(2.0 * np.pi * t)))
    return polyline(x, y, points, 3.5)


def input_icon(x, y):
    cover = segment(x, y, 24, 44, 64, 44, 3.5)
    cover = np.maximum(cover, triangle(x, y, (60, 30), (60, 58), (76, 44)))
    return np.maximum(cover, box(x, y, 80, 16, 88, 72))


def output_icon(x, y):
    cover = box(x, y, 24, 16, 32, 72)
    cover = np.maximum(cover, segment(x, y, 40, 44, 74, 44, 3.5))
    return np.maximum(cover, triangle(x, y, (72, 30), (72, 58), (88, 44)))


IMAGES = {
    "images/GenericDialFilm.png": dial_film,
    "images/GenericUnipolarCoronaFilm.png": corona_film,
    "images/GenericCoronaBackground.png": corona_background,
    "images/BrowserPanel.png": lambda: panel(604, 1590, BROWSER),
    "images/BrowserPanelExpanded.png": lambda: panel(2732, 1590, BROWSER),
    "images/RoutingPanel.png": lambda: panel(2122, 522, ROUTING),
    "images/ExpandedRoutingPanel.png": lambda: panel(2122, 984, ROUTING),
    "images/AmpPanel.png": lambda: panel(2122, 514, AMP),
    "images/CollapsedAmpPanel.png": lambda: panel(2122, 52, AMP),
    "images/GenericControlPanel.png": lambda: panel(2122, 542, CONTROLS),
    "images/WindowExpandIcon.png": window_expand_icon,
    "images/WindowCollapseIcon.png": window_collapse_icon,
    "images/WindowCloseIcon.png": window_close_icon,
    "images/BlockEmpty.png": block_empty,
    "images/BlockSelected.png": block_selected,
    "images/BlockOutline.png": block_outline,
    "images/SplitDiamond.png": split_diamond,
    "images/SplitDiamondSelected.png": split_diamond_selected,
    "images/RoutingCorner1.png": lambda: routing_corner(right=True, down=True),
    "images/RoutingCorner2.png": lambda: routing_corner(right=False, down=True),
    "images/RoutingCorner3.png": lambda: routing_corner(right=True, down=False),
    "images/RoutingCorner4.png": lambda: routing_corner(right=False, down=False),
    "images/blockIcons/Amp.png": icon(amp_icon),
    "images/blockIcons/Drive.png": icon(drive_icon),
    "images/blockIcons/NAM.png": icon(nam_icon),
    "images/blockIcons/Cab.png": icon(cab_icon),
    "images/blockIcons/Boost.png": icon(boost_icon),
    "images/blockIcons/Compressor.png": icon(compressor_icon),
    "images/blockIcons/EQ.png": icon(eq_icon),
    "images/blockIcons/TimeBased.png": icon(time_based_icon),
    "images/blockIcons/Gate.png": icon(gate_icon),
    "images/blockIcons/Modulation.png": icon(modulation_icon),
    "images/blockIcons/Input.png": icon(input_icon),
    "images/blockIcons/Output.png": icon(output_icon),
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
