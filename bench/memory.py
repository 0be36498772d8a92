#!/usr/bin/env python3
"""Peak resident memory (VmHWM) of the sender and the receiver while files of 1 GiB and 4 GiB are delivered,
of a node serving the 1 GiB file through /ui/files/, and of a node under a hostile client: 30 connections
each posting a 190 MiB body slowly to /p2p/media and 30 to /p2p/text, while a legitimate text and a 20 MiB
file from a trusted peer must still get through. The peak is reset (clear_refs 5) before every step, so each
figure is the step's own peak; the resident size at rest before the step is shown beside it.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import (MIB, Lan, Report, arguments, connect_and_trust, log, proc_status, reset_peak, wait_until)
from harness import file_digest, node_pid, send_text, write_payload

BODY_BUDGET = 32 * MIB  # the node's budget for buffered bodies (src/http/body.hpp)
HOSTILE_BODY = 190 * MIB
HOSTILE_CONNECTIONS = 30


def upload(a, fp_b, payload, filename, timeout=1800):
    """curl streams the file from disk (-T) to A's /ui/send-media."""
    out = a.host.run("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", str(payload),
                     "-H", "Expect:", "-H", f"X-Target-Id: {fp_b}", "-H", f"X-Filename: {filename}",
                     "-H", "Content-Type: application/octet-stream", *a.curl_secret_args(),
                     f"http://127.0.0.1:{a.ui_port}/ui/send-media", text=True, timeout=timeout)
    if out.stdout != "200":
        raise RuntimeError(f"send-media answered {out.stdout} {out.stderr}")


def saved_name(b, filename):
    return wait_until(lambda: next((m["filename"] for m in b.state()["media"]
                                    if m["filename"].endswith("_" + filename)), None), 30, message="file listed")


# Runs in the hostile host's namespace: keeps HOSTILE_CONNECTIONS connections posting a large body slowly to
# each path (media with its length declared, text chunked), opening a new one whenever one is closed.
HOSTILE_SCRIPT = r'''
import asyncio, ssl, sys
address, port, seconds, size, count = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
PIECE, PAUSE = 32 * 1024, 0.05
context = ssl.create_default_context(); context.check_hostname = False; context.verify_mode = ssl.CERT_NONE
opened = refused = 0
async def one(path, index, end):
    global opened, refused
    serial = 0
    while asyncio.get_event_loop().time() < end:
        serial += 1
        try:
            reader, writer = await asyncio.open_connection(address, port, ssl=context)
        except OSError:
            await asyncio.sleep(0.2); continue
        opened += 1
        if path == "/p2p/media":
            head = (f"POST /p2p/media HTTP/1.1\r\nHost: x\r\nX-Sender: hostile\r\nX-Filename: h{index}.bin\r\n"
                    f"X-Transfer-Id: hostile-{index}-{serial}\r\nX-Offset: 0\r\nX-Total-Size: {size}\r\n"
                    f"Content-Length: {size}\r\n\r\n")
        else:
            head = "POST /p2p/text HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        try:
            writer.write(head.encode())
            sent = 0
            while sent < size and asyncio.get_event_loop().time() < end:
                piece = b"x" * PIECE
                writer.write(b"%x\r\n%s\r\n" % (len(piece), piece) if path == "/p2p/text" else piece)
                await asyncio.wait_for(writer.drain(), 30)
                sent += PIECE
                if reader.at_eof() or len(reader._buffer):
                    refused += 1; break
                await asyncio.sleep(PAUSE)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            refused += 1
        writer.close()
async def main():
    end = asyncio.get_event_loop().time() + seconds
    await asyncio.gather(*[one(p, i, end) for p in ("/p2p/media", "/p2p/text") for i in range(count)])
    print(opened, refused)
asyncio.run(main())
'''


