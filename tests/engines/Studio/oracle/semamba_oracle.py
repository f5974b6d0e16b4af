"""Float64 reference of the studio speech network, written from its
definition: dense encoder, time-frequency Mamba blocks, two decoders.

Half precision is applied where the network stores half values: always to
the parameters kept as float16, and, with --rounding, to the intermediate
results as well (encoder convolutions, in-projection, convolution + SiLU,
x-projection, the time-step round trip, the folded scan output and its
products). Without --rounding the intermediates stay in float64.

usage: semamba_oracle.py <folder> <mode> <blocks> [--rounding]
  <folder>/weights.json  {name: {"shape": [...], "offset": floats}} over weights.f32
  <folder>/input.f32     magnitude then phase, each [481, frames] (frames in input.json)
  writes <folder>/output-<mode>.f32: magnitude then phase, [481, frames] each
"""
import json
import sys

import numpy as np


def load(folder):
    index = json.load(open(f"{folder}/weights.json"))
    blob = np.fromfile(f"{folder}/weights.f32", dtype=np.float32)
    weights = {}
    for name, entry in index.items():
        count = int(np.prod(entry["shape"]))
        weights[name] = blob[entry["offset"]:entry["offset"] + count].reshape(entry["shape"]).astype(np.float64)
    return weights


def half(x):
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


def is_half_parameter(name):
    if name.startswith("tfMamba.") and (".forward." in name or ".backward." in name):
        return not (name.endswith(".A_log") or name.endswith(".D") or name.endswith(".dtProj.bias"))
    return name.startswith("denseEncoder.") and (name.endswith(".layers.0.weight") or name.endswith(".layers.0.bias"))


