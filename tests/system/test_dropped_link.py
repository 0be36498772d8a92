"""A delivery that meets a dropped link, in namespaces.

A sends B a 300 MiB file through its /ui/send-media (curl streams it from disk). Part-way the link is cut inside
B's namespace (nftables drops the peer port and B's end of the connection is aborted, so that A sees the
reset). Cut for 10 s, the delivery waits, asks B again what it holds and finishes by itself with a
byte-identical file, A's progress record having shown the retry. Cut for longer than A retries (3 minutes),
the delivery fails with the network text after about 2 minutes, and B keeps the part it got.
"""
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import Lan, connect_and_trust, file_digest, wait_until, write_payload
from test_resume import Link, finals, partials

MIB = 1024 * 1024
SIZE = 300 * MIB
RETRY_TEXT = "Связь потеряна, повтор через"


class DroppedLinkTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tessaly-link-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.a = self.lan.hosts[0].start_node("--name", "A")
        self.b = self.lan.hosts[1].start_node("--name", "B")
        _, self.fp_b = connect_and_trust(self.a, self.b)
        self.link = Link(self.b.host, self.b.p2p_port)
        self.addCleanup(self.link.close)
        self.path = self.work / "film.mp4"
        self.digest = write_payload(self.path, SIZE)

    def upload(self):
        return self.a.host.popen(
            ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-T", str(self.path), "-H", "Expect:",
             "-H", f"X-Target-Id: {self.fp_b}", "-H", "X-Filename: film.mp4", "-H",
             "Content-Type: application/octet-stream", *self.a.curl_secret_args(),
             f"http://127.0.0.1:{self.a.ui_port}/ui/send-media"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    @staticmethod
    def finish(process, timeout):
        out, err = process.communicate(timeout=timeout)
        body, _, code = out.decode("utf-8", "replace").rpartition("\n")
        return int(code or 0), body + err.decode("utf-8", "replace")

    def cut_part_way(self):
        """Starts the delivery and cuts the link once B holds a fifth of the file; the curl process."""
        process = self.upload()
        wait_until(lambda: any(size >= SIZE // 5 for size in partials(self.b).values()), 300, interval=0.01,
                   message="a fifth at B")
        self.link.cut()
        return process

    def notices(self, seconds):
        """A's transfer notices seen while polling its state for `seconds`."""
        seen = set()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for transfer in self.a.state()["transfers"]:
                if transfer.get("notice"):
                    seen.add(transfer["notice"])
            time.sleep(0.1)
        return seen

    def test_a_short_cut_is_waited_out_and_the_file_arrives_whole(self):
        process = self.cut_part_way()
        cut_at = time.monotonic()
        seen = self.notices(10)
        self.link.restore()
        status, body = self.finish(process, timeout=120)
        took = time.monotonic() - cut_at
        self.assertEqual(status, 200, body)
        self.assertTrue(any(n.startswith(RETRY_TEXT) and n.endswith("с…") for n in seen), seen)
        wait_until(lambda: finals(self.b), 30, message="final file at B")
        (final,) = finals(self.b)
        self.assertEqual(file_digest(self.b.workdir / "received_media" / final), self.digest)
        self.assertEqual(partials(self.b), {})
        logs = self.a.state()["logs"]
        self.assertTrue(any("повтор через 1 с" in line for line in logs), logs)
        self.assertTrue(any("восстановлена" in line for line in logs), logs)
        print(f"\ndropped link figures: cut 10 s, the delivery went on {took - 10:.1f} s after the link came back",
              flush=True)

    def test_a_long_cut_fails_the_delivery_after_about_two_minutes(self):
        process = self.cut_part_way()
        cut_at = time.monotonic()
        restore = threading.Timer(180, self.link.restore)
        restore.start()
        self.addCleanup(restore.cancel)
        status, body = self.finish(process, timeout=240)
        took = time.monotonic() - cut_at
        self.assertEqual(status, 502, body)
        self.assertTrue(body.startswith("Ошибка сети при передаче файла: "), body)
        self.assertGreater(took, 100)
        self.assertLess(took, 175)
        self.assertEqual(self.a.state()["transfers"], [])
        # B keeps what it got, for a later resume
        held = partials(self.b)
        self.assertEqual(len(held), 1, held)
        self.assertGreaterEqual(next(iter(held.values())), SIZE // 5)
        print(f"\ndropped link figures: cut for good, the delivery failed {took:.1f} s after the cut", flush=True)


if __name__ == "__main__":
    unittest.main()
