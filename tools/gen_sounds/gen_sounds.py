#!/usr/bin/env python3
"""Synthesises the two recorded sounds of pulse mode and writes them as C++ tables.

Both sounds are chimes: struck notes made of a few harmonic partials, each partial with its own
exponential decay (the upper partials die first, as on a struck bar), all below 4.5 kHz so that the
pulse receiver's 10-18 kHz band stays clear. Only the standard library is used and nothing is
random, so the same script always writes the same tables.

  intro: a soft low dyad swelling out of silence over the first fifth, then four struck notes
         rising C6 E6 G6 C7, held at full level (RMS 1800) to the end, where a 128-sample fade
         stops it abruptly.
  outro: a C major chord struck at full level at once, dying away to near silence.

Usage: gen_sounds.py [output.cpp]   (default: src/modem/pulse/pulse_sounds.cpp of this repo)
"""

import cmath
import math
import os
import sys

RATE = 44100
LENGTH = 28020             # samples of each sound, 0.635 s
PARTIAL_LIMIT_HZ = 4500.0  # no partial above this
ATTACK = 66                # samples of the raised-cosine attack of a struck note, 1.5 ms

INTRO_LEAD_ZEROS = 7        # the intro opens with exact silence
INTRO_LOUD_START = 5604     # end of the quiet first fifth: the first strike
INTRO_NOTE_SPACING = 5604   # samples between the intro's strikes, 127 ms
INTRO_NOTES_HZ = (1046.50, 1318.51, 1567.98, 2093.00)  # C6 E6 G6 C7
INTRO_RMS = 1800.0          # RMS of the loud part, INTRO_LOUD_START to the end
INTRO_END_FADE = 128        # samples of the closing fade, 2.9 ms
SWELL_HZ = (523.25, 783.99)  # C5 G5, the soft opening dyad
SWELL_PEAK = 0.12           # dyad level at the first strike, relative to a strike's fundamental
SWELL_DECAY = 6000.0        # samples, the dyad's decay once the strikes take over

OUTRO_NOTES_HZ = (1046.50, 1318.51, 1567.98)  # C6 E6 G6
OUTRO_PEAK = 7792.0         # largest magnitude of the outro

# (partial number, amplitude, decay time constant in samples) of a struck note.
STRIKE_PARTIALS_INTRO = ((1, 1.0, 9000.0), (2, 0.35, 2500.0), (3, 0.15, 900.0))
STRIKE_PARTIALS_OUTRO = ((1, 1.0, 4200.0), (2, 0.30, 1800.0), (3, 0.12, 700.0))


def attack(t):
    if t >= ATTACK:
        return 1.0
    return 0.5 * (1.0 - math.cos(math.pi * t / ATTACK))


def add_strike(buf, onset, freq, partials, level):
    for k, amp, decay in partials:
        f = k * freq
        if f > PARTIAL_LIMIT_HZ:
            continue
        w = 2.0 * math.pi * f / RATE
        for n in range(onset, len(buf)):
            t = n - onset
            buf[n] += level * amp * attack(t) * math.exp(-t / decay) * math.sin(w * t)


def add_swell(buf):
    rise = INTRO_LOUD_START - (INTRO_LEAD_ZEROS - 1)
    for n in range(INTRO_LEAD_ZEROS, len(buf)):
        t = n - (INTRO_LEAD_ZEROS - 1)
        if t <= rise:
            env = SWELL_PEAK * (t / rise) ** 2
        else:
            env = SWELL_PEAK * math.exp(-(t - rise) / SWELL_DECAY)
        for f in SWELL_HZ:
            buf[n] += 0.5 * env * math.sin(2.0 * math.pi * f * t / RATE)


def rms(xs):
    return math.sqrt(sum(x * x for x in xs) / len(xs)) if xs else 0.0


