#!/usr/bin/env python3
"""A stranger against a node's disk: V (the victim) on a file system of its own, R (a trusted peer) sending
a text and a 20 MiB file every 2 s, X (a stranger, no certificate) attacking, each in a namespace of its own.

- Disk filling: X runs 16 transfers of 4 MiB chunks, each declaring a file that fits the disk, never sending
  the last chunk, for 15 s, into a 1 GiB tmpfs. Figures: the bytes X holds and V's free room after; R's
  deliveries during the attack against R's quiet time (the same deliveries before the attack, same run).
- Inodes: X posts empty files from 16 addresses for 30 s into an ext4 file system of 4,096 inodes; then R's
  file: received or not, and the inodes left.
- Questions: 100,000 strangers' resume records at V's start (an ext4 image with 1 KiB blocks, filled before
  the node starts); one question's time, against the same question to a node with an empty folder; then a
  flood of questions from 8 connections while R delivers, against R's quiet time.

TESSALY_BIN is the node measured; run it once per binary (e.g. the tree before and after a change) and put
the rows side by side. Nodes run only inside the harness's namespaces.
"""
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import MIB, Lan, Report, arguments, connect_and_trust, log, ratios  # noqa: E402
import harness  # noqa: E402
from harness import send_media, send_text  # noqa: E402
from stranger import Stranger, add_addresses, make_ext4_image, start_mounted_node  # noqa: E402

ROUND_SECS = 2

# A node built before the control page had its secret keeps no secret file and prints none: its page is
# reached without one, so that the same benchmark measures the tree before and after.
_ui_headers = harness.Node.ui_headers


def _ui_headers_if_any(node):
    try:
        return _ui_headers(node)
    except OSError:
        return {}


harness.Node.ui_headers = _ui_headers_if_any


def r_round(r, fp_v, v, data, tag):
    """R sends a text and the 20 MiB file; the seconds until both are on V (None when refused)."""
    began = time.monotonic()
    status, _ = send_text(r, fp_v, f"текст {tag}")
    if status != 200:
        return None
    status, _ = send_media(r, fp_v, data, f"r-{tag}.bin", timeout=120)
    if status != 200:
        return None
    return time.monotonic() - began


def r_rounds(r, fp_v, v, data, seconds, tag):
    """R's round every ROUND_SECS for `seconds`: the times of the delivered rounds, and how many failed."""
    times, failed = [], 0
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        began = time.monotonic()
        spent = r_round(r, fp_v, v, data, f"{tag}{i}")
        if spent is None:
            failed += 1
        else:
            times.append(spent)
        i += 1
        time.sleep(max(0.0, ROUND_SECS - (time.monotonic() - began)))
    return times, failed


def free_room(v):
    space = os.statvfs(v.folder())
    return space.f_bavail * space.f_frsize, space.f_favail, space.f_files


def filling(report, lan, data):
    r = lan.hosts[0].start_node("--name", "R")
    v = start_mounted_node(lan.hosts[1], ["--name", "V"], ["-t", "tmpfs", "-o", "size=1g", "tmpfs"])
    x = lan.hosts[2]
    _, fp_v = connect_and_trust(r, v)
    quiet, _ = r_rounds(r, fp_v, v, data, 8, "quiet")
    before_free, _, _ = free_room(v)
    stop = threading.Event()
    statuses = {}

    def attack():
        stranger = Stranger(v.host.ip)
        piece = os.urandom(4 * MIB)
        offsets = [0] * 16
        try:
            while not stop.is_set():
                for t in range(16):
                    status, _ = stranger.chunk(f"fill{t}", f"fill{t}.bin", offsets[t], 60 * MIB, piece)
                    statuses[status] = statuses.get(status, 0) + 1
                    if status == 200 and offsets[t] + 2 * len(piece) < 60 * MIB:
                        offsets[t] += len(piece)
        finally:
            stranger.close()

    attacker = threading.Thread(target=lambda: x.call(attack))
    attacker.start()
    time.sleep(3)
    during, failed = r_rounds(r, fp_v, v, data, 15, "attack")
    stop.set()
    attacker.join(60)
    held = sum(p.stat().st_size for p in Path(v.folder()).glob(".part_fill*"))
    after_free, _, _ = free_room(v)
    log(f"filling: X {statuses}, holds {held / MIB:.0f} MiB; free {before_free / MIB:.0f} -> "
        f"{after_free / MIB:.0f} MiB; R quiet {quiet}, during {during}, {failed} failed")
    report.add("disk filling: bytes the stranger holds in unfinished files (1 GiB tmpfs)", "MiB", [held / MIB], 0)
    report.add("disk filling: V's free room after the attack", "MiB", [after_free / MIB], 0,
               reference="before the attack", ref_values=[before_free / MIB],
               ratio_values=ratios([after_free], [before_free]))
    report.add("disk filling: R's rounds (text + 20 MiB) delivered during 15 s of attack", "rounds",
               [len(during)], 0, note=f"{failed} refused")
    if during:
        report.add("disk filling: R's round time during the attack", "s", [statistics.median(during)], 2,
                   reference="R's quiet time", ref_values=[statistics.median(quiet)],
                   ratio_values=[statistics.median(during) / statistics.median(quiet)],
                   goal="within 2 s of the quiet time",
                   met=max(during) <= statistics.median(quiet) + 2)