class Network:
    def __init__(self, weights, mode, blocks, rounding):
        self.w = {k: (half(v) if is_half_parameter(k) else v) for k, v in weights.items()}
        self.mode, self.blocks, self.rounding = mode, blocks, rounding

    def r(self, x):
        return half(x) if self.rounding else x

    # Channels-last convolution: x [B, H, W, C], w [O, KH, KW, C].
    @staticmethod
    def conv(x, w, pad=(0, 0), dilation=(1, 1), stride=(1, 1)):
        x = np.pad(x, ((0, 0), (pad[0], pad[0]), (pad[1], pad[1]), (0, 0)))
        o, kh, kw, _ = w.shape
        hout = (x.shape[1] - dilation[0] * (kh - 1) - 1) // stride[0] + 1
        wout = (x.shape[2] - dilation[1] * (kw - 1) - 1) // stride[1] + 1
        out = np.zeros((x.shape[0], hout, wout, o))
        for i in range(kh):
            for j in range(kw):
                a, b = i * dilation[0], j * dilation[1]
                patch = x[:, a:a + stride[0] * (hout - 1) + 1:stride[0], b:b + stride[1] * (wout - 1) + 1:stride[1], :]
                out += patch @ w[:, i, j, :].T
        return out

    @staticmethod
    def instance_norm(x, weight, bias):
        mean = x.mean(axis=(1, 2), keepdims=True)
        var = ((x - mean) ** 2).mean(axis=(1, 2), keepdims=True)
        return (x - mean) / np.sqrt(var + 1e-5) * weight + bias

    @staticmethod
    def layer_norm(x, weight, bias, eps):
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps) * weight + bias

    def conv_block(self, x, p, is_half, dilation=1, stride=(1, 1), pad=None):
        w, b = self.w[p + "layers.0.weight"], self.w[p + "layers.0.bias"]
        if pad is None:
            pad = (dilation, 1) if w.shape[1] == 3 else (0, 0)
        y = self.conv(x, w, pad, (dilation, 1), stride)
        r = self.r if is_half else (lambda v: v)
        y = r(r(y) + b)
        y = r(self.instance_norm(y, self.w[p + "layers.1.weight"], self.w[p + "layers.1.bias"]))
        slope = self.w[p + "layers.2.weight"][0]
        if is_half:
            return r(np.where(y < 0, y * half(slope), y))
        return np.maximum(y, 0) + slope * np.minimum(y, 0)

    def dense_block(self, x, prefix, is_half):
        skip, y = x, x
        for i in range(4):
            y = self.conv_block(skip, f"{prefix}denseBlock.layers.{i}.", is_half, 2 ** i)
            if i < 3:
                skip = np.concatenate([y, skip], axis=-1)
        return y

    def encoder(self, x):
        x = self.r(x)
        x = self.conv_block(x, "denseEncoder.conv1.", True)
        x = self.dense_block(x, "denseEncoder.", True)
        return self.conv_block(x, "denseEncoder.conv2.", True, 1, (4, 2), (0, 0))

    def upsample(self, x, p, r):
        b, h, w, c = x.shape
        y = self.conv(x, self.w[p + "layers.0.conv.weight"], (0, 1)) + self.w[p + "layers.0.conv.bias"]
        y = y.reshape(b, h, w * r, c)
        y = self.instance_norm(y, self.w[p + "layers.1.weight"], self.w[p + "layers.1.bias"])
        s = self.w[p + "layers.2.weight"][0]
        return np.maximum(y, 0) + s * np.minimum(y, 0)

    def decoder_trunk(self, x, prefix):
        y = self.dense_block(x, prefix, False)
        y = self.upsample(y, prefix + "upConv1.", 2).swapaxes(1, 2)
        return self.upsample(y, prefix + "upConv2.", 4).swapaxes(1, 2)

    def direction(self, xz, prefix, d, axis):
        w = lambda n: self.w[prefix + n]
        u, z = xz[..., d * 512:d * 512 + 256], xz[..., d * 512 + 256:d * 512 + 512]
        u, z = np.moveaxis(u, axis, 0), np.moveaxis(z, axis, 0)
        if d == 1:
            u, z = u[::-1], z[::-1]
        cw, cb = w("conv1d.weight")[:, :, 0], w("conv1d.bias")
        padded = np.concatenate([np.zeros((3,) + u.shape[1:]), u], axis=0)
        value = cb + sum(cw[:, k] * padded[k:k + u.shape[0]] for k in range(4))
        if self.rounding:
            h = half(value)
            c = half(h * half(1 / (1 + np.exp(-h))))
        else:
            c = value / (1 + np.exp(-value))
        p = self.r(c @ w("xProj.weight").T)
        delta = np.log1p(np.exp(self.r(p[..., :4] @ w("dtProj.weight").T) + w("dtProj.bias")))
        a = -np.exp(w("A_log"))
        state = np.zeros(c.shape[1:] + (16,))
        ys = np.zeros(c.shape)
        for t in range(c.shape[0]):
            state = np.exp(delta[t][..., None] * a) * state + (delta[t] * c[t])[..., None] * p[t][..., None, 4:20]
            ys[t] = (state * p[t][..., None, 20:36]).sum(-1) + w("D") * c[t]
        ys = ys * z / (1 + np.exp(-z))
        if d == 1:
            ys = ys[::-1]
        return np.moveaxis(ys, 0, axis)

    def mamba_layer(self, x, prefix, time):
        axis = 1 if time else 2
        x16 = self.r(x)
        w_in = np.concatenate([self.w[prefix + "forward.inProj.weight"], self.w[prefix + "backward.inProj.weight"]])
        xz = self.r(x16 @ w_in.T)
        s = [self.direction(xz, prefix + dn + ".", d, axis) for d, dn in enumerate(["forward", "backward"])]
        wo, bo = self.w[prefix + "outputProj.weight"], self.w[prefix + "outputProj.bias"]
        wf, wb = wo[:, :64], wo[:, 64:]
        outs = [self.w[prefix + "forward.outProj.weight"], self.w[prefix + "backward.outProj.weight"]]
        norm = (self.w[prefix + "norm.weight"], self.w[prefix + "norm.bias"])
        if self.mode == "foldShared":
            s = [self.r(v * 0.0625) for v in s]
            sep = [half((wf @ outs[0]) / 4), half((wb @ outs[1]) / 4)]
            residual = half((wf + wb) / 4)
            yf, yb = self.r(s[0] @ sep[0].T), self.r(s[1] @ sep[1].T)
            r = self.r(x16 @ residual.T)
            value = ((yf + yb) * 16 + r) * 4 + bo
            return self.layer_norm(value, *norm, 1e-5) + x
        yf, yb = s[0] @ outs[0].T, s[1] @ outs[1].T
        joined = np.concatenate([yf + x, yb + x], axis=-1)
        return self.layer_norm(joined @ wo.T + bo, *norm, 1e-5)

    def forward(self, magnitude, phase):
        frames = magnitude.shape[1]
        x = np.stack([magnitude.T, phase.T], axis=-1)[None]
        x = np.pad(x, ((0, 0), (0, 2), (0, 2), (0, 0)))
        x = self.encoder(x)
        for n in range(self.blocks):
            p = f"tfMamba.{n}."
            if self.mode == "foldShared":
                x = self.mamba_layer(self.mamba_layer(x, p + "timeMamba.", True), p + "freqMamba.", False)
            else:
                x1 = x + self.mamba_layer(x, p + "timeMamba.", True)
                x = x1 + self.mamba_layer(x1, p + "freqMamba.", False)
        m = self.decoder_trunk(x, "maskDecoder.")
        m = self.conv(m, self.w["maskDecoder.finalConv.weight"]) + self.w["maskDecoder.finalConv.bias"]
        q = self.decoder_trunk(x, "phaseDecoder.")
        re = self.conv(q, self.w["phaseDecoder.phaseConvR.weight"]) + self.w["phaseDecoder.phaseConvR.bias"]
        im = self.conv(q, self.w["phaseDecoder.phaseConvI.weight"]) + self.w["phaseDecoder.phaseConvI.bias"]
        crop = lambda v: v[0, :frames, :481, 0].T
        return crop(m), np.arctan2(crop(im), crop(re))


def main():
    folder, mode, blocks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rounding = "--rounding" in sys.argv
    frames = json.load(open(f"{folder}/input.json"))["frames"]
    data = np.fromfile(f"{folder}/input.f32", dtype=np.float32).astype(np.float64).reshape(2, 481, frames)
    net = Network(load(folder), mode, blocks, rounding)
    magnitude, phase = net.forward(data[0], data[1])
    suffix = "" if rounding else "-unrounded"
    np.concatenate([magnitude.ravel(), phase.ravel()]).astype(np.float32).tofile(f"{folder}/output-{mode}{suffix}.f32")


if __name__ == "__main__":
    main()
