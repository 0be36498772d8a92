"""Test hosts for whole-node tests: network namespaces on a private bridge, and node processes inside them.

A node broadcasts beacons and probes addresses as soon as it starts, so it never runs in the machine's own
network namespace: every Lan gets a switch namespace holding a bridge, and every host a namespace of its own
with lo up and a veth on that bridge (10.213.N.k/24). Clients talk to a node from inside its namespace:
Host.call runs a function in a thread that has entered the namespace (sockets it opens belong there).
Everything is cleaned up (processes by PID, then namespaces) when the Lan closes, also when a test fails, and
namespaces left behind by a killed earlier run are removed at import.
"""
import ctypes
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

NS_PREFIX = "tsly-t"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_counter = 0
_counter_lock = threading.Lock()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _sweep_stale_namespaces():
    """Removes namespaces of earlier runs whose creating process is gone."""
    listing = _ip("netns", "list", check=False).stdout.split()
    for name in listing:
        if not name.startswith(NS_PREFIX):
            continue
        try:
            pid = int(name[len(NS_PREFIX):].split("-")[0])
        except ValueError:
            continue
        if pid != os.getpid() and not Path(f"/proc/{pid}").exists():
            _kill_namespace(name)


def _kill_namespace(name):
    pids = _ip("netns", "pids", name, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    _ip("netns", "del", name, check=False)


def node_binary():
    path = os.environ.get("TESSALY_BIN")
    if not path:
        raise unittest.SkipTest("TESSALY_BIN is not set")
    return path


class Host:
    """One test host: a network namespace with lo and one LAN address."""

    def __init__(self, name, ip):
        self.name = name
        self.ip = ip
        self.nodes = []

    def call(self, fn, *args, **kwargs):
        """Runs fn inside the namespace (in a thread of this process) and returns its result."""
        result = {}

        def body():
            fd = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            finally:
                os.close(fd)
            try:
                result["value"] = fn(*args, **kwargs)
            except BaseException as error:  # handed back to the caller's thread
                result["error"] = error

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def run(self, *command, **kwargs):
        kwargs.setdefault("capture_output", True)
        return subprocess.run(["ip", "netns", "exec", self.name, *command], **kwargs)

    def popen(self, command, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *command], **kwargs)

    def start_node(self, *args, workdir=None, wait=True):
        node = Node(self, list(args), workdir)
        self.nodes.append(node)
        if wait:
            node.wait_ready()
        return node


