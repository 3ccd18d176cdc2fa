"""The Python package on the real native library: round trips, the quorvel tool both ways, two
engines in conversation, rates and formats, bad arguments, callbacks that raise."""

import os
import subprocess
import wave

import numpy as np
import pytest

import quorvel

TOOL = os.environ.get("QUORVEL_TOOL")


class Air:
    """Two engines whose loudspeakers play into each other's microphones, in blocks."""

    BLOCK = 1024

    def __init__(self, mode="pulse"):
        self.delivered = {"a": [], "b": [], "errors": []}
        self.queue = {"a": [], "b": []}
        self.engines = {}
        for side in ("a", "b"):
            self.engines[side] = quorvel.Engine(
                on_message=lambda d, i, s=side: self.delivered[s].append((d, i)),
                on_sound=lambda x, i, s=side: self.queue[s].append(x),
                on_error=lambda c, t, s=side: self.delivered["errors"].append((s, c, t)))
            self.engines[side].set_mode(mode)

    def run(self, until, seconds=30):
        played = {"a": np.zeros(0, np.int16), "b": np.zeros(0, np.int16)}
        for _ in range(int(seconds * quorvel.SAMPLE_RATE / self.BLOCK)):
            out = {}
            ended = []
            for side in ("a", "b"):
                if played[side].size == 0 and self.queue[side]:
                    played[side] = self.queue[side].pop(0)
                    ended.append(side)  # reported once this sound is through
                block = played[side][:self.BLOCK]
                played[side] = played[side][self.BLOCK:]
                out[side] = np.pad(block, (0, self.BLOCK - block.size))
                if block.size and played[side].size == 0:
                    ended.append(side)
            self.engines["a"].feed(out["b"])
            self.engines["b"].feed(out["a"])
            for side in set(s for s in ended if played[s].size == 0):
                self.engines[side].sound_played()
            if until():
                return True
        return False


def test_the_package_and_its_native_library_have_one_version():
    from quorvel._native import lib
    assert quorvel.__version__ == lib.qv_version().decode() == "0.3.0"


@pytest.mark.parametrize("mode", ["pulse", "phase"])
def test_round_trip_of_encode_and_decode(mode):
    sound = quorvel.encode("round trip ✓", mode=mode, seed=7, app_id=-12)
    assert sound.dtype == np.int16 and sound.ndim == 1
    assert np.array_equal(sound, quorvel.encode("round trip ✓", mode=mode, seed=7, app_id=-12))
    # A second sound of another frame (the same frame again would be taken as a repeat).
    other = quorvel.encode("round trip ✓", mode=mode, seed=8, app_id=-12)
    recording = np.concatenate([np.zeros(3000, np.int16), sound, other])
    found = quorvel.decode(recording, mode=mode, app_id=-12)
    assert [m.text for m in found] == ["round trip ✓"] * 2
    assert all(m.mode == mode and m.kind == "opening" and m.app_id == -12 for m in found)
    assert 3000 / 44100 < found[0].time < found[1].time <= recording.size / 44100
    # Another app id hears nothing; binary data stays bytes.
    assert quorvel.decode(recording, mode=mode, app_id=5) == []
    data = bytes(range(1, 200, 3))
    got = quorvel.decode(quorvel.encode(data, mode=mode), mode=mode)
    assert got[0].data == data


def test_48khz_float_stereo_input_is_decoded():
    sound = quorvel.encode(b"forty-eight", mode="phase", seed=3).astype(np.float64) / 32768
    n = int(sound.size * 48000 / 44100)
    t = np.arange(n) * 44100 / 48000
    resampled = np.interp(t, np.arange(sound.size), sound)  # crude, but the band survives
    # Linear interpolation dulls the top of the band: this phase carrier sits at 13 kHz.
    stereo = np.stack([resampled, resampled * 0.5], axis=1).astype(np.float32)
    found = quorvel.decode(stereo, rate=48000)
    assert [m.text for m in found] == ["forty-eight"]


def test_two_engines_carry_a_700_byte_message_and_a_reply():
    for mode in ("pulse", "phase"):
        air = Air(mode)
        long = bytes((i * 7 + 1) % 251 for i in range(700))
        b = air.engines["b"]
        b.on_message = lambda d, i: (air.delivered["b"].append((d, i)), b.send("got it"))
        air.engines["a"].send(long)
        assert air.run(lambda: air.delivered["a"], seconds=60), (mode, air.delivered)
        data, info = air.delivered["b"][0]
        assert data == long and info.kind == "opening" and info.fragments > 1
        assert info.mode == mode
        reply, rinfo = air.delivered["a"][0]
        assert reply == b"got it" and rinfo.kind == "reply"
        assert air.delivered["errors"] == []


def test_ack_mode_gives_up_after_its_retries_in_real_milliseconds():
    errors, sounds = [], []
    e = quorvel.Engine(on_error=lambda c, t: errors.append((c, t)),
                       on_sound=lambda s, i: sounds.append(i))
    e.send("anyone?", ack_ms=500, retries=2)
    played = 0
    fed = 0
    while not errors and fed < 1000:
        if len(sounds) > played:  # each sound plays at once
            played = len(sounds)
            e.sound_played()
        e.feed(np.zeros(441, np.int16))  # 10 ms
        fed += 1
    assert errors == [(1, "Exceeded retries (2)")]
    assert [s.retransmission for s in sounds] == [False, True, True]
    # Two retransmissions 500 ms apart, and the third wait: about 1.5 s of samples, not 3 s.
    assert 140 <= fed <= 170


