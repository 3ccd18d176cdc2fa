#!/usr/bin/env python3
"""A measured bound on what any pulse-mode receiver can reach in heavy in-band noise, if it
decides the gap sequence without trying candidates against the CRC.

A maximum-likelihood sequence receiver, given everything a receiver could wish for (the frame's
start, the pulse shape, the noise's spectrum and level, the music-like noise's held tones removed
exactly, the samples before rounding and scaling), errs whenever some other possible pulse
sequence fits the received sound better than the true one; when every gap sequence is equally
likely, no receiver errs less often. So the fraction of frames for which no chosen neighbour fits
better than the truth is an upper bound on the success of every receiver that decides the pulse
sequence without the CRC (one that uses the CRC to choose among sequences gives up its check:
one extra candidate already passes a wrong frame with chance 2^-16).

The neighbours: every sequence that moves ONE pulse by d (d = +-24, +-48, +-72 samples: the
two gaps beside it change by +d and -d, both stay within 96..168; signs unchanged), for the
pulses whose two gaps both carry the frame's data or CRC bytes (frame offsets 6 on; the sync
byte, the length byte, the header and the application prefix are left out, since a receiver
may know or constrain them; the column "header and prefix free too" adds the moves in frame
offsets 1 to 5, for a receiver that assumes nothing of them). Each neighbour's sound is made by
this file's copy of the transmitter's integer shaping filter, checked sample for sample against
`quorvel encode` on the true sequence, so it is exactly what a transmitter would play.

The fit is the log-likelihood for Gaussian noise of the trial's known spectrum: a neighbour with
sound s + D beats the truth s when <v, D>_C > |D|^2_C / 2, v the noise, <a, b>_C = a' C^-1 b.
The noise of one trial is circular Gaussian over the whole trial (channels.py shapes its pink
noise by one FFT of the trial's length), so C^-1 is exactly the trial's DFT divided by the
noise's power spectrum: white:SNR is white noise plus the quiet floor; tones:SNR is pink noise
(1/f, scaled by the trial's own normaliser, given to the receiver) plus the floor, the held
tones subtracted. For tones the same event is also counted with the plain (white) metric
<v, D> > |D|^2 / 2, with the held tones removed and with them left in: what a receiver without
whitening can reach. Then pulse_model.py's greedy decision of every gap from the true previous
pulse, on the same noise (band filter, matched filter, four places): today's receiver without
its error propagation. Last, a receiver that comes near the bound: a Viterbi search over every
pulse's place on the whitened sound, given the frame's start and length (sequence_decision).

Trials are the sweep's: seed k encodes `Hello, twenty bytes!` with --seed 16k, and draws the
channel's noise from numpy's generator seeded with k in channels.py's order (the same noise as
the sweep's trial k). PAYLOAD=random sends 20 bytes drawn from the seed instead: the bound holds
for the average over equally likely frames, and the message's letters are not. Prints a
Markdown table with 95 % Clopper-Pearson intervals and the chance of >= 15 of 20 frames at the
upper end; JOBS trials run in parallel (2). SEEDS=k1,k2,... prints instead, for those trials
alone, whether the bound and the sequence decision keep each (TRIALS is then ignored).
  JOBS=4 tools/channel_sweep/pulse_bound.py build/tools/quorvel/quorvel 200 white:-6 tones:-20
"""
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal as ss
import scipy.stats as st

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import channels as ch  # noqa: E402
import pulse_model as pm  # noqa: E402

SOURCE = os.path.join(here, "..", "..", "src", "modem", "pulse")
MESSAGE = "Hello, twenty bytes!"
GAPS = (96, 120, 144, 168)
MOVES = (-72, -48, -24, 24, 48, 72)
# First frame offsets whose bytes count as free: from 6 the data and the CRC (after 4 header bytes
# and 2 of application prefix, which a receiver may know); from 1 the header and prefix as well.
FREE_FROM = 6
WIDE_FROM = 1
FLOOR_DB = -30  # channels.py's quiet floor against the sound's RMS
OUTRO_OFFSET = 348  # from the closing pulse to the outro, which overwrites the shaped samples