class Lan:
    """A bridge with `hosts` namespaces on it; use as a context manager or close() it."""

    def __init__(self, hosts=1):
        global _counter
        with _counter_lock:
            _counter += 1
            serial = _counter
        self.prefix = f"{NS_PREFIX}{os.getpid()}-{serial}"
        self.subnet = 1 + (os.getpid() + serial) % 250
        self.switch = f"{self.prefix}-sw"
        self.hosts = []
        try:
            _ip("netns", "add", self.switch)
            _ip("-n", self.switch, "link", "set", "lo", "up")
            _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.switch, "link", "set", "br0", "up")
            for _ in range(hosts):
                self.add_host()
        except BaseException:
            self.close()
            raise

    def add_host(self):
        index = len(self.hosts) + 1
        name = f"{self.prefix}-h{index}"
        ip = f"10.213.{self.subnet}.{index}"
        _ip("netns", "add", name)
        _ip("-n", name, "link", "set", "lo", "up")
        _ip("-n", name, "link", "add", "eth0", "type", "veth", "peer", "name", f"p{index}", "netns", self.switch)
        _ip("-n", name, "addr", "add", f"{ip}/24", "dev", "eth0")
        _ip("-n", name, "link", "set", "eth0", "up")
        _ip("-n", self.switch, "link", "set", f"p{index}", "master", "br0")
        _ip("-n", self.switch, "link", "set", f"p{index}", "up")
        host = Host(name, ip)
        self.hosts.append(host)
        return host

    def close(self):
        for host in self.hosts:
            for node in host.nodes:
                node.stop()
                if getattr(node, "owns_workdir", False):
                    shutil.rmtree(node.workdir, ignore_errors=True)
            _kill_namespace(host.name)
        _kill_namespace(self.switch)
        self.hosts = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Node:
    """A node process inside a host's namespace, with its own working directory."""

    def __init__(self, host, args, workdir=None):
        self.host = host
        self.args = args
        self.ui_port = _option(args, "--ui-port", 8080)
        self.p2p_port = _option(args, "--p2p-port", 8443)
        # a folder made here goes with the Lan: received files of large tests would otherwise fill the disk
        self.owns_workdir = workdir is None
        self.workdir = Path(workdir or tempfile.mkdtemp(prefix="tessaly-node-"))
        self.stdout_path = self.workdir.parent / f"{self.workdir.name}.stdout"
        self.stderr_path = self.workdir.parent / f"{self.workdir.name}.stderr"
        self.start()

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = self.host.popen([node_binary(), *self.args], cwd=self.workdir, stdout=out, stderr=err,
                                           stdin=subprocess.DEVNULL)

    def restart(self):
        self.stop()
        self.start()
        self.wait_ready()

    def stdout(self):
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def wait_exit(self, timeout=20):
        return self.process.wait(timeout=timeout)

    def wait_ready(self, timeout=20):
        """Waits until the control listener answers."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"node exited with {self.process.returncode}: {self.stderr()}")
            try:
                self.request("GET", "/", timeout=1, secret=False)
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("node did not answer on its control port: " + self.stderr())

    def stop(self, sig=signal.SIGKILL):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def request(self, method, path, body=None, headers=None, timeout=30, secret=True):
        """A request to the control listener, from inside the namespace: (status, headers, body bytes). It
        carries the page's secret as the page's cookie unless secret is False."""
        if secret:
            headers = {**self.ui_headers(), **(headers or {})}
        return self.host.call(http_request, "127.0.0.1", self.ui_port, method, path, body, headers, timeout)

    def secret(self):
        """The control page's secret, from the file the node keeps beside its identity, or from the banner
        (a node that could not write the file runs with the secret it printed)."""
        try:
            return (self.workdir / f".ui_secret_{self.p2p_port}").read_text().strip()
        except OSError:
            address = self.page_address()
            if address is None:
                raise
            return urllib.parse.urlsplit(address).query.removeprefix("k=")

    def ui_headers(self):
        """The header that lets a request to the control listener through: the cookie the page gets."""
        return {"Cookie": f"tessaly_k_{self.ui_port}={self.secret()}"}

    def curl_secret_args(self):
        """The same header as curl arguments, for the tests and benchmarks that post through curl."""
        return ["-H", "Cookie: " + self.ui_headers()["Cookie"]]

    def page_address(self):
        """The page's address as the banner printed it, secret included."""
        for line in self.stdout().splitlines():
            if line.startswith(" ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: "):
                return line.split(": ", 1)[1]
        return None

    def post_json(self, path, document, timeout=60):
        body = json.dumps(document).encode()
        return self.request("POST", path, body, {"Content-Type": "application/json"}, timeout)

    def state(self):
        status, _, body = self.request("GET", "/ui/state")
        assert status == 200, status
        return json.loads(body)

    def peer_request(self, method, path, body=None, headers=None, timeout=30, address=None):
        """A request to the peer listener over TLS (HTTP/1.1, any certificate accepted)."""
        return self.host.call(https_request, address or self.host.ip, self.p2p_port, method, path, body, headers,
                              timeout)

    def identity_file(self):
        return json.loads((self.workdir / f".identity_{self.p2p_port}.json").read_text())


def _option(args, name, default):
    for i, arg in enumerate(args[:-1]):
        if arg == name:
            return int(args[i + 1].lstrip("+"))
    return default


def _exchange(connection, method, path, body, headers):
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def http_request(host, port, method, path, body=None, headers=None, timeout=30):
    return _exchange(http.client.HTTPConnection(host, port, timeout=timeout), method, path, body, headers)


def report_figures(line):
    """Measured figures go to stderr, next to unittest's own output."""
    sys.stderr.write(f"\n[figures] {line}")
    sys.stderr.flush()


def unverified_tls_context(alpn=None, certificate=None):
    """A client context that accepts any certificate (peers identify themselves by fingerprint, not by a CA),
    offering the ALPN protocol and presenting the certificate (cert, key paths) if given."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols([alpn])
    if certificate:
        context.load_cert_chain(*certificate)
    return context


def proc_status(pid, key):
    """A kB field of /proc/<pid>/status (VmHWM, VmRSS) in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


def node_pid(node):
    """The node's own PID: the process started is `ip netns exec`, which replaces itself with the node."""
    pid = node.process.pid
    comm = Path(f"/proc/{pid}/comm").read_text().strip()
    if comm != "tessaly":
        raise RuntimeError(f"pid {pid} is {comm}, not the node")
    return pid


def write_payload(path, size):
    """Random-looking bytes written block by block, never held whole (a random 1 MiB block, each copy stamped
    with its index). Returns the SHA-256."""
    block = bytearray(os.urandom(1 << 20))
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        written, index = 0, 0
        while written < size:
            block[:8] = index.to_bytes(8, "little")
            piece = bytes(block[:min(len(block), size - written)])
            out.write(piece)
            digest.update(piece)
            written += len(piece)
            index += 1
    return digest.hexdigest()


def https_request(host, port, method, path, body=None, headers=None, timeout=30):
    context = unverified_tls_context()
    connection = http.client.HTTPSConnection(host, port, timeout=timeout, context=context)
    return _exchange(connection, method, path, body, headers)


def file_digest(path):
    """SHA-256 of a file read in pieces, so that a file of several GiB is never held in memory."""
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        while block := data.read(4 << 20):
            digest.update(block)
    return digest.hexdigest()


