#!/usr/bin/env python3
"""Peak resident memory (VmHWM) of the sender and the receiver during a 200 MiB delivery, and of a node
serving that file through /ui/files/. The peak is reset (clear_refs 5) before every step, so each figure is
the step's own peak; the resident size at rest before the step is shown beside it.
"""
import hashlib
import os
import shutil
import sys
import tempfile
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import (MIB, Lan, Report, arguments, connect_and_trust, log, proc_status, reset_peak, wait_until)


def node_pid(node):
    pid = node.process.pid  # ip netns exec replaces itself with the node
    comm = Path(f"/proc/{pid}/comm").read_text().strip()
    if comm != "tessaly":
        raise RuntimeError(f"pid {pid} is {comm}, not the node")
    return pid


def main():
    args = arguments(__doc__, runs=3)
    size = 200 * MIB
    work = Path(tempfile.mkdtemp(prefix="bench-memory-"))
    report = Report("memory")
    sender, receiver, download, rest_a, rest_b = [], [], [], [], []
    try:
        data = os.urandom(size)
        payload = work / "payload.bin"
        payload.write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        del data
        with Lan(hosts=2) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            _, fp_b = connect_and_trust(a, b)
            pid_a, pid_b = node_pid(a), node_pid(b)
            for run in range(args.runs):
                filename = f"bench-mem-{run}.bin"
                rest_a.append(proc_status(pid_a, "VmRSS"))
                rest_b.append(proc_status(pid_b, "VmRSS"))
                reset_peak(pid_a)
                reset_peak(pid_b)
                out = a.host.run("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                                 "-H", f"X-Target-Id: {fp_b}", "-H", f"X-Filename: {filename}",
                                 "-H", "Content-Type: application/octet-stream", "--data-binary", f"@{payload}",
                                 f"http://127.0.0.1:{a.ui_port}/ui/send-media", text=True, timeout=600)
                if out.stdout != "200":
                    raise RuntimeError(f"send-media answered {out.stdout} {out.stderr}")
                sender.append(proc_status(pid_a, "VmHWM"))
                receiver.append(proc_status(pid_b, "VmHWM"))

                name = wait_until(lambda: next((m["filename"] for m in b.state()["media"]
                                                if m["filename"].endswith("_" + filename)), None), 10,
                                  message="file listed")
                reset_peak(pid_b)
                # the downloaded bytes go through sha256sum so that the check does not hold them in memory
                fetched = b.host.run("sh", "-c", f"curl -sS --fail http://127.0.0.1:{b.ui_port}/ui/files/"
                                                 f"{urllib.parse.quote(name)} | sha256sum", text=True, timeout=600)
                download.append(proc_status(pid_b, "VmHWM"))
                if fetched.returncode != 0 or fetched.stdout.split()[0] != digest:
                    raise RuntimeError(f"download differs from the sent file: {fetched.stderr}")
                (b.workdir / "received_media" / name).unlink()
                log(f"run {run}: sender {sender[-1] / MIB:.1f} MiB, receiver {receiver[-1] / MIB:.1f} MiB, "
                    f"download {download[-1] / MIB:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def mib(values):
        return [v / MIB for v in values]

    limit = size / MIB + 40
    report.add("sender peak during a 200 MiB delivery", "MiB", mib(sender), goal=f"≤ {limit:.0f} MiB",
               met=max(mib(sender)) <= limit, note=f"at rest before: {max(mib(rest_a)):.1f} MiB")
    report.add("receiver peak during a 200 MiB delivery", "MiB", mib(receiver), goal="≤ 40 MiB",
               met=max(mib(receiver)) <= 40, note=f"at rest before: {max(mib(rest_b)):.1f} MiB")
    report.add("peak while serving the 200 MiB file via /ui/files/", "MiB", mib(download), goal="≤ 40 MiB",
               met=max(mib(download)) <= 40)
    report.write(args.rows)


if __name__ == "__main__":
    main()
