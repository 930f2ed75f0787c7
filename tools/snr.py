#!/usr/bin/env python3
"""Prints the signal-to-noise ratio in dB of a WAV file against a reference WAV file.

Usage: tools/snr.py [--band LOW HIGH] REFERENCE.wav OUTPUT.wav

Both mono PCM, 8-bit (unsigned, silence at 128) or 16-bit; samples are scaled to -1..1 (8-bit
as (s - 128) / 128, 16-bit as s / 32768). SNR = 10 log10(sum ref^2 / sum (ref - out)^2) over
the common length, no gain fitted, at the best of the lags -3 to 3 samples (so that a converter
whose output starts a sample early or late is not charged for it).

With --band, the noise's level against the reference's in the band LOW..HIGH Hz instead (both
through the same band-pass: two second-order high-passes at LOW and two low-passes at HIGH,
Butterworth), at the lag the whole band's SNR is best at: negative where the noise lies under
the sound there. A search that moves its noise under the speech lowers it in the upper band,
where speech is weak, even as its SNR over the whole band falls.
"""
import array
import math
import sys
import wave


def load(path):
    with wave.open(path) as w:
        if w.getnchannels() != 1:
            sys.exit(f"{path}: not mono")
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
        if w.getsampwidth() == 1:
            return [(b - 128) / 128 for b in data], rate
        if w.getsampwidth() == 2:
            return [s / 32768 for s in array.array("h", data)], rate
        sys.exit(f"{path}: neither 8 nor 16 bits")


def best_lag(ref, out):
    best = (-math.inf, 0)
    for lag in range(-3, 4):
        r = ref[max(0, lag):]
        o = out[max(0, -lag):]
        n = min(len(r), len(o))
        signal = sum(x * x for x in r[:n])
        noise = sum((r[i] - o[i]) ** 2 for i in range(n))
        if noise == 0:
            return math.inf, lag
        best = max(best, (10 * math.log10(signal / noise), lag))
    return best


def biquad(x, rate, freq, high):
    """One second-order Butterworth section (the audio-EQ cookbook's, Q = 1/sqrt 2)."""
    w = 2 * math.pi * freq / rate
    alpha = math.sin(w) / math.sqrt(2)
    c = math.cos(w)
    if high:
        b = [(1 + c) / 2, -(1 + c), (1 + c) / 2]
    else:
        b = [(1 - c) / 2, 1 - c, (1 - c) / 2]
    a0, a1, a2 = 1 + alpha, -2 * c, 1 - alpha
    y = []
    x1 = x2 = y1 = y2 = 0.0
    for v in x:
        o = (b[0] * v + b[1] * x1 + b[2] * x2 - a1 * y1 - a2 * y2) / a0
        x2, x1, y2, y1 = x1, v, y1, o
        y.append(o)
    return y


def band_level(ref, out, rate, low, high, lag):
    r = ref[max(0, lag):]
    o = out[max(0, -lag):]
    n = min(len(r), len(o))
    r, noise = r[:n], [o[i] - r[i] for i in range(n)]
    for f, is_high in ((low, True), (low, True), (high, False), (high, False)):
        r = biquad(r, rate, f, is_high)
        noise = biquad(noise, rate, f, is_high)
    return 10 * math.log10(sum(v * v for v in noise) / sum(v * v for v in r))


if __name__ == "__main__":
    args = sys.argv[1:]
    band = None
    if args[:1] == ["--band"] and len(args) == 5:
        band = (float(args[1]), float(args[2]))
        args = args[3:]
    if len(args) != 2:
        sys.exit(__doc__)
    (ref, rate), (out, _) = load(args[0]), load(args[1])
    snr, lag = best_lag(ref, out)
    if band is None:
        print(f"{snr:.1f}")
    else:
        print(f"{band_level(ref, out, rate, band[0], band[1], lag):.1f}")
