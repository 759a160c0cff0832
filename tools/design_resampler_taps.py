#!/usr/bin/python3
"""Designs the filter tables of the polyphase resampler and writes them as C++.

Run with Debian's python3 (numpy and scipy):

    /usr/bin/python3 tools/design_resampler_taps.py [--output PATH]
    /usr/bin/python3 tools/design_resampler_taps.py --table PATH [--output PATH]

The default output is src/dsp/polyphaseResamplerTaps.cpp next to this script's
repository. With --table the tables are not designed but read from a file this
script wrote, and written again with their figures measured afresh: that is
how the test checks the figures in the committed file's header. --pass-edge
moves the pass-band edge (default 20000 Hz); the test uses it to show that a
change of design does not pass for rounding noise.

The committed file is the source of truth. numpy picks SIMD kernels for the
processor it runs on (AVX-512, AVX2, baseline), so the same script with the
same packages writes coefficients whose last bits differ from one processor to
another; the test therefore compares numbers with a tolerance, never bytes.

Design, the same for all six conversions (44100, 88200, 96000 Hz <-> 48000 Hz):

- One low-pass prototype of 63 x L taps at L times the input rate, split into
  L phases of 63 taps (63 input samples per output sample).
- Pass band 0 to 20 kHz. Stop band from (lower of the two rates - 20 kHz):
  24.1 kHz for the 44.1 kHz pairs, 28 kHz for the others. With that edge every
  image and alias that lands between 0 and 20 kHz comes from the stop band;
  what falls in the transition band folds to above 20 kHz only.
- Minimum phase, for low latency: a Kaiser-windowed linear-phase filter of
  twice the length with the squared response is designed first, then its
  spectral "square root" is taken by the homomorphic (cepstral) method.
  The largest tap lies 2.5 to 4.6 input samples in; the group delay is
  about 2 to 3.7 input samples at low frequencies and rises to about 5.5 to 8.4
  towards 20 kHz.
- The squared response's magnitude is floored at 1e-13 of its peak (-260 dB,
  -130 dB for the minimum-phase filter) before its logarithm is taken. Below
  that, the magnitude of the wide transition designs (48000 Hz to 88200 and
  96000 Hz ask for about 300 dB) is the FFT's rounding noise, and the
  logarithm of noise would turn one processor's last bits into differences of
  1e-2 in the taps. 32-bit taps cannot hold more than about 130 dB anyway.
- Each phase is scaled to a DC gain of exactly 1, so the level does not
  depend on the host rate and a constant input gives a constant output.
- Coefficients are rounded to 32-bit floats; the figures written into the
  generated file's header are measured on those rounded values.

Table layout (fixed by the resampler): phase p multiplies the 63 history
samples of its window, oldest first, by c_p[k] = h[(62 - k) * L + (p * M mod L)];
step[p] = floor((p + 1) * M / L) - floor(p * M / L) input samples are consumed
after the output of phase p.
"""

import argparse
import math
import os
import re
import sys

import numpy as np
import scipy.fft as fft
import scipy.signal as signal

TAPS_PER_PHASE = 63
DEFAULT_PASS_EDGE_HZ = 20000.0
MAGNITUDE_FLOOR = 1e-13  # of the squared response's peak, see above

# (input rate, output rate) of the six conversions, in the order of the table.
CONVERSIONS = [
    (44100, 48000),
    (88200, 48000),
    (96000, 48000),
    (48000, 96000),
    (48000, 44100),
    (48000, 88200),
]


def ratio(input_rate, output_rate):
    g = math.gcd(input_rate, output_rate)
    return output_rate // g, input_rate // g  # L, M


def table_name(input_rate, output_rate):
    return "%dTo%d" % (input_rate, output_rate)


