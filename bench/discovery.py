#!/usr/bin/env python3
"""Discovery at scale: N nodes, each in its own namespace on one bridge. Seconds from the start of the last
node until every node lists every other; then CPU time (utime + stime) and resident memory (VmRSS) per node
over a window of steady running (a minute for the largest LAN), and the kernel's UDP receive drops in every
node's namespace over the whole run (Udp RcvbufErrors and InErrors of /proc/PID/net/snmp).

Each node is watched by a thread inside its namespace that asks its /ui/state every 250 ms and stops asking
once the node lists all others, so the watching stays light.
"""
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import MIB, Lan, Report, arguments, cpu_ticks, http_request, log, proc_status, spread

POLL_INTERVAL = 0.25
DROP_SAMPLE_INTERVAL = 0.5
GOAL_SIZES = (100, 250)  # the sizes with the goal of a complete list within 4 s and no dropped beacon
DEADLINE = 30.0


def watch(ui_port, headers, others, started, done, stop):
    """Inside a node's namespace: the time at which its peer list first covers every other address."""
    while not stop.is_set() and time.monotonic() - started < DEADLINE + 10:
        try:
            _, _, body = http_request("127.0.0.1", ui_port, "GET", "/ui/state", headers=headers, timeout=2)
            known = {ip for peer in json.loads(body)["peers"] for ip in peer["ips"]}
            if others <= known:
                done.append(time.monotonic())
                return
        except (OSError, ValueError):
            pass
        time.sleep(POLL_INTERVAL)


def udp_counters(pid):
    """The Udp counters of /proc/net/snmp in the namespace of the process, by name."""
    lines = [line.split() for line in Path(f"/proc/{pid}/net/snmp").read_text().splitlines()
             if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def watch_drops(pids, stop, rises):
    """Every half second, the summed RcvbufErrors of all nodes; notes (time, new sum) whenever it grew."""
    seen = 0
    while not stop.wait(DROP_SAMPLE_INTERVAL):
        try:
            total = sum(udp_counters(pid)["RcvbufErrors"] for pid in pids)
        except (OSError, KeyError, IndexError):
            continue
        if total > seen:
            rises.append((time.monotonic(), total))
            seen = total


def one_lan(count, window):
    with Lan(hosts=count) as lan:
        ips = {host.ip for host in lan.hosts}
        nodes = []
        first_start = time.monotonic()
        for host in lan.hosts:
            nodes.append(host.start_node("--name", f"n{len(nodes) + 1}", wait=False))
        last_start = time.monotonic()  # the last node has been exec'd
        log(f"{count} nodes started within {last_start - first_start:.2f} s")
        sampling, rises = threading.Event(), []
        sampler = threading.Thread(target=watch_drops, args=([n.process.pid for n in nodes], sampling, rises),
                                   daemon=True)
        sampler.start()
        results = [[] for _ in nodes]
        stop = threading.Event()
        threads = [threading.Thread(target=node.host.call,
                                    args=(watch, node.ui_port, node.ui_headers(), ips - {node.host.ip}, last_start, results[i],
                                          stop))
                   for i, node in enumerate(nodes)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE + 15)
        stop.set()
        listed_drops = [udp_counters(node.process.pid)["RcvbufErrors"] for node in nodes]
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
        sampling.set()
        sampler.join()
        counters = [udp_counters(pid) for pid in pids]  # a namespace counts from its creation: the whole run
        if rises:
            log(f"{count} nodes: RcvbufErrors rose between +{rises[0][0] - last_start:.1f} s and "
                f"+{rises[-1][0] - last_start:.1f} s after the last start: "
                + ", ".join(f"+{t - last_start:.1f} s: {total}" for t, total in rises[:12]))
        drops = {key: [c[key] for c in counters] for key in ("RcvbufErrors", "InErrors")}
        log(f"{count} nodes: RcvbufErrors until every list was complete: sum {sum(listed_drops)}, "
            f"per-node max {max(listed_drops)}")
        return times, missing, cpu, rss, drops


def main():
    args = arguments(__doc__, runs=1, sizes=(str, "10,50,100,250", "LAN sizes"),
                     window=(int, 60, "seconds of the CPU window for the largest LAN (30 for the others)"))
    sizes = [int(s) for s in args.sizes.split(",")]
    report = Report("discovery")
    for count in sizes:
        window = args.window if count == max(sizes) else max(10, args.window // 2)
        all_last, cpu, rss, missing_total, loads = [], [], [], 0, []
        drop_sums, drop_maxima = {"RcvbufErrors": [], "InErrors": []}, {"RcvbufErrors": [], "InErrors": []}
        for run in range(args.runs):
            load = os.getloadavg()[0]
            loads.append(load)
            times, missing, cpu, rss, drops = one_lan(count, window)
            for key, values in drops.items():
                drop_sums[key].append(sum(values))
                drop_maxima[key].append(max(values))
            missing_total += missing
            if times and not missing:
                all_last.append(max(times))
            log(f"{count} nodes run {run}: all discovered after {max(times) if times else float('nan'):.2f} s "
                f"(median node {statistics.median(times) if times else float('nan'):.2f} s), {missing} not "
                f"within {DEADLINE:.0f} s; CPU median {statistics.median(cpu):.2f} %, RSS median "
                f"{statistics.median(rss):.1f} MiB; UDP RcvbufErrors sum {sum(drops['RcvbufErrors'])} (node max "
                f"{max(drops['RcvbufErrors'])}), InErrors sum {sum(drops['InErrors'])}; machine load average "
                f"{load:.1f} before, {os.getloadavg()[0]:.1f} after")
        note = f"{missing_total} node(s) not complete within {DEADLINE:.0f} s" if missing_total else \
            "beacons every 3 s bound it; no machine-speed reference"
        note += f"; machine load average before the run {spread(loads, 1)}"
        goal, met = ("≤ 4 s", bool(all_last) and not missing_total and statistics.median(all_last) <= 4) \
            if count in GOAL_SIZES else ("", None)
        report.add(f"{count} nodes: seconds from the last start until every node lists every other", "s",
                   all_last, digits=2, goal=goal, met=met, note=note)
        goal, met = ("0", not any(drop_sums["RcvbufErrors"] + drop_sums["InErrors"])) \
            if count in GOAL_SIZES else ("", None)
        report.add(f"{count} nodes: datagrams dropped by the kernel at the nodes' sockets over the run "
                   f"(Udp RcvbufErrors, summed over the nodes)", "datagrams", drop_sums["RcvbufErrors"], digits=0,
                   goal=goal, met=met, note=f"per-node max {max(drop_maxima['RcvbufErrors'])}; Udp InErrors "
                   f"summed {spread(drop_sums['InErrors'], 0)}")
        report.add(f"{count} nodes: CPU per node over {window} s (last run; spread across nodes)",
                   "% of one core", cpu, digits=2, count=f"{count} nodes")
        report.add(f"{count} nodes: VmRSS per node after {window} s (last run; spread across nodes)", "MiB",
                   rss, digits=1, count=f"{count} nodes")
    report.write(args.rows)


if __name__ == "__main__":
    main()
