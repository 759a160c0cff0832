#!/usr/bin/python3
"""Writes audio/captureSample1.wav: the guitar phrase that the capture screens
loop through the amplifier being measured, so that the user hears it.

Four seconds of plucked strings (Karplus-Strong) at 48 kHz, mono, 24 bit.
Whatever rings past the end of the phrase is added back onto its start, so
the file is one period of a periodic signal: looped, it has no click. The
random excitations come from a fixed seed: every build writes the same
phrase (up to the last bits of the platform's arithmetic).

Usage: make_sample_loop.py --output-dir <folder>   (writes <folder>/audio/captureSample1.wav)
"""

import argparse
import os
import struct

import numpy as np

RATE = 48000
SECONDS = 4.0
TAIL_SECONDS = 3.0  # how long a string rings before it is negligible
PEAK = 0.5
LEAD_SECONDS = 0.05


def pluck(rng, freq, length):
    """One plucked string: noise in a delay line of one period, averaged and damped."""
    period = int(round(RATE / freq))
    line = np.zeros(length + period + 1)
    excitation = rng.uniform(-1.0, 1.0, period)
    line[:period] = excitation - np.mean(excitation)
    line[period] = 0.497 * line[0]
    # Every sample depends on ones at least a period back: a period at a time is one array step.
    for a in range(period + 1, length, period):
        b = min(a + period, length)
        line[a:b] = 0.497 * (line[a - period:b - period] + line[a - period - 1:b - period - 1])
    return line[:length]


def phrase(rng):
    loop = int(SECONDS * RATE)
    out = np.zeros(loop + int(TAIL_SECONDS * RATE))
    # (start in seconds, frequencies in Hz, strum spacing in seconds)
    notes = [(0.0, [82.41, 123.47, 164.81, 207.65], 0.015), (1.0, [110.0], 0), (1.25, [130.81], 0),
             (1.5, [146.83], 0), (2.0, [98.0, 146.83, 196.0, 246.94], 0.012), (3.0, [164.81], 0),
             (3.25, [146.83], 0), (3.5, [123.47], 0)]
    for start, chord, spacing in notes:
        for k, freq in enumerate(chord):
            # Nothing starts at the very start: the loop's seam lies in ringing strings.
            offset = int((LEAD_SECONDS + start + spacing * k) * RATE)
            out[offset:] += pluck(rng, freq, len(out) - offset)
    # Fold the ringing past the end back onto the start: one period of a loop.
    looped = out[:loop].copy()
    for a in range(loop, len(out), loop):
        tail = out[a:a + loop]
        looped[:len(tail)] += tail
    return looped / np.max(np.abs(looped)) * PEAK


def write_pcm24(path, samples):
    ints = np.clip(np.round(samples * 8388607.0), -8388608, 8388607).astype("<i4")
    data = ints.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 3, 3, 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()
    folder = os.path.join(args.output_dir, "audio")
    os.makedirs(folder, exist_ok=True)
    write_pcm24(os.path.join(folder, "captureSample1.wav"), phrase(np.random.default_rng(20261218)))


if __name__ == "__main__":
    main()
