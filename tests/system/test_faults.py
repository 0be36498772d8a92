"""Faults around whole nodes: a receiver killed mid-transfer, a full disk, a damaged identity file, a peer that
accepts connections and never answers. In each case nothing already delivered is lost and the node carries on."""
import hashlib
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import (Lan, connect_and_trust, find_peer, https_request, listen_tcp, make_certificate,
                     media_folder_listing, send_datagram, send_media, send_text, wait_until)

DISCOVERY_PORT = 5354
PINNED_TIME_LIMIT = 30
MEDIA_NETWORK_FAILURE = "Ошибка сети при передаче файла: "
TEXT_NETWORK_FAILURE = "Ошибка TLS/Сети: "


def in_records(node):
    return [t for t in node.state()["transfers"] if t["direction"] == "in"]


class ReceiverKilledTest(unittest.TestCase):
    def test_receiver_killed_mid_transfer_keeps_completed_files(self):
        with Lan(hosts=2) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            _, fp_b = connect_and_trust(a, b)

            small = os.urandom(300_000)
            self.assertEqual(send_media(a, fp_b, small, "small.bin"), (200, ""))
            media = b.state()["media"]
            self.assertEqual(len(media), 1)
            small_name = media[0]["filename"]

            big = os.urandom(100 * 1024 * 1024)
            answer = {}

            def deliver():
                status, _, body = a.request("POST", "/ui/send-media", big,
                                            {"X-Target-Id": fp_b, "X-Filename": "big.bin", "X-Upload-Id": "big",
                                             "Content-Type": "application/octet-stream"}, timeout=180)
                answer["value"] = (status, body.decode("utf-8", "replace"))

            sender = threading.Thread(target=deliver)
            sender.start()
            try:
                # kill B once its record of the big transfer shows a partial reception (or after a short delay)
                try:
                    wait_until(lambda: any(r["total_bytes"] == len(big) and not r["done"] for r in in_records(b)),
                               10, interval=0.02, message="B receiving the big file")
                except AssertionError:
                    pass
                b.stop()
                # A peer that answered before waits for it to come back (a dropped link); the user gives up
                # first. One killed before it answered anything fails the delivery at once.
                wait_until(lambda: not sender.is_alive() or any(t.get("notice") for t in a.state()["transfers"]),
                           60, message="A waiting to retry, or answering")
                retried = sender.is_alive()
                if retried:
                    status, _, _ = a.post_json("/ui/cancel-media", {"transfer_id": "big"})
                    self.assertEqual(status, 200)
            finally:
                sender.join(timeout=90)
            self.assertFalse(sender.is_alive(), "A answered its page")

            status, body = answer["value"]
            if retried:
                self.assertEqual((status, body), (409, "Отправка файла отменена"))
            else:
                self.assertEqual(status, 502, body)
                self.assertTrue(body.startswith(MEDIA_NETWORK_FAILURE), body)
                self.assertGreater(len(body), len(MEDIA_NETWORK_FAILURE), "the client's description follows")
            self.assertFalse([t for t in a.state()["transfers"] if t["total_bytes"] == len(big)],
                             "the outgoing record is removed at once")
            self.assertFalse([line for line in a.state()["logs"] if "'big.bin'" in line and "успешно доставлен" in line],
                             "no delivery logged")

            finals, partials = media_folder_listing(b)
            self.assertEqual(finals, [small_name], "no final file for the interrupted transfer")
            self.assertLessEqual(len(partials), 1)
            for name in partials:
                self.assertTrue(name.endswith("_big.bin"), name)
                self.assertLess((b.workdir / "received_media" / name).stat().st_size, len(big))

            b.restart()
            self.assertEqual(b.state()["my_fingerprint"], fp_b, "same identity after the restart")
            status, _, body = b.request("GET", "/ui/files/" + urllib.parse.quote(small_name))
            self.assertEqual(status, 200)
            self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(small).hexdigest())

            # B forgot its peers; once it trusts A again, A delivers to the restarted B (no stale connection)
            fp_a = a.identity_file()["fingerprint"]
            status, _, _ = b.post_json("/ui/manual-peer", {"ip": a.host.ip})
            self.assertEqual(status, 200)
            status, _, _ = b.post_json("/ui/trust", {"peer_id": fp_a, "trust": True})
            self.assertEqual(status, 200)
            self.assertEqual(send_text(a, fp_b, "wieder da"), (200, ""))
            self.assertEqual(send_media(a, fp_b, small, "again.bin"), (200, ""))
            self.assertEqual([t["text"] for t in b.state()["texts"]], ["wieder da"])


