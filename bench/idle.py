#!/usr/bin/env python3
"""Idle CPU per node: N nodes, each in its own namespace on one bridge, left alone once every node lists every
other; CPU time (utime + stime of /proc/PID/stat) per node over a window of quiet running, after a settling
time that covers the first polling passes (their handshakes).

With --reference BIN the same LAN is run with that node binary too, alternately in the same run (the node of
an earlier commit), and each size gets the ratio node / reference. Goals: 0.15 % of one core with 10 nodes,
0.5 % with 50, 1 % with 250.
"""
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import Lan, Report, arguments, cpu_ticks, log, spread, wait_until

GOALS = {10: 0.15, 50: 0.5, 250: 1.0}  # % of one core
DISCOVERY_LIMIT = 60.0


def listed_everyone(node, others):
    try:
        return others <= {ip for peer in node.state()["peers"] for ip in peer["ips"]}
    except (OSError, ValueError, AssertionError):
        return False


def one_lan(binary, count, settle, window):
    """Median, min and max CPU % of one core per node over the window, and the machine's load before."""
    os.environ["TESSALY_BIN"] = binary
    with Lan(hosts=count) as lan:
        nodes = [host.start_node("--name", f"n{i + 1}", wait=False) for i, host in enumerate(lan.hosts)]
        for node in nodes:
            node.wait_ready(timeout=60)
        ips = {host.ip for host in lan.hosts}
        started = time.monotonic()
        for node in nodes:  # one after the other: a few state requests per node, then nothing
            wait_until(lambda: listed_everyone(node, ips - {node.host.ip}), max(1.0, DISCOVERY_LIMIT -
                       (time.monotonic() - started)), interval=0.5, message="every node listed")
        time.sleep(settle)
        load = os.getloadavg()[0]
        pids = [node.process.pid for node in nodes]
        before = [cpu_ticks(pid) for pid in pids]
        began = time.monotonic()
        time.sleep(window)
        after = [cpu_ticks(pid) for pid in pids]
        elapsed = time.monotonic() - began
        for node in nodes:
            if node.process.poll() is not None:
                raise RuntimeError(f"a node exited: {node.stderr()}")
        tick = os.sysconf("SC_CLK_TCK")
        return [(a - b) / tick / elapsed * 100 for a, b in zip(after, before)], load


def main():
    args = arguments(__doc__, runs=1, sizes=(str, "10,50", "LAN sizes"),
                     window=(int, 60, "seconds of quiet running measured"),
                     settle=(int, 15, "seconds after every node lists every other, before the window"),
                     reference=(str, "", "another node binary to measure alternately (the reference)"))
    node_binary = os.environ["TESSALY_BIN"]
    report = Report("idle")
    for count in [int(s) for s in args.sizes.split(",")]:
        medians, ref_medians, loads, spread_note = [], [], [], ""
        for run in range(args.runs):
            cpu, load = one_lan(node_binary, count, args.settle, args.window)
            medians.append(statistics.median(cpu))
            loads.append(load)
            spread_note = f"nodes of the last run {spread(cpu, 2)} %"
            log(f"{count} nodes run {run}: node median {medians[-1]:.3f} %, {spread_note}, load {load:.1f}")
            if args.reference:
                ref_cpu, ref_load = one_lan(args.reference, count, args.settle, args.window)
                ref_medians.append(statistics.median(ref_cpu))
                loads.append(ref_load)
                log(f"{count} nodes run {run}: reference median {ref_medians[-1]:.3f} %, load {ref_load:.1f}")
        goal = GOALS.get(count)
        report.add(f"{count} nodes at rest: CPU per node over {args.window} s, median of the nodes", "% of one core",
                   medians, digits=3, reference="the same LAN with the reference binary" if ref_medians else "",
                   ref_values=ref_medians, ratio_values=[m / r for m, r in zip(medians, ref_medians) if r],
                   ratio_label="node / reference", goal=f"≤ {goal} %" if goal else "",
                   met=(statistics.median(medians) <= goal) if goal else None,
                   note=f"{spread_note}; machine load average before the windows {spread(loads, 1)}")
    os.environ["TESSALY_BIN"] = node_binary
    report.write(args.rows)


if __name__ == "__main__":
    main()
