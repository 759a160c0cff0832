#!/usr/bin/python3
"""Designs the two test signals of the capture workflow and writes them as WAV.

Run with Debian's python3 (numpy and scipy):

    /usr/bin/python3 tools/design_capture_signals.py [--output-dir DIR] [--only NAME]

The default output folder is resources/audio of this repository. The files
are committed: an input signal version ("v0_4") names one fixed signal, the
one the capture's recording is paired with when a model is trained, so the
program installs these exact files instead of making them at build time.
Running the script again gives the same samples up to the last bit or so
(numpy's random generator is PCG64 with a fixed seed; its transcendental
functions may differ in the last bit between processors), which the tests
check with a tolerance.

Both files: 48000 Hz, one channel, 24-bit PCM, peak exactly -1 dBFS
(TOP_LEVEL_DB; every section that plays at the top level is scaled to it, so
the device under test is driven as hard by the check as by the acquisition).

captureCheck_v0.wav, the signal check (1.5 s):
  0.25 s silence, 1.0 s of noise at the top level, 0.25 s silence.
  - The level test takes the return's peak while this plays: noise at the
    acquisition's top level and with its spectrum drives the device as hard
    as the loudest parts of the acquisition, so a return between -40 and
    -6 dBFS here means the acquisition's recording will neither clip nor
    drown in the interface's noise.
  - The latency test cross-correlates this signal with its recording and
    takes the earliest of the strongest correlation peaks. White noise has
    the sharpest autocorrelation there is: one peak at lag 0 and nothing
    above about 3 % of it at other lags (checked below: under 5 % at every
    local maximum of lags 1 ... 16383, the range the estimate searches), so
    the peak found is the delay of the return, not a side lobe.
  - Band limits: a 2nd-order high-pass at 30 Hz (no DC or subsonic content
    to push a speaker or an output transformer) and a 4th-order low-pass at
    20 kHz; both roll off gently, which keeps the autocorrelation free of
    ringing. 10 ms raised-cosine fades avoid clicks.

captureInput_v0_4.wav, the acquisition (about 2 minutes), in this order:
  1. 0.5 s silence, then an alignment click (a 4-sample band-limited pulse at
     the top level) and 0.5 s silence: a sharp mark at a known time.
  2. Level-stepped sweeps: exponential sine sweeps 20 Hz to 20 kHz of 2 s at
     -36, -30, -24, -18, -12, -6, -3 and -1 dBFS peak, 0.25 s apart. They show
     the device's frequency response at every level, from clean to saturated.
  3. Noise bursts: 1 s of white and 1 s of pink noise at each of the same
     eight levels, 0.25 s apart: broadband excitation at stepped levels.
  4. Transients: 30 s of plucked-string notes and strums (Karplus-Strong
     synthesis, E2 to E5, attacks at random levels from -30 to -1 dBFS,
     chords strummed over 10 to 40 ms): the attacks, decays and
     intermodulation of real playing, which steady signals lack.
  5. Dynamic noise: 50 s of pink noise whose level wanders smoothly and
     randomly between -40 and -1 dBFS, every level of that range for the
     same share of the time (changes over 0.1 to 2 s, on a slower drift):
     how the device's gain, compression and sag follow a changing level.
  6. The alignment click again and 0.5 s of silence: a second mark, so that
     a clock drift between playback and recording can be measured.
  Sections fade in and out over 5 ms; the file peaks at exactly -1 dBFS.
"""

import argparse
import os
import struct
import sys

import numpy as np
import scipy.signal as signal

RATE = 48000
TOP_LEVEL_DB = -1.0
STEP_LEVELS_DB = [-36.0, -30.0, -24.0, -18.0, -12.0, -6.0, -3.0, -1.0]
SEED = 20240604
# The latency estimate searches lags below this.
CORRELATION_WINDOW = 16384
CHECK_NAME = "captureCheck_v0.wav"
INPUT_NAME = "captureInput_v0_4.wav"


def db(level):
    return 10.0 ** (level / 20.0)


def seconds(s):
    return int(round(s * RATE))


def silence(s):
    return np.zeros(seconds(s))


def with_peak(x, level_db):
    peak = np.max(np.abs(x))
    return x * (db(level_db) / peak) if peak > 0 else x