def inodes(report, lan, data):
    r = lan.hosts[0].start_node("--name", "R")
    folder = Path(tempfile.mkdtemp(prefix="bench-inodes-"))
    image = folder / "fs.img"
    try:
        make_ext4_image(image, 256, 4096)
        v = start_mounted_node(lan.hosts[1], ["--name", "V"], ["-o", "loop", str(image)])
        x = lan.hosts[2]
        _, fp_v = connect_and_trust(r, v)
        _, free_before, total = free_room(v)
        sources = add_addresses(x, 16)
        stop = threading.Event()
        outcome = {}
        lock = threading.Lock()

        def flood(source):
            stranger = Stranger(v.host.ip, source)
            i = 0
            try:
                while not stop.is_set():
                    status, _ = stranger.chunk(f"e{source}-{i}", f"e{i}.txt", 0, 0, b"")
                    with lock:
                        outcome[status] = outcome.get(status, 0) + 1
                    i += 1
            except OSError:
                pass
            finally:
                stranger.close()

        threads = [threading.Thread(target=lambda s=s: x.call(flood, s)) for s in sources]
        for thread in threads:
            thread.start()
        time.sleep(30)
        stop.set()
        for thread in threads:
            thread.join(60)
        _, free_after, _ = free_room(v)
        spent = r_round(r, fp_v, v, data, "inodes")
        log(f"inodes: X {outcome}; {free_before} -> {free_after} of {total} inodes; R's round {spent}")
        report.add(f"inode attack ({total} inodes, 30 s, 16 addresses): inodes left", "inodes", [free_after], 0,
                   reference="before the attack", ref_values=[free_before])
        report.add("inode attack: R's text + 20 MiB file afterwards", "s", [spent if spent is not None else -1], 2,
                   goal="received", met=spent is not None, note="-1: refused")
    finally:
        for node in lan.hosts[1].nodes:
            node.stop()
        lan.hosts[1].nodes.clear()
        image.unlink(missing_ok=True)
        folder.rmdir()


def plant_records(image, count, template):
    """Fills the image with `count` strangers' partial files of one byte and their records (made from a
    record the node wrote, so that they are the node's own form)."""
    mount = Path(tempfile.mkdtemp(prefix="bench-records-"))
    os.system(f"mount -o loop {image} {mount}")
    try:
        for i in range(count):
            tid = f"s{i}"
            (mount / f".part_{tid}_a.bin").write_bytes(b"x")
            record = dict(template, transfer=tid, sender=f"addr 10.0.{i % 200}.{i % 250 + 1} S")
            (mount / f".resume_{tid}_a.bin").write_text(json.dumps(record))
    finally:
        os.system(f"umount {mount}")
        mount.rmdir()


