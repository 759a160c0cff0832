#!/usr/bin/python3
"""Writes the showcase: a full chain of blocks and the library folder it plays.

Run with Debian's python3 (numpy only):

    /usr/bin/python3 tools/showcase/make_showcase.py OUTPUT_DIR

The build runs it into <build>/showcase (target gravelume_showcase); the
tests and benchmarks read that folder, and a new user renders it with one
command (README, "Showcase"). Everything is generated here from fixed seeds:
no recorded or third-party audio, no downloaded model. The same run gives the
same files on one machine; across processors numpy's transcendental functions
may differ in the last bit, so compare what they make with a tolerance.

OUTPUT_DIR/
  showcase.json          preset: noise gate, amp (.ampmodel), cabinet,
                         three-band EQ, delay, convolution reverb
  showcase-nam.json      the same chain with the NAM WaveNet as the amp
  riff.wav               6 s of plucked strings to play through it (48 kHz, mono)
  library/library.json   the revisions the presets name
  library/amps/showcase.ampmodel       GRU amp model: 3 layers of 32, 5 knobs
  library/amps/showcase-wavenet.nam    WaveNet of the standard size (13 802 weights)
  library/irs/cabinet-4096.wav         cabinet impulse: 4096 samples, mono
  library/irs/hall-2s.wav              reverb impulse: 2 s, stereo
"""

import json
import os
import struct
import sys

import numpy as np

RATE = 48000

# Library revision ids (UUID version 7 layout) and block type ids of the chain.
AMP_REVISION = "018f5ca5-0000-7000-8000-000000000001"
NAM_REVISION = "018f5ca5-0000-7000-8000-000000000002"
CAB_REVISION = "018f5ca5-0000-7000-8000-000000000003"
REVERB_REVISION = "018f5ca5-0000-7000-8000-000000000004"
NOISE_GATE_TYPE = "0da2d501-8f32-4f86-8e79-b292b90f315f"
THREE_BAND_EQ_TYPE = "50461e53-45df-4e92-bdda-d9d4563c9e19"
DELAY_TYPE = "ad10bd9c-45cf-456a-851f-c4ff8c280710"


def write_float_wav(path, channels, rate=RATE):
    """32-bit float WAV (format 3) of channels, a list of equal-length arrays."""
    data = np.stack([np.asarray(c, dtype="<f4") for c in channels], axis=1).tobytes()
    count = len(channels)
    fmt = struct.pack("<HHIIHHH", 3, count, rate, rate * 4 * count, 4 * count, 32, 0)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"fact" + struct.pack("<II", 4, len(channels[0]))
    body += b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def floats(array):
    """Values as float32 would hold them, written shortest-exact (9 digits)."""
    return [float("%.9g" % v) for v in np.asarray(array, dtype=np.float32).ravel()]


def nested(array):
    a = np.asarray(array, dtype=np.float32)
    if a.ndim == 1:
        return floats(a)
    return [nested(row) for row in a]


def lowpass(signal, cutoff, rate=RATE):
    """Gentle first-order low-pass applied in the frequency domain."""
    n = len(signal)
    spectrum = np.fft.rfft(signal, 2 * n)
    f = np.fft.rfftfreq(2 * n, 1.0 / rate)
    return np.fft.irfft(spectrum / (1.0 + 1j * f / cutoff), 2 * n)[:n]


def highpass(signal, cutoff, rate=RATE):
    return signal - lowpass(signal, cutoff, rate)


AMP_KNOBS = ["gain", "bass", "middle", "treble", "master"]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gru_rest_state(layers, x):
    """The layers' states once a constant input x has played for long enough:
    the state each GRU layer settles to, found by running it."""
    states = []
    for layer in layers:
        w = {key: np.asarray(value, dtype=np.float64) for key, value in layer.items()}
        h = np.zeros(len(w["bg"]))
        for _ in range(2000):
            previous = h
            reset = sigmoid(w["Wgi"] @ x + w["bg"] + w["Wgh"] @ h)
            update = sigmoid(w["Wui"] @ x + w["bu"] + w["Wuh"] @ h)
            candidate = np.tanh(reset * (w["Whh"] @ h + w["bhh"]) + w["Whi"] @ x + w["bhi"])
            h = update * h + (1.0 - update) * candidate
        assert np.max(np.abs(h - previous)) < 1e-9, "the layer does not come to rest"
        states.append(h)
        x = h
    return states[-1]


