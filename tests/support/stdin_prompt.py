#!/usr/bin/env python3
"""Prints the prompt on standard input as the relay hands it to the claude CLI: the text blocks of
a stream-json user message line ({"type": "user", "message": {"content": [{"type": "text", …}]}}),
or, when stdin is not such a line, stdin as it is. No line break is added. For stand-in CLIs
written as shell scripts (tests/support/cli_script.hpp)."""

import json
import sys

data = sys.stdin.buffer.read()
try:
    texts = []
    for line in data.decode("utf-8").splitlines():
        if not line.strip():
            continue
        message = json.loads(line)
        if message.get("type") != "user":
            raise ValueError
        texts.extend(b["text"] for b in message["message"]["content"] if b.get("type") == "text")
    out = "".join(texts).encode("utf-8")
except (ValueError, KeyError, TypeError, AttributeError):
    out = data
sys.stdout.buffer.write(out)