def fade(x, ms):
    n = min(int(RATE * ms / 1000), len(x) // 2)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(n) / n)
    y = x.copy()
    y[:n] *= ramp
    y[len(y) - n:] *= ramp[::-1]
    return y


def band_limit(x):
    high = signal.butter(2, 30.0, btype="highpass", fs=RATE, output="sos")
    low = signal.butter(4, 20000.0, btype="lowpass", fs=RATE, output="sos")
    # Run in from a second of extra noise so the filters have settled.
    return signal.sosfilt(low, signal.sosfilt(high, x))


def white_noise(rng, s):
    n = seconds(s)
    lead = RATE
    return band_limit(rng.standard_normal(n + lead))[lead:]


def pink_noise(rng, s):
    # White noise shaped by 1/sqrt(f) above 20 Hz in the frequency domain.
    n = seconds(s)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    shape = np.where(f >= 20.0, 1.0 / np.sqrt(np.maximum(f, 20.0)), 0.0)
    shape[f > 20000.0] = 0.0
    return np.fft.irfft(spectrum * shape, n)


def sweep(s, f1=20.0, f2=20000.0):
    t = np.arange(seconds(s)) / RATE
    k = np.log(f2 / f1)
    return np.sin(2.0 * np.pi * f1 * s / k * (np.exp(t / s * k) - 1.0))


def click():
    # A short pulse without energy above 20 kHz: a Hann-windowed sinc.
    taps = signal.firwin(9, 20000.0, fs=RATE)
    return taps[2:6]


def pluck(rng, frequency, s, brightness):
    # Karplus-Strong: a noise burst circulating in a delay line of one
    # period, through a loop filter that loses a little, and more of the
    # highs, on every pass (brightness 0 ... 1 keeps more of them).
    period = max(2, int(round(RATE / frequency - 0.5)))
    excitation = np.zeros(seconds(s))
    excitation[:period] = rng.uniform(-1.0, 1.0, period)
    loss = 0.996
    a = 0.5 + 0.45 * brightness
    feedback = np.zeros(period + 2)
    feedback[0] = 1.0
    feedback[period] = -loss * a
    feedback[period + 1] = -loss * (1.0 - a)
    return band_limit(signal.lfilter([1.0], feedback, excitation))


def transients(rng, total_s):
    notes = 82.41 * 2.0 ** (np.arange(0, 37) / 12.0)  # E2 to E5
    out = np.zeros(seconds(total_s) + seconds(3.0))
    t = 0.25
    while t < total_s - 1.0:
        level = rng.uniform(-30.0, TOP_LEVEL_DB)
        length = rng.uniform(0.4, 2.0)
        if rng.uniform() < 0.4:
            # A strum: three to six notes of one chord shape, low to high.
            root = int(rng.integers(0, 12))
            chord = [root + step for step in (0, 7, 12, 16, 19, 24)][: int(rng.integers(3, 7))]
            spread = rng.uniform(0.010, 0.040)
        else:
            chord = [int(rng.integers(0, len(notes)))]
            spread = 0.0
        for j, note in enumerate(chord):
            tone = pluck(rng, notes[min(note, len(notes) - 1)], length, rng.uniform(0.3, 0.9))
            tone = with_peak(fade(tone, 2), level - 3.0 * j / max(len(chord), 1))
            start = seconds(t + j * spread / max(len(chord) - 1, 1))
            out[start:start + len(tone)] += tone
        t += rng.uniform(0.15, 1.2)
    out = out[: seconds(total_s)]
    # Overlapping notes may add up beyond the top level: scaled back, never clipped.
    peak = np.max(np.abs(out))
    return out * min(1.0, db(TOP_LEVEL_DB) / peak)


def dynamic_noise(rng, s):
    # The level in dB: a slow drift plus faster moves (changes over about
    # 0.1 to 2 s), stretched to cover -40 ... -1 dBFS.
    n = seconds(s)
    control_rate = 100.0
    count = int(s * control_rate) + 2
    slow = signal.sosfiltfilt(signal.butter(2, 0.1, fs=control_rate, output="sos"), rng.standard_normal(count))
    fast = signal.sosfiltfilt(signal.butter(2, 5.0, fs=control_rate, output="sos"), rng.standard_normal(count))
    mix = 0.6 * slow / np.std(slow) + 0.4 * fast / np.std(fast)
    # By rank, not by value: every level of the range gets the same time.
    rank = np.argsort(np.argsort(mix, kind="stable"), kind="stable")
    levels = -40.0 + rank / (count - 1) * (TOP_LEVEL_DB + 40.0)
    envelope_db = np.interp(np.arange(n) / RATE, np.arange(count) / control_rate, levels)
    noise = pink_noise(rng, s)
    out = noise / np.max(np.abs(noise)) * db(envelope_db)
    return out * (db(TOP_LEVEL_DB) / np.max(np.abs(out)))


def check_signal():
    rng = np.random.default_rng(SEED)
    burst = fade(with_peak(white_noise(rng, 1.0), TOP_LEVEL_DB), 10)
    return np.concatenate([silence(0.25), with_peak(burst, TOP_LEVEL_DB), silence(0.25)])


def input_signal():
    rng = np.random.default_rng(SEED + 4)
    gap = silence(0.25)
    parts = [silence(0.5), with_peak(click(), TOP_LEVEL_DB), silence(0.5)]
    for level in STEP_LEVELS_DB:
        parts += [with_peak(fade(sweep(2.0), 5), level), gap]
    for level in STEP_LEVELS_DB:
        parts += [with_peak(fade(white_noise(rng, 1.0), 5), level), gap]
        parts += [with_peak(fade(pink_noise(rng, 1.0), 5), level), gap]
    parts += [fade(transients(rng, 30.0), 5), gap]
    parts += [fade(dynamic_noise(rng, 50.0), 5), gap]
    parts += [with_peak(click(), TOP_LEVEL_DB), silence(0.5)]
    return np.concatenate(parts)


def quantize(x):
    # 24-bit integers read back as x / 2^23, as WAV readers scale them.
    return np.clip(np.round(x * 2.0 ** 23), -(2 ** 23), 2 ** 23 - 1).astype("<i4")


def write_wav24(path, ints):
    data = ints.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 3, 3, 24)
    header += b"data" + struct.pack("<I", len(data))
    with open(path + ".part", "wb") as f:
        f.write(header + data)
    os.replace(path + ".part", path)


