"""Independent references for the Enhance front end, from scipy and kaldi-native-fbank.

usage: front_end_oracle.py taps OUT
       front_end_oracle.py decimate IN OUT       (48 kHz float32 in; 16 kHz float64 out, first len16 samples)
       front_end_oracle.py highpass IN OUT       (float32 in, float64 out)
       front_end_oracle.py fbank IN OUT          (16 kHz float32 in [-1, 1]; 80 log-mel values per frame)
       front_end_oracle.py analysis IN OUT       (48 kHz float32 in; gain, frames, 80 means, 80 inverse deviations)
Arrays are raw little-endian files.
"""
import sys

import kaldi_native_fbank as knf
import numpy as np
from scipy import signal

TAPS = signal.firwin(385, 7600, window=("kaiser", 10.06126), fs=48000)
HP_B = [0.9862117951198143, -1.9724235902396285, 0.9862117951198143]
HP_A = [1.0, -1.9722334702056963, 0.9726137102735609]


def decimate(x):
    len16 = (len(x) + 2) // 3
    full = signal.convolve(x.astype(np.float64), TAPS)
    y = full[192::3]
    out = np.zeros(len16)
    out[: min(len16, len(y))] = y[:len16]
    return out


def fbank(samples16):
    opts = knf.FbankOptions()
    opts.frame_opts.dither = 0
    opts.frame_opts.window_type = "povey"
    opts.frame_opts.samp_freq = 16000
    opts.mel_opts.num_bins = 80
    opts.mel_opts.low_freq = 20
    opts.mel_opts.high_freq = 0
    bank = knf.OnlineFbank(opts)
    bank.accept_waveform(16000, (np.asarray(samples16, dtype=np.float64) * 32768.0).tolist())
    bank.input_finished()
    return np.array([bank.get_frame(i) for i in range(bank.num_frames_ready)], dtype=np.float64)


def analysis(x):
    peak = float(np.max(np.abs(x)))
    gain = 0.9 / peak if peak > 0 else 0.0
    len16 = (len(x) + 2) // 3
    frames = (len16 + 15920) // 160 + 1
    y = signal.lfilter(HP_B, HP_A, decimate(x)) * gain
    padded = np.zeros(160 * (frames - 1) + 400)
    padded[160 : 160 + len16] = y
    values = fbank(padded)
    assert values.shape[0] == frames
    mean = values.mean(axis=0)
    var = values.var(axis=0, ddof=1) + 1e-7
    return np.concatenate([[gain, frames], mean, 1.0 / np.sqrt(var)])


def main():
    mode = sys.argv[1]
    if mode == "taps":
        TAPS.astype("<f8").tofile(sys.argv[2])
        return
    x = np.fromfile(sys.argv[2], dtype="<f4")
    if mode == "decimate":
        out = decimate(x)
    elif mode == "highpass":
        out = signal.lfilter(HP_B, HP_A, x.astype(np.float64))
    elif mode == "fbank":
        out = fbank(x).ravel()
    elif mode == "analysis":
        out = analysis(x)
    else:
        raise SystemExit("unknown mode " + mode)
    out.astype("<f8").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