def wait_until(predicate, timeout, interval=0.1, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(interval)


def listen_tcp(port, address="0.0.0.0"):
    """A TCP socket listening on the port (in the calling namespace); the caller closes it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((address, port))
    sock.listen(16)
    return sock


# entries.py imports the tests only to list them: nothing of this machine is touched then
if not os.environ.get("TESSALY_LISTING_TESTS"):
    _sweep_stale_namespaces()


def make_certificate(folder):
    """A throwaway self-signed ECDSA P-256 certificate and key (PEM paths) for fake peers."""
    cert = Path(folder) / "cert.pem"
    key = Path(folder) / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=fake"],
                   check=True, capture_output=True)
    return cert, key


class FakePeer:
    """An HTTPS server inside a host's namespace that answers /p2p/info with a given identity document (or
    the given bytes) and records every request it gets (method, path, headers, body)."""

    def __init__(self, host, port, identity, status=200, statuses=None):
        import http.server

        self.requests = []
        self.identity = identity
        self.status = status
        self.statuses = dict(statuses or {})  # path -> status, for paths answered otherwise
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                peer.requests.append((self.command, self.path, dict(self.headers), body))
                # bytes are sent as they are: a hostile peer's answer need not be JSON at all
                document = peer.identity if isinstance(peer.identity, bytes) else json.dumps(peer.identity).encode()
                self.send_response(peer.statuses.get(self.path, peer.status))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(document)))
                self.end_headers()
                self.wfile.write(document)

            do_GET = _answer
            do_POST = _answer

        folder = tempfile.mkdtemp(prefix="tessaly-fake-")
        cert, key = make_certificate(folder)
        der = ssl.PEM_cert_to_DER_cert(Path(cert).read_text())
        self.fingerprint = hashlib.sha256(der).hexdigest()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        def make_server():
            server = http.server.ThreadingHTTPServer((host.ip, port), Handler)
            server.socket = context.wrap_socket(server.socket, server_side=True)
            return server

        self.server = host.call(make_server)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def send_datagram(host, address, port, payload):
    """One UDP datagram from inside a host's namespace."""

    def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(payload, (address, port))

    host.call(send)


def post_text_as(host, address, body, certificate=None, timeout=10, port=8443):
    """A text document posted from inside host's namespace to the peer listener at address, presenting the
    certificate (cert, key paths) if given, as an attacker or an old peer would; returns the status."""

    def run():
        context = unverified_tls_context(certificate=certificate)
        connection = http.client.HTTPSConnection(address, port, timeout=timeout, context=context)
        try:
            connection.request("POST", "/p2p/text", body=json.dumps(body).encode(),
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            response.read()
            return response.status
        finally:
            connection.close()

    return host.call(run)


def find_peer(node, fingerprint):
    """The node's peer entry for the fingerprint, or None."""
    for entry in node.state()["peers"]:
        if entry["fingerprint"] == fingerprint:
            return entry
    return None


def connect_and_trust(a, b):
    """A learns B by its address (B learns A from the same exchange), then each trusts the other.
    Returns the two fingerprints (A's, B's)."""
    fp_a, fp_b = a.identity_file()["fingerprint"], b.identity_file()["fingerprint"]
    status, _, body = a.post_json("/ui/manual-peer", {"ip": b.host.ip})
    assert status == 200, (status, body)
    for node, other in ((a, fp_b), (b, fp_a)):
        status, _, body = node.post_json("/ui/trust", {"peer_id": other, "trust": True})
        assert status == 200, (status, body)
    return fp_a, fp_b


def send_media(node, target_fingerprint, data, filename="file.bin", timeout=120, folder=None):
    """Posts a whole file to the node's /ui/send-media: (status, body text). `folder` names the folder the file
    sits in ("a/b"), sent as the page sends it: each part percent-encoded."""
    import urllib.parse

    headers = {"X-Target-Id": target_fingerprint, "X-Filename": urllib.parse.quote(filename),
               "Content-Type": "application/octet-stream"}
    if folder is not None:
        headers["X-Folder-Path"] = "/".join(urllib.parse.quote(part, safe="") for part in folder.split("/"))
    status, _, body = node.request("POST", "/ui/send-media", data, headers, timeout=timeout)
    return status, body.decode("utf-8", "replace")


def send_text(node, target_fingerprint, text, timeout=60):
    """Posts a text to the node's /ui/send-text: (status, body text)."""
    status, _, body = node.post_json("/ui/send-text", {"peer_id": target_fingerprint, "text": text}, timeout)
    return status, body.decode("utf-8", "replace")


def media_folder_listing(node):
    """(final file names, partial file names) in the node's received_media folder; other hidden files (the
    partial files' resume records) are in neither."""
    folder = node.workdir / "received_media"
    names = sorted(p.name for p in folder.iterdir()) if folder.exists() else []
    return [n for n in names if not n.startswith(".")], [n for n in names if n.startswith(".part_")]
