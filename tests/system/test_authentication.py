"""Who sends is proved, where both sides can: client certificates between our nodes, a peer that speaks only the
original protocol (no client certificate) still served in the default mode and refused in the strict one,
and an attacker on the same bridge who forges a trusted peer's texts or beacons."""
import hashlib
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

from harness import Lan, connect_and_trust, find_peer, make_certificate, post_text_as, send_media, send_text, wait_until
from harness import report_figures as report
from old_peer import OldPeer

P2P_PORT = 8443
DISCOVERY_PORT = 5354


def media_named(node, suffix):
    return [m for m in node.state()["media"] if m["filename"].endswith(suffix)]


def received_bytes(node, item):
    return (node.workdir / "received_media" / item["filename"]).read_bytes()


class OldProtocolPeerTest(unittest.TestCase):
    """Our node and a peer that knows nothing of client certificates."""

    def setUp(self):
        self.lan = Lan(hosts=3)
        self.addCleanup(self.lan.close)

    def meet(self, node, old):
        fp_node = node.identity_file()["fingerprint"]
        status, _, body = node.post_json("/ui/manual-peer", {"ip": old.host.ip})
        self.assertEqual(status, 200, body)
        status, _, body = node.post_json("/ui/trust", {"peer_id": old.fingerprint, "trust": True})
        self.assertEqual(status, 200, body)
        self.assertIn(fp_node, old.peers, "the old peer learned our node from its identity headers")
        with old.lock:
            old.trusted.add(fp_node)
        return fp_node

    def test_exchanges_texts_and_files_both_ways_in_the_default_mode(self):
        node = self.lan.hosts[0].start_node("--name", "Новый")
        old = OldPeer(self.lan.hosts[1])
        self.addCleanup(old.close)
        fp_node = self.meet(node, old)

        # our node to the old peer
        self.assertEqual(send_text(node, old.fingerprint, "привет, старый"), (200, ""))
        self.assertEqual(old.texts, [("Новый", "привет, старый")])
        outgoing = os.urandom(300 * 1024 + 7)
        status, body = send_media(node, old.fingerprint, outgoing, "к старому.bin")
        self.assertEqual(status, 200, body)
        self.assertEqual(old.files["к старому.bin"], outgoing)
        self.assertFalse(any(old.client_certificates), "the old peer never asks, so it is never shown one")

        # the old peer to our node, without a client certificate
        self.assertEqual(old.send_text(node.host.ip, fp_node, "и тебе привет"), 200)
        self.assertEqual([(t["sender"], t["text"]) for t in node.state()["texts"]], [("Old-Peer", "и тебе привет")])
        incoming = os.urandom(2 * 1024 * 1024 + 3)
        statuses = old.send_file(node.host.ip, fp_node, incoming, "от старого.bin")
        self.assertTrue(statuses and all(s == 200 for s in statuses), statuses)
        wait_until(lambda: media_named(node, "_от старого.bin"), 10, message="the file listed")
        item = media_named(node, "_от старого.bin")[0]
        self.assertEqual(item["sender"], "Old-Peer")
        self.assertEqual(received_bytes(node, item), incoming)
        # chunks of 512 KiB, which our node writes in several pieces while it reads them
        large = os.urandom(16 * 1024 * 1024 + 3)
        statuses = old.send_file(node.host.ip, fp_node, large, "большой от старого.bin")
        self.assertEqual(len(statuses), 33)
        self.assertTrue(all(s == 200 for s in statuses), statuses)
        wait_until(lambda: media_named(node, "_большой от старого.bin"), 10, message="the large file listed")
        self.assertEqual(received_bytes(node, media_named(node, "_большой от старого.bin")[0]), large)

    def test_the_files_of_a_folder_reach_it_flat_under_their_names(self):
        node = self.lan.hosts[0].start_node("--name", "Новый")
        old = OldPeer(self.lan.hosts[1])
        self.addCleanup(old.close)
        self.meet(node, old)
        files = {("Папка", "один.txt"): os.urandom(5000), ("Папка/вложенная/глубже", "два.bin"): os.urandom(70_000)}
        for (folder, name), data in files.items():
            status, body = send_media(node, old.fingerprint, data, name, folder=folder)
            self.assertEqual(status, 200, body)
        # it knows nothing of the folder header and keeps each file under its own name, as it always did
        self.assertEqual(old.files, {name: data for (_, name), data in files.items()})
        folders = {h.get("X-Folder-Path") for h in old.chunk_headers}
        self.assertEqual(folders, {"%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0",
                                   "%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0/%D0%B2%D0%BB%D0%BE%D0%B6%D0%B5%D0%BD%D0%BD%D0%B0%D1%8F/"
                                   "%D0%B3%D0%BB%D1%83%D0%B1%D0%B6%D0%B5"})

    def test_the_strict_mode_refuses_it_and_still_takes_a_node_that_presents_its_certificate(self):
        strict = self.lan.hosts[0].start_node("--name", "Строгий", "--trusted-only")
        old = OldPeer(self.lan.hosts[1])
        self.addCleanup(old.close)
        fp_strict = self.meet(strict, old)
        ours = self.lan.hosts[2].start_node("--name", "Свой")
        connect_and_trust(strict, ours)

        # refused: texts and chunks without a client certificate, trusted or not
        self.assertEqual(old.send_text(strict.host.ip, fp_strict, "впусти"), 403)
        self.assertEqual(old.send_file(strict.host.ip, fp_strict, b"x" * 50_000, "нельзя.bin"), [403])
        state = strict.state()
        self.assertEqual(state["texts"], [])
        self.assertEqual(state["media"], [])
        self.assertEqual(state["transfers"], [])
        partials = list((strict.workdir / "received_media").glob(".part_*"))
        self.assertEqual(partials, [])

        # a node of ours proves itself and is taken; the strict node still delivers to the old peer
        self.assertEqual(send_text(ours, fp_strict, "свой текст"), (200, ""))
        data = os.urandom(200_000)
        self.assertEqual(send_media(ours, fp_strict, data, "свой.bin"), (200, ""))
        state = strict.state()
        self.assertEqual([(t["sender"], t["text"]) for t in state["texts"]], [("Свой", "свой текст")])
        self.assertEqual(received_bytes(strict, media_named(strict, "_свой.bin")[0]), data)
        self.assertEqual(send_text(strict, old.fingerprint, "а я тебе могу"), (200, ""))
        self.assertEqual(old.texts, [("Строгий", "а я тебе могу")])


