#!/usr/bin/env python3
"""Reads `quorvel decode --json [--frames]` from standard input and prints one line per delivered
message ("message HEX", the message's bytes in hex) and per bad frame ("bad"), for the sweep
scripts in this folder."""
import json
import sys

for line in sys.stdin:
    line = line.strip()
    if not line.startswith("{"):
        continue
    event = json.loads(line)
    kind = event.get("type")
    if kind == "message":
        data = event["hex"] if "hex" in event else event["text"].encode("utf-8").hex()
        print("message " + data)
    elif kind == "frame" and event.get("crc") == "bad":
        print("bad")
