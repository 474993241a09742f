#!/usr/bin/env python3
"""Prints each timed path's cost as fixed + per-byte beside its floor's.

Reads the JSON files the benchmark programs write (--benchmark_out). A path
benchmark's label is "path=<name>;floor=<floor>" and its "bytes" counter the
bytes one operation moves; <floor> may name several, comma-separated. A floor
benchmark's label is "floor=<floor>". For each path, time = fixed + per_byte *
bytes is fitted by least squares over the path's sizes, and the same fit over
each floor's points at those sizes (the nearest floor point to each), from the
same file, hence the same run. Where repetitions were run, the median is used.
Times are CPU times: on a shared machine they leave out the time the program
was not running, which real times include.
"""
import json
import sys
from collections import defaultdict

SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def parse_label(label):
    fields = {}
    for part in label.split(";"):
        if "=" in part:
            key, value = part.split("=", 1)
            fields[key] = value
    return fields


def fit(points):
    """Least-squares fixed and per-byte cost over (bytes, ns) points."""
    n = len(points)
    if n == 1:
        x, y = points[0]
        return 0.0, y / x if x else 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return my, 0.0
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx
    return my - slope * mx, slope


def runs_of(path):
    with open(path) as f:
        data = json.load(f)
    chosen = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif name in chosen:
            continue  # a plain repetition; the median wins when present
        chosen[name] = b
    return chosen.values()


def summarise(path):
    paths = defaultdict(list)
    floors = defaultdict(list)
    for b in runs_of(path):
        fields = parse_label(b.get("label", ""))
        if "bytes" not in b or "floor" not in fields:
            continue
        ns = b["cpu_time"] * SCALE[b.get("time_unit", "ns")]
        point = (float(b["bytes"]), ns)
        if "path" in fields:
            paths[(fields["path"], fields["floor"])].append(point)
        else:
            floors[fields["floor"]].append(point)
    rows = []
    for (name, floor_names), points in paths.items():
        points.sort()
        for floor in floor_names.split(","):
            available = floors.get(floor, [])
            if available:
                rows.append(row(name, points, floor, available))
    return rows


def row(name, points, floor, available):
    under = [min(available, key=lambda p: abs(p[0] - x)) for x, _ in points]
    fixed, per_byte = fit(points)
    floor_fixed, floor_per_byte = fit(sorted(set(under)))
    return (name, "/".join(str(int(x)) for x, _ in points), fixed, per_byte * 1000, floor,
            floor_fixed, floor_per_byte * 1000,
            per_byte / floor_per_byte if floor_per_byte > 0 else None,
            points[-1][1] / under[-1][1])


def main(files):
    header = ("path", "bytes", "fixed ns", "ps/B", "floor", "floor fixed ns", "floor ps/B", "per-byte x",
              "plain x")
    rows = [r for f in files for r in summarise(f)]
    table = [header] + [(r[0], r[1], f"{r[2]:.1f}", f"{r[3]:.1f}", r[4], f"{r[5]:.1f}", f"{r[6]:.1f}",
                         "-" if r[7] is None else f"{r[7]:.2f}", f"{r[8]:.2f}") for r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(cell.ljust(w) if i in (0, 1, 4) else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))))
    print("fixed: cost per operation at 0 bytes; ps/B: cost per byte; per-byte x: the path's ps/B over its floor's"
          " (- where the floor is flat over the sizes); plain x: time over the floor's at the largest size")


if __name__ == "__main__":
    main(sys.argv[1:])
