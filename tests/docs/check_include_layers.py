#!/usr/bin/env python3
"""Imports between the folders of source/ run one way: filter -> fetch ->
trust -> text, never back; and no include climbs out of its folder with "..".

    check_include_layers.py ROOT

Prints each include that breaks the order and exits 1; 0 when there is none.
"""
import os
import re
import sys

ORDER = ["filter", "fetch", "trust", "text"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def problems(root):
    source = os.path.join(root, "source")
    found = []
    for folder in sorted(os.listdir(source)):
        path = os.path.join(source, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ORDER:
            found.append(f"source/{folder}/: a folder the order does not name")
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                text = f.read()
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                where = f"source/{folder}/{name}:{number}"
                if ".." in target.split("/"):
                    found.append(f'{where}: "{target}" climbs out of its folder')
                    continue
                head = target.split("/")[0] if "/" in target else None
                if head is None:
                    if not os.path.exists(os.path.join(path, target)) and os.path.exists(
                            os.path.join(source, target)):
                        found.append(f'{where}: "{target}" is no longer in source/')
                    continue
                if head in ORDER and ORDER.index(head) < ORDER.index(folder):
                    found.append(f'{where}: "{target}": {folder}/ may not use {head}/')
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = problems(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
