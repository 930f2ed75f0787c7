#!/usr/bin/env python3
"""Prints the signal-to-noise ratio in dB of a WAV file against a reference WAV file.

Usage: tools/snr.py REFERENCE.wav OUTPUT.wav

Both mono PCM, 8-bit (unsigned, silence at 128) or 16-bit; samples are scaled to -1..1 (8-bit
as (s - 128) / 128, 16-bit as s / 32768). SNR = 10 log10(sum ref^2 / sum (ref - out)^2) over
the common length, no gain fitted, at the best of the lags -3 to 3 samples (so that a converter
whose output starts a sample early or late is not charged for it).
"""
import array
import math
import sys
import wave


def load(path):
    with wave.open(path) as w:
        if w.getnchannels() != 1:
            sys.exit(f"{path}: not mono")
        data = w.readframes(w.getnframes())
        if w.getsampwidth() == 1:
            return [(b - 128) / 128 for b in data]
        if w.getsampwidth() == 2:
            return [s / 32768 for s in array.array("h", data)]
        sys.exit(f"{path}: neither 8 nor 16 bits")


def snr(ref, out):
    best = -math.inf
    for lag in range(-3, 4):
        r = ref[max(0, lag):]
        o = out[max(0, -lag):]
        n = min(len(r), len(o))
        signal = sum(x * x for x in r[:n])
        noise = sum((r[i] - o[i]) ** 2 for i in range(n))
        if noise == 0:
            return math.inf
        best = max(best, 10 * math.log10(signal / noise))
    return best


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(f"{snr(load(sys.argv[1]), load(sys.argv[2])):.1f}")
