#!/usr/bin/env python3
"""The control page under load in headless Chromium: with many received texts and peers, the time from a
click or a key press to the next frame, and the cost of a refresh whose document changed nothing. The page's
API is a stand-in on 127.0.0.1 (bench/page.mjs), run inside a network namespace of its own; the reference is
the same page with one received text of the same size, measured in the same run.

  bench/page.py [--runs N] [--texts 50] [--text-bytes 1048576] [--peers 250] [--rounds 20]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True

from common import Report, arguments, log  # noqa: E402

PAGE = HERE.parent / "src" / "ui" / "page.html"


def measure(texts, text_bytes, peers, rounds):
    # a throw-away namespace with only lo: the stand-in server and the browser talk over 127.0.0.1 there
    command = ["unshare", "--net", "sh", "-c",
               f"ip link set lo up && exec node {HERE / 'page.mjs'} {PAGE} {texts} {text_bytes} {peers} {rounds}"]
    out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=1800)
    return json.loads(out.stdout.strip().splitlines()[-1])


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


def main():
    args = arguments(__doc__, runs=3, texts=(int, 50, "received texts"), text_bytes=(int, 1 << 20, "bytes per text"),
                     peers=(int, 250, "listed peers"), rounds=(int, 20, "clicks and key presses per run"))
    if not (HERE.parent / "tests" / "browser" / "node_modules" / "playwright-core").is_dir():
        sys.exit("run scripts/install-deps --browser first")
    load, ref = {}, {}
    for run in range(args.runs):
        log(f"page run {run + 1}/{args.runs}: {args.texts} texts of {args.text_bytes} B, {args.peers} peers")
        figures = measure(args.texts, args.text_bytes, args.peers, args.rounds)
        for key, values in figures.items():
            if isinstance(values, list):
                load.setdefault(key, []).append(values)
        load.setdefault("bytes", []).append(figures["document_bytes"])
        log("reference: one text of the same size")
        figures = measure(1, args.text_bytes, args.peers, args.rounds)
        for key, values in figures.items():
            if isinstance(values, list):
                ref.setdefault(key, []).append(values)

    def per_run(table, key, how):
        return [how(values) for values in table[key]]

    report = Report("page")
    size = f"{args.texts} texts of {args.text_bytes // 1024} KiB, {args.peers} peers; {load['bytes'][0] / 2**20:.1f} MiB document"
    for key, name in (("clicks", "click"), ("keys", "key press")):
        values = per_run(load, key, p95)
        ref_values = per_run(ref, key, p95)
        report.add(f"{name} to next frame, p95 of {args.rounds} — {size}", "ms", values, digits=1,
                   reference="same page, one text", ref_values=ref_values,
                   ratio_values=[v / r for v, r in zip(values, ref_values) if r], ratio_label="load / one text",
                   goal="≤ 50 ms", met=max(values) <= 50)
        report.add(f"{name} to next frame, median", "ms", per_run(load, key, statistics.median), digits=1)
    for key, name in (("unchanged_fresh", "refresh drawing a freshly parsed, unchanged document"),
                      ("unchanged", "refresh drawing the same document object again")):
        values = per_run(load, key, statistics.median)
        ref_values = per_run(ref, key, statistics.median)
        report.add(f"{name}, median", "ms", values, digits=3, reference="same page, one text",
                   ref_values=ref_values, goal="< 2 ms", met=max(values) < 2)
    report.add("fetch and JSON parse of /ui/state with the texts unchanged (left out by their version), median", "ms",
               per_run(load, "fetch_parse", statistics.median), digits=1, reference="one text",
               ref_values=per_run(ref, "fetch_parse", statistics.median))
    report.write(args.rows)


if __name__ == "__main__":
    main()