def amp_model(rng, knob_settings):
    """A schema 1 GRU amp model: 7 inputs (guitar, ripple, five knobs), three
    layers of 32 units, a dense head of 8 and a 32-tap convolution head.

    The dense head's biases are chosen so that with no guitar and no ripple,
    at the knob settings given, the model rests at an output of 0: a network
    that rests elsewhere starts with a thump (the amp block fades its output
    in and blocks DC, but the step still reaches the reverb and rings there).
    Other knob settings rest near 0, and the amp block's DC blocker takes
    what remains."""
    inputs, layers, hidden, dense, taps = 7, 3, 32, 8, 32
    scale = 0.3

    def u(*shape):
        return rng.uniform(-scale, scale, shape)

    rnn = []
    for layer in range(layers):
        width = inputs if layer == 0 else hidden
        gru = {}
        for key in ("Wgi", "Wui", "Whi"):
            gru[key] = nested(u(hidden, width))
        for key in ("Wgh", "Wuh", "Whh"):
            gru[key] = nested(u(hidden, hidden))
        for key in ("bg", "bu", "bhi", "bhh"):
            gru[key] = nested(u(hidden))
        rnn.append(gru)
    dense_w = np.float32(u(dense, hidden))
    dense_b = np.float32(u(dense))
    # Four times the scale of the other weights: a guitar at an instrument's
    # level comes out at a line level, as from an amplifier's recording output.
    conv_w = np.float32(u(taps, dense) * 4.0)

    rest = gru_rest_state(rnn, np.array([0.0, 0.0] + [knob_settings[k] for k in AMP_KNOBS]))
    # Every tap sees the same dense output at rest; moving the biases along
    # the taps' sum takes the output to 0 with the least change.
    along = conv_w.astype(np.float64).sum(axis=0)
    resting = along @ (dense_w @ rest + dense_b)
    dense_b = np.float32(dense_b - along * resting / (along @ along))
    return {
        "schemaVersion": 1,
        "schemaType": "AmpModel",
        "inputs": ["input", "ripple"] + AMP_KNOBS,
        "params": AMP_KNOBS,
        "coefData": {
            "rnn": {"type": "gru", "layers": rnn},
            "outHead": {
                "dense": {"W": nested(dense_w), "b": nested(dense_b)},
                "conv": {"W": [nested(conv_w)]},
            },
        },
    }


def bias_positions(arrays, kernel=3, layers=10):
    """Where the biases lie in a WaveNet's flat weights, arrays given as
    (inputs, channels, head, head_bias): per array the input 1x1, then per
    layer the dilated convolution (weights, then one bias per channel), the
    condition mix-in and the output 1x1 (weights, then biases), then the head
    1x1 (weights, then biases when it has them). Also returns how many
    weights the arrays hold."""
    positions, at = [], 0
    for inputs, channels, head, head_bias in arrays:
        at += inputs * channels
        for _ in range(layers):
            at += channels * channels * kernel
            positions += range(at, at + channels)
            at += channels
            at += channels  # the condition mix-in: one input, no bias
            at += channels * channels
            positions += range(at, at + channels)
            at += channels
        at += head * channels
        if head_bias:
            positions += range(at, at + head)
            at += head
    return positions, at


