"""A file beyond 4 GiB (offsets past 32 bits) sent from A to B through A's /ui/send-media, streamed through.

The upload is posted by curl from the file on disk (-T streams it with its Content-Length); B's saved file is
compared by SHA-256 with the one sent, never loaded into memory. A's peak memory during the delivery is
reported (VmHWM, reset before the upload) beside its memory at rest. About a minute on a small machine; skipped
in the sanitizer build.
"""
import hashlib
import os
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import Lan, connect_and_trust, file_digest, node_pid, proc_status, wait_until, write_payload

MIB = 1024 * 1024
# 4 GiB and a bit: the last chunk is short and its offset needs 33 bits
SIZE = 4 * 1024 * MIB + 3 * MIB + 123


class LargeFileTest(unittest.TestCase):
    def setUp(self):
        # 4 GiB through a sanitizer build takes many minutes; the normal build runs it
        if os.environ.get("TESSALY_SANITIZED") == "1":
            self.skipTest("sanitizer build")
        self.work = Path(tempfile.mkdtemp(prefix="tessaly-large-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)

    def test_file_beyond_four_gibibytes_arrives_byte_identical(self):
        a = self.lan.hosts[0].start_node("--name", "A")
        b = self.lan.hosts[1].start_node("--name", "B")
        _, fp_b = connect_and_trust(a, b)
        payload = self.work / "large.bin"
        digest = write_payload(payload, SIZE)

        pid = node_pid(a)
        rest = proc_status(pid, "VmRSS")
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        started = time.monotonic()
        result = a.host.run("curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-T", str(payload),
                            "-H", "Expect:", "-H", f"X-Target-Id: {fp_b}", "-H", "X-Filename: large.bin",
                            "-H", "Content-Type: application/octet-stream", *a.curl_secret_args(),
                            f"http://127.0.0.1:{a.ui_port}/ui/send-media", text=True, timeout=1800)
        seconds = time.monotonic() - started
        peak = proc_status(pid, "VmHWM")
        payload.unlink()  # the disk is needed for B's copy
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.rsplit("\n", 1)[-1], "200", result.stdout)

        name = wait_until(lambda: next((m["filename"] for m in b.state()["media"]
                                        if m["filename"].endswith("_large.bin")), None), 30, message="file listed")
        saved = b.workdir / "received_media" / name
        self.assertEqual(saved.stat().st_size, SIZE)
        self.assertEqual(file_digest(saved), digest)
        media = next(m for m in b.state()["media"] if m["filename"] == name)
        self.assertEqual(media["size"], SIZE)
        print(f"\n{SIZE} bytes in {seconds:.1f} s ({SIZE / MIB / seconds:.0f} MiB/s); sender at rest "
              f"{rest / MIB:.1f} MiB, peak during the delivery {peak / MIB:.1f} MiB "
              f"(+{(peak - rest) / MIB:.1f} MiB)", file=sys.stderr)
        self.assertLess(peak - rest, 256 * MIB, "the sender held the file in memory")


if __name__ == "__main__":
    unittest.main()
