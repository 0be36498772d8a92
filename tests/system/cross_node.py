"""A node built for another processor (64-bit ARM, the phone's), run under user-mode emulation in a namespace
of its own, exchanges texts and files both ways with a node built for this machine.

It runs the way a phone runs it: as an unprivileged user, with no `ip` (nor anything else) on PATH, and with
its received_media folder a link into another file system folder (shared storage). Needs TESSALY_BIN (this
machine's node), TESSALY_CROSS_BIN (the cross-built node) and TESSALY_EMULATOR (the emulator's command)."""
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import Lan, Node, connect_and_trust, send_media, send_text, wait_until

UNPRIVILEGED = 65534  # nobody / nogroup
# Emulation is many times slower than the processor; start-up makes a key and a certificate.
START_TIMEOUT = 180


class EmulatedNode(Node):
    """A node process started through the emulator, as an unprivileged user, with an empty PATH."""

    def start(self):
        emulator = shlex.split(os.environ["TESSALY_EMULATOR"])
        emulator[0] = shutil.which(emulator[0]) or emulator[0]
        empty_path = self.workdir.parent / f"{self.workdir.name}.path"
        empty_path.mkdir(exist_ok=True)
        command = ["/usr/bin/env", "-i", f"PATH={empty_path}", f"HOME={self.workdir}", "LANG=C.UTF-8",
                   shutil.which("setpriv"), f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}", "--clear-groups",
                   "--", *emulator, os.environ["TESSALY_CROSS_BIN"], *self.args]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = self.host.popen(command, cwd=self.workdir, stdout=out, stderr=err,
                                           stdin=subprocess.DEVNULL)


def open_files_limits(pid):
    """(soft, hard) of the process's descriptor limit."""
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return soft, hard
    raise AssertionError("no descriptor limit in /proc/PID/limits")


class CrossNodeTest(unittest.TestCase):
    def setUp(self):
        for variable in ("TESSALY_BIN", "TESSALY_CROSS_BIN", "TESSALY_EMULATOR"):
            if not os.environ.get(variable):
                self.fail(f"{variable} is not set")
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.here = self.lan.hosts[0].start_node("--name", "x86-64")

        # The cross-built node's folder belongs to the unprivileged user; its received files go to a folder
        # elsewhere through a link, as a phone's go to shared storage.
        self.workdir = Path(tempfile.mkdtemp(prefix="tessaly-cross-"))
        self.shared = Path(tempfile.mkdtemp(prefix="tessaly-shared-"))
        self.addCleanup(shutil.rmtree, self.shared, True)
        (self.workdir / "received_media").symlink_to(self.shared)
        for path in (self.workdir, self.shared):
            os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
        host = self.lan.hosts[1]
        self.phone = EmulatedNode(host, ["--name", "Телефон 📱"], self.workdir)
        host.nodes.append(self.phone)
        self.phone.wait_ready(timeout=START_TIMEOUT)

    def test_texts_and_files_both_ways(self):
        phone, here = self.phone, self.here
        banner = phone.stdout()
        # found its LAN address without `ip`, bound all addresses, and holds the key for its user only
        self.assertIn(f"Сетевой IP в локальной сети:  {phone.host.ip}\n", banner)
        identity = self.workdir / f".identity_{phone.p2p_port}.json"
        self.assertEqual(identity.stat().st_uid, UNPRIVILEGED)
        self.assertEqual(identity.stat().st_mode & 0o777, 0o600)
        soft, hard = open_files_limits(phone.process.pid)
        self.assertEqual(soft, hard, "the descriptor limit is raised to the hard limit without privileges")

        fp_phone, fp_here = connect_and_trust(phone, here)

        # texts with letters outside ASCII, both ways
        for sender, receiver, fingerprint, text in (
                (phone, here, fp_here, "Привет с телефона — ✓ 😀"),
                (here, phone, fp_phone, "Ответ: ёЁ\nвторая строка")):
            status, body = send_text(sender, fingerprint, text)
            self.assertEqual(status, 200, body)
            wait_until(lambda: any(t["text"] == text for t in receiver.state()["texts"]), 60,
                       message=f"the text at {receiver.args[1]}")

        # files of every byte value, large enough for several chunks, with non-ASCII names
        payload = bytes(range(256)) * 4096 + os.urandom(3 * 1024 * 1024 + 17)
        for sender, receiver, fingerprint, name, folder in (
                (phone, here, fp_here, "фото с телефона.bin", here.workdir / "received_media"),
                (here, phone, fp_phone, "документ №1.bin", self.shared)):
            status, body = send_media(sender, fingerprint, payload, name, timeout=600)
            self.assertEqual(status, 200, body)
            media = [m for m in receiver.state()["media"] if m["filename"].endswith("_" + name)]
            self.assertEqual(len(media), 1, receiver.state()["media"])
            self.assertRegex(media[0]["filename"], r"^\d+_" + re.escape(name) + "$")
            saved = folder / media[0]["filename"]
            self.assertEqual(hashlib.sha256(saved.read_bytes()).hexdigest(), hashlib.sha256(payload).hexdigest())
            self.assertFalse([p.name for p in folder.iterdir() if p.name.startswith(".part_")])
        self.assertEqual(next(self.shared.iterdir()).stat().st_uid, UNPRIVILEGED)
        # the node's own files: its identity, the page's secret, the trusted peers and the index of received
        # files with its journal
        kept = {".identity_8443.json", ".ui_secret_8443", ".trusted_8443.json", ".received_index.json",
                ".received_index.journal"}
        self.assertEqual(sorted(p.name for p in self.workdir.iterdir() if p.name not in kept), ["received_media"],
                         "nothing but the node's own files and the link in the working folder")
        self.assertEqual((self.workdir / ".trusted_8443.json").stat().st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