def test_a_callback_that_raises_is_reported_by_the_call_that_ran_it():
    class Boom(Exception):
        pass

    def explode(data, info):
        raise Boom("from on_message")

    e = quorvel.Engine(on_message=explode)
    with pytest.raises(Boom, match="from on_message"):
        e.feed(np.concatenate([quorvel.encode("hi"), np.zeros(44100, np.int16)]))
    # The engine goes on.
    e.on_message = None
    e.feed(np.zeros(100, np.int16))


@pytest.mark.parametrize("call, error, words", [
    (lambda: quorvel.encode(42), TypeError, "bytes or str"),
    (lambda: quorvel.encode(""), ValueError, "empty"),
    (lambda: quorvel.encode("x" * 232), ValueError, "too long"),
    (lambda: quorvel.encode("x", mode="loud"), ValueError, "unknown mode"),
    (lambda: quorvel.encode("x", mode="both"), ValueError, "unknown mode"),
    (lambda: quorvel.encode("x", app_id=40000), ValueError, "app_id"),
    (lambda: quorvel.encode("x", repeat=1.5), TypeError, "repeat"),
    (lambda: quorvel.encode(b"\0" * 6, mode="phase"), ValueError, "pulse mode"),
    (lambda: quorvel.decode(np.zeros((2, 2, 2))), ValueError, "shape"),
    (lambda: quorvel.decode(np.zeros(10, dtype=complex)), TypeError, "int16 or float"),
    (lambda: quorvel.decode(np.zeros(10, np.int16), rate=100), ValueError, "cannot be converted"),
    (lambda: quorvel.decode(np.zeros(10, np.int16), rate=0), ValueError, "rate"),
    (lambda: quorvel.decode(np.zeros(10, np.int16), receiver="best"), ValueError, "receiver"),
    (lambda: quorvel.Engine(on_message=3), TypeError, "callable"),
    (lambda: quorvel.Engine().send(b""), ValueError, "empty"),
    (lambda: quorvel.Engine().send(b"x" * 4095), ValueError, "too long"),
    (lambda: quorvel.Engine().send(b"x", ack_ms=-1), ValueError, "ack_ms"),
    (lambda: quorvel.Engine().feed(np.zeros(4)), TypeError, "int16"),
    (lambda: quorvel.Engine().set_mode(3), TypeError, "mode"),
    (lambda: quorvel.Engine().set_expected_lengths(0, 500), ValueError, "invalid argument"),
])
def test_bad_arguments_raise_clear_errors(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_a_closed_engine_refuses_calls():
    e = quorvel.Engine()
    e.close()
    with pytest.raises(ValueError, match="closed"):
        e.send("x")


def write_wav(path, samples, rate=44100):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2
        a = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return a.reshape(-1, w.getnchannels()), w.getframerate()


needs_tool = pytest.mark.skipif(not TOOL, reason="QUORVEL_TOOL does not name the quorvel tool")


@needs_tool
@pytest.mark.parametrize("mode", ["pulse", "phase"])
def test_the_tool_decodes_what_python_encodes(tmp_path, mode):
    write_wav(tmp_path / "py.wav", quorvel.encode("from python", mode=mode, app_id=77))
    out = subprocess.run([TOOL, "decode", str(tmp_path / "py.wav"), "--app-id", "77"],
                         capture_output=True, text=True, check=True).stdout
    assert "from python" in out and mode in out


@needs_tool
@pytest.mark.parametrize("mode, rate", [("pulse", 44100), ("phase", 48000)])
def test_python_decodes_what_the_tool_encodes(tmp_path, mode, rate):
    path = tmp_path / "tool.wav"
    subprocess.run([TOOL, "encode", "from the tool", "--mode", mode, "--seed", "9", "--rate",
                    str(rate), "-o", str(path)], check=True, capture_output=True)
    samples, got_rate = read_wav(path)
    assert got_rate == rate
    assert [m.text for m in quorvel.decode(samples, rate=rate)] == ["from the tool"]
    if rate == 44100:  # the same engine: the same sound, sample for sample
        assert np.array_equal(samples[:, 0], quorvel.encode("from the tool", mode=mode, seed=9))


@needs_tool
def test_the_command_line_of_the_package(tmp_path):
    import sys
    wav = tmp_path / "cli.wav"
    env = dict(os.environ)
    run = [sys.executable, "-m", "quorvel"]
    subprocess.run(run + ["encode", "módulo", "--mode", "phase", "-o", str(wav)], check=True,
                   env=env)
    out = subprocess.run(run + ["decode", str(wav)], capture_output=True, text=True,
                         check=True, env=env).stdout
    assert "módulo" in out and "phase" in out
    tool = subprocess.run([TOOL, "decode", str(wav)], capture_output=True, text=True).stdout
    assert "módulo" in tool
    silent = tmp_path / "silent.wav"
    write_wav(silent, np.zeros(44100, np.int16))
    assert subprocess.run(run + ["decode", str(silent)], capture_output=True,
                          env=env).returncode == 3
    bad = subprocess.run(run + ["decode", str(tmp_path / "missing.wav")], capture_output=True,
                         text=True, env=env)
    assert bad.returncode == 1 and "missing.wav" in bad.stderr
