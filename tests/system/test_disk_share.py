"""Strangers' share of a node's disk, in namespaces: a trusted peer A, a victim V whose received folder is a
file system of the test's own, and a stranger X (no certificate) with addresses of its own.

- X fills V's disk with unfinished files (each sent but for its last chunk): it stops at the strangers' share (507), V keeps the room, and A's
  file, larger than what is left above the reserve, is received: X's oldest partial files make way.
- X posts empty files from 8 addresses into an ext4 file system of 4,096 inodes that other files have
  mostly taken: it stops with a quarter of the inodes left, and A's file is received.
- X floods V with resume questions: after 100 in 10 s it gets 429, and A's file still arrives.
"""
import os
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import Lan, connect_and_trust, send_media, send_text, wait_until
from stranger import Stranger, add_addresses, make_ext4_image, start_mounted_node

MIB = 1024 * 1024
NO_SHARE = "Недостаточно места для файлов незаверенных устройств: их доля диска занята"
MADE_WAY = "место нужно файлу заверенного устройства"


def report(line):
    print(f"  figures: {line}", flush=True)


class DiskShareTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=3)
        self.addCleanup(self.lan.close)
        self.a = self.lan.hosts[0].start_node("--name", "A")
        self.x = self.lan.hosts[2]

    def victim(self, mount_args):
        v = start_mounted_node(self.lan.hosts[1], ["--name", "V"], mount_args)
        _, fp_v = connect_and_trust(self.a, v)
        return v, fp_v

    def a_delivers(self, v, fp_v, size, name):
        data = os.urandom(size)
        began = time.monotonic()
        status, body = send_media(self.a, fp_v, data, name, timeout=300)
        spent = time.monotonic() - began
        self.assertEqual(status, 200, f"{body}\n{v.state()['transfers']}\n" + "\n".join(v.stdout().splitlines()[-8:]))
        received = wait_until(lambda: [m for m in v.state()["media"] if m["filename"].endswith(name)], 30,
                              message="A's file listed")
        self.assertEqual(Path(v.folder(), received[0]["filename"]).read_bytes(), data)
        status, body = send_text(self.a, fp_v, f"текст после {name}")
        self.assertEqual(status, 200, body)
        return spent

    def test_a_trusted_file_takes_the_room_that_strangers_partial_files_held(self):
        v, fp_v = self.victim(["-t", "tmpfs", "-o", "size=256m", "tmpfs"])
        space = os.statvfs(v.folder())
        size = space.f_blocks * space.f_frsize
        reserve = min(1024 * MIB, size // 10)
        free_above = space.f_bavail * space.f_frsize - reserve
        piece = os.urandom(4 * MIB)
        total = 12 * MIB  # files that fit the disk, each sent but for its last chunk

        def fill():
            stranger = Stranger(v.host.ip)
            statuses, offsets = {}, [0] * 16
            try:
                for _ in range(40):
                    for t in range(16):
                        if offsets[t] + len(piece) >= total:
                            continue  # never the last chunk
                        status, body = stranger.chunk(f"fill{t}", f"fill{t}.bin", offsets[t], total, piece)
                        statuses[(status, body if status != 200 else "")] = statuses.get(
                            (status, body if status != 200 else ""), 0) + 1
                        if status == 200:
                            offsets[t] += len(piece)
            finally:
                stranger.close()
            return statuses

        statuses = self.x.call(fill)
        held = sum(p.stat().st_size for p in Path(v.folder()).glob(".part_*"))
        space = os.statvfs(v.folder())
        report(f"a stranger's 16 transfers of 4 MiB chunks of 12 MiB files into a {size / MIB:.0f} MiB tmpfs: {statuses}; "
               f"it holds {held / MIB:.0f} MiB, {space.f_bavail * space.f_frsize / MIB:.0f} MiB free")
        self.assertEqual({s for s, _ in statuses}, {200, 507})
        self.assertEqual({b for s, b in statuses if s == 507}, {NO_SHARE})
        self.assertLessEqual(held, free_above / 10 + 4 * MIB)
        self.assertGreater(held, free_above / 20)

        # A's file is larger than what is free above the reserve now: strangers' files make way, oldest first
        file_size = int(free_above - held / 2)
        spent = self.a_delivers(v, fp_v, file_size, "film.bin")
        removed = [line for line in v.stdout().splitlines() if MADE_WAY in line]
        report(f"A's {file_size / MIB:.0f} MiB file received in {spent:.1f} s; {len(removed)} of the stranger's "
               f"partial files removed for it")
        self.assertTrue(removed)
        self.assertLess(len(removed), 16)
        self.assertGreaterEqual(os.statvfs(v.folder()).f_bavail * space.f_frsize, reserve)

    def test_empty_files_of_strangers_leave_inodes_for_a_trusted_peer(self):
        image = Path(tempfile.mkdtemp(prefix="tessaly-inodes-")) / "fs.img"
        self.addCleanup(lambda: (image.unlink(missing_ok=True), image.parent.rmdir()))
        # 2,600 files there already: about 1,500 inodes free, 1,024 of them left to a trusted peer
        make_ext4_image(image, 64, 4096, files=2600)
        v, fp_v = self.victim(["-o", "loop", str(image)])
        inodes = os.statvfs(v.folder()).f_files
        sources = add_addresses(self.x, 8)
        outcome = {}
        lock = threading.Lock()

        def flood(source):
            stranger = Stranger(v.host.ip, source)
            try:
                for i in range(120):
                    status, body = stranger.chunk(f"e{i}", f"empty-{source}.txt", 0, 0, b"")
                    with lock:
                        outcome[(status, body if status != 200 else "")] = outcome.get(
                            (status, body if status != 200 else ""), 0) + 1
            finally:
                stranger.close()

        began = time.monotonic()
        threads = [threading.Thread(target=lambda s=s: self.x.call(flood, s)) for s in sources]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        free = os.statvfs(v.folder()).f_favail
        report(f"empty files from {len(sources)} addresses into {inodes} inodes in {time.monotonic() - began:.1f} s: "
               f"{ {s: n for (s, _), n in outcome.items()} }; {free} inodes left")
        self.assertIn((507, NO_SHARE), outcome)
        self.assertGreaterEqual(free, inodes // 4)
        spent = self.a_delivers(v, fp_v, 2 * MIB, "note.bin")
        report(f"A's 2 MiB file then received in {spent:.2f} s")

    def test_a_flood_of_resume_questions_is_limited_and_a_trusted_file_arrives(self):
        v, fp_v = self.victim(["-t", "tmpfs", "-o", "size=64m", "tmpfs"])

        def ask():
            stranger = Stranger(v.host.ip)
            counts = {}
            try:
                for _ in range(300):
                    status, _ = stranger.question("film.bin", 1000)
                    counts[status] = counts.get(status, 0) + 1
            finally:
                stranger.close()
            return counts

        counts = self.x.call(ask)
        report(f"300 resume questions from one address: {counts}")
        self.assertEqual(counts.get(200), 100)
        self.assertEqual(counts.get(429), 200)
        self.a_delivers(v, fp_v, 4 * MIB, "after-questions.bin")


if __name__ == "__main__":
    unittest.main()
