"""A stranger on the LAN as a receiver meets it: chunks of files and resume questions sent to a node's peer
port without a certificate, from any of the stranger's own addresses, over one kept-alive connection; and a
node whose received folder is a file system of the test's own. Shared by the disk share tests and the disk
benchmark."""
import socket
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

from harness import Node, node_binary, unverified_tls_context

P2P_PORT = 8443


class Stranger:
    """One kept-alive HTTP/1.1 connection over TLS to a node's peer port, bound to a source address if given.
    Create and use it inside the namespace of the stranger's host (Host.call)."""

    def __init__(self, address, source=None, port=P2P_PORT):
        sock = socket.create_connection((address, port), timeout=60, source_address=(source, 0) if source else None)
        self.conn = unverified_tls_context("http/1.1").wrap_socket(sock)
        self.buffer = b""
        self.address = address

    def _exchange(self, path, fields, body=b""):
        head = f"POST {path} HTTP/1.1\r\nHost: {self.address}\r\nContent-Length: {len(body)}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in fields.items()) + "\r\n"
        status, answer = self.request(head.encode(), body)
        return status, answer.decode("utf-8", "replace")

    def request(self, head, body=b""):
        """Sends a request head (bytes, up to its blank line) and body; (status, answer body bytes)."""
        self.conn.sendall(head + body)
        while b"\r\n\r\n" not in self.buffer:
            self._read()
        raw_head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        length = 0
        for line in raw_head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buffer) < length:
            self._read()
        answer, self.buffer = self.buffer[:length], self.buffer[length:]
        return int(raw_head.split(b" ")[1]), answer

    def _read(self):
        piece = self.conn.recv(1 << 20)
        if not piece:
            raise ConnectionError("closed")
        self.buffer += piece

    def chunk(self, transfer, filename, offset, total, body, sender="X"):
        """(status, body text) of one chunk."""
        return self._exchange("/p2p/media", {
            "X-Sender": urllib.parse.quote(sender), "X-Filename": urllib.parse.quote(filename),
            "X-Transfer-Id": transfer, "X-Offset": offset, "X-Total-Size": total,
            "Content-Type": "application/octet-stream"}, body)

    def question(self, filename, total, sender="X"):
        return self._exchange("/p2p/media-resume", {
            "X-Sender": urllib.parse.quote(sender), "X-Filename": urllib.parse.quote(filename),
            "X-Total-Size": total})

    def close(self):
        self.conn.close()


def add_addresses(host, count, first=100):
    """Gives the host's eth0 `count` more addresses of its /24; returns them."""
    prefix = host.ip.rsplit(".", 1)[0]
    addresses = [f"{prefix}.{first + k}" for k in range(count)]
    for address in addresses:
        host.run("ip", "addr", "add", f"{address}/24", "dev", "eth0", check=True)
    return addresses


class MountedNode(Node):
    """A node whose received folder is a file system mounted in a mount namespace of its own (so that it
    goes with the node): `mount_args` are mount's arguments before the folder, e.g. ["-t", "tmpfs", "-o",
    "size=64m", "tmpfs"] or ["-o", "loop", "/path/to/image"]. Its files are seen through /proc/PID/root."""

    mount_folder = "received_media"  # the folder of the working folder that is mounted

    def __init__(self, host, args, mount_args):
        self.mount_args = mount_args
        super().__init__(host, args)

    def start(self):
        (self.workdir / self.mount_folder).mkdir(exist_ok=True)
        mount = " ".join(f"'{a}'" for a in self.mount_args)
        script = f'mount {mount} {self.mount_folder} && exec "$0" "$@"'
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = self.host.popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                            node_binary(), *self.args], cwd=self.workdir, stdout=out,
                                           stderr=err, stdin=subprocess.DEVNULL)

    def folder(self):
        return f"/proc/{self.process.pid}/root{self.workdir}/received_media"


def start_mounted_node(host, args, mount_args):
    node = MountedNode(host, args, mount_args)
    host.nodes.append(node)
    node.wait_ready()
    return node


def make_ext4_image(path, size_mib, inodes, files=0, block_size=None):
    """An ext4 image of size_mib with about `inodes` inodes (mkfs rounds up to whole groups), holding `files`
    empty files in a folder "other" (what other programs keep on a phone's storage)."""
    subprocess.run(["truncate", "-s", f"{size_mib}M", str(path)], check=True)
    with tempfile.TemporaryDirectory(prefix="tessaly-image-") as root:
        other = Path(root) / "other"
        other.mkdir()
        for i in range(files):
            (other / f"f{i}").touch()
        blocks = ["-b", str(block_size)] if block_size else []
        subprocess.run(["mkfs.ext4", "-q", "-F", "-N", str(inodes), "-m", "0", *blocks, "-d", root, str(path)],
                       check=True, capture_output=True)