def correlation_peak(reference, recording):
    # The latency estimate of the signal check, in numpy.
    n = 1 << int(np.ceil(np.log2(max(len(reference), len(recording)))))
    c = np.fft.irfft(np.fft.rfft(recording, n) * np.conj(np.fft.rfft(reference, n)), n)
    c = np.abs(np.concatenate([c, np.zeros(max(0, CORRELATION_WINDOW - n))])[:CORRELATION_WINDOW])
    inner = c[1:-1]
    peaks = np.nonzero((inner > c[:-2]) & (inner > c[2:]))[0] + 1
    peaks = peaks[c[peaks] >= 0.1 * np.max(c[peaks])]
    strongest = peaks[np.argsort(-c[peaks], kind="stable")][:10]
    return int(np.min(strongest))


def autocorrelation(x):
    n = 1 << int(np.ceil(np.log2(2 * len(x))))
    spectrum = np.fft.rfft(x, n)
    return np.fft.irfft(spectrum * np.conj(spectrum), n)[: len(x)]


def verify(check, acquisition):
    for name, x in ((CHECK_NAME, check), (INPUT_NAME, acquisition)):
        peak_db = 20.0 * np.log10(np.max(np.abs(x)))
        assert abs(peak_db - TOP_LEVEL_DB) < 0.01, (name, peak_db)

    # Side lobes of the check signal's autocorrelation at its local maxima.
    r = np.abs(autocorrelation(check)[:CORRELATION_WINDOW])
    inner = r[1:-1]
    maxima = np.nonzero((inner > r[:-2]) & (inner > r[2:]))[0] + 1
    side_lobe = np.max(r[maxima]) / r[0]
    assert side_lobe < 0.05, side_lobe

    # A loopback is found at its delay; a band-limited, softly clipping
    # device (a guitar amplifier's output) within a few samples after it.
    device = signal.butter(2, [80.0, 5000.0], btype="bandpass", fs=RATE, output="sos")
    for delay in (1, 300, 4000):
        returned = np.concatenate([np.zeros(delay), check, np.zeros(RATE - delay)])
        assert correlation_peak(check, returned) == delay, delay
        amplified = signal.sosfilt(device, np.tanh(3.0 * returned))
        found = correlation_peak(check, amplified)
        assert delay <= found <= delay + 24, (delay, found)
    return side_lobe


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "audio")
    parser.add_argument("--output-dir", default=default)
    parser.add_argument("--only", choices=[CHECK_NAME, INPUT_NAME])
    args = parser.parse_args()

    check = quantize(check_signal())
    acquisition = quantize(input_signal())
    side_lobe = verify(check / 2.0 ** 23, acquisition / 2.0 ** 23)

    os.makedirs(args.output_dir, exist_ok=True)
    for name, ints in ((CHECK_NAME, check), (INPUT_NAME, acquisition)):
        if args.only in (None, name):
            write_wav24(os.path.join(args.output_dir, name), ints)
    print(
        "%s: %.3f s; %s: %.3f s; check side lobes %.4f of the peak"
        % (CHECK_NAME, len(check) / RATE, INPUT_NAME, len(acquisition) / RATE, side_lobe),
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
