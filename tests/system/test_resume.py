"""An interrupted delivery resumed where it broke off, in namespaces.

A sends B a 500 MiB file through its /ui/send-media (curl streams it from disk). At about 60 % the link is cut
inside B's namespace (nftables drops the peer port and B's end of the connection is aborted); A, which would
wait for the link to come back, is cancelled from its page, the link comes back, and the same file is sent again: B must take only the bytes it did not hold and end with
a byte-identical file. A different file of the same name and size must not resume: it arrives whole and the
stale partial file stays. A peer that does not know the question (answers it 404) gets the file from 0.
Bytes reaching B's peer port are counted by an nftables counter; the figures are printed.
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import FakePeer, Lan, connect_and_trust, file_digest, wait_until

MIB = 1024 * 1024
SIZE = 500 * MIB
TABLE = "resume_test"


def write_payload(path, size, seed):
    """Random-looking bytes without holding them: a random 1 MiB block, each copy stamped with its index and
    the seed. Returns the SHA-256."""
    block = bytearray(os.urandom(MIB))
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        written, index = 0, 0
        while written < size:
            block[:16] = index.to_bytes(8, "little") + seed.to_bytes(8, "little")
            piece = bytes(block[:min(MIB, size - written)])
            out.write(piece)
            digest.update(piece)
            written += len(piece)
            index += 1
    return digest.hexdigest()


class Link:
    """B's side of the link: an nftables counter of what arrives at the peer port, and a cut."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.nft("add", "table", "inet", TABLE)
        self.nft("add", "chain", "inet", TABLE, "input", "{ type filter hook input priority 0 ; policy accept ; }")
        self.nft("add", "rule", "inet", TABLE, "input", "tcp", "dport", str(port), "counter")

    def nft(self, *args):
        return self.host.run("nft", *args, check=True, capture_output=True, text=True).stdout

    def received_bytes(self):
        """IP bytes that reached the peer port so far."""
        document = json.loads(self.nft("-j", "list", "chain", "inet", TABLE, "input"))
        for item in document["nftables"]:
            rule = item.get("rule")
            if rule and not any("drop" in e for e in rule["expr"]):
                for expression in rule["expr"]:
                    if "counter" in expression:
                        return expression["counter"]["bytes"]
        raise AssertionError("no counter")

    def cut(self):
        self.nft("add", "rule", "inet", TABLE, "input", "tcp", "dport", str(self.port), "drop")
        # B's end of the connection is aborted at once, so that its chunk is given up now rather than at the
        # stall limit; A sees the reset.
        self.host.run("ss", "-K", "-t", "state", "established", f"( sport = :{self.port} )", check=False,
                      capture_output=True)

    def restore(self):
        document = json.loads(self.nft("-j", "-a", "list", "chain", "inet", TABLE, "input"))
        for item in document["nftables"]:
            rule = item.get("rule")
            if rule and any("drop" in e for e in rule["expr"]):
                self.nft("delete", "rule", "inet", TABLE, "input", "handle", str(rule["handle"]))

    def close(self):
        self.host.run("nft", "delete", "table", "inet", TABLE, check=False, capture_output=True)


def partials(node):
    """{partial file name: size} in the node's media folder."""
    folder = node.workdir / "received_media"
    if not folder.exists():
        return {}
    return {p.name: p.stat().st_size for p in folder.iterdir() if p.name.startswith(".part_")}


def resume_record(node, partial_name):
    path = node.workdir / "received_media" / (".resume_" + partial_name[len(".part_"):])
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def acknowledged(record):
    """The bytes a resume record acknowledges (None without one)."""
    return None if record is None else record.get("acked_bytes", record.get("bytes"))


def finals(node):
    folder = node.workdir / "received_media"
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith(".")) if folder.exists() else []


class ResumeTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tessaly-resume-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)

    def upload(self, node, target, path, name, upload_id="none"):
        """Starts curl posting the file to the node's /ui/send-media; the process (stdout: body, then code)."""
        return node.host.popen(
            ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-T", str(path), "-H", "Expect:",
             "-H", f"X-Target-Id: {target}", "-H", f"X-Filename: {name}", "-H",
             "Content-Type: application/octet-stream", "-H", f"X-Upload-Id: {upload_id}", *node.curl_secret_args(),
             f"http://127.0.0.1:{node.ui_port}/ui/send-media"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, process, timeout=600):
        out, err = process.communicate(timeout=timeout)
        body, _, code = out.decode("utf-8", "replace").rpartition("\n")
        return int(code or 0), body + err.decode("utf-8", "replace")

    def interrupt(self, a, b, fp_b, link, path, name):
        """Sends the file and cuts the link at about 60 %; returns the partial file's name and size."""
        process = self.upload(a, fp_b, path, name, upload_id="cut")
        wait_until(lambda: any(size >= SIZE * 6 // 10 for size in partials(b).values()), 300,
                   interval=0.01, message="60 % at B")
        link.cut()
        # A waits for the link to come back; the user gives up first
        wait_until(lambda: any(t.get("notice") for t in a.state()["transfers"]), 30, message="A waits to retry")
        status, _, _ = a.post_json("/ui/cancel-media", {"transfer_id": "cut"})
        self.assertEqual(status, 200)
        status, body = self.finish(process, timeout=30)
        self.assertEqual(status, 409, body)
        link.restore()
        # B has given up the broken chunk: its partial file is back at what its resume record acknowledges
        def settled():
            held = partials(b)
            return held and all(acknowledged(resume_record(b, n)) == s for n, s in held.items())
        wait_until(settled, 120, message="partial file cut back to its last whole chunk")
        (name_held, size_held), = [(n, s) for n, s in partials(b).items()]
        self.assertGreater(size_held, SIZE // 2)
        self.assertLess(size_held, SIZE)
        return name_held, size_held

    def deliver(self, a, fp_b, link, path, name):
        """A whole delivery: (status, body, seconds, bytes arrived at B's peer port)."""
        before = link.received_bytes()
        started = time.monotonic()
        status, body = self.finish(self.upload(a, fp_b, path, name))
        return status, body, time.monotonic() - started, link.received_bytes() - before

    def test_resumed_delivery_takes_only_the_missing_bytes_and_another_file_does_not_resume(self):
        a = self.lan.hosts[0].start_node("--name", "A")
        b = self.lan.hosts[1].start_node("--name", "B")
        _, fp_b = connect_and_trust(a, b)
        link = Link(b.host, b.p2p_port)
        self.addCleanup(link.close)
        first = self.work / "video.mp4"
        first_digest = write_payload(first, SIZE, 1)

        partial, held = self.interrupt(a, b, fp_b, link, first, "video.mp4")
        status, body, resumed_secs, resumed_bytes = self.deliver(a, fp_b, link, first, "video.mp4")
        self.assertEqual(status, 200, body)
        wait_until(lambda: finals(b), 30, message="final file at B")
        (final,) = finals(b)
        self.assertEqual(file_digest(b.workdir / "received_media" / final), first_digest)
        self.assertEqual(partials(b), {})
        # only what B did not hold came over the wire again (TLS, HTTP and TCP/IP framing on top: a few %)
        missing = SIZE - held
        self.assertGreaterEqual(resumed_bytes, missing)
        self.assertLess(resumed_bytes, missing * 1.05 + MIB)
        log = [line for line in a.state()["logs"] if "возобновлена" in line]
        self.assertEqual(len(log), 1, a.state()["logs"])
        self.assertIn(f"возобновлена с {held} байт из {SIZE}", log[0])

        # another file under the same name and size: no resume, the stale partial stays as it was
        partial, held = self.interrupt(a, b, fp_b, link, first, "video.mp4")
        second = self.work / "other" / "video.mp4"
        second.parent.mkdir()
        second_digest = write_payload(second, SIZE, 2)
        status, body, full_secs, full_bytes = self.deliver(a, fp_b, link, second, "video.mp4")
        self.assertEqual(status, 200, body)
        wait_until(lambda: len(finals(b)) == 2, 30, message="second final file at B")
        newest = [n for n in finals(b) if n != final]
        self.assertEqual(len(newest), 1)
        self.assertEqual(file_digest(b.workdir / "received_media" / newest[0]), second_digest)
        self.assertEqual(partials(b), {partial: held})
        self.assertGreaterEqual(full_bytes, SIZE)
        self.assertEqual(len([line for line in a.state()["logs"] if "возобновлена" in line]), 1)

        # the reference: a plain delivery of the same size with nothing held at B
        status, body, plain_secs, plain_bytes = self.deliver(a, fp_b, link, second, "plain.mp4")
        self.assertEqual(status, 200, body)

        print(f"\nresume figures: plain delivery {plain_secs:.2f} s, {plain_bytes} bytes at B's port; "
              f"resumed {resumed_secs:.2f} s, {resumed_bytes} bytes: saved {plain_secs - resumed_secs:.2f} s "
              f"({1 - resumed_secs / plain_secs:.0%}) and {plain_bytes - resumed_bytes} bytes "
              f"({1 - resumed_bytes / plain_bytes:.0%}); another file under a held name {full_secs:.2f} s "
              f"({full_secs / plain_secs:.2f} x plain: its start is read and kept aside first)", flush=True)
        print(f"resume figures (raw): {SIZE} bytes, cut at {held / SIZE:.1%}; resumed delivery {resumed_secs:.2f} s, "
              f"{resumed_bytes} bytes at B's port; full delivery {full_secs:.2f} s, {full_bytes} bytes; "
              f"saved {full_secs - resumed_secs:.2f} s ({1 - resumed_secs / full_secs:.0%}) and "
              f"{full_bytes - resumed_bytes} bytes ({1 - resumed_bytes / full_bytes:.0%})", flush=True)

    def test_peer_without_the_question_gets_the_file_from_zero(self):
        a = self.lan.hosts[0].start_node("--name", "A")
        fake = FakePeer(self.lan.hosts[1], 8443, {}, statuses={"/p2p/media-resume": 404})
        self.addCleanup(fake.close)
        fake.identity = {"fingerprint": fake.fingerprint, "name": "Old", "port": 8443}
        status, _, body = a.post_json("/ui/manual-peer", {"ip": self.lan.hosts[1].ip})
        self.assertEqual(status, 200, body)
        status, _, body = a.post_json("/ui/trust", {"peer_id": fake.fingerprint, "trust": True})
        self.assertEqual(status, 200, body)
        data = os.urandom(3 * MIB + 17)
        path = self.work / "old.bin"
        path.write_bytes(data)
        status, body = self.finish(self.upload(a, fake.fingerprint, path, "old.bin"), timeout=120)
        self.assertEqual(status, 200, body)
        asked = [r for r in fake.requests if r[1] == "/p2p/media-resume"]
        chunks = [r for r in fake.requests if r[1] == "/p2p/media"]
        self.assertEqual(len(asked), 1)
        self.assertLess(fake.requests.index(asked[0]), fake.requests.index(chunks[0]), "asked before the chunks")
        self.assertEqual(chunks[0][2]["X-Offset"], "0")
        self.assertEqual(b"".join(r[3] for r in chunks), data)
        self.assertEqual({r[2]["X-Transfer-Id"] for r in chunks}, {chunks[0][2]["X-Transfer-Id"]})


if __name__ == "__main__":
    unittest.main()
