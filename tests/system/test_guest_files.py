"""Files the owner uploads from its own device into a guest session, in namespaces: node A on host 1, the guest
on host 2 (plain HTTP to A's guest listener).

- An upload (/ui/guest/add-file) is kept in the session's hidden folder of A's working folder, never in the
  received list; the guest downloads it byte-identical by its id, as an attachment under its cleaned name;
  taking it out of the session, and the session's end, remove it from disk; what an earlier run left is
  removed when the node starts.
- The session's bounds on the count and the bytes of such files refuse an upload before it is written, and
  an upload without a session or without a length is refused.
"""
import json
import os
import tempfile
import unittest
import urllib.parse
from pathlib import Path

from harness import Lan, http_request, media_folder_listing, wait_until
from stranger import MountedNode
from test_guest import post_with_expect

GUEST_PORT = 8090
MIB = 1024 * 1024
MAX_OWNER_FILES = 32
MAX_OWNER_BYTES = 4 * 1024 * MIB


def add_file(node, name, data):
    status, _, body = node.request("POST", "/ui/guest/add-file", data,
                                   {"X-Filename": urllib.parse.quote(name, safe=""),
                                    "Content-Type": "application/octet-stream"})
    return status, (json.loads(body) if status == 200 else body.decode())


def announce_only(node, length):
    """A POST to add-file that announces `length` bytes and sends none: the answer, as (status, body)."""
    return node.host.call(post_with_expect, "127.0.0.1", node.ui_port, "/ui/guest/add-file", length,
                          {**node.ui_headers(), "X-Filename": "big.iso"})


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()) if folder.exists() else []


class GuestFolderMountedNode(MountedNode):
    """A node whose folder of the guest session's files is a file system of its own, seen through
    /proc/PID/root."""

    mount_folder = ".guest_files"

    def guest_folder(self):
        return Path(f"/proc/{self.process.pid}/root{self.workdir}/.guest_files")


class GuestFilesTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.guest_host = self.lan.hosts[1]

    def open_session(self, node):
        status, _, body = node.request("POST", "/ui/guest/open")
        self.assertEqual(status, 200, body)
        view = json.loads(body)
        return urllib.parse.urlsplit(view["address"]).path  # "/g/{token}/"

    def guest(self, method, path):
        return self.guest_host.call(http_request, self.lan.hosts[0].ip, GUEST_PORT, method, path)

    def test_an_uploaded_file_lives_for_the_session_only(self):
        workdir = Path(tempfile.mkdtemp(prefix="tessaly-node-"))
        left = workdir / ".guest_files" / "3"
        left.mkdir(parents=True)
        (left / "7").write_bytes(b"from an earlier run")
        a = self.lan.hosts[0].start_node("--name", "A", workdir=workdir)
        a.owns_workdir = True
        root = a.workdir / ".guest_files"
        self.assertEqual(files_below(root), [], "an earlier run's files are removed at the start")

        status, body = add_file(a, "x.bin", b"abc")
        self.assertEqual(status, 409, "no session, no upload")

        base = self.open_session(a)
        data = os.urandom(3 * MIB + 11)
        # a traversal and control characters in the name: cleaned as the receiver cleans names
        status, view = add_file(a, "../../.evil\u0001name\u202e.txt", data)
        self.assertEqual(status, 200, view)
        [entry] = view["files"]
        self.assertEqual((entry["name"], entry["size"]), ("_.._.evil_name_.txt", len(data)))
        [stored] = files_below(root)
        self.assertEqual((root / stored).read_bytes(), data)
        self.assertFalse(any("evil" in p.name for p in a.workdir.rglob("*")), "the name never reaches the disk")
        self.assertFalse(any("evil" in p.name for p in a.workdir.parent.iterdir()))
        self.assertEqual(media_folder_listing(a), ([], []), "nothing in the media folder")
        self.assertEqual(a.state()["media"], [], "never listed as received")

        status, headers, body = self.guest("GET", base + "file/" + entry["id"])
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        self.assertTrue(headers["Content-Disposition"].startswith("attachment;"), headers)
        self.assertIn("evil_name_.txt", urllib.parse.unquote(headers["Content-Disposition"]))
        status, _, body = self.guest("GET", base + "state")
        self.assertEqual([f["id"] for f in json.loads(body)["files"]], [entry["id"]])

        # the same name twice is two files; taking one out removes it from disk, the other stays
        second = os.urandom(1000)
        status, view = add_file(a, "../../.evil\u0001name\u202e.txt", second)
        self.assertEqual(status, 200, view)
        [other] = [f for f in view["files"] if f["id"] != entry["id"]]
        self.assertEqual(len(files_below(root)), 2)
        status, _, body = a.post_json("/ui/guest/unshare", {"id": other["id"]})
        self.assertEqual(status, 200, body)
        self.assertEqual(files_below(root), [stored])
        status, _, _ = self.guest("GET", base + "file/" + other["id"])
        self.assertEqual(status, 404)
        status, _, body = self.guest("GET", base + "file/" + entry["id"])
        self.assertEqual(body, data)

        # the session's end removes its folder; a new session has none of its files
        status, _, _ = a.request("POST", "/ui/guest/close")
        self.assertEqual(status, 200)
        session_folder = (root / stored).parent
        wait_until(lambda: not session_folder.exists(), timeout=10, message="the closed session's folder removed")
        self.assertEqual(files_below(root), [])
        base = self.open_session(a)
        status, _, body = a.request("GET", "/ui/guest")
        self.assertEqual(json.loads(body)["files"], [])
        status, _, _ = self.guest("GET", base + "file/" + entry["id"])
        self.assertEqual(status, 404)

    def test_the_sessions_bounds_refuse_before_writing(self):
        a = self.lan.hosts[0].start_node("--name", "A")
        root = a.workdir / ".guest_files"
        self.open_session(a)

        # more bytes than the session may hold, announced: refused before a byte is read or written
        status, body = announce_only(a, MAX_OWNER_BYTES + 1)
        self.assertEqual(status, 413, body)
        self.assertEqual(files_below(root), [])

        # the count: the bound's worth of files is taken, one more is refused and leaves nothing
        for i in range(MAX_OWNER_FILES):
            status, view = add_file(a, f"f{i}.txt", f"file {i}".encode())
            self.assertEqual(status, 200, (i, view))
        status, body = add_file(a, "one-more.txt", b"x")
        self.assertEqual(status, 429, body)
        self.assertEqual(len(files_below(root)), MAX_OWNER_FILES)
        status, _, body = a.request("GET", "/ui/guest")
        names = sorted(f["name"] for f in json.loads(body)["files"])
        self.assertEqual(names, sorted(f"f{i}.txt" for i in range(MAX_OWNER_FILES)))
        # taking one out makes room for another
        first = json.loads(body)["files"][0]["id"]
        a.post_json("/ui/guest/unshare", {"id": first})
        status, body = add_file(a, "one-more.txt", b"x")
        self.assertEqual(status, 200, body)

    def test_an_upload_over_the_disk_room_is_refused_before_it_is_written(self):
        host = self.lan.hosts[0]
        a = GuestFolderMountedNode(host, ["--name", "A"], ["-t", "tmpfs", "-o", "size=64m", "tmpfs"])
        host.nodes.append(a)
        a.wait_ready()
        self.open_session(a)
        # within the session's bounds, beyond what the 64 MiB disk can give above its reserve
        status, body = announce_only(a, 100 * MIB)
        self.assertEqual(status, 507, body)
        self.assertEqual(files_below(a.guest_folder()), [], "nothing written, not even an empty file")
        status, view = add_file(a, "fits.bin", os.urandom(MIB))
        self.assertEqual(status, 200, view)
        self.assertEqual(len(files_below(a.guest_folder())), 1)


if __name__ == "__main__":
    unittest.main()