def transmitter():
    """The wavelet, the two shaping sections (b0, b1, b2, a1, a2), their scale and the gain."""
    tables = open(os.path.join(SOURCE, "pulse_tables.cpp")).read()
    block = tables[tables.index("pulseWavelet["):]
    wavelet = [int(v) for v in re.findall(r"-?\d+", block[block.index("{"):block.index("}")])]
    header = open(os.path.join(SOURCE, "pulse_tx.h")).read()
    scale = int(re.search(r"kShapeScale = (\d+)", header).group(1))
    sections = [tuple(int(v) for v in re.search(name + r" = \{([^}]*)\}", header).group(1)
                      .split(",")) for name in ("kShapeHighPass", "kShapeLowPass")]
    code = open(os.path.join(SOURCE, "pulse_tx.cpp")).read()
    gain = float(re.search(r"kShapeGain = ([\d.]+)", code).group(1))
    assert len(wavelet) == 36
    return np.array(wavelet), sections, scale, gain


class Shaper:
    """The transmitter's shaping filter in exact integers: each term k*v/scale truncated toward
    zero by itself, the cascade's output times the gain truncated and kept to 16 bits."""

    def __init__(self, sections, scale, gain):
        self.sections, self.scale, self.gain = sections, scale, gain

    def term(self, k, v):
        p = k * v
        return p // self.scale if p >= 0 else -((-p) // self.scale)

    def run(self, x, state, start, stop, settle=None):
        """Shapes x[start:stop] from state (x1, x2, y1, y2, u1, u2, w1, w2). Returns the outputs
        and the states after each sample; with settle = (states, after), stops at the first
        sample at or past `after` whose state equals states[i + 1] (from there on the outputs
        are those of that run)."""
        (b0, b1, b2, a1, a2), (c0, c1, c2, d1, d2) = self.sections
        t, g = self.term, self.gain
        x1, x2, y1, y2, u1, u2, w1, w2 = state
        outs, states = [], []
        for i in range(start, stop):
            xi = int(x[i])
            y = t(b0, xi) + t(b1, x1) + t(b2, x2) - t(a1, y1) - t(a2, y2)
            x2, x1, y2, y1 = x1, xi, y1, y
            w = t(c0, y) + t(c1, u1) + t(c2, u2) - t(d1, w1) - t(d2, w2)
            u2, u1, w2, w1 = u1, y, w1, w
            o = int(w * g)
            outs.append(((o + 32768) & 0xFFFF) - 32768)
            now = (x1, x2, y1, y2, u1, u2, w1, w2)
            states.append(now)
            if settle and i >= settle[1] and now == settle[0][i + 1]:
                break
        return np.array(outs, float), states


def pulse_train(gaps, wavelet, n):
    """The unshaped train: alternate signs from -1, the closing pulse with the last one's sign."""
    x = np.zeros(n, np.int64)
    pos = [pm.FIRST]
    for g in gaps:
        pos.append(pos[-1] + g)
    sign = 1
    for p in pos[:-1]:
        sign = -sign
        x[p:p + 36] = sign * wavelet
    x[pos[-1]:pos[-1] + 36] = sign * wavelet
    return x, pos


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def shaped_pulse(shaper, wavelet, length):
    """The first length samples of one positive wavelet through the shaping filter at rest."""
    lone = np.zeros(200, np.int64)
    lone[:36] = wavelet
    return shaper.run(lone, (0,) * 8, 0, 200)[0][:length]


def read_gaps(s, shaper, wavelet):
    """The true gap sequence, read from the clean sound: at each pulse, the next one is where
    the shaped wavelet fits best; the frame's sync byte, length and CRC are checked."""
    template = shaped_pulse(shaper, wavelet, 80)
    gaps, p = [], pm.FIRST
    while True:
        fit = [abs(np.dot(s[p + g:p + g + 80], template)) for g in GAPS]
        gaps.append(GAPS[int(np.argmax(fit))])
        p += gaps[-1]
        symbols = [GAPS.index(g) for g in gaps]
        if len(symbols) % 4 == 0:
            stream = [sum(symbols[i + k] << (2 * k) for k in range(4))
                      for i in range(0, len(symbols), 4)]
            if len(stream) >= 2 and len(stream) == stream[1] + 1:
                frame = bytes(stream[1:])
                if stream[0] != 0xAB or crc16(frame[:-2]) != frame[-2] | frame[-1] << 8:
                    raise SystemExit("pulse_bound: the clean sound's frame does not check")
                return gaps


