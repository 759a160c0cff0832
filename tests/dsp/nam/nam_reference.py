#!/usr/bin/python3
"""Reference NAM models in numpy (float64), written from the model descriptions.

Usage: nam_reference.py CASE.json (or import it and call run(case, samples))
CASE.json: {"architecture": "Linear" | "ConvNet" | "LSTM" | "CatLSTM" | "WaveNet" | "CatWaveNet",
            "config": {...}, "weights": [...], "fastTanh": bool, "params": {name: value},
            "input": path of raw float32 samples, "output": path for raw float64 samples}
   or, for a whole model document (architecture, config, weights and loudness from it):
           {"document": path of a .nam file, "fastTanh": bool, "normalise": bool,
            "input": ..., "output": ...}
"""
import json
import sys

import numpy as np


def fast_tanh(x):
    ax = np.abs(x)
    x2 = x * x
    return x * (2.4555075 + 2.4555075 * ax + (0.89322984 + 0.82122666 * ax) * x2) / (
        2.4450665 + (2.4450665 + x2) * np.abs(x + 0.8146427 * x * ax))


ACTIVATIONS = {
    "Tanh": np.tanh,
    "Hardtanh": lambda x: np.clip(x, -1.0, 1.0),
    "Fasttanh": fast_tanh,
    "ReLU": lambda x: np.where(x > 0.0, x, 0.0),
    "Sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
}


class Weights:
    def __init__(self, values):
        self.values = np.asarray(values, dtype=np.float64)
        self.pos = 0

    def take(self, n):
        assert self.pos + n <= len(self.values), "weights too short"
        chunk = self.values[self.pos:self.pos + n]
        self.pos += n
        return chunk


def linear(config, weights, x):
    r = config["receptive_field"]
    w = Weights(weights)
    taps = w.take(r)  # taps[j] multiplies the input j samples ago
    bias = w.take(1)[0] if config["bias"] else 0.0
    assert w.pos == len(w.values)
    return np.convolve(x, taps)[:len(x)] + bias


def delayed(h, d):
    """The signal d samples ago; zero before the start."""
    if d == 0:
        return h
    return np.concatenate([np.zeros((h.shape[0], d)), h[:, :h.shape[1] - d]], axis=1)


def convnet(config, weights, x, fast):
    c = config["channels"]
    name = config["activation"]
    act = fast_tanh if (fast and name == "Tanh") else ACTIVATIONS[name]
    w = Weights(weights)
    h = x[None, :]
    for i, d in enumerate(config["dilations"]):
        cin = 1 if i == 0 else c
        kernel = w.take(c * cin * 2).reshape(c, cin, 2)  # output channel, input channel, tap
        z = kernel[:, :, 0] @ delayed(h, d) + kernel[:, :, 1] @ h
        if config["batchnorm"]:
            mean, var, gamma, beta = (w.take(c) for _ in range(4))
            eps = w.take(1)[0]
            z = (z - mean[:, None]) / np.sqrt(eps + var[:, None]) * gamma[:, None] + beta[:, None]
        else:
            z = z + w.take(c)[:, None]
        h = act(z)
    head = w.take(c)
    head_bias = w.take(1)[0]
    assert w.pos == len(w.values)
    y = head @ h + head_bias
    # A new model fades in: the counter starts at -(1 + sum of dilations).
    counter = -(1 + sum(config["dilations"])) + np.arange(len(x))
    factor = np.where(counter < 100, np.maximum(0.0, counter / 100.0), 1.0)
    return y * factor


def lstm(config, weights, x, fast, params, parametric):
    layers, inputs, hidden = config["num_layers"], config["input_size"], config["hidden_size"]
    if fast:
        tau = fast_tanh
        sigma = lambda v: (fast_tanh(0.5 * v) + 1.0) * 0.5
    else:
        tau = np.tanh
        sigma = lambda v: 1.0 / (1.0 + np.exp(-v))
    w = Weights(weights)
    cells = []
    for layer in range(layers):
        n_in = inputs if layer == 0 else hidden
        matrix = w.take(4 * hidden * (n_in + hidden)).reshape(4 * hidden, n_in + hidden)
        bias = w.take(4 * hidden)
        h = w.take(hidden).copy()
        c = w.take(hidden).copy()
        cells.append([matrix, bias, h, c])
    head = w.take(hidden)
    head_bias = w.take(1)[0]
    keys = sorted(parametric.keys()) if isinstance(parametric, dict) else []
    cell_input = np.zeros(1 + len(keys))
    for name, value in params.items():
        cell_input[1 + keys.index(name)] = value
    y = np.empty(len(x))
    hs = hidden
    for t, sample in enumerate(x):
        if not cells:
            y[t] = sample
            continue
        cell_input[0] = sample
        v = cell_input
        for cell in cells:
            matrix, bias, h, c = cell
            g = matrix @ np.concatenate([v, h]) + bias
            c = sigma(g[:hs]) * tau(g[2 * hs:3 * hs]) + sigma(g[hs:2 * hs]) * c
            h = sigma(g[3 * hs:]) * tau(c)
            cell[2], cell[3] = h, c
            v = h
        y[t] = head_bias + head @ v
    return y