def wavenet_model(rng):
    """The standard WaveNet: arrays of 16 then 8 channels, kernel 3, dilations
    1 ... 512, heads of 8 then 1 (with bias)."""
    dilations = [1 << k for k in range(10)]

    def array(inputs, channels, head, head_bias):
        return {"input_size": inputs, "condition_size": 1, "head_size": head, "channels": channels,
                "kernel_size": 3, "dilations": dilations, "activation": "Tanh", "gated": False,
                "head_bias": head_bias}

    def count(inputs, channels, head, head_bias):
        per_layer = channels * channels * 3 + channels + channels + channels * channels + channels
        return inputs * channels + len(dilations) * per_layer + head * channels + (head if head_bias else 0)

    weights = count(1, 16, 8, False) + count(16, 8, 1, True) + 1  # + head scale
    assert weights == 13802, weights
    values = rng.uniform(-0.25, 0.25, weights)
    # No biases: with tanh, an odd function of its input, the model then maps
    # silence to silence and adds no offset to a played note, as an amplifier
    # behind its coupling capacitors does.
    biases, array_weights = bias_positions([(1, 16, 8, False), (16, 8, 1, True)])
    assert array_weights + 1 == weights, array_weights
    values[biases] = 0.0
    values[-1] = 0.02
    return {
        "version": "0.5.4",
        "architecture": "WaveNet",
        "config": {"layers": [array(1, 16, 8, False), array(16, 8, 1, True)], "head": None,
                   "head_scale": 0.02},
        "weights": floats(values),
        "sample_rate": RATE,
        # The NAM block raises a model by -18 dB less its declared loudness.
        # The riff through this model measures -64 dB; declared at -50, it
        # plays the chain at about the level of the GRU amp's.
        "metadata": {"name": "Showcase WaveNet", "loudness": -50.0},
    }


def cabinet_impulse(rng):
    """4096 samples: a sharp attack of band-limited noise decaying in a few
    milliseconds, the low end rolled off below ~90 Hz and the top above ~4.5 kHz
    with a resonance near 2.5 kHz, as a closed-back 4x12 sounds."""
    n = 4096
    t = np.arange(n) / RATE
    body = rng.standard_normal(n) * np.exp(-t / 0.004)
    resonance = 0.2 * np.sin(2 * np.pi * 2500 * t) * np.exp(-t / 0.0025)
    ir = highpass(lowpass(lowpass(body + resonance, 4500), 6000), 90)
    ir *= np.minimum(1.0, (n - np.arange(n)) / 256.0)  # no step at the end
    return ir / np.max(np.abs(ir)) * 0.9


def reverb_impulse(rng):
    """2 s of stereo: decorrelated noise whose highs die faster than its lows
    (about 1.6 s to -60 dB below 1 kHz, 0.5 s above), a 12 ms pre-delay, each
    band as strong on the right as on the left."""
    n = 2 * RATE
    t = np.arange(n) / RATE
    bands = []
    for _ in range(2):
        low = lowpass(rng.standard_normal(n), 1000) * np.exp(-6.91 * t / 1.6)
        high = highpass(rng.standard_normal(n), 1000) * np.exp(-6.91 * t / 0.5)
        bands.append((low, high))
    channels = []
    for low, high in bands:
        # Two draws of noise differ in energy by a decibel or more; matched per
        # band, a centred source stays in the centre of the hall.
        low = low * np.sqrt(np.sum(bands[0][0] ** 2) / np.sum(low ** 2))
        high = high * np.sqrt(np.sum(bands[0][1] ** 2) / np.sum(high ** 2))
        ir = low * 3.0 + high
        ir[: int(0.012 * RATE)] = 0.0
        ir *= np.minimum(1.0, (n - np.arange(n)) / 2400.0)
        channels.append(ir)
    peak = max(np.max(np.abs(c)) for c in channels)
    return [c / peak * 0.5 for c in channels]


def riff(rng):
    """Plucked strings (Karplus-Strong): a few open chords and single notes."""
    seconds = 6.0
    out = np.zeros(int(seconds * RATE))
    notes = [(0.0, [82.41, 123.47, 164.81]), (1.0, [110.0, 164.81, 220.0]), (2.0, [146.83]),
             (2.4, [174.61]), (2.8, [196.0]), (3.2, [82.41, 123.47, 164.81, 207.65, 246.94, 329.63])]
    for start, chord in notes:
        for k, freq in enumerate(chord):
            period = int(round(RATE / freq))
            length = len(out) - int((start + 0.012 * k) * RATE)
            line = np.zeros(length + period + 1)
            line[:period] = rng.uniform(-1.0, 1.0, period)
            # y[n] = 0.996 (y[n-P] + y[n-P-1]) / 2: every sample depends on ones
            # at least a period back, so a period at a time is one array step.
            line[period] = 0.498 * line[0]
            for a in range(period + 1, length, period):
                b = min(a + period, length)
                line[a:b] = 0.498 * (line[a - period:b - period] + line[a - period - 1:b - period - 1])
            offset = int((start + 0.012 * k) * RATE)
            out[offset:] += line[:length] * 0.12
    return out / np.max(np.abs(out)) * 0.5


