#!/usr/bin/env python3
"""Reads the benchmark JSON files and the callgrind dumps, prints the table
of figures, ratios and goals, and writes the data files that plot.gp draws.

    report.py OUT_DIR      reads OUT_DIR/{copy,copy_distance,fetch,ports,liveness}.json,
                           OUT_DIR/copy_at.N.json and copy_default_alloc_at.N.json (the
                           page-offset scenarios, one file per process; an older run's
                           copy_default_alloc.json in their place),
                           OUT_DIR/callgrind.out.N and, when there,
                           OUT_DIR/i386/callgrind.out.N (the i386 build's counts),
                           OUT_DIR/fleet.SIDE.N.json, OUT_DIR/local_addr.json and
                           their i386/ twins (report_fleet.py), OUT_DIR/netfault.json
                           and its i386/ twin (report_netfault.py), and
                           OUT_DIR/fleet_instructions/ and its i386/ twin
                           (report_fleet_instructions.py)
"""
import collections
import glob
import json
import os
import re
import statistics
import sys

import callgrind_dump
import report_fleet
import report_fleet_instructions
import report_liveness
import report_netfault

DROP = ("min_time:", "manual_time", "real_time", "iterations:", "repeats:")


def key(name):
    return "/".join(p for p in name.split("/") if not p.startswith(DROP))


def load(out_dir, stem):
    """name -> entry; the median when there were repetitions."""
    path = os.path.join(out_dir, stem + ".json")
    if not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        doc = json.load(f)
    plain, median = {}, {}
    for b in doc.get("benchmarks", []):
        k = key(b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                median[k] = b
        else:
            plain.setdefault(k, b)
    plain.update(median)
    return plain, doc.get("context", {})


def get(entries, name, field):
    b = entries.get(name)
    return None if b is None or field not in b else float(b[field])


def ratio(a, b):
    return None if a is None or not b else a / b


def fmt(v, pattern="{:.3f}"):
    return "n/a" if v is None else pattern.format(v)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, goal="", met=None):
        mark = "" if met is None else ("met" if met else "MISSED")
        self.rows.append((figure, value, goal, mark))

    def text(self):
        widths = [max(len(r[i]) for r in self.rows + [("figure", "value", "goal", "")])
                  for i in range(4)]
        lines = []
        for r in [("figure", "value", "goal", "")] + self.rows:
            lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        return "\n".join(lines)


def at_least(v, goal):
    return None if v is None else v >= goal


OFFSETS = (0, 1, 16, 64, 2056)


def load_runs(out_dir, stem, fallback):
    """The entries of each process that ran the page-offset scenarios,
    OUT_DIR/STEM.N.json; [fallback] when there are none (an older run
    that had them in its main file)."""
    paths = sorted(glob.glob(os.path.join(out_dir, f"{stem}.[0-9]*.json")))
    runs = [load(out_dir, os.path.basename(p)[:-len(".json")])[0] for p in paths]
    return runs or [fallback]


def worst_offset(runs, prefix, arg):
    """(ratios by offset, worst offset, worst ratio) of module / floor over
    the page offsets of prefix_at/*/arg/offset:O; each ratio the median of
    the processes' own (module and floor from the same process)."""
    ratios = {}
    for o in OFFSETS:
        per_run = []
        for entries in runs:
            mod = get(entries, f"{prefix}_at/module/{arg}/offset:{o}", "bytes_per_second")
            flo = get(entries, f"{prefix}_at/floor/{arg}/offset:{o}", "bytes_per_second")
            r = ratio(mod, flo)
            if r is not None:
                per_run.append(r)
        if per_run:
            ratios[o] = statistics.median(per_run)
    if not ratios:
        return ratios, None, None
    o = min(ratios, key=ratios.get)
    return ratios, o, ratios[o]


def callgrind_costs(out_dir):
    """dump name -> Counter of exclusive instructions by (object, function),
    for the dumps that bench_instructions requested."""
    names, dumps = {}, {}
    paths = glob.glob(os.path.join(out_dir, "callgrind.out.*"))
    for path in sorted(paths, key=lambda p: int(p.rsplit(".", 1)[1])):
        dump = callgrind_dump.read(path, names)
        if dump.trigger:
            dumps[dump.trigger] = dump.own
    return dumps


def own_instructions(costs, side, floor_functions):
    """The module's own instructions (its object's functions) or the
    floor's (the functions whose names hold one of floor_functions)."""
    if side == "module":
        return sum(c for (ob, _), c in costs.items()
                   if ob and ob.endswith("libzq_image_source.so"))
    return sum(c for (_, fn), c in costs.items()
               if fn and any(name in fn for name in floor_functions))