def make_intro():
    buf = [0.0] * LENGTH
    add_swell(buf)
    for i, f in enumerate(INTRO_NOTES_HZ):
        add_strike(buf, INTRO_LOUD_START + i * INTRO_NOTE_SPACING, f, STRIKE_PARTIALS_INTRO, 1.0)
    for j in range(INTRO_END_FADE):
        buf[LENGTH - INTRO_END_FADE + j] *= 0.5 * (1.0 + math.cos(math.pi * (j + 1) / INTRO_END_FADE))
    scale = INTRO_RMS / rms(buf[INTRO_LOUD_START:])
    return [int(round(x * scale)) for x in buf]


def make_outro():
    buf = [0.0] * LENGTH
    for f in OUTRO_NOTES_HZ:
        add_strike(buf, 0, f, STRIKE_PARTIALS_OUTRO, 1.0)
    scale = OUTRO_PEAK / max(abs(x) for x in buf)
    return [int(round(x * scale)) for x in buf]


def fft(a):
    """Iterative radix-2 transform of a list whose length is a power of two."""
    n = len(a)
    a = list(a)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            a[i], a[j] = a[j], a[i]
    size = 2
    while size <= n:
        step = cmath.exp(-2j * math.pi / size)
        half = size // 2
        for start in range(0, n, size):
            w = 1.0
            for k in range(start, start + half):
                u = a[k]
                v = a[k + half] * w
                a[k] = u + v
                a[k + half] = u - v
                w *= step
        size *= 2
    return a


def energy_above(samples, hz):
    n = 1 << (len(samples) - 1).bit_length()
    spectrum = fft([complex(x) for x in samples] + [0j] * (n - len(samples)))
    cut = int(math.ceil(hz * n / RATE))
    power = [abs(spectrum[k]) ** 2 for k in range(n // 2 + 1)]
    total = sum(power)
    return sum(power[cut:]) / total if total else 0.0


def describe(name, s):
    return {
        "name": name,
        "min": min(s),
        "max": max(s),
        "rms": rms(s),
        "above10k": energy_above(s, 10000.0),
    }


def table(name, values):
    lines = ["const int16_t %s[kRecordedSoundLength] = {" % name]
    for i in range(0, len(values), 12):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + 12]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "..", "src", "modem", "pulse", "pulse_sounds.cpp")
    intro = make_intro()
    outro = make_outro()
    for s in (intro, outro):
        assert len(s) == LENGTH and max(abs(v) for v in s) * 1.9 < 32767
    di = describe("intro", intro)
    do = describe("outro", outro)
    quiet = rms(intro[INTRO_LEAD_ZEROS:INTRO_LOUD_START])
    loud = rms(intro[INTRO_LOUD_START:])
    tail = max(abs(v) for v in outro[LENGTH - 8000:])
    peak_at = max(range(LENGTH), key=lambda n: abs(outro[n]))
    for d in (di, do):
        print("%s: min %d max %d rms %.1f energy above 10 kHz %.3g" %
              (d["name"], d["min"], d["max"], d["rms"], d["above10k"]))
    print("intro: quiet part rms %.1f, loud part rms %.1f" % (quiet, loud))
    print("outro: largest magnitude at sample %d, last 8000 samples peak %d" % (peak_at, tail))

    text = """// The two recorded sounds that frame every pulse-mode transmission. Generated by
// tools/gen_sounds/gen_sounds.py; regenerate rather than edit.
//
// introSound: extremes %d and %d; quiet until sample %d (RMS %.0f), then RMS %.0f to the end.
// outroSound: extremes %d and %d, the largest magnitude at sample %d; the last 8000
// samples stay within +-%d.
// Share of the energy above 10 kHz: intro %.2g, outro %.2g.
#include "modem/pulse/pulse_sounds.h"

namespace quorvel {

%s

%s

}  // namespace quorvel
""" % (di["min"], di["max"], INTRO_LOUD_START, quiet, loud, do["min"], do["max"], peak_at, tail,
       di["above10k"], do["above10k"], table("introSound", intro), table("outroSound", outro))
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
