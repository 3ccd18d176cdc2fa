#!/usr/bin/env python3
"""Makes one test channel for tools/channel_sweep/sweep_channels.sh.

  channels.py CHANNEL SEED OUT.wav IN.wav [IN2.wav ...]

The sounds (mono 16-bit 44100 Hz, as `quorvel encode` writes them) are placed one after another,
0.3 s apart, with 0.5 s before the first and after the last; then the channel is applied and a
quiet floor of white noise 30 dB below the sound's RMS is added everywhere. SNRs are against the
RMS of the sounds themselves (their silences included). CHANNEL is one of
  clean | white:SNR | low8k:SNR | low4k:SNR | speech:SNR | reverb:PERCENT | opus:KBITS |
  ppm:PPM | echo:SNR (one 12 ms reflection at -9 dB, then white noise at SNR) |
  quiet:DB (a far phone: the sound DB quieter, white noise 20 dB below it instead of the floor) |
  tones:SNR (music-like noise: pink noise and held chords of harmonic tones, equal in power)
  | noise:SECONDS | speech:SECONDS | music:SECONDS (no message; IN files are ignored)
Noise is drawn from numpy's generator seeded with SEED, so a channel is reproducible.
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 44100


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16-bit {RATE} Hz")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
        channels = w.getnchannels()
    if channels > 1:
        data = data.reshape(-1, channels).mean(axis=1)
    return data


def write_wav(path, x):
    peak = np.max(np.abs(x)) if len(x) else 0.0
    if peak > 30000:  # the whole mix is scaled down: the receivers do not depend on level
        x = x * (30000.0 / peak)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.round(x).astype("<i2").tobytes())


def rms(x):
    return float(np.sqrt(np.mean(x * x))) if len(x) else 0.0


def sox(tmp, x, *effects):
    """Runs x through sox effects and returns the result (mono, 44100 Hz)."""
    src, dst = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")
    write_wav(src, x)
    subprocess.run(["sox", src, "-r", str(RATE), "-c", "1", "-b", "16", dst, *effects], check=True,
                   stderr=subprocess.DEVNULL)
    return read_wav(dst)


def lowband_noise(tmp, rng, n, cutoff):
    # A steep low-pass (sox sinc, 120 dB stop band) on white noise.
    noise = rng.standard_normal(n) * 3000.0
    return sox(tmp, noise, "sinc", f"-{cutoff}")[:n]


def speech(tmp, n, seed):
    texts = [
        "The meeting starts at nine, please bring the reports and the new schedule.",
        "Could you pass me the salt? I think the soup needs a little more.",
        "Trains to the city leave every twenty minutes from platform four.",
        "She said the weather would clear up by the afternoon, but it is still raining.",
    ]
    out = []
    total = 0
    i = seed
    while total < n:
        path = os.path.join(tmp, "speech.wav")
        voice = ["en", "en-us", "en-gb-x-rp", "de"][i % 4]
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(150 + 10 * (i % 5)), "-w", path,
                        texts[i % len(texts)]], check=True, stderr=subprocess.DEVNULL)
        s = read_wav_any(tmp, path)
        out.append(s)
        total += len(s)
        i += 1
    return np.concatenate(out)[:n]


def read_wav_any(tmp, path):
    """Any WAV brought to mono 44100 Hz 16-bit."""
    dst = os.path.join(tmp, "any.wav")
    subprocess.run(["sox", path, "-r", str(RATE), "-c", "1", "-b", "16", dst], check=True,
                   stderr=subprocess.DEVNULL)
    return read_wav(dst)


def music(rng, n):
    """Synthetic music: chords of harmonic notes with decaying envelopes, and drum hits (noise
    bursts with energy up to the top of the band) on a beat."""
    t = np.arange(n) / RATE
    x = np.zeros(n)
    beat = int(RATE * 0.25)
    for start in range(0, n, beat):
        length = min(beat * 2, n - start)
        tt = t[:length]
        env = np.exp(-tt * 6.0)
        for _ in range(3):
            f0 = 110.0 * 2 ** (rng.integers(0, 36) / 12.0)
            for h in range(1, 12):
                if f0 * h > 18000:
                    break
                x[start:start + length] += env * np.sin(2 * np.pi * f0 * h * tt) * (0.6 / h)
        if (start // beat) % 2 == 0:  # a hi-hat or snare: a short bright noise burst
            hit = min(int(RATE * 0.05), n - start)
            x[start:start + hit] += rng.standard_normal(hit) * np.exp(-np.arange(hit) / 300.0) * 0.8
    return x / max(rms(x), 1e-9) * 3000.0


def pink_noise(rng, n):
    """Unit-RMS noise with a 1/f power spectrum (shaped in the frequency domain)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[0] = 0
    x = np.fft.irfft(spectrum, n)
    return x / max(rms(x), 1e-9)


