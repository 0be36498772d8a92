#!/usr/bin/env python3
"""Bounds against a stranger: what hostile request bodies and floods make a node keep.

- JSON reader: peak memory growth of the node while it refuses a 16 MiB body to /p2p/text (all "[", and a wide
  array of 16 MiB), against the growth for a 16 MiB body of JSON white space around "{}" (read to its end, and
  refused as no record) in the same run.
- Peer table: /ui/state size and time after 50,000 beacons with random fingerprints and long names, against
  /ui/state before the flood.
- Text budget: /ui/state size and time after texts that fill the budget.
"""
import json
import secrets
import socket
import ssl
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import MIB, Lan, Report, arguments, connect_and_trust, log, proc_status, ratios, reset_peak

P2P_PORT = 8443
DISCOVERY_PORT = 5354


def post(address, path, body, content_type="application/json"):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    import http.client
    connection = http.client.HTTPSConnection(address, P2P_PORT, timeout=120, context=context)
    try:
        connection.request("POST", path, body=body, headers={"Content-Type": content_type})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def peak_growth(node, attacker, body):
    pid = node.process.pid
    reset_peak(pid)
    before = proc_status(pid, "VmRSS")
    status = attacker.call(post, node.host.ip, "/p2p/text", body)
    return (proc_status(pid, "VmHWM") - before) / MIB, status


def timed_state(node):
    began = time.monotonic()
    status, _, body = node.request("GET", "/ui/state", timeout=60)
    if status != 200:
        raise RuntimeError(f"/ui/state answered {status}")
    return (time.monotonic() - began) * 1000, len(body)


def main():
    args = arguments(__doc__, runs=3)
    report = Report("bounds")
    size = 16 * MIB
    bodies = {
        '16 MiB of "["': b"[" * size,
        "16 MiB wide array [0,0,...]": b"[" + b"0," * (size // 2 - 1) + b"0]",
    }
    reference_body = b" " * (size - 2) + b"{}"
    growth = {name: [] for name in bodies}
    reference = []
    states = {"before": [], "flood": [], "texts": []}
    sizes = {"before": [], "flood": [], "texts": []}
    peers_kept = []
    for run in range(args.runs):
        with Lan(hosts=3) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            attacker = lan.hosts[2]
            fp_a, _ = connect_and_trust(a, b)
            # one body of the size first, so that no figure carries the allocator's first growth
            peak_growth(b, attacker, reference_body)
            for name, body in bodies.items():
                mib, status = peak_growth(b, attacker, body)
                if status != 400:
                    raise RuntimeError(f"{name}: answered {status}")
                growth[name].append(mib)
            mib, status = peak_growth(b, attacker, reference_body)
            reference.append(mib)
            log(f"run {run}: JSON peaks " + ", ".join(f"{n}: {v[-1]:.1f} MiB" for n, v in growth.items()) +
                f"; reference {reference[-1]:.1f} MiB")

            ms, length = timed_state(b)
            states["before"].append(ms)
            sizes["before"].append(length / 1024)

            def flood():
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                    for i in range(50000):
                        beacon = {"name": "N" * 1800 + str(i), "ip": "", "port": 9,
                                  "fingerprint": secrets.token_hex(32)}
                        sock.sendto(json.dumps(beacon).encode(), (b.host.ip, DISCOVERY_PORT))
                        if i % 200 == 199:
                            time.sleep(0.01)

            attacker.call(flood)
            time.sleep(2)
            ms, length = timed_state(b)
            states["flood"].append(ms)
            sizes["flood"].append(length / 1024)
            peers_kept.append(len(b.state()["peers"]))

            for i in range(5):
                body = json.dumps({"sender": "A", "sender_fp": fp_a, "text": "t" * (MIB - 10)}).encode()
                attacker.call(post, b.host.ip, "/p2p/text", body)
            ms, length = timed_state(b)
            states["texts"].append(ms)
            sizes["texts"].append(length / 1024)
            log(f"run {run}: /ui/state before {sizes['before'][-1]:.0f} KiB, after the flood "
                f"{sizes['flood'][-1]:.0f} KiB ({peers_kept[-1]} peers), with the texts {sizes['texts'][-1]:.0f} KiB")

    for name, values in growth.items():
        report.add(f"peak growth refusing {name} to /p2p/text", "MiB", values, reference="16 MiB of white space "
                   "around {}, read to the end", ref_values=reference, ratio_values=ratios(values, reference),
                   ratio_label="node / reference", goal="≤ 4 × the body (64 MiB)",
                   met=max(values) <= 64)
    report.add("peers kept after 50,000 beacons with random fingerprints", "entries", peers_kept, digits=0,
               goal="≤ 1,024 untrusted + the trusted", met=max(peers_kept) <= 1025)
    for case, label in (("flood", "after 50,000 beacons"), ("texts", "after the flood and 5 texts of 1 MiB")):
        report.add(f"/ui/state size {label}", "KiB", sizes[case], digits=0, reference="before the flood",
                   ref_values=sizes["before"], ratio_values=ratios(sizes[case], sizes["before"]),
                   ratio_label="after / before")
        report.add(f"/ui/state time {label}", "ms", states[case], digits=1, reference="before the flood",
                   ref_values=states["before"], ratio_values=ratios(states[case], states["before"]),
                   ratio_label="after / before")
    report.write(args.rows)


if __name__ == "__main__":
    main()