def instructions_per_packet(dumps, side, cap):
    """Own instructions per packet of the drain at capacity cap."""
    for name, costs in dumps.items():
        m = re.match(rf"{side} cap:{cap} packets:(\d+)$", name)
        if m:
            return own_instructions(costs, side, ("cutCopies",)) / int(m.group(1))
    return None


def instructions_per_pushed_picture(dumps, side):
    """Own instructions per pushed picture: (size, instructions), or None."""
    for name, costs in dumps.items():
        m = re.match(rf"{side} push:(\d+) pictures:(\d+)$", name)
        if m:
            own = own_instructions(costs, side, ("cutCopies", "pushCopies"))
            return int(m.group(1)), own / int(m.group(2))
    return None


def instruction_counts_i386(t, i386_dir):
    """The same counts from the i386 build's dumps, when scripts/bench made
    them."""
    dumps = callgrind_costs(i386_dir) if os.path.isdir(i386_dir) else {}
    if not dumps:
        return
    for cap in (256, 2044):
        mod = instructions_per_packet(dumps, "module", cap)
        flo = instructions_per_packet(dumps, "floor", cap)
        t.add(f"i386: instructions per packet, cap {cap}: module's own, floor's own",
              f"{fmt(mod, '{:.1f}')}, {fmt(flo, '{:.1f}')}")
    mod = instructions_per_pushed_picture(dumps, "module")
    flo = instructions_per_pushed_picture(dumps, "floor")
    if mod and flo:
        t.add(f"i386: instructions per {mod[0]} B picture pushed, loaded and read: module's own, "
              "floor's own", f"{mod[1]:.0f}, {flo[1]:.0f}")


COPY_CANDIDATES = ("whole", "pieces_1536", "pieces_1536_reverse", "pieces_512",
                   "pieces_512_reverse", "pieces_256", "module")


def copy_distances(t, entries):
    """bench_copy_distance: each way of copying, as the speed of one whole
    copy at distance 0 (the floor's placement) over its own at each
    distance; 1.0 is as fast as the best placement."""
    sizes = sorted({int(re.search(r"size:(\d+)", k).group(1)) for k in entries
                    if k.startswith("copy_at/")})
    for size in sizes:
        distances = sorted({int(re.search(r"distance:(\d+)", k).group(1)) for k in entries
                            if k.startswith(f"copy_at/whole/size:{size}/")})
        best = get(entries, f"copy_at/whole/size:{size}/distance:0", "real_time")
        for cand in COPY_CANDIDATES:
            speeds = {d: ratio(best, get(entries, f"copy_at/{cand}/size:{size}/distance:{d}",
                                         "real_time"))
                      for d in distances}
            if any(v is None for v in speeds.values()):
                continue
            worst = min(speeds, key=speeds.get)
            t.add(f"copy {size} B, {cand}: whole at 0 / it at distances "
                  + "/".join(str(d) for d in distances),
                  " ".join(f"{speeds[d]:.2f}" for d in distances) + f"; worst {worst}")


