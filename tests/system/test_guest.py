"""The guest session, in namespaces: node A on host 1, a guest without the node on host 2 (plain HTTP to A's
guest listener), an attacker guessing tokens on host 3.

- The listener listens only while a session is open: the port refuses before it is opened and after it is
  closed; a shared received file downloads byte-identical, by its id only; a wrong token is 404 with an empty
  body, and the eleventh wrong one from an address in a minute is limited, its right one included.
- An offered file is held until the owner answers on its page (/ui/guest/answer): nothing reaches the disk
  before «Принять», then it is stored byte-identical under the cleaned name; «Отклонить» writes nothing;
  a traversal and control characters in the name are cleaned; a text arrives among the owner's texts.
- A file over the disk room is refused with 507 before a byte of it is written.
"""
import json
import os
import socket
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import Lan, http_request, media_folder_listing, wait_until
from stranger import start_mounted_node

GUEST_PORT = 8090
MIB = 1024 * 1024
SHARED_NAME = "1797836543_фото отпуска.bin"


def owner_json(node, path, document=None):
    if document is None:
        status, _, body = node.request("POST" if path != "/ui/guest" else "GET", path)
    else:
        status, _, body = node.post_json(path, document)
    return status, (json.loads(body) if status == 200 else body.decode())


def port_refuses(host, address, port):
    def connect():
        try:
            with socket.create_connection((address, port), timeout=3):
                return False
        except ConnectionRefusedError:
            return True

    return host.call(connect)