def neighbours(s, gaps, shaper, wavelet):
    """(first sample, D, narrow) for every single-pulse move after the length byte: D is the
    neighbour's sound minus the true one, zero outside [first, first + len(D)); narrow when both
    gaps of the move lie in the data and CRC bytes."""
    n = len(s)
    x, pos = pulse_train(gaps, wavelet, n)
    outs, states = shaper.run(x, (0,) * 8, 0, n)
    states.insert(0, (0,) * 8)
    end = pos[-1] + OUTRO_OFFSET
    if not np.array_equal(outs[28020:end], s[28020:end]):
        raise SystemExit("pulse_bound: the shaping filter here differs from the transmitter's")
    out = []
    # Pulse k sits between gaps k - 1 and k; the sync byte's four gaps come first.
    for k in range(4 * (1 + WIDE_FROM) + 1, len(gaps)):
        for d in MOVES:
            if not (GAPS[0] <= gaps[k - 1] + d <= GAPS[-1] and GAPS[0] <= gaps[k] - d <= GAPS[-1]):
                continue
            p = pos[k]
            y = x.copy()
            y[p:p + 36] = 0
            y[p + d:p + d + 36] = x[p:p + 36]
            a, b = min(p, p + d), max(p, p + d) + 36
            moved, _ = shaper.run(y, states[a], a, end, settle=(states, b))
            delta = moved - outs[a:a + len(moved)]
            out.append((a, delta, k - 1 >= 4 * (1 + FREE_FROM)))
    return out


def channel_noise(channel, seed, n, level):
    """channels.py's noise of one trial, drawn in its order: the noise the metric sees (held
    tones removed), the whole noise, and the metric's power spectrum per rfft bin (variance of
    bin k over n)."""
    kind, _, arg = channel.partition(":")
    rng = np.random.default_rng(seed)
    amp = level * 10 ** (-float(arg) / 20)
    floor = level * 10 ** (FLOOR_DB / 20)
    f = np.fft.rfftfreq(n, 1.0 / ch.RATE)
    if kind == "white":
        v = rng.standard_normal(n) * amp
        v = v + rng.standard_normal(n) * floor
        return v, v, np.full(len(f), amp * amp + floor * floor)
    if kind != "tones":
        raise SystemExit(f"pulse_bound: channel {channel}: white:SNR or tones:SNR")
    before = rng.bit_generator.state
    pink = ch.pink_noise(rng, n)
    held = ch.held_tones(rng, n)
    # pink_noise's scale: the RMS of its shaped noise before normalisation, from the same draw.
    again = np.random.default_rng()
    again.bit_generator.state = before
    shaped = np.fft.rfft(again.standard_normal(n))
    shaped[1:] /= np.sqrt(f[1:])
    shaped[0] = 0
    raw = ch.rms(np.fft.irfft(shaped, n))
    if not np.allclose(pink * raw, np.fft.irfft(shaped, n)):
        raise SystemExit("pulse_bound: channels.py's pink noise is not made as assumed here")
    amp /= np.sqrt(2)
    part = pink * amp + rng.standard_normal(n) * floor
    spectrum = np.full(len(f), floor * floor)
    spectrum[1:] += (amp / raw) ** 2 / f[1:]
    return part, part + held * amp, spectrum


def beaten(v, spectrum, moves, lead):
    """For each neighbour: does it fit better than the truth with the noise's own metric."""
    n = len(v)
    u = np.fft.irfft(np.fft.rfft(v) / spectrum, n)  # C^-1 v
    h = np.fft.irfft(1.0 / spectrum, n)  # C^-1 as a circular kernel
    out = []
    for a, delta, _ in moves:
        m = len(delta)
        auto = np.correlate(delta, delta, "full")  # lags -(m-1)..m-1
        lags = np.abs(np.arange(-(m - 1), m))
        out.append(np.dot(u[lead + a:lead + a + m], delta) > 0.5 * np.dot(h[lags], auto))
    return np.array(out)


def plain_beaten(v, moves, lead):
    """The same with the plain metric: the neighbour is nearer to the received sound."""
    return np.array([np.dot(v[lead + a:lead + a + len(d)], d) > 0.5 * np.dot(d, d)
                     for a, d, _ in moves])


def sequence_decision(u, template, first, count):
    """The sequence of count gaps whose pulses fit the whitened sound u best (a Viterbi search
    over every pulse's place, the sync byte's gaps given): the sum over the pulses of their
    signs times u's correlation with the shaped pulse; the overlap of neighbouring pulses' terms
    under the metric is left out, so this is a receiver, not the exact likelihood."""
    fit = np.correlate(u, template, "valid")
    sync = [GAPS.index(g) for g in (168, 144, 144, 144)]
    step = GAPS[1] - GAPS[0]
    score, back = np.array([-fit[first]]), []
    for k in range(1, count + 1):
        sign = 1 if k % 2 else -1  # from -1 at the first pulse; the closing one repeats its sign
        if k == count:
            sign = -sign
        ways = np.full((len(GAPS), len(score) + len(GAPS) - 1), -np.inf)
        for j in range(len(GAPS)):
            if k > len(sync) or sync[k - 1] == j:
                ways[j, j:j + len(score)] = score
        back.append(np.argmax(ways, axis=0))
        places = first + GAPS[0] * k + step * np.arange(ways.shape[1])
        score = ways.max(axis=0) + sign * fit[places]
    at, gaps = int(np.argmax(score)), []
    for choice in reversed(back):
        j = int(choice[at])
        gaps.append(GAPS[j])
        at -= j
    return gaps[::-1]