def main():
    out_dir = sys.argv[1]
    copy, ctx = load(out_dir, "copy")
    copy_default, _ = load(out_dir, "copy_default_alloc")
    fetch, _ = load(out_dir, "fetch")
    ports, ctx_ports = load(out_dir, "ports")
    ctx = ctx or ctx_ports
    cores = int(ctx.get("num_cpus", os.cpu_count() or 1))
    t = Table()

    # 1 packetising. The floor: a lock per packet, both copies through
    # ZELT_memcpy; floor_inline_head copies the header inline instead.
    for cap, goal in ((2044, 0.95), (256, 0.90)):
        mod = get(copy, f"packetise/module/cap:{cap}", "bytes_per_second")
        flo = get(copy, f"packetise/floor/cap:{cap}", "bytes_per_second")
        cpy = get(copy, f"packetise/memcpy/cap:{cap}", "bytes_per_second")
        inl = get(copy, f"packetise/floor_inline_head/cap:{cap}", "bytes_per_second")
        r = ratio(mod, flo)
        t.add(f"packetise cap {cap}: module GB/s", fmt(mod and mod / 1e9, "{:.2f}"))
        t.add(f"packetise cap {cap}: module / floor", fmt(r), f">= {goal}", at_least(r, goal))
        t.add(f"packetise cap {cap}: module / floor with inline header", fmt(ratio(mod, inl)))
        t.add(f"packetise cap {cap}: module / memcpy", fmt(ratio(mod, cpy)))
        pm = get(copy, f"packetise/module/cap:{cap}", "items_per_second")
        pf = get(copy, f"packetise/floor/cap:{cap}", "items_per_second")
        pc = get(copy, f"packetise/memcpy/cap:{cap}", "items_per_second")
        pi = get(copy, f"packetise/floor_inline_head/cap:{cap}", "items_per_second")
        if pm and pf and pc and pi:
            t.add(f"packetise cap {cap}: ns/packet module, floor, floor inline header, memcpy",
                  f"{1e9 / pm:.1f}, {1e9 / pf:.1f}, {1e9 / pi:.1f}, {1e9 / pc:.1f}")

    # 2 push path
    sizes = sorted({int(k.split("size:")[1]) for k in copy if k.startswith("push/module/size:")})
    with open(os.path.join(out_dir, "push.dat"), "w") as f:
        f.write("# size_bytes module_GBps memcpy_GBps floor_GBps floor_inline_head_GBps\n")
        for s in sizes:
            mod = get(copy, f"push/module/size:{s}", "bytes_per_second")
            flo = get(copy, f"push/floor/size:{s}", "bytes_per_second")
            cpy = get(copy, f"push/memcpy/size:{s}", "bytes_per_second")
            inl = get(copy, f"push/floor_inline_head/size:{s}", "bytes_per_second")
            f.write(f"{s} {fmt(mod and mod / 1e9)} {fmt(cpy and cpy / 1e9)} "
                    f"{fmt(flo and flo / 1e9)} {fmt(inl and inl / 1e9)}\n")
            goal = 0.95 if s in (1024, 65536, 2097151) else None
            r = ratio(mod, flo)
            t.add(f"push {s} B: module / floor", fmt(r), f">= {goal}" if goal else "",
                  at_least(r, goal) if goal else None)
            t.add(f"push {s} B: module / floor with inline header", fmt(ratio(mod, inl)))
            t.add(f"push {s} B: module / memcpy", fmt(ratio(mod, cpy)))
            a = get(copy, f"push/module/size:{s}", "allocs_per_picture")
            t.add(f"push {s} B: allocations per picture", fmt(a, "{:g}"), "0",
                  None if a is None else a == 0)

    # 2b host pictures and buffers at page offsets, with the allocator set
    # up as above (pages of their own) and as the process has it by default
    worst_push = []
    at_runs = (("page-aligned allocator", load_runs(out_dir, "copy_at", copy)),
               ("default allocator", load_runs(out_dir, "copy_default_alloc_at", copy_default)))
    for label, entries in at_runs:
        label = f"{label}, median of {len(entries)} process{'es' if len(entries) > 1 else ''}"
        for prefix, s, what in (("push", 1024, ""), ("push", 65536, ""), ("push", 2097151, ""),
                                ("push_grown", 65536, " into a slot grown to 2 MiB - 1")):
            ratios, o, r = worst_offset(entries, prefix, f"size:{s}")
            if r is None:
                continue
            worst_push.append(r)
            t.add(f"push {s} B{what}, {label}: module / floor at offsets 0/1/16/64/2056",
                  " ".join(fmt(ratios.get(x), "{:.2f}") for x in OFFSETS))
            t.add(f"push {s} B{what}, {label}: worst offset {o}", fmt(r), ">= 0.9",
                  at_least(r, 0.9))
        for cap in (2044, 256):
            ratios, o, r = worst_offset(entries, "packetise", f"cap:{cap}")
            if r is None:
                continue
            t.add(f"packetise cap {cap}, {label}: module / floor at offsets 0/1/16/64/2056",
                  " ".join(fmt(ratios.get(x), "{:.2f}") for x in OFFSETS))
            t.add(f"packetise cap {cap}, {label}: worst offset {o}", fmt(r))
    if worst_push:
        w = min(worst_push)
        t.add("push path, worst page offset of all sizes and allocators", fmt(w), ">= 0.9",
              at_least(w, 0.9))

    # 2c the module's own instructions per packet, from callgrind
    dumps = callgrind_costs(out_dir)
    for cap in (256, 2044):
        mod = instructions_per_packet(dumps, "module", cap)
        flo = instructions_per_packet(dumps, "floor", cap)
        goal = 50 if cap == 256 else None
        t.add(f"instructions per packet, cap {cap}: module's own", fmt(mod, "{:.1f}"),
              f"<= {goal}" if goal else "", (None if mod is None else mod <= goal) if goal else None)
        t.add(f"instructions per packet, cap {cap}: floor's own", fmt(flo, "{:.1f}"))
    mod = instructions_per_pushed_picture(dumps, "module")
    flo = instructions_per_pushed_picture(dumps, "floor")
    if mod and flo:
        t.add(f"instructions per {mod[0]} B picture pushed, loaded and read: module's own, floor's own",
              f"{mod[1]:.0f}, {flo[1]:.0f}", "<= 150 (module)", mod[1] <= 150)
    instruction_counts_i386(t, os.path.join(out_dir, "i386"))

    # 3 fetch
    mod = get(fetch, "fetch/module", "bytes_per_second")
    raw = get(fetch, "fetch/curl", "bytes_per_second")
    r = ratio(mod, raw)
    t.add("fetch 2 MiB: module MB/s, raw libcurl MB/s",
          f"{fmt(mod and mod / 1e6, '{:.0f}')}, {fmt(raw and raw / 1e6, '{:.0f}')}")
    t.add("fetch 2 MiB: module / raw libcurl", fmt(r), ">= 0.95", at_least(r, 0.95))
    a = get(fetch, "fetch/module", "allocs_per_fetch")
    t.add("fetch: module allocations per fetch", fmt(a, "{:g}"), "0", None if a is None else a == 0)
    for auth in ("basic", "digest"):
        mod = get(fetch, f"fetch/module_{auth}", "bytes_per_second")
        raw = get(fetch, f"fetch/curl_{auth}", "bytes_per_second")
        t.add(f"fetch 2 MiB, {auth}: module MB/s, raw libcurl MB/s",
              f"{fmt(mod and mod / 1e6, '{:.0f}')}, {fmt(raw and raw / 1e6, '{:.0f}')}")
        r = ratio(mod, raw)
        t.add(f"fetch 2 MiB, {auth}: module / raw libcurl", fmt(r), ">= 0.95", at_least(r, 0.95))
        rm = get(fetch, f"fetch/module_{auth}", "requests_per_picture")
        rr = get(fetch, f"fetch/curl_{auth}", "requests_per_picture")
        t.add(f"fetch, {auth}: requests per picture after the first, module / raw libcurl",
              f"{fmt(rm, '{:g}')} / {fmt(rr, '{:g}')}")

    # 4 scale and memory
    single = get(ports, "scale/threads:1", "items_per_second")
    counts = sorted({int(k.split("threads:")[1]) for k in ports if k.startswith("scale/threads:")})
    with open(os.path.join(out_dir, "scale.dat"), "w") as f:
        f.write("# ports aggregate_Mpackets_per_s ideal_Mpackets_per_s\n")
        for p in counts:
            agg = get(ports, f"scale/threads:{p}", "items_per_second")
            ideal = single * min(p, cores) if single else None
            f.write(f"{p} {fmt(agg and agg / 1e6)} {fmt(ideal and ideal / 1e6)}\n")
            r = ratio(agg, single * p if single else None)
            goal = p <= max(1, cores // 2)
            t.add(f"scale {p} ports: Mpackets/s", fmt(agg and agg / 1e6, "{:.2f}"))
            t.add(f"scale {p} ports: aggregate / ({p} x single)", fmt(r),
                  ">= 0.9" if goal else f"(above {cores // 2} = half the cores)",
                  at_least(r, 0.9) if goal else None)
    for k in sorted(k for k in ports if k.startswith("memory/")):
        rss = get(ports, k, "rss_per_port")
        blocks = get(ports, k, "blocks_per_port")
        t.add(f"{k}: RSS KiB per port (blocks KiB)",
              f"{fmt(rss and rss / 1024, '{:.0f}')} ({fmt(blocks and blocks / 1024, '{:.0f}')})")

    # 5 idle
    for k in sorted(k for k in ports if k.startswith("idle/")):
        ms = get(ports, k, "ms_per_call")
        cpu = get(ports, k, "cpu_us_per_call")
        t.add(f"{k}: calls/s per port", fmt(get(ports, k, "calls_per_s_per_port"), "{:.1f}"))
        t.add(f"{k}: ms per idle call", fmt(ms, "{:.2f}"), ">= 15 (waits, no spin)",
              at_least(ms, 15.0))
        t.add(f"{k}: CPU us per idle call", fmt(cpu, "{:.1f}"), "< 150 (1% of the wait)",
              None if cpu is None else cpu < 150)
    un = get(ports, "idle_unready", "items_per_second")
    if un:
        t.add("port never given a picture: ns per refused call", f"{1e9 / un:.0f}")

    copy_distances(t, load(out_dir, "copy_distance")[0])
    # 6 waits of a push or a URL while another thread polls the filter
    report_liveness.add(t, load(out_dir, "liveness")[0], get, fmt)
    # 7 a camera fleet in one process; setLocalAddr after a pause
    report_fleet.add(t, fmt, out_dir)
    report_fleet_instructions.add(t, fmt, out_dir)
    # 8 cameras on real networks: faults, outages and a NAT that forgets
    report_netfault.add(t, fmt, out_dir)

    text = f"machine: {cores} cores, {ctx.get('mhz_per_cpu', '?')} MHz\n" + t.text()
    print(text)
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
