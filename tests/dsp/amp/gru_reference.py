"""The network output of amplifier model documents, computed independently:
the GRU layers by PyTorch's torch.nn.GRU, the dense and convolution heads by
numpy, all in double precision.

usage: gru_reference.py DOC INPUTS OUTPUT [DOC INPUTS OUTPUT ...]

DOC is a model document (either form), INPUTS the network inputs as 32-bit
floats, one step after another (as many per step as the first layer's Wgi has
columns), OUTPUT receives one 64-bit float per step.

torch.nn.GRU computes r = s(W_ir x + b_ir + W_hr h + b_hr),
z = s(W_iz x + b_iz + W_hz h + b_hz), n = tanh(W_in x + b_in + r * (W_hn h + b_hn)),
h' = (1 - z) * n + z * h: the document's reset gate (Wgi, Wgh, bg), update gate
(Wui, Wuh, bu) and candidate (Whi, bhi, Whh, bhh), with b_hr = b_hz = 0.
"""

import json
import sys

import numpy as np
import torch


def groups(doc):
    coef = doc["coefData"]
    if doc.get("schemaVersion", 0) == 1:
        head = coef["outHead"]
        return coef["rnn"]["layers"], head["dense"], head["conv"]["W"][0]
    layers = [coef[key] for key in ("gru1", "gru2", "gru3") if key in coef]
    if "post" in coef:
        return layers, coef["post"], None
    return layers, coef["postProj"], coef["postConv"]["W"][0]


def network(doc, x):
    layers, dense, conv = groups(doc)
    h = torch.from_numpy(x.astype(np.float64)).unsqueeze(0)
    for layer in layers:
        t = lambda key: torch.tensor(layer[key], dtype=torch.float64)
        hidden = len(layer["bg"])
        gru = torch.nn.GRU(h.shape[2], hidden, batch_first=True).double()
        with torch.no_grad():
            gru.weight_ih_l0.copy_(torch.cat([t("Wgi"), t("Wui"), t("Whi")]))
            gru.weight_hh_l0.copy_(torch.cat([t("Wgh"), t("Wuh"), t("Whh")]))
            gru.bias_ih_l0.copy_(torch.cat([t("bg"), t("bu"), t("bhi")]))
            gru.bias_hh_l0.copy_(torch.cat([torch.zeros(2 * hidden, dtype=torch.float64), t("bhh")]))
            h, _ = gru(h)
    h = h[0].detach().numpy()
    d = h @ np.array(dense["W"], dtype=np.float64).T + np.array(dense["b"], dtype=np.float64)
    if conv is None:
        return d[:, 0]
    w = np.array(conv, dtype=np.float64)  # taps x dense outputs, the last tap on the newest
    taps = w.shape[0]
    history = np.vstack([np.zeros((taps - 1, d.shape[1])), d])
    return np.array([np.sum(history[n:n + taps] * w) for n in range(d.shape[0])])


def main(arguments):
    for doc_path, inputs_path, output_path in zip(arguments[0::3], arguments[1::3], arguments[2::3]):
        with open(doc_path) as f:
            doc = json.load(f)
        layers, _, _ = groups(doc)
        per_step = len(layers[0]["Wgi"][0])
        x = np.fromfile(inputs_path, dtype=np.float32).reshape(-1, per_step)
        network(doc, x).astype(np.float64).tofile(output_path)


if __name__ == "__main__":
    main(sys.argv[1:])