def hostile_figures(report, runs):
    peaks, rests, after, text_s, file_s = [], [], [], [], []
    work = Path(tempfile.mkdtemp(prefix="bench-hostile-"))
    try:
        payload = work / "legit.bin"
        digest = write_payload(payload, 20 * MIB)
        with Lan(hosts=3) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            hostile = lan.hosts[2]
            _, fp_b = connect_and_trust(a, b)
            pid_b = node_pid(b)
            for run in range(runs):
                rests.append(proc_status(pid_b, "VmRSS"))
                reset_peak(pid_b)
                attack = hostile.popen(["python3", "-c", HOSTILE_SCRIPT, b.host.ip, "8443", "25", str(HOSTILE_BODY),
                                        str(HOSTILE_CONNECTIONS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
                time.sleep(5)  # the attack holds its connections
                started = time.monotonic()
                status, body = send_text(a, fp_b, f"legitimate text {run}")
                text_s.append(time.monotonic() - started)
                if status != 200:
                    raise RuntimeError(f"legitimate text refused under attack: {status} {body}")
                started = time.monotonic()
                upload(a, fp_b, payload, f"legit-{run}.bin", timeout=300)
                file_s.append(time.monotonic() - started)
                out, err = attack.communicate(timeout=120)
                peaks.append(proc_status(pid_b, "VmHWM"))
                time.sleep(2)  # the node closes what the attack left
                after.append(proc_status(pid_b, "VmRSS"))
                saved = b.workdir / "received_media" / saved_name(b, f"legit-{run}.bin")
                if file_digest(saved) != digest:
                    raise RuntimeError("the legitimate file differs")
                saved.unlink()
                for partial in (b.workdir / "received_media").glob(".part_hostile*"):
                    partial.unlink()
                log(f"hostile run {run}: B peak {peaks[-1] / MIB:.1f} MiB (rest {rests[-1] / MIB:.1f}, after "
                    f"{after[-1] / MIB:.1f}), text "
                    f"{text_s[-1]:.2f} s, file {file_s[-1]:.2f} s; attack connections opened/cut: {out.strip()} "
                    f"{err.strip()[-300:]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The rest is the node's before the first attack: memory that an attack leaves behind counts against
    # the next one.
    limit = rests[0] + BODY_BUDGET + 64 * MIB
    report.add(f"receiver peak under {HOSTILE_CONNECTIONS} + {HOSTILE_CONNECTIONS} hostile connections posting "
               f"190 MiB slowly to /p2p/media and /p2p/text, {runs} attacks on one node", "MiB",
               [p / MIB for p in peaks],
               goal=f"≤ rest + body budget + 64 MiB ({limit / MIB:.0f} MiB)", met=max(peaks) <= limit,
               note="at rest before each attack: " + ", ".join(f"{r / MIB:.1f}" for r in rests) + " MiB")
    report.add("receiver at rest after each attack", "MiB", [r / MIB for r in after], note="VmRSS 2 s after it ended")
    report.add("legitimate text delivered during the attack", "s", text_s, digits=2)
    report.add("legitimate 20 MiB file delivered during the attack", "s", file_s, digits=2)


def main():
    args = arguments(__doc__, runs=2, sizes=(str, "1024,4096", "file sizes in MiB (\"\": none)"),
                     hostile_runs=(int, 2, "runs under the hostile client (0: none)"))
    report = Report("memory")
    work = Path(tempfile.mkdtemp(prefix="bench-memory-"))
    try:
        with Lan(hosts=2) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            _, fp_b = connect_and_trust(a, b)
            pid_a, pid_b = node_pid(a), node_pid(b)
            for size_mib in [int(s) for s in args.sizes.split(",") if s.strip()]:
                size = size_mib * MIB
                sender, receiver, download, rest_a, rest_b = [], [], [], [], []
                payload = work / "payload.bin"
                log(f"writing {size_mib} MiB")
                digest = write_payload(payload, size)
                for run in range(args.runs):
                    filename = f"bench-mem-{size_mib}-{run}.bin"
                    rest_a.append(proc_status(pid_a, "VmRSS"))
                    rest_b.append(proc_status(pid_b, "VmRSS"))
                    reset_peak(pid_a)
                    reset_peak(pid_b)
                    upload(a, fp_b, payload, filename)
                    sender.append(proc_status(pid_a, "VmHWM"))
                    receiver.append(proc_status(pid_b, "VmHWM"))
                    name = saved_name(b, filename)
                    saved = b.workdir / "received_media" / name
                    if file_digest(saved) != digest:
                        raise RuntimeError(f"{name}: SHA-256 differs from the sent file")
                    if size_mib == 1024:
                        reset_peak(pid_b)
                        # the downloaded bytes go through sha256sum so that the check holds none of them
                        fetched = b.host.run("sh", "-c", f"curl -sS --fail -H '{b.curl_secret_args()[1]}' "
                                                         f"http://127.0.0.1:{b.ui_port}/ui/files/"
                                                         f"{urllib.parse.quote(name)} | sha256sum", text=True,
                                             timeout=600)
                        download.append(proc_status(pid_b, "VmHWM"))
                        if fetched.returncode != 0 or fetched.stdout.split()[0] != digest:
                            raise RuntimeError(f"download differs from the sent file: {fetched.stderr}")
                    saved.unlink()
                    log(f"{size_mib} MiB run {run}: sender {sender[-1] / MIB:.1f} MiB (rest {rest_a[-1] / MIB:.1f}), "
                        f"receiver {receiver[-1] / MIB:.1f} MiB")
                payload.unlink()

                def mib(values):
                    return [v / MIB for v in values]

                above = [s - r for s, r in zip(sender, rest_a)]
                report.add(f"sender peak above rest during a {size_mib} MiB delivery", "MiB", mib(above),
                           goal="≤ 48 MiB", met=max(mib(above)) <= 48,
                           note=f"at rest before: {max(mib(rest_a)):.1f} MiB")
                report.add(f"receiver peak during a {size_mib} MiB delivery", "MiB", mib(receiver), goal="≤ 40 MiB",
                           met=max(mib(receiver)) <= 40, note=f"at rest before: {max(mib(rest_b)):.1f} MiB")
                if download:
                    report.add(f"peak while serving the {size_mib} MiB file via /ui/files/", "MiB", mib(download),
                               goal="≤ 40 MiB", met=max(mib(download)) <= 40)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.hostile_runs:
        hostile_figures(report, args.hostile_runs)
    report.write(args.rows)


if __name__ == "__main__":
    main()