def questions(report, lan, data, count):
    r = lan.hosts[0].start_node("--name", "R")
    x = lan.hosts[2]
    folder = Path(tempfile.mkdtemp(prefix="bench-questions-"))
    image = folder / "fs.img"
    try:
        # a record of the node's own making, as the template of the planted ones
        make_ext4_image(image, 8, 1024)
        v = start_mounted_node(lan.hosts[1], ["--name", "V"], ["-o", "loop", str(image)])
        x.call(lambda: Stranger(v.host.ip).chunk("t", "a.bin", 0, 300, b"x", sender="S"))
        template = json.loads(next(Path(v.folder()).glob(".resume_*")).read_text())

        def one_question_ms(node, n=50):
            def ask():
                stranger = Stranger(node.host.ip)
                times = []
                try:
                    for _ in range(n):
                        began = time.monotonic()
                        status, _ = stranger.question("b.bin", 300, sender="Q")
                        if status == 200:
                            times.append((time.monotonic() - began) * 1000)
                finally:
                    stranger.close()
                return times
            times = x.call(ask)
            return statistics.median(times) if times else float("nan")

        reference = one_question_ms(v)
        v.stop()
        lan.hosts[1].nodes.clear()
        image.unlink()
        # a partial file and its record per stranger, 1 KiB blocks: about 3 KiB each with their inodes
        make_ext4_image(image, 3 * count // 1024 + 256, 2 * count + 4096, block_size=1024)
        began = time.monotonic()
        plant_records(image, count, template)
        log(f"planted {count} records in {time.monotonic() - began:.0f} s")
        began = time.monotonic()
        v = start_mounted_node(lan.hosts[1], ["--name", "V"], ["-o", "loop", str(image)])
        started = time.monotonic() - began
        _, fp_v = connect_and_trust(r, v)
        loaded = one_question_ms(v, 1)  # the first question may load the index
        value = one_question_ms(v, 40)
        log(f"questions: {value:.2f} ms with {count} records, {reference:.2f} ms with none; first {loaded:.0f} ms")
        report.add(f"resume question with {count} strangers' records (median of 40, one keep-alive connection)",
                   "ms", [value], 2, reference="the same question, no records", ref_values=[reference],
                   ratio_values=[value / reference], goal="under 1 ms of the node's own", met=value - reference < 1,
                   note=f"node start {started:.1f} s")
        quiet, _ = r_rounds(r, fp_v, v, data, 6, "quiet")
        stop = threading.Event()
        counts = {}
        lock = threading.Lock()

        def flood():
            stranger = Stranger(v.host.ip)
            try:
                while not stop.is_set():
                    status, _ = stranger.question("c.bin", 300, sender="F")
                    with lock:
                        counts[status] = counts.get(status, 0) + 1
            except OSError:
                pass
            finally:
                stranger.close()

        threads = [threading.Thread(target=lambda: x.call(flood)) for _ in range(8)]
        for thread in threads:
            thread.start()
        time.sleep(1)
        during, failed = r_rounds(r, fp_v, v, data, 12, "flood")
        stop.set()
        for thread in threads:
            thread.join(120)
        log(f"question flood: {counts}; R quiet {quiet}, during {during}, {failed} failed")
        if during:
            report.add("question flood (8 connections): R's round (text + 20 MiB)", "s", [statistics.median(during)],
                       2, reference="R's quiet time", ref_values=[statistics.median(quiet)],
                       ratio_values=[statistics.median(during) / statistics.median(quiet)],
                       goal="within 2 s of the quiet time", met=max(during) <= statistics.median(quiet) + 2,
                       note=f"answers {counts}, {failed} rounds refused")
        else:
            report.add("question flood (8 connections): R's rounds delivered", "rounds", [0], 0,
                       note=f"answers {counts}, {failed} rounds refused")
    finally:
        for node in lan.hosts[1].nodes:
            node.stop()
        image.unlink(missing_ok=True)
        folder.rmdir()


def main():
    args = arguments(__doc__, runs=1, records=(int, 100_000, "strangers' resume records for the questions"),
                     only=(str, "filling,inodes,questions", "which attacks"))
    report = Report("disk")
    data = os.urandom(20 * MIB)
    for name, attack in (("filling", filling), ("inodes", inodes), ("questions", questions)):
        if name not in args.only.split(","):
            continue
        with Lan(hosts=3) as lan:
            if name == "questions":
                attack(report, lan, data, args.records)
            else:
                attack(report, lan, data)
    report.write(args.rows)


if __name__ == "__main__":
    main()
