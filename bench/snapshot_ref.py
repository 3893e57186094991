#!/usr/bin/env python3
"""The plain reference for the snapshot walk: json.loads the branch bytes and pick the pending
prompts the same way the daemon does (conversations, then messages, in key order).

    python3 bench/snapshot_ref.py FILE REPS

Prints one JSON line: mean_s, min_s (process CPU time per load-and-walk), pending, hwm_delta_kib (VmHWM growth of
the first walk over the process with the bytes already read).
"""
import json
import sys
import time


def hwm_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def pending_prompts(body):
    tree = json.loads(body)
    out = []
    if not isinstance(tree, dict):
        return out
    for conv in sorted(tree):
        node = tree[conv]
        messages = node.get("messages") if isinstance(node, dict) else None
        if not isinstance(messages, dict):
            continue
        for key in sorted(messages):
            m = messages[key]
            if (isinstance(m, dict) and m.get("role") == "user" and m.get("status") == "pending"
                    and isinstance(m.get("text"), str) and m["text"]):
                out.append((conv, key, m["text"]))
    return out


def main():
    path, reps = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        body = f.read()
    base = hwm_kib()
    times = []
    found = []
    for i in range(reps):
        t0 = time.process_time()
        found = pending_prompts(body)
        times.append(time.process_time() - t0)
        if i == 0:
            delta = hwm_kib() - base
    print(json.dumps({"mean_s": sum(times) / len(times), "min_s": min(times), "pending": len(found),
                      "hwm_delta_kib": delta}))


if __name__ == "__main__":
    main()
