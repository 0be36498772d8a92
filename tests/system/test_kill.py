"""The receiving node killed at random moments of deliveries, in namespaces.

A sends B a 32 MiB file through its /ui/send-media over a link capped at 200 Mbit/s (a tbf queue on A's side),
so that a chunk is on its way most of the time. At a random moment of each of 20 deliveries B is killed with
SIGKILL, often while a chunk is being written, then started again in its folder, and the same file is sent
again: every delivery must resume from at least the bytes B's resume record had acknowledged when it was
killed, and end with a byte-identical file. The bytes sent twice per kill (what B held beyond the resume
point) are printed.
"""
import json
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import Lan, connect_and_trust, file_digest, report_figures, wait_until, write_payload

MIB = 1024 * 1024
SIZE = 32 * MIB
# A sanitizer build starts and runs a node several times slower: fewer rounds keep it inside its time limit
KILLS = 8 if os.environ.get("TESSALY_SANITIZED") == "1" else 20
RATE = "200mbit"


def partial_files(node):
    """{partial file name: size} in the node's media folder."""
    folder = node.workdir / "received_media"
    if not folder.exists():
        return {}
    return {p.name: p.stat().st_size for p in folder.iterdir() if p.name.startswith(".part_")}


def acknowledged(node, partial_name):
    """The bytes the resume record beside the partial file acknowledges (0 without a record)."""
    path = node.workdir / "received_media" / (".resume_" + partial_name[len(".part_"):])
    try:
        record = json.loads(path.read_text())
    except (OSError, ValueError):
        return 0
    return record.get("acked_bytes", record.get("bytes", 0))


def finals(node):
    folder = node.workdir / "received_media"
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith(".")) if folder.exists() else []


class KilledReceiverTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tessaly-kill-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)

    def upload(self, node, target, path, name):
        """curl posting the file to the node's /ui/send-media; the process (stdout: body, then code)."""
        return node.host.popen(
            ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-T", str(path), "-H", "Expect:",
             "-H", f"X-Target-Id: {target}", "-H", f"X-Filename: {name}", "-H",
             "Content-Type: application/octet-stream", *node.curl_secret_args(),
             f"http://127.0.0.1:{node.ui_port}/ui/send-media"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    @staticmethod
    def finish(process, timeout=300):
        out, err = process.communicate(timeout=timeout)
        body, _, code = out.decode("utf-8", "replace").rpartition("\n")
        return int(code or 0), body + err.decode("utf-8", "replace")

    def test_every_killed_delivery_resumes_from_what_was_acknowledged(self):
        a = self.lan.hosts[0].start_node("--name", "A")
        b = self.lan.hosts[1].start_node("--name", "B")
        _, fp_b = connect_and_trust(a, b)
        a.host.run("tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", RATE, "burst", "256kb", "latency",
                   "200ms", check=True)
        path = self.work / "film.bin"
        digest = write_payload(path, SIZE)
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)

        figures = []  # (held at the kill, acknowledged at the kill, resumed from)
        torn = 0
        for round_ in range(KILLS):
            process = self.upload(a, fp_b, path, "film.bin")
            target = int(rng.uniform(0.05, 0.9) * SIZE)
            wait_until(lambda: process.poll() is not None or any(s >= target for s in partial_files(b).values()),
                       120, interval=0.005, message=f"round {round_}: {target} bytes at B")
            time.sleep(rng.uniform(0, 0.03))
            b.stop()  # SIGKILL
            held = partial_files(b)
            self.assertEqual(len(held), 1, (round_, held, finals(b)))
            ((name, size),) = held.items()
            acked = acknowledged(b, name)
            self.assertLessEqual(acked, size)
            if size > acked:
                torn += 1

            # A waits for B to come back (a dropped link) and goes on by itself; a delivery that B had not
            # answered yet fails at once and is sent again
            b.start()
            b.wait_ready()
            status, body = self.finish(process)
            if status != 200:
                status, body = self.finish(self.upload(a, fp_b, path, "film.bin"))
            self.assertEqual(status, 200, (round_, body))
            records = [t for t in b.state()["transfers"] if t["direction"] == "in" and t["done"]]
            self.assertEqual(len(records), 1, (round_, b.state()["transfers"]))
            resumed = records[0]["resumed_from"] or 0
            self.assertGreaterEqual(resumed, acked, f"round {round_}: resumed below what was acknowledged")
            self.assertLessEqual(resumed, size)
            wait_until(lambda: finals(b), 30, message="final file at B")
            (final,) = finals(b)
            self.assertEqual(file_digest(b.workdir / "received_media" / final), digest, f"round {round_}")
            self.assertEqual(partial_files(b), {})
            figures.append((size, acked, resumed))
            # the next round kills B before it looks at B's records, so that it finds only its own
            (b.workdir / "received_media" / final).unlink()

        resent = [size - resumed for size, _, resumed in figures]
        report_figures(f"kill figures: {KILLS} kills of {SIZE} byte deliveries at {RATE} (seed {seed}); "
                       f"{torn} while a chunk was being written; bytes sent again per kill: min {min(resent)}, "
                       f"mean {sum(resent) // len(resent)}, max {max(resent)}; resumed from the acknowledged "
                       f"bytes in {sum(1 for _, acked, resumed in figures if resumed == acked)} of {KILLS}")
        report_figures("kill figures (raw, held/acknowledged/resumed): " +
                       " ".join(f"{s}/{k}/{r}" for s, k, r in figures))


if __name__ == "__main__":
    unittest.main()