def slot(instance_number, descriptor, params):
    return {"enabled": True,
            "instance": {"id": "5ca5e000-0000-4000-8000-%012d" % instance_number,
                         "descriptor": descriptor,
                         "params": {k: {"type": "double", "value": v} for k, v in params.items()}}}


def system_block(type_id):
    return {"type": "systemBlock", "value": {"type": type_id, "ctorParams": {}}}


def library_block(revision):
    return {"type": "libraryBlock", "value": {"itemRevisionId": revision}}


def preset(amp_descriptor, amp_params):
    chain = [
        (system_block(NOISE_GATE_TYPE), {"thresh": -72.0}),
        (amp_descriptor, amp_params),
        (library_block(CAB_REVISION), {}),
        (system_block(THREE_BAND_EQ_TYPE), {"lowGain": 2.0, "midGain": -3.0, "midFreq": 800.0,
                                            "highGain": 1.5}),
        (system_block(DELAY_TYPE), {"time": 0.32, "feedback": 0.3, "mix": 0.2}),
        (library_block(REVERB_REVISION), {"mix": 0.25}),
    ]
    slots, routing = {}, []
    for n, (descriptor, params) in enumerate(chain, start=1):
        slot_id = "5ca5e000-0000-4000-8000-%012d" % n
        slots[slot_id] = slot(1000 + n, descriptor, params)
        routing.append({"type": "slot", "value": slot_id})
    return {"schemaVersion": 4, "graph": {"slots": slots, "routing": routing}}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_showcase.py OUTPUT_DIR")
    out = sys.argv[1]
    for folder in ("library/amps", "library/irs"):
        os.makedirs(os.path.join(out, folder), exist_ok=True)

    def dump(name, document):
        with open(os.path.join(out, name), "w") as f:
            json.dump(document, f, separators=(",", ":"))

    # One generator per file, so changing one leaves the others as they were.
    # The knobs where the amp block starts them, so that nothing moves when
    # the chain starts; the ripple input (mains hum) at 0: the showcase amp
    # plays the guitar, not hum.
    amp_settings = {knob: 0.5 for knob in AMP_KNOBS}
    dump("library/amps/showcase.ampmodel", amp_model(np.random.default_rng(101), amp_settings))
    dump("library/amps/showcase-wavenet.nam", wavenet_model(np.random.default_rng(102)))
    write_float_wav(os.path.join(out, "library/irs/cabinet-4096.wav"),
                    [cabinet_impulse(np.random.default_rng(103))])
    write_float_wav(os.path.join(out, "library/irs/hall-2s.wav"), reverb_impulse(np.random.default_rng(104)))
    write_float_wav(os.path.join(out, "riff.wav"), [riff(np.random.default_rng(105))])
    dump("library/library.json", {"revisions": {
        AMP_REVISION: {"type": "AmpModel", "name": "Showcase GRU amp", "file": "amps/showcase.ampmodel"},
        NAM_REVISION: {"type": "NAMModel", "name": "Showcase WaveNet", "file": "amps/showcase-wavenet.nam"},
        CAB_REVISION: {"type": "CabIR", "name": "Showcase 4x12", "file": "irs/cabinet-4096.wav"},
        REVERB_REVISION: {"type": "ReverbIR", "name": "Showcase hall", "file": "irs/hall-2s.wav"},
    }})
    dump("showcase.json", preset(library_block(AMP_REVISION), dict(amp_settings, ripple=0.0, outLevel=-6.0)))
    dump("showcase-nam.json", preset(library_block(NAM_REVISION),
                                      {"gain": 0.6, "bass": 0.5, "middle": 0.6, "treble": 0.55, "outLevel": -6.0}))


if __name__ == "__main__":
    main()
