#!/usr/bin/env python3
"""Start-up: seconds from exec (`ip netns exec ... tessaly`) until the control port answers GET /, with an
existing identity file and with a new one. Reference in the same run: exec of /bin/true through
`ip netns exec` in the same namespace, until it has exited, so the ratio isolates the node's own start-up.
"""
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import Lan, Report, arguments, log, ratios
from harness import Node

UI_PORT = 8080
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"


def answered():
    try:
        with socket.create_connection(("127.0.0.1", UI_PORT), timeout=1) as sock:
            sock.sendall(REQUEST)
            return sock.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def timed_start(host, workdir):
    """Inside the namespace: exec the node and wait for its first answer."""
    start = time.monotonic()
    node = Node(host, ["--name", "Start"], workdir)
    host.nodes.append(node)  # the Lan kills it if anything goes wrong
    while not answered():
        if node.process.poll() is not None:
            raise RuntimeError(f"node exited: {node.stderr()}")
        if time.monotonic() - start > 20:
            raise RuntimeError("node did not answer within 20 s")
        time.sleep(0.0005)
    seconds = time.monotonic() - start
    node.stop()
    return seconds


def timed_true(host):
    start = time.monotonic()
    subprocess.run(["ip", "netns", "exec", host.name, "/bin/true"], check=True)
    return time.monotonic() - start


def main():
    args = arguments(__doc__, runs=10)
    report = Report("startup")
    with Lan(hosts=1) as lan:
        host = lan.hosts[0]
        workdir = Path(tempfile.mkdtemp(prefix="bench-startup-"))
        identity = workdir / ".identity_8443.json"
        host.call(timed_start, host, workdir)  # creates the identity file and warms the page cache
        if not identity.exists():
            raise RuntimeError("no identity file after the first start")
        results = {"existing": [], "new": []}
        reference = []
        for run in range(args.runs):
            results["existing"].append(host.call(timed_start, host, workdir))
            identity.unlink()
            results["new"].append(host.call(timed_start, host, workdir))
            if not identity.exists():
                raise RuntimeError("no identity file was created")
            reference.append(host.call(timed_true, host))
            log(f"run {run}: existing {results['existing'][-1] * 1000:.1f} ms, new {results['new'][-1] * 1000:.1f} "
                f"ms, /bin/true {reference[-1] * 1000:.1f} ms")
    for case, values in results.items():
        ms = [v * 1000 for v in values]
        ref_ms = [v * 1000 for v in reference]
        report.add(f"exec to control port answering, {case} identity", "ms", ms, digits=1,
                   reference="ip netns exec /bin/true", ref_values=ref_ms, ratio_values=ratios(ms, ref_ms),
                   ratio_label="node / reference")
    report.write(args.rows)


if __name__ == "__main__":
    main()
