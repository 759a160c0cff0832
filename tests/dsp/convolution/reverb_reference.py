# The reverb's output computed from its laws alone, in double precision:
# the impulse normalised to unit energy of its louder channel, its decay
# analysed on channel 0 (50 ms windows, 45 dB below the loudest) and reshaped,
# convolved with the input, low-passed and high-passed by second-order
# Butterworth sections (Q 0.707, bilinear transform) and mixed with the dry
# input.
#
# usage: reverb_reference.py impulse.f32 input.f32 output.f64 length decayScale mix lowCut highCut
# impulse.f32 holds the two impulse channels one after the other, input.f32
# the two input channels likewise; output.f64 receives the two output
# channels likewise.
import sys
import numpy as np
from scipy import signal

impulse_path, input_path, output_path = sys.argv[1:4]
length = int(sys.argv[4])
scale, mix, low_cut, high_cut = (float(v) for v in sys.argv[5:9])
fs = 48000.0

h = np.fromfile(impulse_path, dtype=np.float32).astype(np.float64).reshape(2, -1)
x = np.fromfile(input_path, dtype=np.float32).astype(np.float64).reshape(2, -1)

energy = max(np.sum(h[0] ** 2), np.sum(h[1] ** 2))
if energy >= 1e-8:
    h = h / np.sqrt(energy)

w = int(0.05 * fs)
n_windows = h.shape[1] // w
windows = h[0, : n_windows * w].reshape(n_windows, w)
rms = np.sqrt(np.mean(windows ** 2, axis=1))
peak = np.max(np.abs(windows))
below = np.nonzero(rms < 10 ** -2.25 * rms.max())[0]
T = w * (below[0] if below.size else n_windows - 1) / fs
clip = 1.5 * peak
t = np.arange(h.shape[1]) / fs
gain = np.exp(-5.18085 * t / (T * scale)) / np.exp(-5.18085 * t / T)
h = np.clip(h * gain, -clip, clip)


def butterworth(f, high_pass):
    k = np.tan(np.pi * min(f, 0.49 * fs) / fs)
    n = 1.0 / (1.0 + k / 0.707 + k * k)
    a = [1.0, 2.0 * (k * k - 1.0) * n, (1.0 - k / 0.707 + k * k) * n]
    b = [n, -2.0 * n, n] if high_pass else [k * k * n, 2.0 * k * k * n, k * k * n]
    return b, a


b = min(max(mix, 0.0), 1.0)
k = b * (1.0 - b)
c = k * (1.0 + 1.4186 * k)
wet, dry = (b + c) ** 2, (1.0 - b + c) ** 2

out = np.empty((2, length))
for ch in range(2):
    y = signal.fftconvolve(x[ch], h[ch])[:length]
    y = signal.lfilter(*butterworth(high_cut, False), y)
    y = signal.lfilter(*butterworth(low_cut, True), y)
    out[ch] = dry * x[ch] + wet * y
out.tofile(output_path)