def wavenet(config, weights, x, fast, params, parametric):
    """Every layer array over the whole signal at once, from silent history.

    A new model first runs 1 + sum over all layers of (K - 1) x dilation
    samples of silence, so the signal is preceded by that many zeros and the
    output for them dropped. Parameters are 0 until the signal starts."""
    keys = sorted(parametric.keys()) if isinstance(parametric, dict) else []
    arrays = config["layers"]
    warm = 1 + sum((a["kernel_size"] - 1) * d for a in arrays for d in a["dilations"])
    # The parameters arrive with the first block after the warm-up, which runs without them.
    rows = [np.concatenate([np.zeros(warm), np.full(len(x), float(params.get(k, 0.0)))]) for k in keys]
    x = np.concatenate([np.zeros(warm), x])
    condition = np.vstack([x] + rows)
    w = Weights(weights)
    layout = []
    for a in arrays:
        c, k, cond = a["channels"], a["kernel_size"], a["condition_size"]
        g = 2 * c if a["gated"] else c
        rechannel = w.take(c * a["input_size"]).reshape(c, a["input_size"])
        layers = []
        for d in a["dilations"]:
            conv = w.take(g * c * k).reshape(g, c, k)  # output channel, input channel, tap
            conv_bias = w.take(g)
            mixin = w.take(g * cond).reshape(g, cond)
            out = w.take(c * c).reshape(c, c)
            out_bias = w.take(c)
            layers.append((d, conv, conv_bias, mixin, out, out_bias))
        head = w.take(a["head_size"] * c).reshape(a["head_size"], c)
        head_bias = w.take(a["head_size"]) if a["head_bias"] else np.zeros(a["head_size"])
        layout.append((rechannel, layers, head, head_bias))
    head_scale = w.take(1)[0]
    assert w.pos == len(w.values), "weights left over"

    layer_input = condition
    head_sum = np.zeros((arrays[0]["channels"], len(x)))
    for a, (rechannel, layers, head, head_bias) in zip(arrays, layout):
        c, k = a["channels"], a["kernel_size"]
        act = fast_tanh if (fast and a["activation"] == "Tanh") else ACTIVATIONS[a["activation"]]
        h = rechannel @ layer_input
        for d, conv, conv_bias, mixin, out, out_bias in layers:
            z = sum(conv[:, :, tap] @ delayed(h, (k - 1 - tap) * d) for tap in range(k))
            z = act(z + conv_bias[:, None] + mixin @ condition)
            if a["gated"]:
                # The whole z is activated, then the gates pass through the sigmoid.
                z = z[:c] * ACTIVATIONS["Sigmoid"](z[c:])
            head_sum = head_sum + z
            h = h + out @ z + out_bias[:, None]
        layer_input = h
        head_sum = head @ head_sum + head_bias[:, None]
    return (head_scale * head_sum[0])[warm:]


def run(case, x):
    """The reference output for a case (see the usage above) on the samples x."""
    fast = case.get("fastTanh", False)
    gain = 1.0
    if "document" in case:
        document = case["document"]
        if isinstance(document, str):
            document = json.load(open(document))
        case = dict(case, architecture=document["architecture"], config=document["config"],
                    weights=document["weights"])
        metadata = document.get("metadata") or {}
        if case.get("normalise", False):
            gain = 10.0 ** (-(metadata.get("loudness", -18.0) + 18.0) / 20.0)
    architecture = case["architecture"]
    if architecture == "Linear":
        y = linear(case["config"], case["weights"], x)
    elif architecture == "ConvNet":
        y = convnet(case["config"], case["weights"], x, fast)
    elif architecture in ("LSTM", "CatLSTM"):
        parametric = case["config"].get("parametric") if architecture == "CatLSTM" else None
        y = lstm(case["config"], case["weights"], x, fast, case.get("params", {}), parametric)
    elif architecture in ("WaveNet", "CatWaveNet"):
        parametric = case["config"].get("parametric") if architecture == "CatWaveNet" else None
        y = wavenet(case["config"], case["weights"], x, fast, case.get("params", {}), parametric)
    else:
        raise SystemExit("unknown architecture " + architecture)
    return gain * y


def main():
    case = json.load(open(sys.argv[1]))
    x = np.fromfile(case["input"], dtype="<f4").astype(np.float64)
    run(case, x).astype("<f8").tofile(case["output"])


if __name__ == "__main__":
    main()
