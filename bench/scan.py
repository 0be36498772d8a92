#!/usr/bin/env python3
"""Range scans of the node's own /24 on a port where nothing listens: seconds from the request to the scan
record's active false.

Absent: nothing but the node is on the bridge, so every connection attempt waits for an ARP answer until the
probe's 350 ms connect limit. Refused: a second namespace on the bridge holds every other address of the /24, so each probe's connection
attempt is refused at once. Dropped: an nftables rule in the node's namespace drops every outgoing packet to
the port, so each probe waits for its 350 ms connect limit. Reference, in the same namespace and run: the same
connection attempts made by asyncio with 48 in flight and the same 350 ms limit.
"""
import asyncio
import json
import statistics
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import Lan, Report, arguments, http_request, log, ratios

PORT = 9  # nobody listens on it
IN_FLIGHT = 48
CONNECT_LIMIT = 0.35


def timed_scan(ui_port, headers, subnet_range):
    """Inside the node's namespace: start the scan and poll until it is no longer active."""
    body = json.dumps({"range": subnet_range, "port": PORT}).encode()
    start = time.monotonic()
    status, _, answer = http_request("127.0.0.1", ui_port, "POST", "/ui/scan-range", body,
                                     {"Content-Type": "application/json", **headers})
    if status != 200:
        raise RuntimeError(f"scan-range answered {status} {answer!r}")
    deadline = start + 60
    while time.monotonic() < deadline:
        _, _, state = http_request("127.0.0.1", ui_port, "GET", "/ui/state", headers=headers)
        scan = json.loads(state)["scan"]
        if not scan["active"]:
            return time.monotonic() - start, scan
        time.sleep(0.005)
    raise RuntimeError("scan did not end within 60 s")


def reference_scan(addresses):
    """The same connection attempts, 48 at a time, 350 ms limit each."""

    async def probe(address, gate):
        async with gate:
            try:
                _, writer = await asyncio.wait_for(asyncio.open_connection(address, PORT), CONNECT_LIMIT)
                writer.close()
            except (OSError, asyncio.TimeoutError):
                pass

    async def scan():
        gate = asyncio.Semaphore(IN_FLIGHT)
        await asyncio.gather(*(probe(address, gate) for address in addresses))

    start = time.monotonic()
    asyncio.run(scan())
    return time.monotonic() - start


def main():
    args = arguments(__doc__, runs=5)
    report = Report("scan")
    with Lan(hosts=2) as lan:
        node_host, other = lan.hosts
        node = node_host.start_node("--name", "Scanner")
        prefix = node_host.ip.rsplit(".", 1)[0]
        subnet_range = f"{prefix}.1-254"
        addresses = [f"{prefix}.{last}" for last in range(1, 255) if f"{prefix}.{last}" != node_host.ip]
        for case in ("absent", "refused", "dropped"):
            if case == "refused":
                for last in range(3, 255):
                    other.run("ip", "addr", "add", f"{prefix}.{last}/24", "dev", "eth0", check=True)
                node_host.call(reference_scan, addresses)  # fills the neighbour cache for both
            if case == "dropped":
                for rule in ("add table inet bench",
                             "add chain inet bench out { type filter hook output priority 0 ; }",
                             f"add rule inet bench out tcp dport {PORT} drop"):
                    result = node_host.run("nft", *rule.split(), text=True)
                    if result.returncode != 0:
                        raise RuntimeError("nft failed: " + result.stderr)
            node_s, ref_s = [], []
            for run in range(args.runs):
                seconds, scan = node_host.call(timed_scan, node.ui_port, node.ui_headers(), subnet_range)
                if scan["scanned"] != scan["total"] or scan["total"] != len(addresses) or scan["found"]:
                    raise RuntimeError(f"unexpected scan record {scan}")
                node_s.append(seconds)
                ref_s.append(node_host.call(reference_scan, addresses))
                log(f"{case} run {run}: node {seconds:.3f} s, reference {ref_s[-1]:.3f} s")
            median = statistics.median(node_s)
            goal, met = {"refused": ("< 0.5 s", median < 0.5), "dropped": ("≤ 2.5 s", median <= 2.5),
                         "absent": ("", None)}[case]
            what = {"refused": "connections refused", "dropped": "packets dropped by nftables",
                    "absent": "no host at the addresses (no ARP answer)"}[case]
            report.add(f"{len(addresses)}-address scan, {what}", "s", node_s, digits=3,
                       reference="asyncio, 48 in flight, 350 ms limit", ref_values=ref_s,
                       ratio_values=ratios(node_s, ref_s), ratio_label="node / reference", goal=goal, met=met)
    report.write(args.rows)


if __name__ == "__main__":
    main()