class FullDiskTest(unittest.TestCase):
    def test_a_file_larger_than_the_room_is_refused_before_a_byte_and_a_later_one_that_fits_is_received(self):
        workdir = Path(tempfile.mkdtemp(prefix="tessaly-node-"))
        folder = workdir / "received_media"
        folder.mkdir()
        # a namespace started by `ip netns exec` gets a copy of the mounts that exist when it starts
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8448k", "tmpfs", str(folder)], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(folder)], check=False)
        with Lan(hosts=2) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B", workdir=workdir)
            _, fp_b = connect_and_trust(a, b)

            data = os.urandom(20 * 1024 * 1024)
            status, sent_body = send_media(a, fp_b, data, "big.bin", timeout=60)
            self.assertEqual(status, 507)
            self.assertFalse(a.state()["transfers"], "the outgoing record is removed at once")
            self.assertEqual(media_folder_listing(b), ([], []), "nothing of it was written")
            self.assertEqual(in_records(b), [])
            # the receiver's log, which its page shows, says it once, with the sender's name
            refusals = [line for line in b.state()["logs"]
                        if "Файл 'big.bin' от 'A' не принят: недостаточно места на диске (нужно 20971520 байт" in line]
            self.assertEqual(len(refusals), 1, b.state()["logs"])

            # what the sender is told: how much the file needs and how much room there is
            space = os.statvfs(folder)
            reserve = min(1024 ** 3, space.f_blocks * space.f_frsize // 10)
            room = max(0, space.f_bavail * space.f_frsize - reserve)
            headers = {"X-Sender": "Probe", "X-Filename": "big.bin", "X-Transfer-Id": "probe1", "X-Offset": "0",
                       "X-Total-Size": str(len(data)), "Content-Type": "application/octet-stream"}
            status, _, body = a.host.call(https_request, b.host.ip, b.p2p_port, "POST", "/p2p/media",
                                          data[:512 * 1024], headers)
            self.assertEqual(status, 507)
            self.assertEqual(body.decode(), f"Недостаточно места на диске получателя: файлу нужно {len(data)} байт, "
                                            f"а свободно только {room} байт (ещё {reserve} байт на диске должны "
                                            f"оставаться свободными). Освободите место на том устройстве и "
                                            f"отправьте файл снова")
            self.assertEqual(media_folder_listing(b), ([], []))
            # the sender is told the receiver's own reason, with its figures
            self.assertEqual(sent_body, "Узел отклонил чанк (код 507 Insufficient Storage): " + body.decode())

            # B keeps serving, and a file that fits is received whole
            self.assertEqual(send_text(a, fp_b, "после ошибки"), (200, ""))
            self.assertEqual([t["text"] for t in b.state()["texts"]], ["после ошибки"])
            fits = os.urandom(6 * 1024 * 1024)
            self.assertEqual(send_media(a, fp_b, fits, "klein.bin"), (200, ""))
            [item] = b.state()["media"]
            self.assertEqual((folder / item["filename"]).read_bytes(), fits)


class IdentityFileTest(unittest.TestCase):
    @staticmethod
    def presented_fingerprint(node):
        """SHA-256 of the certificate that the peer listener presents."""

        def fetch():
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with socket.create_connection((node.host.ip, node.p2p_port), timeout=5) as raw:
                with context.wrap_socket(raw) as tls:
                    return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()

        return node.host.call(fetch)

    def test_a_damaged_identity_file_is_replaced_by_a_new_identity(self):
        def corrupted(text):
            return b"\xff\xfe{not json" + text.encode()[5:40]

        def truncated(text):
            return text.encode()[: len(text) // 2]

        def short_cert(text):
            document = json.loads(text)
            document["cert_hex"] = document["cert_hex"][:-1]
            return json.dumps(document).encode()

        with Lan(hosts=1) as lan:
            node = lan.hosts[0].start_node("--name", "A")
            path = node.workdir / ".identity_8443.json"
            for damage in (corrupted, truncated, short_cert):
                with self.subTest(damage.__name__):
                    before = node.identity_file()["fingerprint"]
                    node.stop()
                    path.write_bytes(damage(path.read_text()))
                    path.chmod(0o644)
                    node.start()
                    node.wait_ready()

                    saved = node.identity_file()
                    self.assertNotEqual(saved["fingerprint"], before)
                    self.assertEqual(saved["fingerprint"],
                                     hashlib.sha256(bytes.fromhex(saved["cert_hex"])).hexdigest())
                    self.assertEqual(node.state()["my_fingerprint"], saved["fingerprint"])
                    self.assertEqual(self.presented_fingerprint(node), saved["fingerprint"])
                    self.assertEqual(path.stat().st_mode & 0o777, 0o600)

            # the rewritten file is kept by the next start
            kept = node.identity_file()
            node.restart()
            self.assertEqual(node.identity_file(), kept)
            self.assertEqual(node.state()["my_fingerprint"], kept["fingerprint"])


class SilentListener:
    """A listener in a host's namespace that accepts connections and never answers them. With a certificate it
    completes the TLS handshake first and then stays silent, or, trickling, starts an answer whose header never
    ends (one byte a second)."""

    def __init__(self, host, port, cert=None, key=None, trickle=False):
        self.held = []
        self.trickle = trickle
        self.closed = threading.Event()
        self.context = None
        if cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self.listener = host.call(listen_tcp, port)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)  # never read from, never answered
            if self.context:
                threading.Thread(target=self._handshake, args=(connection,), daemon=True).start()

    def _handshake(self, connection):
        try:
            tls = self.context.wrap_socket(connection, server_side=True)
            self.held.append(tls)
            if self.trickle:
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                while not self.closed.wait(1):
                    tls.sendall(b"a")
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.closed.set()
        self.listener.close()
        for connection in self.held:
            connection.close()


class SilentPeerTest(unittest.TestCase):
    def test_peers_that_never_answer_time_out_without_blocking_the_node(self):
        with Lan(hosts=3) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            _, fp_b = connect_and_trust(a, b)

            silent_host = lan.hosts[2]
            mute_tcp = SilentListener(silent_host, 8443)
            self.addCleanup(mute_tcp.close)
            cert, key = make_certificate(tempfile.mkdtemp(prefix="tessaly-fake-"))
            mute_tls = SilentListener(silent_host, 9443, cert, key)
            self.addCleanup(mute_tls.close)
            slow_cert, slow_key = make_certificate(tempfile.mkdtemp(prefix="tessaly-fake-"))
            trickling = SilentListener(silent_host, 10443, slow_cert, slow_key, trickle=True)
            self.addCleanup(trickling.close)
            fp_tcp = "5e" * 32
            fp_tls = hashlib.sha256(ssl.PEM_cert_to_DER_cert(cert.read_text())).hexdigest()
            fp_slow = hashlib.sha256(ssl.PEM_cert_to_DER_cert(slow_cert.read_text())).hexdigest()
            for name, port, fp in (("MuteTcp", 8443, fp_tcp), ("MuteTls", 9443, fp_tls), ("Slow", 10443, fp_slow)):
                beacon = {"name": name, "ip": silent_host.ip, "port": port, "fingerprint": fp}
                send_datagram(silent_host, lan.hosts[0].ip, DISCOVERY_PORT, json.dumps(beacon).encode())
                wait_until(lambda: find_peer(a, fp), 10, message=f"{name} listed")
                status, _, _ = a.post_json("/ui/trust", {"peer_id": fp, "trust": True})
                self.assertEqual(status, 200)

            # (what, call, expected prefix): silent before the handshake, silent after it, an endless answer
            cases = [
                ("text, no TLS", lambda: send_text(a, fp_tcp, "hallo?"), TEXT_NETWORK_FAILURE),
                ("file, no TLS", lambda: send_media(a, fp_tcp, os.urandom(200_000), "x.bin"), MEDIA_NETWORK_FAILURE),
                ("text after TLS", lambda: send_text(a, fp_tls, "hallo?"), TEXT_NETWORK_FAILURE),
                ("text, trickling answer", lambda: send_text(a, fp_slow, "hallo?"), TEXT_NETWORK_FAILURE),
            ]
            answers = {}

            def deliver(what, call):
                started = time.monotonic()
                answers[what] = (call(), time.monotonic() - started)

            senders = [threading.Thread(target=deliver, args=(what, call)) for what, call, _ in cases]
            for sender in senders:
                sender.start()
            slowest = 0.0
            real_delivery = None
            try:
                time.sleep(1)
                while any(sender.is_alive() for sender in senders):
                    started = time.monotonic()
                    a.state()
                    slowest = max(slowest, time.monotonic() - started)
                    if real_delivery is None:
                        real_delivery = send_text(a, fp_b, "während des Wartens", timeout=10)
                    time.sleep(0.2)
            finally:
                for sender in senders:
                    sender.join(timeout=60)
            self.assertTrue(mute_tcp.held and mute_tls.held and trickling.held, "the node connected to each")

            for what, _, prefix in cases:
                with self.subTest(what):
                    (status, body), elapsed = answers[what]
                    self.assertEqual(status, 502, body)
                    self.assertTrue(body.startswith(prefix), body)
                    self.assertGreater(len(body), len(prefix), "the client's description follows")
                    self.assertGreaterEqual(elapsed, PINNED_TIME_LIMIT - 0.5)
                    self.assertLess(elapsed, PINNED_TIME_LIMIT + 20)
            self.assertFalse([t for t in a.state()["transfers"] if t["direction"] == "out"],
                             "the failed file's record is removed")
            self.assertLess(slowest, PINNED_TIME_LIMIT / 3, "the state was not held up by the wait")
            self.assertEqual(real_delivery, (200, ""), "a real peer is served during the wait")

            self.assertEqual(send_text(a, fp_b, "danach"), (200, ""))
            self.assertEqual([t["text"] for t in b.state()["texts"]], ["danach", "während des Wartens"])


if __name__ == "__main__":
    unittest.main()