def held_tones(rng, n):
    """Unit-RMS chords of three harmonic notes (fundamentals 110 Hz to 1.76 kHz, harmonics at 1/h
    up to 20 kHz), each chord held 0.4 to 1.5 s with short fades."""
    x = np.zeros(n)
    start = 0
    while start < n:
        length = min(int(RATE * rng.uniform(0.4, 1.5)), n - start)
        t = np.arange(length) / RATE
        env = np.minimum(1.0, np.minimum(t, t[::-1]) / 0.01)
        for _ in range(3):
            f0 = 110.0 * 2 ** (rng.integers(0, 48) / 12.0)
            for h in range(1, 200):
                if f0 * h > 20000:
                    break
                x[start:start + length] += env * np.sin(2 * np.pi * f0 * h * t +
                                                        rng.uniform(0, 2 * np.pi)) / h
        start += length
    return x / max(rms(x), 1e-9)


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    channel, seed, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    kind, _, arg = channel.partition(":")
    rng = np.random.default_rng(seed)
    lead = int(0.5 * RATE)
    with tempfile.TemporaryDirectory() as tmp:
        if kind in ("noise", "music") or (kind == "speech" and len(sys.argv) == 4):
            n = int(float(arg) * RATE)
            if kind == "noise":
                x = rng.standard_normal(n) * 3000.0
            elif kind == "music":
                x = music(rng, n)
            else:
                x = speech(tmp, n, seed)
            write_wav(out, x)
            return
        sounds = [read_wav(p) for p in sys.argv[4:]]
        gap = np.zeros(int(0.3 * RATE))
        parts = [np.zeros(lead)]
        for i, s in enumerate(sounds):
            if i:
                parts.append(gap)
            parts.append(s)
        parts.append(np.zeros(lead))
        x = np.concatenate(parts)
        level = rms(np.concatenate(sounds))
        n = len(x)

        if kind == "clean":
            pass
        elif kind == "white":
            x = x + rng.standard_normal(n) * level * 10 ** (-float(arg) / 20)
        elif kind in ("low8k", "low4k"):
            noise = lowband_noise(tmp, rng, n, 8000 if kind == "low8k" else 4000)
            x = x + noise / rms(noise) * level * 10 ** (-float(arg) / 20)
        elif kind == "speech":
            v = speech(tmp, n, seed)
            x = x + v / rms(v) * level * 10 ** (-float(arg) / 20)
        elif kind == "reverb":
            x = sox(tmp, np.concatenate([x, np.zeros(RATE)]), "reverb", arg)
            n = len(x)
        elif kind == "opus":
            src, enc, dec = (os.path.join(tmp, f) for f in ("o.wav", "o.opus", "d.wav"))
            write_wav(src, x)
            subprocess.run(["opusenc", "--quiet", "--bitrate", arg, src, enc], check=True)
            subprocess.run(["opusdec", "--quiet", "--rate", str(RATE), enc, dec], check=True)
            x = read_wav_any(tmp, dec)
            n = len(x)
        elif kind == "ppm":
            # The receiver's clock runs fast by PPM: the sound arrives stretched by 1 + PPM 1e-6.
            x = sox(tmp, x, "speed", repr(1.0 / (1.0 + float(arg) * 1e-6)))
            n = len(x)
        elif kind == "quiet":
            x = x * 10 ** (-float(arg) / 20)
            x = x + rng.standard_normal(n) * level * 10 ** (-(float(arg) + 20) / 20)
            write_wav(out, x)
            return
        elif kind == "tones":
            v = (pink_noise(rng, n) + held_tones(rng, n)) / np.sqrt(2)
            x = x + v * level * 10 ** (-float(arg) / 20)
        elif kind == "echo":
            d = int(round(0.012 * RATE))
            y = x.copy()
            y[d:] += x[:-d] * 10 ** (-9 / 20)
            x = y + rng.standard_normal(n) * level * 10 ** (-float(arg) / 20)
        else:
            raise SystemExit(f"unknown channel {channel}")
        x = x + rng.standard_normal(n) * level * 10 ** (-30 / 20)
        write_wav(out, x)


if __name__ == "__main__":
    main()
