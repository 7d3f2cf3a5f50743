#!/usr/bin/env python3
"""Writes the README's host examples (its ```cpp blocks: the host that
pushes, then the host that fetches) to .cpp files, one each.

The build compiles those files and ctest runs them against the built
module, so the examples a newcomer copies are the ones known to work.

    extract_readme_host.py README.md PUSHING_HOST.cpp FETCHING_HOST.cpp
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


def write_if_changed(path, source):
    try:
        with open(path, encoding="utf-8") as old:
            if old.read() == source:
                return  # unchanged: no rebuild
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(source)


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: extract_readme_host.py README.md PUSHING_HOST.cpp FETCHING_HOST.cpp")
    with open(argv[1], encoding="utf-8") as readme:
        blocks = extract_cpp_blocks(readme.read())
    outputs = argv[2:]
    if len(blocks) != len(outputs):
        sys.exit(f"{argv[1]}: expected {len(outputs)} ```cpp blocks (the pushing and the fetching host), "
                 f"found {len(blocks)}")
    for path, block in zip(outputs, blocks):
        write_if_changed(path, f"// Extracted from {argv[1]} by the build; edit the README, not this file.\n" + block)


if __name__ == "__main__":
    main(sys.argv)
