"""The summary's rows of bench_netfault: cameras through the fault proxy and
a NAT that forgets, the module beside plain libcurl with the same bounds,
for the x86-64 build (OUT_DIR/netfault.json) and the i386 build
(OUT_DIR/i386/netfault.json) when it ran. The goals are the ones the
module keeps on such networks: no picture lost to a NAT's idle timeout or
beyond an outage, and none wrong."""
import json
import os

# Rows whose faults cost no picture of their own: what is lost there is the
# module's.
NO_LOSS_ROWS = ("nat-30", "nat-60", "nat-120", "rtt-100", "near-total")


def add_build(table, fmt, path, label):
    if not os.path.exists(path):
        return
    with open(path) as f:
        doc = json.load(f)
    scale = doc.get("scale", 1)
    for row in doc.get("rows", []):
        pre = f"network faults {label} (scale {scale:g}), {row['row']}"
        if "skipped" in row:
            table.add(f"{pre}: skipped", row["skipped"])
            continue
        for side in ("module", "libcurl"):
            r = row[side]
            lost = r["lost_outside_outage"] if row["row"] == "away-30" else r["lost"]
            judged_loss = row["row"] in NO_LOSS_ROWS or row["row"] == "away-30"
            ok = r["wrong"] == 0 and (lost == 0 if judged_loss else True)
            goal = "none wrong"
            if row["row"] == "away-30":
                goal += ", none lost beyond the outage"
            elif judged_loss:
                goal += ", none lost"
            table.add(f"{pre}, {side}: requested / delivered / lost / wrong (lost beyond the outage)",
                      f"{r['requested']} / {r['delivered']} / {r['lost']} / {r['wrong']} "
                      f"({r['lost_outside_outage']})", goal, ok if side == "module" else None)
            table.add(f"{pre}, {side}: port held ms median / p99 / max, connections",
                      f"{fmt(r['hold_ms_median'], '{:.1f}')} / {fmt(r['hold_ms_p99'], '{:.1f}')} / "
                      f"{fmt(r['hold_ms_max'], '{:.1f}')}, {r['connections']}")


def add(table, fmt, out_dir):
    for label, d in (("x86-64", out_dir), ("i386", os.path.join(out_dir, "i386"))):
        add_build(table, fmt, os.path.join(d, "netfault.json"), label)
