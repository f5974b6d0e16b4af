"""Float64 reference of the band extender over one whole domain, written
from its definition: framing with reflection, log-mel features, the
ConvNeXt backbone, the inverse-STFT head, overlap-add and normalisation.

usage: extender_oracle.py <folder> <g48>
  <folder>/weights.json + weights.f32 (as for semamba_oracle.py)
  <folder>/input.f32: the g48 domain samples; writes <folder>/output.f32
"""
import json
import math
import sys

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from semamba_oracle import load  # noqa: E402


def layer_norm(x, w, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-6) * w + b


def erf(x):
    return np.vectorize(math.erf)(x)


def conv1d(x, w, b, groups=1):
    # x [T, C], w [O, 7, C / groups], padding 3
    t = x.shape[0]
    xp = np.pad(x, ((3, 3), (0, 0)))
    if groups == 1:
        return sum(xp[k:k + t] @ w[:, k, :].T for k in range(7)) + b
    return sum(xp[k:k + t] * w[:, k, 0] for k in range(7)) + b


def main():
    folder, g48 = sys.argv[1], int(sys.argv[2])
    w = load(folder)
    x = np.fromfile(f"{folder}/input.f32", dtype=np.float32).astype(np.float64)
    frames = g48 // 512
    c1 = min(min(256, frames) + 29, frames - 1)
    idx = np.arange(-768, 512 * c1 + 1280)
    idx = np.where(idx < 0, -idx, idx)
    idx = np.where(idx >= g48, 2 * (g48 - 1) - idx, idx)
    seg = x[idx]
    t = c1 + 1
    framed = np.stack([seg[512 * k:512 * k + 2048] for k in range(t)]) * w["feature_extractor.mel_spec.spectrogram.window"]
    mag = np.abs(np.fft.rfft(framed, axis=-1))
    silent = mag.sum(-1) == 0
    feats = np.log(np.maximum(mag @ w["feature_extractor.mel_spec.mel_scale.fb"], 1e-7))
    h = layer_norm(conv1d(feats, w["backbone.embed.weight"], w["backbone.embed.bias"]), w["backbone.norm.weight"], w["backbone.norm.bias"])
    for i in range(8):
        p = f"backbone.convnext.{i}."
        y = conv1d(h, w[p + "dwconv.weight"], w[p + "dwconv.bias"], groups=512)
        y = layer_norm(y, w[p + "norm.weight"], w[p + "norm.bias"])
        y = y @ w[p + "pwconv1.weight"].T + w[p + "pwconv1.bias"]
        y = 0.5 * y * (1 + erf(y / math.sqrt(2)))
        y = y @ w[p + "pwconv2.weight"].T + w[p + "pwconv2.bias"]
        h = h + w[p + "gamma"] * y
    h = layer_norm(h, w["backbone.final_layer_norm.weight"], w["backbone.final_layer_norm.bias"])
    h = h @ w["head.out.weight"].T + w["head.out.bias"]
    spectrum = np.minimum(np.exp(h[:, :1025]), 1000) * np.exp(1j * h[:, 1025:])
    spectrum[silent] = 0
    window = w["head.istft.window"]
    out_frames = np.fft.irfft(spectrum, n=2048, axis=-1) * window
    out = np.zeros(g48)
    env = np.zeros(g48)
    for k in range(frames):
        a = 512 * k - 768
        for o in range(2048):
            l = a + o
            if 0 <= l < g48:
                out[l] += out_frames[k, o]
                env[l] += window[o] ** 2
    result = np.where(env > 1e-11, out / np.where(env > 1e-11, env, 1), 0)
    result[512 * frames:] = 0
    result.astype(np.float32).tofile(f"{folder}/output.f32")


if __name__ == "__main__":
    main()