def encoded(quorvel, seed, random_payload):
    """The trial's sound: the sweep's message, or 20 bytes drawn from the seed."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.wav")
        message = [MESSAGE]
        if random_payload:
            payload = os.path.join(tmp, "m.bin")
            rng = np.random.default_rng(1000000 + seed)
            open(payload, "wb").write(bytes(rng.integers(0, 256, len(MESSAGE)).tolist()))
            message = ["--file", payload]
        subprocess.run([quorvel, "encode", "--mode", "pulse", "--seed", str(seed * 16), "-o", path,
                        *message], check=True, capture_output=True)
        return ch.read_wav(path)


def one_seed(job):
    quorvel, seed, cells, random_payload = job
    wavelet, sections, scale, gain = transmitter()
    shaper = Shaper(sections, scale, gain)
    s = encoded(quorvel, seed, random_payload)
    gaps = read_gaps(s, shaper, wavelet)
    moves = neighbours(s, gaps, shaper, wavelet)
    template = shaped_pulse(shaper, wavelet, GAPS[0])
    narrow = np.array([m[2] for m in moves])
    lead = pm.LEAD
    x = np.concatenate([np.zeros(lead), s, np.zeros(lead)])
    taps = pm.band_taps()
    clean = pm.band(taps, x)
    result = {}
    for cell in cells:
        v, whole, spectrum = channel_noise(cell, seed, len(x), ch.rms(s))
        best = beaten(v, spectrum, moves, lead)
        plain = plain_beaten(v, moves, lead)
        held_in = plain_beaten(whole, moves, lead) if whole is not v else plain
        greedy = pm.wrong_gaps(clean, pm.band(taps, whole)) == 0
        u = np.fft.irfft(np.fft.rfft(x + v) / spectrum, len(x))
        decided = sequence_decision(u, template, lead + pm.FIRST, len(gaps)) == gaps
        result[cell] = (not best[narrow].any(), not best.any(), not plain[narrow].any(),
                        not held_in[narrow].any(), greedy, decided)
    return result


def interval(k, n):
    lo = st.beta.ppf(0.025, k, n - k + 1) if k else 0.0
    hi = st.beta.ppf(0.975, k + 1, n - k) if k < n else 1.0
    return lo, hi


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    quorvel, trials, cells = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    jobs = int(os.environ.get("JOBS", "2"))
    random_payload = os.environ.get("PAYLOAD", "") == "random"
    if os.environ.get("SEEDS"):
        seeds = [int(k) for k in os.environ["SEEDS"].split(",")]
        with multiprocessing.Pool(jobs) as pool:
            results = pool.map(one_seed, [(quorvel, k, cells, random_payload) for k in seeds])
        for k, r in zip(seeds, results):
            for cell in cells:
                print(f"seed {k} {cell}: bound {'kept' if r[cell][0] else 'lost'}, sequence "
                      f"decision {'kept' if r[cell][5] else 'lost'}")
        return
    with multiprocessing.Pool(jobs) as pool:
        results = pool.map(one_seed, [(quorvel, k, cells, random_payload)
                                      for k in range(1, trials + 1)])
    print(f"| cell ({trials} trials) | no move fits better: data and CRC (any receiver) "
          "| 95 % interval | P(>= 15 of 20) at its top | header and prefix free too "
          "| plain metric, held tones removed / left in | greedy from the true previous pulse "
          "| sequence decision, start and length given |")
    print("|---|---|---|---|---|---|---|---|")
    for cell in cells:
        ok = [sum(r[cell][i] for r in results) for i in range(6)]
        lo, hi = interval(ok[0], trials)
        at_top = st.binom.sf(14, 20, hi)
        plain = f"{ok[2]} / {ok[3]}" if cell.startswith("tones") else "(the same)"
        share = [f"{k} ({100 * k / trials:.1f} %)" for k in ok]
        print(f"| {cell} | {share[0]} | {100 * lo:.1f}-{100 * hi:.1f} % | {at_top:.2g} "
              f"| {share[1]} | {plain} | {share[4]} | {share[5]} |")


if __name__ == "__main__":
    main()
