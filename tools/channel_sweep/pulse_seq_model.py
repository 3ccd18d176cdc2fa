#!/usr/bin/env python3
"""Gap decisions against a sequence decision over the pulse positions, in numpy, on the sounds and
noise of tools/channel_sweep/pulse_model.py (a 20-byte message from `quorvel encode --mode
pulse`, the sweep's noise, both through the robust receiver's band filter). Every decision starts
from the sync byte's last pulse, found on the clean sound, and the pulses' polarity alternates
from it. Three decisions of every later gap:
  true    the largest matched filter output of the expected polarity within +-2 samples of each
          of the four places, from the true position of the pulse before (pulse_model.py's limit);
  greedy  the same from the pulse it decided before, moved half way to where it found it (the
          receiver as it decides today, error propagation included);
  seq     a trellis of pulse positions on the sample grid: from each survivor the four gaps with a
          timing step of -1, 0 or +1 sample (a step costs PENALTY times the pulses' mean output),
          paths ending on the same sample merged, the best BEAM kept, each symbol decided DELAY
          pulses later from the best path (survivors that disagree dropped).
The sweep's sounds have their pulses on whole samples, so the model's trellis keeps to them; the
receiver's (src/modem/pulse/robust_pulse_seq.cpp) runs on half samples for sounds whose clock
differs. Prints the frames without a wrong gap and the wrong gaps in all, for each decision.
  tools/channel_sweep/pulse_seq_model.py build/tools/quorvel/quorvel white:-6 40 [BEAM DELAY PENALTY]
"""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import pulse_model as pm  # noqa: E402

GAPS = np.array(pm.GAPS)


def symbols_of(pos):
    return (np.diff(pos) - 96) // 24


def decide_true(m, pos, sign, first):
    out = []
    for k in range(first + 1, len(pos)):
        scores = [max(sign[k] * m[pos[k - 1] + g + d] for d in range(-2, 3)) for g in GAPS]
        out.append(int(np.argmax(scores)))
    return out


def decide_greedy(m, pos, sign, first):
    p = float(pos[first])
    s = sign[first]
    out = []
    for k in range(first + 1, len(pos)):
        s = s if k == len(pos) - 1 else -s  # the closing pulse keeps the last data pulse's sign
        best = None
        for j, g in enumerate(GAPS):
            c = int(round(p + g))
            for d in range(-2, 3):
                v = s * m[c + d]
                if best is None or v > best[0]:
                    best = (v, j, c + d)
        _, j, at = best
        expected = p + GAPS[j]
        p = expected + (at - expected) / 2
        out.append(j)
    return out


def decide_seq(m, pos, sign, first, beam, delay, penalty):
    n = len(pos) - first - 1
    scale = np.mean(np.abs(m[pos]))  # the pulses' mean output: the step's cost is relative to it
    steps = np.array([(j, d) for j in range(4) for d in (-1, 0, 1)])
    offsets = GAPS[steps[:, 0]] + steps[:, 1]
    cost = penalty * scale * np.abs(steps[:, 1])
    at = np.array([pos[first]])
    metric = np.zeros(1)
    hist = np.zeros((1, 0), int)  # the symbols of each survivor not yet decided
    s = sign[first]
    out = []
    for k in range(n):
        s = s if k == n - 1 else -s
        q = (at[:, None] + offsets[None, :]).ravel()
        v = (metric[:, None] + s * m[q].reshape(len(at), -1) - cost[None, :]).ravel()
        parent = np.repeat(np.arange(len(at)), len(offsets))
        sym = np.tile(steps[:, 0], len(at))
        order = np.argsort(-v, kind="stable")
        _, first_of = np.unique(q[order], return_index=True)
        keep = order[first_of]
        keep = keep[np.argsort(-v[keep], kind="stable")][:beam]
        at, metric = q[keep], v[keep]
        hist = np.concatenate([hist[parent[keep]], sym[keep][:, None]], axis=1)
        if hist.shape[1] > delay:
            decided = hist[0, 0]
            out.append(int(decided))
            agree = hist[:, 0] == decided
            at, metric, hist = at[agree], metric[agree], hist[agree, 1:]
    out.extend(int(x) for x in hist[0])
    return out


def main():
    if len(sys.argv) not in (4, 7):
        raise SystemExit(__doc__)
    quorvel, channel, trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
    beam, delay, penalty = (8, 6, 0.25) if len(sys.argv) == 4 else (
        int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    taps = pm.band_taps()
    names = ("true", "greedy", "seq")
    frames = dict.fromkeys(names, 0)
    wrong = dict.fromkeys(names, 0)
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(1, trials + 1):
            clean, noise = pm.trial(quorvel, channel, seed, taps, tmp)
            template, pos, sign = pm.pulses(clean)
            m = np.correlate(clean + noise, template, "valid")
            truth = symbols_of(pos)[4:]  # after the sync byte's five pulses
            got = {
                "true": decide_true(m, pos, sign, 4),
                "greedy": decide_greedy(m, pos, sign, 4),
                "seq": decide_seq(m, pos, sign, 4, beam, delay, penalty),
            }
            for name in names:
                w = int(np.sum(np.array(got[name]) != truth))
                frames[name] += w == 0
                wrong[name] += w
    print(f"{channel} ({trials} trials; seq: beam {beam}, delay {delay}, step cost {penalty}): " +
          ", ".join(f"{n} {frames[n]} frames / {wrong[n]} wrong gaps" for n in names))


if __name__ == "__main__":
    main()
