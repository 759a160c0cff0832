# The pedal compressor's circuit equations, stepped in double precision, as an
# independent account of the block's laws.
#
# usage: dynacomp_reference.py input.f32 output.f64 sensitivity output
# writes the output samples followed by the control capacitor's voltage of
# every sample.
import math
import sys
import numpy as np

x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
sensitivity, output = float(sys.argv[3]), float(sys.argv[4])
fs = 48000.0


def taper(v):
    if v <= 0.0:
        return 0.0
    if v >= 1.0:
        return 1.0
    return 81.0 ** v * 0.0125 - 0.0125


def current(u):
    t = 38.681725 * u
    d = math.exp(t) - 1.0 if t < 50.0 else t * math.exp(50.0) - 49.0 * math.exp(50.0)
    return min(1e-12 * d, 1e-4)


g = 1.0 / (taper(1.0 - sensitivity) * 500000.0 + 27000.0)
gain = taper(output)
dt = 1.0 / fs
kB, kA, kO, kL, kD, kC = dt / 0.002, dt / 2e-5, dt / 1e-9, dt / 1.5e-4, dt / 1e-8, dt / 1e-5
dc_coefficient = 1.0 - math.exp(-2.0 * math.pi * 5.0 / fs)

dc = side_a = side_b = v_out = diode_a = diode_b = 0.0
v_cap = 9.0
y = np.empty(len(x))
caps = np.empty(len(x))
for i, s in enumerate(x):
    dc += (s - dc) * dc_coefficient
    v = 4.0 * (s - dc)
    e = v - (side_a + side_b)
    new_a = side_a + kA * e - kL * side_a
    new_b = side_b + kB * e
    v_out = v_out + kO * (19.2 * g * v_cap * ((side_a + side_b) - v) - v_out / 150000.0)
    side_a, side_b = new_a, new_b
    a = -v_out - diode_a
    b = v_out - diode_b
    ia, ib = current(a), current(b)
    diode_a = min(max(diode_a + kD * (ia - current(-a) + a / 1e6), -10.0), 10.0)
    diode_b = min(max(diode_b + kD * (ib - current(-b) + b / 1e6), -10.0), 10.0)
    q = min(max(v_cap, 0.0), 0.7) * 142.857147
    v_cap = min(max(v_cap + kC * ((9.0 - v_cap) / 150000.0 - q * (ia + ib)), 0.0), 9.0)
    y[i] = -0.25 * gain * v_out
    caps[i] = v_cap
np.concatenate([y, caps]).tofile(sys.argv[2])
