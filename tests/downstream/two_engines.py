"""A Python user of the installed package: two engines carry a 600-byte message and a reply in
each mode, and the quorvel tool (when its path is given) decodes what Python encodes and back."""

import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

import quorvel

assert quorvel.__version__ == "0.3.0", quorvel.__version__
BLOCK = 1024

for mode in ("pulse", "phase"):
    got = {"a": [], "b": []}
    queue = {"a": [], "b": []}
    engines = {s: quorvel.Engine(on_message=lambda d, i, s=s: got[s].append(d),
                                 on_sound=lambda x, i, s=s: queue[s].append(x))
               for s in ("a", "b")}
    b = engines["b"]
    b.on_message = lambda d, i: (got["b"].append(d), b.send("got it"))
    for e in engines.values():
        e.set_mode(mode)
    message = bytes((i * 13 + 1) % 256 for i in range(600))
    engines["a"].send(message)
    playing = {"a": np.zeros(0, np.int16), "b": np.zeros(0, np.int16)}
    for _ in range(60 * 44100 // BLOCK):
        out = {}
        for s in ("a", "b"):
            if playing[s].size == 0 and queue[s]:
                playing[s] = queue[s].pop(0)
            block, playing[s] = playing[s][:BLOCK], playing[s][BLOCK:]
            out[s] = np.pad(block, (0, BLOCK - block.size))
            if block.size and playing[s].size == 0:
                engines[s].sound_played()
        engines["a"].feed(out["b"])
        engines["b"].feed(out["a"])
        if got["a"]:
            break
    assert got["b"] == [message] and got["a"] == [b"got it"], (mode, got)
    print(f"python {mode}: 600 bytes and the reply")

if len(sys.argv) > 1:
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "py.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(quorvel.encode("python to tool", mode="phase").tobytes())
        out = subprocess.run([tool, "decode", path], capture_output=True, text=True).stdout
        assert "python to tool" in out, out
        path = os.path.join(d, "tool.wav")
        subprocess.run([tool, "encode", "tool to python", "--rate", "48000", "-o", path],
                       check=True, capture_output=True)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        assert [m.text for m in quorvel.decode(pcm, rate=rate)] == ["tool to python"]
    print("python and the tool agree")
