#!/usr/bin/env python3
"""Discovery at scale: N nodes, each in its own namespace on one bridge. Seconds from the start of the last
node until every node lists every other; then CPU time (utime + stime) and resident memory (VmRSS) per node
over a window of steady running (a minute for the largest LAN).

Each node is watched by a thread inside its namespace that asks its /ui/state every 250 ms and stops asking
once the node lists all others, so the watching stays light.
"""
import json
import os
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import MIB, Lan, Report, arguments, cpu_ticks, http_request, log, proc_status

POLL_INTERVAL = 0.25
DEADLINE = 30.0


def watch(ui_port, others, started, done, stop):
    """Inside a node's namespace: the time at which its peer list first covers every other address."""
    while not stop.is_set() and time.monotonic() - started < DEADLINE + 10:
        try:
            _, _, body = http_request("127.0.0.1", ui_port, "GET", "/ui/state", timeout=2)
            known = {ip for peer in json.loads(body)["peers"] for ip in peer["ips"]}
            if others <= known:
                done.append(time.monotonic())
                return
        except (OSError, ValueError):
            pass
        time.sleep(POLL_INTERVAL)


def one_lan(count, window):
    with Lan(hosts=count) as lan:
        ips = {host.ip for host in lan.hosts}
        nodes = []
        for host in lan.hosts:
            nodes.append(host.start_node("--name", f"n{len(nodes) + 1}", wait=False))
        last_start = time.monotonic()  # the last node has been exec'd
        results = [[] for _ in nodes]
        stop = threading.Event()
        threads = [threading.Thread(target=node.host.call,
                                    args=(watch, node.ui_port, ips - {node.host.ip}, last_start, results[i],
                                          stop))
                   for i, node in enumerate(nodes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE + 15)
        stop.set()
        times = [r[0] - last_start for r in results if r]
        missing = len(nodes) - len(times)
        for node in nodes:
            if node.process.poll() is not None:
                raise RuntimeError(f"a node exited: {node.stderr()}")
        pids = [node.process.pid for node in nodes]
        before = [cpu_ticks(pid) for pid in pids]
        began = time.monotonic()
        time.sleep(window)
        after = [cpu_ticks(pid) for pid in pids]
        elapsed = time.monotonic() - began
        rss = [proc_status(pid, "VmRSS") / MIB for pid in pids]
        tick = os.sysconf("SC_CLK_TCK")
        cpu = [(a - b) / tick / elapsed * 100 for a, b in zip(after, before)]
        return times, missing, cpu, rss


def main():
    args = arguments(__doc__, runs=1, sizes=(str, "10,50,100", "LAN sizes"),
                     window=(int, 60, "seconds of the CPU window for the largest LAN (30 for the others)"))
    sizes = [int(s) for s in args.sizes.split(",")]
    report = Report("discovery")
    for count in sizes:
        window = args.window if count == max(sizes) else max(10, args.window // 2)
        all_last, cpu, rss, missing_total = [], [], [], 0
        for run in range(args.runs):
            times, missing, cpu, rss = one_lan(count, window)
            missing_total += missing
            if times and not missing:
                all_last.append(max(times))
            log(f"{count} nodes run {run}: all discovered after {max(times) if times else float('nan'):.2f} s "
                f"(median node {statistics.median(times) if times else float('nan'):.2f} s), {missing} not "
                f"within {DEADLINE:.0f} s; CPU median {statistics.median(cpu):.2f} %, RSS median "
                f"{statistics.median(rss):.1f} MiB")
        note = f"{missing_total} node(s) not complete within {DEADLINE:.0f} s" if missing_total else \
            "beacons every 3 s bound it; no machine-speed reference"
        goal, met = ("≤ 4 s", bool(all_last) and not missing_total and statistics.median(all_last) <= 4) \
            if count == 100 else ("", None)
        report.add(f"{count} nodes: seconds from the last start until every node lists every other", "s",
                   all_last, digits=2, goal=goal, met=met, note=note)
        report.add(f"{count} nodes: CPU per node over {window} s (last run; spread across nodes)",
                   "% of one core", cpu, digits=2, count=f"{count} nodes")
        report.add(f"{count} nodes: VmRSS per node after {window} s (last run; spread across nodes)", "MiB",
                   rss, digits=1, count=f"{count} nodes")
    report.write(args.rows)


if __name__ == "__main__":
    main()
