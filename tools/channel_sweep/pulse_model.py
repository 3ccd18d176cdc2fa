#!/usr/bin/env python3
"""The limit of the robust pulse receiver's gap decisions, in numpy: each trial is a 20-byte
message from `quorvel encode --mode pulse` (seed as the sweep's), the sweep's channel noise drawn
as channels.py draws it (white:SNR, tones:SNR, or the music-like noise's parts alone, pink:SNR and
held:SNR), both through the receiver's band filter (its coefficients read from
src/modem/pulse/robust_pulse_rx.h). Every gap is decided as the receiver decides it (the largest
matched filter output of the expected polarity, 5 offsets around each of the four places), but
from the true position of the pulse before it, so no error carries over. Prints the frames
without any wrong gap and the wrong gaps in all.
  tools/channel_sweep/pulse_model.py build/tools/quorvel/quorvel white:-6 40
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal as ss

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import channels as ch  # noqa: E402

GAPS = (96, 120, 144, 168)
LEAD = int(0.5 * ch.RATE)  # channels.py's silence before the sound
FIRST = 28200  # the first pulse's sample in the sound


def band_taps():
    """The receiver's band filter: the taps of its FIR (robust_pulse_band.h, over 2^shift)."""
    header = os.path.join(here, "..", "..", "src", "modem", "pulse", "robust_pulse_band.h")
    text = open(header).read()
    block = text[text.index("kRobustPulseBand[kRobustPulseBandTaps] = {"):]
    taps = [int(v) for v in re.findall(r"-?\d+", block[block.index("{"):block.index("}")])]
    shift = int(re.search(r"kRobustPulseBandShift = (\d+)", text).group(1))
    return np.array(taps, float) / (1 << shift)


def band(taps, x):
    """x through the band filter of band_taps()."""
    return ss.lfilter(taps, [1.0], x)


def trial(quorvel, channel, seed, taps, tmp):
    path = os.path.join(tmp, "m.wav")
    subprocess.run([quorvel, "encode", "--mode", "pulse", "--seed", str(seed * 16), "-o", path,
                    "Hello, twenty bytes!"], check=True, capture_output=True)
    s = ch.read_wav(path)
    x = np.concatenate([np.zeros(LEAD), s, np.zeros(LEAD)])
    n = len(x)
    kind, _, arg = channel.partition(":")
    rng = np.random.default_rng(seed)
    if kind == "white":
        v = rng.standard_normal(n)
    else:  # the music-like noise, or one of its parts, drawn in channels.py's order
        pink, held = ch.pink_noise(rng, n), ch.held_tones(rng, n)
        v = {"tones": pink + held, "pink": pink, "held": held}[kind] / np.sqrt(2)
    v = v * ch.rms(s) * 10 ** (-float(arg) / 20)
    return band(taps, x), band(taps, v)


def pulses(clean):
    """The template (the first pulse as the band filter leaves it), and the pulses (its matched
    filter peaks on the clean sound) with their signs."""
    p0 = LEAD + FIRST
    template = clean[p0 - 10:p0 + 60]
    ref = np.correlate(clean, template, "valid")
    pos = []
    for c in np.where(np.abs(ref) > 0.5 * np.abs(ref).max())[0]:
        if pos and c - pos[-1] < 60:
            if abs(ref[c]) > abs(ref[pos[-1]]):
                pos[-1] = c
        else:
            pos.append(c)
    pos = np.array(pos)
    return template, pos, np.sign(ref[pos])


def wrong_gaps(clean, noise):
    template, pos, sign = pulses(clean)
    m = np.correlate(clean + noise, template, "valid")
    wrong = 0
    for k in range(1, len(pos)):
        scores = [max(sign[k] * m[pos[k - 1] + g + d] for d in range(-2, 3)) for g in GAPS]
        wrong += pos[k - 1] + GAPS[int(np.argmax(scores))] != pos[k]
    return wrong


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    quorvel, channel, trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
    taps = band_taps()
    clean_frames = total = 0
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(1, trials + 1):
            w = wrong_gaps(*trial(quorvel, channel, seed, taps, tmp))
            clean_frames += w == 0
            total += w
    print(f"{channel}: {clean_frames} of {trials} frames without a wrong gap, {total} wrong gaps")


if __name__ == "__main__":
    main()
