#!/usr/bin/env python3
"""Writes the README's host example (its one ```cpp block) to a .cpp file.

The build compiles that file and ctest runs it against the built module, so
the example a newcomer copies is the one that is known to work.

    extract_readme_host.py README.md OUT.cpp
"""
import sys


def extract_cpp_blocks(text):
    """Returns the bodies of the ```cpp fenced blocks, in order."""
    blocks, body = [], None
    for line in text.splitlines(keepends=True):
        fence = line.strip()
        if body is None:
            if fence == "```cpp":
                body = []
        elif fence == "```":
            blocks.append("".join(body))
            body = None
        else:
            body.append(line)
    if body is not None:
        raise ValueError("a ```cpp block is never closed")
    return blocks


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: extract_readme_host.py README.md OUT.cpp")
    with open(argv[1], encoding="utf-8") as readme:
        blocks = extract_cpp_blocks(readme.read())
    if len(blocks) != 1:
        sys.exit(f"{argv[1]}: expected exactly one ```cpp block (the host example), found {len(blocks)}")
    source = f"// Extracted from {argv[1]} by the build; edit the README, not this file.\n" + blocks[0]
    try:
        with open(argv[2], encoding="utf-8") as old:
            if old.read() == source:
                return  # unchanged: no rebuild
    except FileNotFoundError:
        pass
    with open(argv[2], "w", encoding="utf-8") as out:
        out.write(source)


if __name__ == "__main__":
    main(sys.argv)