def post_with_expect(address, port, path, length, headers=None):
    """A POST that announces `length` bytes and waits for 100 Continue before sending any: the answer that
    came instead, as (status, body)."""
    with socket.create_connection((address, port), timeout=10) as sock:
        extra = "".join(f"{name}: {value}\r\n" for name, value in (headers or {}).items())
        head = (f"POST {path} HTTP/1.1\r\nHost: {address}:{port}\r\nContent-Type: application/octet-stream\r\n"
                f"{extra}Content-Length: {length}\r\nExpect: 100-continue\r\n\r\n")
        sock.sendall(head.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        head_bytes, _, rest = data.partition(b"\r\n\r\n")
        status = int(head_bytes.split(b" ", 2)[1])
        length_line = [l for l in head_bytes.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        want = int(length_line[0].split(b":")[1]) if length_line else 0
        while len(rest) < want:
            piece = sock.recv(65536)
            if not piece:
                break
            rest += piece
        return status, rest.decode("utf-8", "replace")


class GuestTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=3)
        self.addCleanup(self.lan.close)
        self.guest_host = self.lan.hosts[1]
        self.attacker = self.lan.hosts[2]

    def start_owner(self, shared=None):
        workdir = None
        if shared is not None:
            import tempfile
            workdir = Path(tempfile.mkdtemp(prefix="tessaly-node-"))
            (workdir / "received_media").mkdir()
            (workdir / "received_media" / SHARED_NAME).write_bytes(shared)
        node = self.lan.hosts[0].start_node("--name", "A", workdir=workdir)
        if workdir is not None:
            node.owns_workdir = True
        return node

    def open_session(self, node):
        status, view = owner_json(node, "/ui/guest/open")
        self.assertEqual(status, 200, view)
        self.assertTrue(view["open"])
        address = urllib.parse.urlsplit(view["address"])
        self.assertEqual((address.hostname, address.port), (node.host.ip, GUEST_PORT))
        self.assertRegex(address.path, r"^/g/[0-9a-f]{32}/$")
        self.assertIn("<svg", view["qr_svg"], "the address as a QR code beside the text")
        return address.path  # "/g/{token}/"

    def guest(self, method, path, body=None, headers=None, host=None):
        return (host or self.guest_host).call(http_request, self.lan.hosts[0].ip, GUEST_PORT, method, path, body,
                                               headers)

    def guest_json(self, path, document):
        status, _, body = self.guest("POST", path, json.dumps(document).encode(),
                                     {"Content-Type": "application/json"})
        return status, (json.loads(body) if status == 200 else body.decode())

    def test_download_tokens_and_the_listeners_life(self):
        data = os.urandom(3 * MIB + 17)
        a = self.start_owner(shared=data)
        ip = a.host.ip
        self.assertTrue(port_refuses(self.guest_host, ip, GUEST_PORT), "no session: nothing listens")

        base = self.open_session(a)
        status, headers, page = self.guest("GET", base)
        self.assertEqual(status, 200)
        policy = headers.get("Content-Security-Policy", "")
        self.assertIn("default-src 'none'", policy)
        self.assertNotIn("unsafe-inline", policy)
        self.assertIn("без шифрования", page.decode())
        self.assertNotIn(b"http://", page.replace(b"http://www.w3.org", b""), "no outside resources")

        # the owner puts a received file into the session, by its name in the received list only
        status, view = owner_json(a, "/ui/guest/share", {"filename": SHARED_NAME})
        self.assertEqual(status, 200, view)
        [entry] = view["files"]
        for name in ["../.identity_8443.json", ".identity_8443.json", ".received_index.json", "missing.bin"]:
            status, _ = owner_json(a, "/ui/guest/share", {"filename": name})
            self.assertEqual(status, 404, name)

        status, headers, body = self.guest("GET", base + "file/" + entry["id"])
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        self.assertTrue(headers["Content-Disposition"].startswith("attachment;"), headers)
        for path in ["file/999", "file/..%2F.identity_8443.json", "file/" + urllib.parse.quote(SHARED_NAME),
                     "../../.identity_8443.json"]:
            status, _, _ = self.guest("GET", base + path)
            self.assertEqual(status, 404, path)

        # wrong tokens: 404 and nothing else, then limited for that address only
        token = base.split("/")[2]
        wrong = "/g/" + "0" * 32 + "/"
        for i in range(10):
            status, headers, body = self.guest("GET", wrong + "state", host=self.attacker)
            self.assertEqual((status, body), (404, b""), i)
            self.assertNotIn("Content-Type", headers)
        status, _, _ = self.guest("GET", wrong + "state", host=self.attacker)
        self.assertEqual(status, 429)
        status, _, _ = self.guest("GET", base + "state", host=self.attacker)
        self.assertEqual(status, 429, "a limited address cannot pass with the right token either")
        status, _, body = self.guest("GET", base + "state")
        self.assertEqual(status, 200, "the guest's own address is not limited")
        self.assertEqual(json.loads(body)["files"][0]["id"], entry["id"])
        self.assertNotIn(token, a.stdout(), "the token is never logged")

        # the end of the session closes the listener, and a kept connection finds nothing
        status, view = owner_json(a, "/ui/guest/close")
        self.assertEqual(status, 200)
        self.assertFalse(view["open"])
        self.assertTrue(port_refuses(self.guest_host, ip, GUEST_PORT), "closed: the port refuses")
        # a new session has a new token
        base2 = self.open_session(a)
        self.assertNotEqual(base2, base)
        status, _, _ = self.guest("GET", base + "state")
        self.assertEqual(status, 404)
        status, view = owner_json(a, "/ui/guest")
        self.assertEqual(view["files"], [], "a new session starts empty")

    def test_offers_wait_for_the_owners_answer(self):
        a = self.start_owner()
        base = self.open_session(a)
        folder = a.workdir / "received_media"

        data = os.urandom(2 * MIB + 5)
        status, offer = self.guest_json(base + "offer", {"name": "видео.mp4", "size": len(data)})
        self.assertEqual(status, 200, offer)
        status, view = owner_json(a, "/ui/guest")
        [shown] = view["offers"]
        self.assertEqual(shown["label"], "Гость предлагает 'видео.mp4' (2,0 МБ)")
        self.assertEqual(shown["status"], "waiting")

        # held: the upload is refused before the answer, and nothing is on the disk
        status, _, body = self.guest("POST", base + "upload/" + offer["id"], data)
        self.assertEqual(status, 409, body)
        self.assertEqual(media_folder_listing(a), ([], []))
        self.assertEqual(sorted(p.name for p in folder.iterdir()) if folder.exists() else [], [])

        status, view = owner_json(a, "/ui/guest/answer", {"id": offer["id"], "accept": True})
        self.assertEqual(status, 200, view)
        status, _, body = self.guest("POST", base + "upload/" + offer["id"], data)
        self.assertEqual(status, 200, body)
        finals, partials = media_folder_listing(a)
        self.assertEqual(partials, [])
        [stored] = finals
        self.assertRegex(stored, r"^\d+_видео\.mp4$")
        self.assertEqual((folder / stored).read_bytes(), data)
        media = [m for m in a.state()["media"] if m["filename"] == stored]
        self.assertEqual(len(media), 1)
        self.assertEqual(media[0]["sender"], "Гость")
        self.assertFalse(media[0]["trusted"], "a guest's file is no trusted peer's: it only downloads")
        status, view = owner_json(a, "/ui/guest")
        self.assertEqual(view["offers"][0]["status"], "done")
        # the same offer cannot be sent twice
        status, _, _ = self.guest("POST", base + "upload/" + offer["id"], data)
        self.assertEqual(status, 409)

        # declined: nothing is written
        status, declined = self.guest_json(base + "offer", {"name": "ещё.bin", "size": 1000})
        self.assertEqual(status, 200)
        status, _ = owner_json(a, "/ui/guest/answer", {"id": declined["id"], "accept": False})
        self.assertEqual(status, 200)
        status, _, _ = self.guest("POST", base + "upload/" + declined["id"], os.urandom(1000))
        self.assertEqual(status, 409)
        self.assertEqual(media_folder_listing(a), ([stored], []))
        status, _, body = self.guest("GET", base + "state")
        states = {o["id"]: o["status"] for o in json.loads(body)["offers"]}
        self.assertEqual(states, {offer["id"]: "done", declined["id"]: "declined"})

        # a name with a traversal and control characters stays inside the folder, cleaned
        evil = os.urandom(4096)
        status, bad = self.guest_json(base + "offer", {"name": "../../.evil\u0001name\u202e.txt", "size": len(evil)})
        self.assertEqual(status, 200)
        self.assertEqual(bad["name"], "_.._.evil_name_.txt")
        owner_json(a, "/ui/guest/answer", {"id": bad["id"], "accept": True})
        status, _, body = self.guest("POST", base + "upload/" + bad["id"], evil)
        self.assertEqual(status, 200, body)
        finals, _ = media_folder_listing(a)
        [cleaned] = [f for f in finals if f != stored]
        self.assertRegex(cleaned, r"^\d+__\.\._\.evil_name_\.txt$")
        self.assertEqual((folder / cleaned).read_bytes(), evil)
        self.assertFalse(any("evil" in p.name for p in a.workdir.iterdir()))
        self.assertFalse(any("evil" in p.name for p in a.workdir.parent.iterdir()))

        # a text, after the same answer
        status, text = self.guest_json(base + "text", {"text": "Привет от гостя <b>!</b>"})
        self.assertEqual(status, 200, text)
        self.assertEqual([t for t in a.state()["texts"] if "гостя" in t["text"]], [], "not before the answer")
        status, _ = owner_json(a, "/ui/guest/answer", {"id": text["id"], "accept": True})
        self.assertEqual(status, 200)
        [arrived] = [t for t in a.state()["texts"] if "гостя" in t["text"]]
        self.assertEqual((arrived["sender"], arrived["text"]), ("Гость", "Привет от гостя <b>!</b>"))

        # a declined text never reaches the texts
        status, text = self.guest_json(base + "text", {"text": "отклонённый текст"})
        owner_json(a, "/ui/guest/answer", {"id": text["id"], "accept": False})
        self.assertFalse(any("отклонённый" in t["text"] for t in a.state()["texts"]))

    def test_an_accepted_file_is_taken_in_the_strict_mode_too(self):
        # --trusted-only refuses files from connections without a trusted certificate; a guest's file is taken
        # because its owner accepted it on the page
        a = self.lan.hosts[0].start_node("--name", "A", "--trusted-only")
        base = self.open_session(a)
        data = os.urandom(100_000)
        status, offer = self.guest_json(base + "offer", {"name": "strict.bin", "size": len(data)})
        self.assertEqual(status, 200, offer)
        status, _, _ = self.guest("POST", base + "upload/" + offer["id"], data)
        self.assertEqual(status, 409, "not before the answer")
        owner_json(a, "/ui/guest/answer", {"id": offer["id"], "accept": True})
        status, _, body = self.guest("POST", base + "upload/" + offer["id"], data)
        self.assertEqual(status, 200, body)
        [stored] = media_folder_listing(a)[0]
        self.assertEqual((a.workdir / "received_media" / stored).read_bytes(), data)
        # the peer listener's rule is unchanged: a chunk without a certificate is still refused
        status, _, _ = a.peer_request("POST", "/p2p/media", b"x", {"X-Sender": "X", "X-Filename": "x.bin",
                                                                   "X-Total-Size": "1", "X-Offset": "0"})
        self.assertEqual(status, 403)

    def test_a_file_over_the_disk_room_is_refused_before_it_is_written(self):
        a = start_mounted_node(self.lan.hosts[0], ["--name", "A"], ["-t", "tmpfs", "-o", "size=64m", "tmpfs"])
        base = self.open_session(a)
        size = 200 * MIB
        status, offer = self.guest_json(base + "offer", {"name": "огромный.iso", "size": size})
        self.assertEqual(status, 200, offer)
        owner_json(a, "/ui/guest/answer", {"id": offer["id"], "accept": True})
        status, body = self.guest_host.call(post_with_expect, a.host.ip, GUEST_PORT, base + "upload/" + offer["id"],
                                            size)
        self.assertEqual(status, 507, body)
        self.assertEqual(sorted(os.listdir(a.folder())), [], "nothing written, not even a partial file")
        status, view = owner_json(a, "/ui/guest")
        self.assertEqual(view["offers"][0]["status"], "failed")
        self.assertTrue(view["offers"][0]["error"], view)


if __name__ == "__main__":
    unittest.main()
