#!/usr/bin/env python3
"""Checks docs/32-bit.md's table of run-time minimums against the built
module: every library the module needs (DT_NEEDED) has a row, and the
newest symbol version it needs of each kind (GLIBC_, GLIBCXX_, CXXABI_,
CURL_, OPENSSL_, GCC_) is the one the row names. Read with readelf.

    check_version_needs.py MODULE.so DOC.md

Prints each difference and exits 1 if any.
"""
import re
import subprocess
import sys


def version_key(name):
    """GLIBC_2.34 -> ("GLIBC", (2, 34)); CURL_OPENSSL_4 -> ("CURL_OPENSSL", (4,))."""
    match = re.match(r"^(.*?)_([0-9][0-9.]*)$", name)
    if not match:
        return name, ()
    return match.group(1), tuple(int(part) for part in match.group(2).split(".") if part)


def needs(module):
    """{library: {kind: newest version name}} and the DT_NEEDED list."""
    dynamic = subprocess.run(["readelf", "-d", "-W", module], capture_output=True, text=True,
                             check=True).stdout
    libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    versions = subprocess.run(["readelf", "-V", "-W", module], capture_output=True, text=True,
                              check=True).stdout
    newest, current = {}, None
    for line in versions.splitlines():
        file_match = re.search(r"File: (\S+)", line)
        if file_match:
            current = file_match.group(1)
            newest.setdefault(current, {})
            continue
        name_match = re.search(r"Name: (\S+)", line)
        if name_match and current:
            kind, number = version_key(name_match.group(1))
            kept = newest[current].get(kind)
            if kept is None or version_key(kept)[1] < number:
                newest[current][kind] = name_match.group(1)
    return libraries, newest


def table_rows(doc):
    """{library: the row's "newest version" cell} of the minimums table."""
    rows = {}
    with open(doc, encoding="utf-8") as text:
        for line in text:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) >= 3 and re.match(r"^`[^`]+\.so[.0-9]*`$", cells[0]):
                rows[cells[0].strip("`")] = cells[1]
    return rows


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: check_version_needs.py MODULE.so DOC.md")
    libraries, newest = needs(argv[1])
    rows = table_rows(argv[2])
    problems = []
    for library in libraries:
        if library not in rows:
            problems.append(f"{argv[2]}: no row for {library}, which the module needs")
            continue
        for name in newest.get(library, {}).values():
            if f"`{name}`" not in rows[library]:
                problems.append(f"{argv[2]}: the row of {library} does not name {name}, "
                                f"the newest of its kind the module needs")
    for library in rows:
        if library not in libraries:
            problems.append(f"{argv[2]}: a row for {library}, which the module does not need")
    for problem in problems:
        print(problem)
    print(f"{len(libraries)} libraries needed: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
