"""python3 -m quorvel encode|decode: a message to a WAV file and back (WAV through `wave`).

Exit status: 0 done, 1 bad input (unreadable file, message too long), 2 bad arguments, 3 decode
found no message."""

import argparse
import sys
import wave

import numpy as np

import quorvel


def read_wav(path):
    with wave.open(path, "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 1:  # unsigned 8-bit
        a = (np.frombuffer(raw, np.uint8).astype(np.float32) - 128) / 128
    elif width == 2:
        a = np.frombuffer(raw, "<i2")
    elif width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
        a = (np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)).astype(np.float32)
    elif width == 4:
        a = (np.frombuffer(raw, "<i4") / float(1 << 31)).astype(np.float32)
    else:
        raise ValueError(f"{width}-byte samples are not PCM that this reader knows")
    return a.reshape(-1, channels), rate


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(quorvel.SAMPLE_RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m quorvel", description=__doc__.splitlines()[0])
    p.add_argument("--version", action="version", version=quorvel.__version__)
    sub = p.add_subparsers(dest="command", required=True)
    enc = sub.add_parser("encode", help="the sound of one message, as a 44100 Hz WAV file")
    enc.add_argument("text", nargs="?", help="the message (or -f FILE)")
    enc.add_argument("-f", "--file", help="read the message from FILE")
    enc.add_argument("-o", "--output", required=True, help="the WAV file to write")
    enc.add_argument("--mode", choices=["pulse", "phase"], default="pulse")
    enc.add_argument("--seed", type=int, help="fixes the frame identifier (the same sound)")
    enc.add_argument("--app-id", type=int, default=0)
    enc.add_argument("--repeat", type=int, default=0, help="play the frame N times")
    dec = sub.add_parser("decode", help="the messages in a WAV file (any rate, any channels)")
    dec.add_argument("input", help="the WAV file to read")
    dec.add_argument("--mode", choices=["pulse", "phase", "both"], default="both")
    dec.add_argument("--receiver", choices=["robust", "exact"], default="robust")
    dec.add_argument("--app-id", type=int, default=0)
    args = p.parse_args(argv)
    try:
        if args.command == "encode":
            if (args.text is None) == (args.file is None):
                p.error("encode takes either a TEXT or -f FILE")
            data = args.text.encode() if args.file is None else open(args.file, "rb").read()
            sound = quorvel.encode(data, mode=args.mode, seed=args.seed, app_id=args.app_id,
                                   repeat=args.repeat)
            write_wav(args.output, sound)
            print(f"{args.output}: {len(data)} bytes in {args.mode} mode, {sound.size} samples "
                  f"({sound.size / quorvel.SAMPLE_RATE:.3f} s)", file=sys.stderr)
            return 0
        samples, rate = read_wav(args.input)
        found = quorvel.decode(samples, rate=rate, mode=args.mode, receiver=args.receiver,
                               app_id=args.app_id)
    except (OSError, EOFError, wave.Error, ValueError, TypeError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    for m in found:
        shown = m.text if m.text is not None and m.text.isprintable() else m.data.hex()
        print(f"{m.time:9.3f}  {m.kind} message, {len(m.data)} bytes, {m.mode}: {shown}")
    if not found:
        print(f"no message found in {args.input}", file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
