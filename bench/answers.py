#!/usr/bin/env python3
"""A peer's oversized identity answer: the node's peak memory growth (VmHWM) while a fake peer in another
namespace answers /p2p/info with 16 MiB of "[", first to a typed address (/ui/manual-peer), then to three
polls (the fake peer is listed by a beacon), against the growth for a real identity answer of a few hundred
bytes measured the same way in the same run. Goal: the 16 MiB answer raises the peak by at most 1 MiB.

With --reference BIN the 16 MiB row is also measured with that node binary (the node of an earlier commit).
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import MIB, Lan, Report, arguments, log, proc_status, send_datagram, wait_until
from harness import FakePeer, find_peer, node_pid

P2P_PORT = 8443
DISCOVERY_PORT = 5354
POLLS = 3


def growth(binary, answer, fingerprint_of_answer=None):
    """MiB the node's peak grew while it asked the fake peer once by typed address and POLLS times by polling."""
    os.environ["TESSALY_BIN"] = binary
    with Lan(hosts=2) as lan:
        victim, other = lan.hosts
        node = victim.start_node("--name", "V")
        peer = FakePeer(other, P2P_PORT, answer)
        try:
            pid = node_pid(node)
            node.state()
            before = proc_status(pid, "VmHWM")
            node.post_json("/ui/manual-peer", {"ip": other.ip}, timeout=30)
            fingerprint = fingerprint_of_answer or peer.fingerprint
            beacon = {"name": "X", "ip": other.ip, "port": P2P_PORT, "fingerprint": fingerprint}
            send_datagram(other, victim.ip, DISCOVERY_PORT, json.dumps(beacon).encode())
            wait_until(lambda: find_peer(node, fingerprint), 10, message="the beacon's peer")
            # bounded: a node that chokes on the answers is measured as far as it got
            deadline = time.monotonic() + 10 * POLLS
            while len(peer.requests) < 1 + POLLS and time.monotonic() < deadline:
                time.sleep(0.2)
            if len(peer.requests) < 1 + POLLS:
                log(f"only {len(peer.requests) - 1} of {POLLS} polls within {10 * POLLS} s")
            return (proc_status(pid, "VmHWM") - before) / MIB
        finally:
            peer.close()


def main():
    args = arguments(__doc__, runs=3, reference=(str, "", "another node binary for the 16 MiB row"))
    binary = os.environ["TESSALY_BIN"]
    hostile = b"[" * (16 * MIB)
    fine, big, old = [], [], []
    for run in range(args.runs):
        fp = f"{run + 1:064x}"
        real = {"fingerprint": fp, "ip": "10.0.0.1", "name": "Real", "pin_code": fp[:8].upper(), "port": P2P_PORT}
        fine.append(growth(binary, real, fp))
        big.append(growth(binary, hostile))
        if args.reference:
            old.append(growth(args.reference, hostile))
        log(f"run {run}: real answer {fine[-1]:.2f} MiB, 16 MiB answer {big[-1]:.2f} MiB"
            + (f", reference binary {old[-1]:.1f} MiB" if old else ""))
    os.environ["TESSALY_BIN"] = binary
    report = Report("answers")
    report.add('peak growth reading a 16 MiB identity answer of "[" (typed address, then 3 polls)', "MiB", big,
               digits=2, reference="a real identity answer, the same way", ref_values=fine,
               goal="≤ 1 MiB", met=max(big) <= 1)
    if old:
        report.add('the same 16 MiB answer against the reference binary', "MiB", old, digits=1)
    report.write(args.rows)


if __name__ == "__main__":
    main()