class AttackerTest(unittest.TestCase):
    """A victim, a real peer it trusts and an attacker, each in a namespace of its own on one bridge."""

    def setUp(self):
        self.lan = Lan(hosts=3)
        self.addCleanup(self.lan.close)
        self.victim = self.lan.hosts[0].start_node("--name", "Жертва")
        self.real = self.lan.hosts[1].start_node("--name", "Bob")
        self.attacker = self.lan.hosts[2]
        self.fp_victim, self.fp_real = connect_and_trust(self.victim, self.real)

    def test_a_text_with_a_trusted_peers_fingerprint_is_refused_while_the_peer_gets_through(self):
        # the real peer has spoken once: the victim knows it presents its certificate
        self.assertEqual(send_text(self.real, self.fp_victim, "первый"), (200, ""))
        folder = tempfile.mkdtemp(prefix="tessaly-attacker-")
        self.addCleanup(shutil.rmtree, folder, True)
        own_certificate = make_certificate(folder)
        forged = {"sender": "Bob", "sender_fp": self.fp_real, "text": "переведи деньги"}
        statuses = []
        stop = threading.Event()

        def forge():
            while not stop.is_set() and len(statuses) < 200:
                statuses.append(post_text_as(self.attacker, self.victim.host.ip, forged))
                statuses.append(post_text_as(self.attacker, self.victim.host.ip, forged, own_certificate))

        attacker = threading.Thread(target=forge)
        attacker.start()
        try:
            real_statuses = [send_text(self.real, self.fp_victim, f"настоящий {i}") for i in range(5)]
            data = os.urandom(3 * 1024 * 1024 + 11)
            real_statuses.append(send_media(self.real, self.fp_victim, data, "настоящий.bin"))
        finally:
            wait_until(lambda: len(statuses) >= 20, 60, message="forged texts posted")
            stop.set()
            attacker.join()
        self.assertEqual(real_statuses, [(200, "")] * 6)
        self.assertEqual(set(statuses), {403}, statuses)
        texts = self.victim.state()["texts"]
        self.assertEqual(sorted(t["text"] for t in texts), sorted(["первый"] + [f"настоящий {i}" for i in range(5)]))
        self.assertTrue(all(t["sender"] == "Bob" for t in texts))
        self.assertEqual(received_bytes(self.victim, media_named(self.victim, "_настоящий.bin")[0]), data)
        logs = "\n".join(self.victim.state()["logs"])
        self.assertNotIn("переведи", logs)
        report(f"forged texts with a trusted peer's sender_fp: {len(statuses)} posted (half with the attacker's own "
               f"certificate), {statuses.count(403)} refused 403, 0 stored; the real peer's 5 texts and "
               f"{len(data)} B file delivered meanwhile")

    def test_beacons_with_a_trusted_fingerprint_move_nothing_and_rename_nothing(self):
        # the real peer's address passes the pin once
        self.assertEqual(send_text(self.victim, self.fp_real, "до атаки"), (200, ""))
        stop = threading.Event()
        sent = [0]
        beacon = json.dumps({"name": "Peer ✔ Банк", "ip": self.attacker.ip, "port": P2P_PORT,
                             "fingerprint": self.fp_real}).encode()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                while not stop.is_set():
                    sock.sendto(beacon, (self.victim.host.ip, DISCOVERY_PORT))
                    sent[0] += 1
                    time.sleep(0.002)

        # the attacker also serves TLS where its beacons point, with a certificate of its own
        folder = tempfile.mkdtemp(prefix="tessaly-attacker-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = make_certificate(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listener = self.attacker.call(lambda: socket.create_server((self.attacker.ip, P2P_PORT)))
        self.addCleanup(listener.close)
        contacted = [0]

        def serve_attacker():
            while not stop.is_set():
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                contacted[0] += 1
                try:
                    connection.settimeout(5)
                    context.wrap_socket(connection, server_side=True).close()
                except (OSError, ssl.SSLError):
                    connection.close()

        threading.Thread(target=serve_attacker, daemon=True).start()
        flooder = threading.Thread(target=lambda: self.attacker.call(flood), daemon=True)
        flooder.start()
        try:
            wait_until(lambda: self.attacker.ip in find_peer(self.victim, self.fp_real)["ips"], 20,
                       message="the forged address listed")
            # spread over more than one polling round (5 s), so that polling meets the forged address too
            results = []
            started = time.monotonic()
            for i in range(8):
                results.append(send_text(self.victim, self.fp_real, f"во время атаки {i}"))
                time.sleep(0.8)
            elapsed = time.monotonic() - started
            entry = find_peer(self.victim, self.fp_real)
        finally:
            stop.set()
            flooder.join()
        self.assertEqual(results, [(200, "")] * 8)
        self.assertEqual(entry["ips"][0], self.real.host.ip)
        self.assertEqual(entry["name"], "Bob")
        self.assertEqual(entry["port"], P2P_PORT)
        self.assertTrue(entry["verified"])
        texts = [t["text"] for t in self.real.state()["texts"]]
        self.assertEqual(len([t for t in texts if t.startswith("во время атаки")]), 8)
        report(f"beacons with a trusted fingerprint and the attacker's address: {sent[0]} sent over {elapsed:.1f} s; "
               f"the real address stays first, name 'Bob' kept, {results.count((200, ''))}/8 sends delivered; "
               f"the attacker's listener was contacted {contacted[0]} times")


if __name__ == "__main__":
    unittest.main()
