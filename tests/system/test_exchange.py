"""Two real nodes: finding each other by address, trust, a text and a file, and trust withdrawn."""
import hashlib
import os
import threading
import time
import unittest
import urllib.parse

from harness import Lan, send_media, wait_until


def peer(node, fingerprint):
    for entry in node.state()["peers"]:
        if entry["fingerprint"] == fingerprint:
            return entry
    return None


class ExchangeTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.a = self.lan.hosts[0].start_node("--name", "Алиса")
        self.b = self.lan.hosts[1].start_node("--name", "Bob")
        self.fp_a = self.a.identity_file()["fingerprint"]
        self.fp_b = self.b.identity_file()["fingerprint"]

    def connect_and_trust(self):
        status, _, body = self.a.post_json("/ui/manual-peer", {"ip": f"  {self.lan.hosts[1].ip}\n"})
        self.assertEqual(status, 200, body.decode())
        # the exchange is mutual: A learns B from the answer, B learns A from the identity headers
        self.assertEqual(peer(self.a, self.fp_b)["ips"][0], self.lan.hosts[1].ip)
        self.assertEqual(peer(self.b, self.fp_a)["name"], "Алиса")
        self.assertEqual(peer(self.b, self.fp_a)["pin_code"], self.fp_a[:8].upper())
        for node, other in ((self.a, self.fp_b), (self.b, self.fp_a)):
            status, _, _ = node.post_json("/ui/trust", {"peer_id": other, "trust": True})
            self.assertEqual(status, 200)
            self.assertTrue(peer(node, other)["verified"])

    def test_text_file_and_withdrawn_trust(self):
        self.connect_and_trust()

        status, _, body = self.a.post_json("/ui/send-text", {"peer_id": self.fp_b, "text": "Привет,\nBob"})
        self.assertEqual(status, 200, body.decode())
        texts = self.b.state()["texts"]
        self.assertEqual([(t["sender"], t["text"]) for t in texts], [("Алиса", "Привет,\nBob")])

        data = os.urandom(50 * 1024 * 1024)
        seen = {"a": False, "b": False}
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                for key, node, direction in (("a", self.a, "out"), ("b", self.b, "in")):
                    try:
                        if any(t["direction"] == direction for t in node.state()["transfers"]):
                            seen[key] = True
                    except OSError:
                        pass
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            status, _, body = self.a.request(
                "POST", "/ui/send-media", data,
                {"X-Target-Id": self.fp_b, "X-Filename": urllib.parse.quote("фото 1.bin"),
                 "Content-Type": "application/octet-stream"}, timeout=120)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(status, 200, body.decode())
        self.assertEqual(seen, {"a": True, "b": True}, "progress records on both sides")

        media = self.b.state()["media"]
        self.assertEqual(len(media), 1)
        self.assertTrue(media[0]["filename"].endswith("_фото 1.bin"))
        saved = self.b.workdir / "received_media" / media[0]["filename"]
        self.assertEqual(hashlib.sha256(saved.read_bytes()).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertFalse([p for p in saved.parent.iterdir() if p.name.startswith(".part_")])

        status, _, body = self.a.request("GET", "/ui/files/" + urllib.parse.quote(media[0]["filename"]))
        self.assertEqual(status, 404, "A received nothing")
        status, _, body = self.b.request("GET", "/ui/files/" + urllib.parse.quote(media[0]["filename"]))
        self.assertEqual(status, 200)
        self.assertEqual(body, data)

        # both progress records vanish about 4 s after the end
        wait_until(lambda: not self.a.state()["transfers"] and not self.b.state()["transfers"], 20,
                   message="progress records removed")

        status, _, _ = self.a.post_json("/ui/trust", {"peer_id": self.fp_b, "trust": False})
        self.assertEqual(status, 200)
        status, _, body = self.a.post_json("/ui/send-text", {"peer_id": self.fp_b, "text": "again"})
        self.assertEqual(status, 403)
        self.assertEqual(body.decode(), f"Сначала заверьте сертификат устройства 'Bob' [PIN: {self.fp_b[:8].upper()}]!")

    def test_a_folder_arrives_as_a_folder_and_its_files_are_served_by_their_paths(self):
        self.connect_and_trust()
        files = [("Отпуск", "a.jpg"), ("Отпуск/2026/лето", "b.bin"), ("Отпуск/2026/лето", "b.bin"),
                 ("../../.ssh", "c.txt")]
        sent = []
        for folder, name in files:
            data = os.urandom(3000)
            status, body = send_media(self.a, self.fp_b, data, name, folder=folder)
            self.assertEqual(status, 200, body)
            sent.append(data)
        media = {m["filename"]: m for m in self.b.state()["media"]}
        root = self.b.workdir / "received_media"
        on_disk = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
        self.assertEqual(sorted(media), on_disk, "the list names every received file by its path")
        by_folder = {}
        for name in on_disk:
            by_folder.setdefault(os.path.dirname(name), []).append(name)
        # the same file twice in one folder keeps both; a folder that climbs or hides stays inside, visible
        self.assertEqual(sorted((folder, len(names)) for folder, names in by_folder.items()),
                         [("ssh", 1), ("Отпуск", 1), ("Отпуск/2026/лето", 2)])
        self.assertFalse((self.b.workdir / ".ssh").exists())
        for name in by_folder["Отпуск/2026/лето"]:
            self.assertTrue(media[name]["saved_path"].endswith("/received_media/" + name), media[name]["saved_path"])
            status, _, body = self.b.request("GET", "/ui/files/" + urllib.parse.quote(name, safe=""))
            self.assertEqual(status, 200)
            self.assertIn(body, sent[1:3])
        # the sender's record of each delivery names the file with its folder
        names = [d["name"] for d in self.a.state()["deliveries"] if d["kind"] == "file"]
        self.assertIn("Отпуск/2026/лето/b.bin", names)
        self.assertIn("ssh/c.txt", names)

    def test_a_receiver_that_does_not_trust_the_sender_refuses(self):
        status, _, _ = self.a.post_json("/ui/manual-peer", {"ip": self.lan.hosts[1].ip})
        self.assertEqual(status, 200)
        self.a.post_json("/ui/trust", {"peer_id": self.fp_b, "trust": True})
        status, _, body = self.a.post_json("/ui/send-text", {"peer_id": self.fp_b, "text": "hi"})
        # the refusal keeps its text and says what to do: B's owner must trust A, whose name and PIN it names
        self.assertEqual(status, 403)
        self.assertTrue(body.decode().startswith("Удаленный узел отклонил запрос: устройство "), body.decode())
        self.assertIn(f"(PIN {self.fp_a[:8].upper()})", body.decode())
        self.assertEqual(self.b.state()["texts"], [])
        # B logs the attempt and lists it for its page, with A's PIN
        refused = self.b.state()["refused"]
        self.assertEqual([(r["fingerprint"], r["kind"]) for r in refused], [(self.fp_a, "text")])
        self.assertTrue(any("Отклонён текст от незаверенного устройства" in line for line in self.b.state()["logs"]))


if __name__ == "__main__":
    unittest.main()
