"""Instructions per fleet picture, module beside the plain-libcurl floor,
counted by callgrind rather than timed: 4 ports at one picture a second,
each side run for a short and a long time in processes of their own, and
the difference of the two divided by the difference of their pictures, so
that start-up (loading, nginx, the pictures made) cancels. Instructions
by part are the objects' own (exclusive) counts; the transfer's row is
curl_easy_perform's inclusive count (libcurl, the module's callbacks and
the C library under it).

scripts/bench --fleet-instructions writes DIR/fleet_instructions/SIDE.SECONDS.out
(and .json, bench_fleet's figures) for the x86-64 build and, under
DIR/i386/, for the i386 build; then

  python3 bench/report_fleet_instructions.py DIR

prints the rows that bench/report.py puts in the summary."""
import glob
import json
import os
import re
import sys

import callgrind_dump

GOALS = {"x86-64": 1.05, "i386": 1.10}
SUBDIR = "fleet_instructions"
# The parts, in the order shown: a name and the objects' file names.
PARTS = (
    ("module", re.compile(r"libzq_image_source\.so")),
    ("libcurl", re.compile(r"libcurl[-.\w]*\.so")),
    ("platform", re.compile(r"libzq_platform\.so")),
    ("C library", re.compile(r"/libc\.so|/libc-|libm\.so")),
    ("ACE", re.compile(r"libACE")),
    ("TLS/zlib/other libraries", re.compile(r"\.so")),
    ("bench program", re.compile(r".")),
)


def part_of(ob, module_objects=()):
    if ob in module_objects:
        return "module"
    for name, pattern in PARTS:
        if ob and pattern.search(ob):
            return name
    return "bench program"


def module_objects(dump):
    """The objects that hold the filter's code: the module, whatever its
    file is named (bench_fleet --module)."""
    return {ob for (ob, fn) in dump.own if fn and fn.startswith("CImageSource::")}


def load_side(dir_, side):
    """seconds -> (callgrind dump, delivered pictures, wrong), for one side."""
    runs = {}
    for path in glob.glob(os.path.join(dir_, f"{side}.*.out")):
        seconds = float(os.path.basename(path)[len(side) + 1:-len(".out")])
        with open(path[:-len(".out")] + ".json") as f:
            doc = json.load(f)
        run = doc["runs"][0]
        runs[seconds] = (callgrind_dump.read(path), run["delivered"], run["wrong"] + run["failed"])
    return runs


def per_picture(dir_, side):
    """{"total": ..., part: ..., "transfer": ...} in instructions per
    picture, and the pictures counted; None when the runs are missing."""
    runs = load_side(dir_, side)
    if len(runs) < 2:
        return None, 0
    short, long_ = runs[min(runs)], runs[max(runs)]
    pictures = long_[1] - short[1]
    if pictures <= 0 or short[2] or long_[2]:
        return None, pictures
    figures = {"total": (long_[0].total - short[0].total) / pictures,
               "transfer": (long_[0].inclusive("curl_easy_perform") -
                            short[0].inclusive("curl_easy_perform")) / pictures}
    for dump, sign in ((long_[0], 1), (short[0], -1)):
        mine = module_objects(dump)
        for (ob, _), count in dump.own.items():
            part = part_of(ob, mine)
            figures[part] = figures.get(part, 0) + sign * count / pictures
    return figures, pictures


def kilo(v):
    return "n/a" if v is None else f"{v / 1000:.1f} K"


def add(table, fmt, out_dir):
    for label, d in (("x86-64", out_dir), ("i386", os.path.join(out_dir, "i386"))):
        d = os.path.join(d, SUBDIR)
        if not os.path.isdir(d):
            continue
        module, n_module = per_picture(d, "module")
        floor, n_floor = per_picture(d, "floor")
        pre = f"fleet instructions {label}, 4 ports"
        if module is None or floor is None:
            table.add(f"{pre}: per picture", "n/a (a run is missing or lost pictures)", "", False)
            continue
        r = module["total"] / floor["total"]
        table.add(f"{pre}: per picture, module / floor ({n_module} / {n_floor} pictures)",
                  f"{kilo(module['total'])} / {kilo(floor['total'])}")
        table.add(f"{pre}: module / floor", fmt(r), f"<= {GOALS[label]}", r <= GOALS[label])
        for side, figures in (("module", module), ("floor", floor)):
            parts = ", ".join(f"{name} {kilo(figures.get(name, 0))}" for name, _ in PARTS)
            table.add(f"{pre}, {side}: own by part", parts)
            table.add(f"{pre}, {side}: curl_easy_perform inclusive", kilo(figures["transfer"]))


def main():
    import report
    table = report.Table()
    add(table, report.fmt, sys.argv[1] if len(sys.argv) > 1 else "out/bench")
    print(table.text())


if __name__ == "__main__":
    main()
