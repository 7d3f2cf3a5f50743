#!/usr/bin/env python3
"""Reads the benchmark JSON files, prints the table of figures, ratios and
goals, and writes the data files that plot.gp draws.

    report.py OUT_DIR      reads OUT_DIR/{copy,fetch,ports}.json
"""
import json
import os
import sys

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


def main():
    out_dir = sys.argv[1]
    copy, ctx = load(out_dir, "copy")
    fetch, _ = load(out_dir, "fetch")
    ports, ctx_ports = load(out_dir, "ports")
    ctx = ctx or ctx_ports
    cores = int(ctx.get("num_cpus", os.cpu_count() or 1))
    t = Table()

    # 1 packetising
    for cap, goal in ((2044, 0.95), (256, 0.8)):
        mod = get(copy, f"packetise/module/cap:{cap}", "bytes_per_second")
        flo = get(copy, f"packetise/floor/cap:{cap}", "bytes_per_second")
        cpy = get(copy, f"packetise/memcpy/cap:{cap}", "bytes_per_second")
        plat = get(copy, f"packetise/platform_floor/cap:{cap}", "bytes_per_second")
        r = ratio(mod, flo)
        t.add(f"packetise cap {cap}: module GB/s", fmt(mod and mod / 1e9, "{:.2f}"))
        t.add(f"packetise cap {cap}: module / floor", fmt(r), f">= {goal}", at_least(r, goal))
        t.add(f"packetise cap {cap}: module / floor via ZELT_memcpy", fmt(ratio(mod, plat)))
        t.add(f"packetise cap {cap}: module / memcpy", fmt(ratio(mod, cpy)))
        pm = get(copy, f"packetise/module/cap:{cap}", "items_per_second")
        pf = get(copy, f"packetise/floor/cap:{cap}", "items_per_second")
        pc = get(copy, f"packetise/memcpy/cap:{cap}", "items_per_second")
        pp = get(copy, f"packetise/platform_floor/cap:{cap}", "items_per_second")
        if pm and pf and pc and pp:
            t.add(f"packetise cap {cap}: ns/packet module, floor via ZELT, floor, memcpy",
                  f"{1e9 / pm:.1f}, {1e9 / pp:.1f}, {1e9 / pf:.1f}, {1e9 / pc:.1f}")

    # 2 push path
    sizes = sorted({int(k.split("size:")[1]) for k in copy if k.startswith("push/module/size:")})
    with open(os.path.join(out_dir, "push.dat"), "w") as f:
        f.write("# size_bytes module_GBps memcpy_GBps floor_GBps platform_floor_GBps\n")
        for s in sizes:
            mod = get(copy, f"push/module/size:{s}", "bytes_per_second")
            flo = get(copy, f"push/floor/size:{s}", "bytes_per_second")
            cpy = get(copy, f"push/memcpy/size:{s}", "bytes_per_second")
            plat = get(copy, f"push/platform_floor/size:{s}", "bytes_per_second")
            f.write(f"{s} {fmt(mod and mod / 1e9)} {fmt(cpy and cpy / 1e9)} "
                    f"{fmt(flo and flo / 1e9)} {fmt(plat and plat / 1e9)}\n")
            goal = 0.95 if s in (1024, 65536, 2097151) else None
            r = ratio(mod, flo)
            t.add(f"push {s} B: module / floor", fmt(r), f">= {goal}" if goal else "",
                  at_least(r, goal) if goal else None)
            t.add(f"push {s} B: module / floor via ZELT_memcpy", fmt(ratio(mod, plat)))
            t.add(f"push {s} B: module / memcpy", fmt(ratio(mod, cpy)))
            a = get(copy, f"push/module/size:{s}", "allocs_per_picture")
            t.add(f"push {s} B: allocations per picture", fmt(a, "{:g}"), "0",
                  None if a is None else a == 0)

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

    text = f"machine: {cores} cores, {ctx.get('mhz_per_cpu', '?')} MHz\n" + t.text()
    print(text)
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