def minimum_phase(squared, n_fft):
    """The minimum-phase filter of half the length whose magnitude response is
    the square root of that of the linear-phase filter `squared` (homomorphic
    method: fold the real cepstrum of the log magnitude onto positive times)."""
    magnitude = np.abs(fft.fft(squared, n_fft))
    magnitude = np.maximum(magnitude, MAGNITUDE_FLOOR * magnitude.max())
    cepstrum = fft.ifft(0.5 * np.log(magnitude)).real
    fold = np.zeros(n_fft)
    fold[0] = 1.0
    half = (len(squared) + 1) // 2
    fold[1:half] = 2.0
    if len(squared) % 2:
        fold[half] = 1.0
    h = fft.ifft(np.exp(fft.fft(cepstrum * fold))).real
    return h[:len(squared) // 2 + len(squared) % 2]


def design_prototype(input_rate, output_rate, pass_edge):
    """The prototype h (63 * L taps, float64 before rounding)."""
    L, _ = ratio(input_rate, output_rate)
    rate = L * input_rate
    stop_edge = min(input_rate, output_rate) - pass_edge
    # The squared response: twice the length, twice the attenuation (in dB).
    length = 2 * TAPS_PER_PHASE * L - 1
    transition = 2.0 * math.pi * (stop_edge - pass_edge) / rate
    attenuation = 7.95 + 2.285 * (length - 1) * transition  # Kaiser's estimate
    beta = 0.1102 * (attenuation - 8.7)
    squared = signal.firwin(length, (pass_edge + stop_edge) / 2.0, window=("kaiser", beta), fs=rate)
    n_fft = 1 << int(math.ceil(math.log2(length * 64)))
    h = minimum_phase(squared, n_fft)
    assert len(h) == TAPS_PER_PHASE * L
    # Every phase to unity gain at 0 Hz.
    phases = h.reshape(TAPS_PER_PHASE, L)  # phases[j, q] = h[j * L + q]
    phases = phases / phases.sum(axis=0, keepdims=True)
    return phases.reshape(-1)


def table_layout(h, L, M):
    coefficients = np.empty(TAPS_PER_PHASE * L, dtype=np.float32)
    for p in range(L):
        q = (p * M) % L
        for k in range(TAPS_PER_PHASE):
            coefficients[p * TAPS_PER_PHASE + k] = h[(TAPS_PER_PHASE - 1 - k) * L + q]
    steps = [((p + 1) * M) // L - (p * M) // L for p in range(L)]
    assert sum(steps) == M
    return coefficients, steps


def prototype_of_table(coefficients, L, M):
    """The inverse of table_layout: p * M mod L visits every phase once."""
    h = np.empty(TAPS_PER_PHASE * L, dtype=np.float32)
    for p in range(L):
        q = (p * M) % L
        for k in range(TAPS_PER_PHASE):
            h[(TAPS_PER_PHASE - 1 - k) * L + q] = coefficients[p * TAPS_PER_PHASE + k]
    return h


def read_table(path):
    """The 32-bit prototypes of a file this script wrote, by conversion."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    prototypes = {}
    for input_rate, output_rate in CONVERSIONS:
        L, M = ratio(input_rate, output_rate)
        name = table_name(input_rate, output_rate)
        found = re.search(r"const float coefficients%s\[(\d+)\] = \{(.*?)\};" % name, text, re.S)
        if found is None:
            raise SystemExit("%s: no table coefficients%s" % (path, name))
        values = [v.strip() for v in found.group(2).split(",") if v.strip()]
        if int(found.group(1)) != TAPS_PER_PHASE * L or len(values) != TAPS_PER_PHASE * L:
            raise SystemExit("%s: coefficients%s does not hold %d taps" % (path, name, TAPS_PER_PHASE * L))
        coefficients = np.array([np.float32(v.rstrip("f")) for v in values], dtype=np.float32)
        prototypes[(input_rate, output_rate)] = prototype_of_table(coefficients, L, M)
    return prototypes


def measure(h32, L, input_rate, stop_edge, pass_edge):
    """Figures of the rounded prototype: pass-band deviation, stop-band level, delays."""
    rate = L * input_rate
    h = h32.astype(np.float64)
    n_fft = 1 << 22
    response = np.fft.rfft(h, n_fft) / L
    freqs = np.arange(len(response)) * rate / n_fft
    level = 20.0 * np.log10(np.maximum(np.abs(response), 1e-30))
    pass_band = level[freqs <= pass_edge]
    stop_band = level[freqs >= stop_edge]
    at = lambda f: float(np.interp(f, freqs, level))
    _, delays = signal.group_delay((h, [1.0]), w=[1.0, 1000.0, 10000.0, 20000.0], fs=rate)
    phase_gains = h.reshape(TAPS_PER_PHASE, L).sum(axis=0)
    return {
        "pass_min": float(pass_band.min()),
        "pass_max": float(pass_band.max()),
        "stop": float(stop_band.max()),
        "at": [(f, at(f)) for f in (18000.0, 22000.0, 24000.0)],
        "delays": [float(d) / L for d in delays],  # in input samples
        "peak": float(np.argmax(np.abs(h))) / L,
        "phase_gain_error": float(np.abs(phase_gains - 1.0).max()),
    }


def fmt(value):
    return np.format_float_scientific(np.float32(value), unique=True, exp_digits=2) + "f"


def generate(prototypes, pass_edge):
    """The C++ file of the given 32-bit prototypes, keyed by conversion."""
    out = []
    out.append("// Generated by tools/design_resampler_taps.py; do not edit. Regenerate with")
    out.append("//     /usr/bin/python3 tools/design_resampler_taps.py")
    out.append("//")
    out.append("// Minimum-phase low-pass prototypes of 63 taps per phase, pass band 0 to %g kHz,"
               % (pass_edge / 1000.0))
    out.append("// every phase scaled to unity gain at 0 Hz. Measured on the 32-bit coefficients:")
    tables = []
    for input_rate, output_rate in CONVERSIONS:
        L, M = ratio(input_rate, output_rate)
        stop_edge = min(input_rate, output_rate) - pass_edge
        h32 = prototypes[(input_rate, output_rate)]
        coefficients, steps = table_layout(h32, L, M)
        m = measure(h32, L, input_rate, stop_edge, pass_edge)
        out.append("//")
        out.append("// %d -> %d Hz (L %d, M %d, %d taps)" % (input_rate, output_rate, L, M, len(coefficients)))
        out.append("//   pass band 0-%g kHz flat within %.5f dB"
                   % (pass_edge / 1000.0, max(abs(m["pass_min"]), abs(m["pass_max"]))))
        out.append("//   stop band from %.1f kHz: %.1f dB or lower (every image and alias in 0-%g kHz)"
                   % (stop_edge / 1000.0, m["stop"], pass_edge / 1000.0))
        out.append("//   response " + ", ".join("%.2f dB at %.0f kHz" % (v, f / 1000.0) for f, v in m["at"]))
        out.append("//   group delay in input samples: %.2f at 0 Hz, %.2f at 1 kHz, %.2f at 10 kHz, %.2f at 20 kHz"
                   % tuple(m["delays"]))
        out.append("//   largest tap %.2f input samples in; phase gains at 0 Hz within %.1e of 1"
                   % (m["peak"], m["phase_gain_error"]))
        tables.append((input_rate, output_rate, L, M, coefficients, steps))

    out.append("")
    out.append('#include "dsp/polyphaseResamplerTaps.h"')
    out.append("")
    out.append("namespace polyphaseResamplerTaps")
    out.append("{")
    out.append("namespace")
    out.append("{")
    for input_rate, output_rate, L, M, coefficients, steps in tables:
        name = table_name(input_rate, output_rate)
        out.append("")
        out.append("const float coefficients%s[%d] = {" % (name, len(coefficients)))
        for p in range(L):
            row = coefficients[p * TAPS_PER_PHASE:(p + 1) * TAPS_PER_PHASE]
            for i in range(0, TAPS_PER_PHASE, 7):
                out.append("    " + ", ".join(fmt(v) for v in row[i:i + 7]) + ",")
        out.append("};")
        out.append("")
        out.append("const std::uint8_t steps%s[%d] = {" % (name, len(steps)))
        for i in range(0, len(steps), 40):
            out.append("    " + ", ".join(str(s) for s in steps[i:i + 40]) + ",")
        out.append("};")
    out.append("} // namespace")
    out.append("")
    out.append("const Conversion conversions[numConversions] = {")
    for input_rate, output_rate, L, M, coefficients, steps in tables:
        name = table_name(input_rate, output_rate)
        out.append("    {%d, %d, %d, %d, coefficients%s, steps%s}," % (input_rate, output_rate, L, M, name, name))
    out.append("};")
    out.append("} // namespace polyphaseResamplerTaps")
    return "\n".join(out) + "\n"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(root, "src", "dsp", "polyphaseResamplerTaps.cpp"))
    parser.add_argument("--table", help="measure the tables of this generated file instead of designing them")
    parser.add_argument("--pass-edge", type=float, default=DEFAULT_PASS_EDGE_HZ, metavar="HZ",
                        help="pass-band edge of the design (default %(default)g)")
    args = parser.parse_args()
    if not 1000.0 <= args.pass_edge < 22050.0:
        parser.error("--pass-edge must be at least 1000 and below 22050 Hz")
    if args.table:
        prototypes = read_table(args.table)
    else:
        prototypes = {
            (i, o): design_prototype(i, o, args.pass_edge).astype(np.float32) for i, o in CONVERSIONS
        }
    text = generate(prototypes, args.pass_edge)
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
