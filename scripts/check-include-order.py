#!/usr/bin/env python3
"""Fails when a file of src/ includes a file of a folder that src/include_order.txt puts above its
own (or one the order does not name), so the layers and the relay's rooms stay as laid out.

  check-include-order.py [TREE]    TREE defaults to the checkout this script is in
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s*"([^"]+)"')
SOURCES = {".cpp", ".hpp", ".h", ".c", ".cc", ".mm"}


def read_order(path):
    """{folder: [part, ...]} from the order file, lowest part first."""
    order = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, parts = line.partition(":")
        if not sep or not parts.split():
            sys.exit(f"{path}:{number}: expected 'folder: part part ...'")
        order[folder.strip()] = parts.split()
    return order


def part_of(relative, folder, parts):
    """The part of `folder` that `relative` (a path under src/) lies in, '.' for the folder's own
    files, None when it is not under `folder`."""
    prefix = "" if folder == "src" else folder[len("src/"):] + "/"
    if not relative.startswith(prefix):
        return None
    rest = relative[len(prefix):]
    head, sep, _ = rest.partition("/")
    return head if sep else "."


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = root / "src"
    order = read_order(src / "include_order.txt")
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in SOURCES or not file.is_file():
            continue
        relative = file.relative_to(src).as_posix()
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if not (src / target).exists():
                continue  # a generated header or one beside the file: not a path under src/
            for folder, parts in order.items():
                own = part_of(relative, folder, parts)
                theirs = part_of(target, folder, parts)
                if own is None or theirs is None or own == theirs:
                    continue
                where = f"src/{relative}:{number}"
                for name in (own, theirs):
                    if name not in parts:
                        faults.append(f"{where}: '{name}' of {folder} is not in src/include_order.txt")
                if own in parts and theirs in parts and parts.index(theirs) > parts.index(own):
                    faults.append(f"{where}: {folder} part '{own}' includes {target} of '{theirs}', "
                                  f"which comes after it in src/include_order.txt")
    for fault in dict.fromkeys(faults):
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against src/include_order.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
