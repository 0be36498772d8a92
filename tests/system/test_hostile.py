"""Hostile peers and clients against a real node's peer listener: held and slow connections, a beacon flood
and malformed HTTP/1.1 and HTTP/2. The node must keep serving its real peers through all of it."""
import json
import os
import resource
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import unittest

from harness import Lan, connect_and_trust, find_peer, send_text, unverified_tls_context, wait_until
from harness import report_figures as report

P2P_PORT = 8443
DISCOVERY_PORT = 5354
HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
BODY_LIMIT = 200 * 1024 * 1024
PER_ADDRESS = 16  # connections one remote address may hold on the peer listener
MAX_UNTRUSTED = 1024  # untrusted entries the peer table keeps
BODY_REFUSAL = b"Failed to buffer the request body: length limit exceeded"
MIB = 1024 * 1024


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def in_namespace(host, fn):
    """Runs fn in a background thread inside the host's namespace; returns the started thread."""

    def body():
        host.call(fn)

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread


def open_connections(address, port, count):
    """count plain TCP connections that never send a byte."""
    sockets = []
    for _ in range(count):
        sock = socket.create_connection((address, port), timeout=5)
        sock.setblocking(False)
        sockets.append(sock)
    return sockets


def closed_by_peer(sock):
    """True when the other side ended the connection (readable at once, and reading gives nothing)."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    if not poller.poll(0):
        return False
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BlockingIOError):
        return True


def tls_client(address, port, alpn=None, timeout=10):
    sock = socket.create_connection((address, port), timeout=timeout)
    return unverified_tls_context(alpn).wrap_socket(sock)


def exchange(address, port, data, alpn="http/1.1", wait=5.0):
    """Sends the bytes over TLS, then reads until the server closes or the wait ends: (bytes, closed)."""
    conn = tls_client(address, port, alpn)
    received = b""
    closed = False
    try:
        conn.sendall(data)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            conn.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                piece = conn.recv(65536)
            except socket.timeout:
                break
            except (ConnectionResetError, ssl.SSLError, BrokenPipeError):
                closed = True
                break
            if not piece:
                closed = True
                break
            received += piece
            if alpn == "http/1.1" and complete_http1_answer(received):
                break
    finally:
        conn.close()
    return received, closed


def complete_http1_answer(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return True


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and line.startswith(b"HTTP/1.1 ") else None


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_string(data):
    """A string literal without Huffman coding (7-bit prefix length)."""
    length = len(data)
    if length < 127:
        return bytes([length]) + data
    out = bytearray([127])
    length -= 127
    while length >= 128:
        out.append((length & 0x7F) | 0x80)
        length >>= 7
    out.append(length)
    return bytes(out) + data


def hpack_fields(fields):
    """Literal header fields, never indexed, new names."""
    return b"".join(b"\x10" + hpack_string(name) + hpack_string(value) for name, value in fields)


def h2_frames(data):
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def h2_request(address, port, frames, wait=5.0):
    """An HTTP/2 exchange from raw frames after the preface and empty settings: (frames received, closed)."""
    settings = h2_frame(4, 0, 0)
    settings_ack = h2_frame(4, 1, 0)
    received, closed = exchange(address, port, HTTP2_PREFACE + settings + settings_ack + frames, "h2", wait)
    return h2_frames(received), closed


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_descriptor_limit()
        cls.lan = Lan(hosts=3)
        try:
            cls.a = cls.lan.hosts[0].start_node("--name", "A")
            cls.b = cls.lan.hosts[1].start_node("--name", "B")
            cls.hostile = cls.lan.hosts[2]
            cls.fp_a, cls.fp_b = connect_and_trust(cls.a, cls.b)
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def setUp(self):
        self.assertIsNone(self.b.process.poll(), "B is not running")

    def assert_serving(self, what):
        status, _, body = self.b.peer_request("GET", "/p2p/info")
        self.assertEqual(status, 200, what)
        self.assertEqual(json.loads(body)["fingerprint"], self.fp_b, what)

    def timed_text(self, text):
        began = time.monotonic()
        status, body = send_text(self.a, self.fp_b, text, timeout=60)
        return status, body, time.monotonic() - began

    # --- held and slow connections ------------------------------------------------------------------

    def test_held_and_slow_connections_do_not_hold_up_a_real_peer(self):
        b_ip = self.b.host.ip
        idle = self.hostile.call(open_connections, b_ip, P2P_PORT, 1000)
        self.addCleanup(lambda: [sock.close() for sock in idle])

        # A slow header: a finished handshake, then a head one byte a second.
        stop = threading.Event()
        slow = {"sent": 0, "closed_after": None}

        def slow_header():
            conn = tls_client(b_ip, P2P_PORT, "http/1.1")
            began = time.monotonic()
            try:
                for byte in b"GET /p2p/info HTTP/1.1\r\nHost: b\r\nX-Slow: " + b"s" * 200:
                    if stop.is_set():
                        return
                    conn.sendall(bytes([byte]))
                    slow["sent"] += 1
                    time.sleep(1)
            except OSError:
                slow["closed_after"] = time.monotonic() - began
            finally:
                conn.close()

        slow_thread = in_namespace(self.hostile, slow_header)
        self.addCleanup(slow_thread.join)
        self.addCleanup(stop.set)
        time.sleep(2)

        # Held up, the delivery would run into the sender's time limit and come back as 502; how long it
        # took is a figure for the report, not a check (sanitizer builds on a loaded machine are slow).
        status, body, spent = self.timed_text("под нагрузкой")
        self.assertEqual(status, 200, body)
        self.assertIn("под нагрузкой", [t["text"] for t in self.b.state()["texts"]])
        held = sum(not closed_by_peer(sock) for sock in idle)
        report(f"held {held} of {len(idle)} idle connections plus a slow header ({slow['sent']} bytes sent); "
               f"text delivered in {spent * 1000:.0f} ms")
        # one address holds its share of the listener: the newest idle ones and the slow head
        self.assertEqual(held, PER_ADDRESS - 1)
        self.assertTrue(all(not closed_by_peer(sock) for sock in idle[-(PER_ADDRESS - 1):]))
        self.assertIsNone(slow["closed_after"], "the slow head is still within its time")
        self.assert_serving("after held connections")

    def test_connections_beyond_the_cap_evict_waiting_ones(self):
        # More than the listener's cap (4,096) from one address: the address keeps its share of 16, its
        # oldest waiting connections making room for its newcomers; the listener's own cap, reached only
        # from many addresses, is the connection table's unit tests'.
        b_ip = self.b.host.ip
        crowd = self.hostile.call(open_connections, b_ip, P2P_PORT, 4500)
        self.addCleanup(lambda: [sock.close() for sock in crowd])
        # Without room the real peer's delivery would wait behind the crowd until the sender gives up with 502.
        status, body, spent = self.timed_text("сквозь толпу")
        self.assertEqual(status, 200, body)

        def evicted():
            return sum(closed_by_peer(sock) for sock in crowd)

        least = len(crowd) - PER_ADDRESS
        count = wait_until(lambda: (lambda n: n if n >= least else None)(evicted()), 60, message="evictions")
        kept = [i for i, sock in enumerate(crowd) if not closed_by_peer(sock)]
        report(f"{len(crowd)} connections from one address at its share of {PER_ADDRESS}: {count} evicted, text "
               f"delivered in {spent * 1000:.0f} ms")
        # oldest first: the ones kept are the last opened
        self.assertEqual(kept, list(range(len(crowd) - PER_ADDRESS, len(crowd))))
        self.assert_serving("after the crowd")

    # --- a beacon flood -----------------------------------------------------------------------------

    def test_beacon_flood_does_not_stall_the_node(self):
        pid = self.b.process.pid
        self.assertTrue(os.readlink(f"/proc/{pid}/exe").endswith("tessaly"))
        before_peers = len(self.b.state()["peers"])
        rss_before = rss_kib(pid)

        latencies = []
        stop = threading.Event()

        def watch_state():
            while not stop.is_set():
                began = time.monotonic()
                status, _, _ = self.b.request("GET", "/ui/state", timeout=30)
                latencies.append((time.monotonic() - began, status))
                time.sleep(0.05)

        watcher = threading.Thread(target=watch_state, daemon=True)
        watcher.start()

        count = 10000

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for i in range(count):
                    beacon = {"name": f"flood{i}", "ip": "", "port": 9, "fingerprint": secrets.token_hex(32)}
                    sock.sendto(json.dumps(beacon).encode(), (self.b.host.ip, DISCOVERY_PORT))
                    if i % 200 == 199:
                        time.sleep(0.01)  # bursts the size of a busy LAN, not one that drops everything

        began = time.monotonic()
        self.hostile.call(flood)
        sent_in = time.monotonic() - began
        peers = wait_until(lambda: self._settled_peer_count(), 60, interval=0.5, message="the table to settle")
        settled_in = time.monotonic() - began
        stop.set()
        watcher.join()

        self.assertIsNone(self.b.process.poll(), "B crashed")
        during = [spent for spent, status in latencies]
        self.assertTrue(latencies and all(status == 200 for _, status in latencies))
        after = []
        size = 0
        for _ in range(5):
            t0 = time.monotonic()
            status, _, body = self.b.request("GET", "/ui/state", timeout=30)
            after.append(time.monotonic() - t0)
            self.assertEqual(status, 200)
            size = len(body)
        rss_after = rss_kib(pid)
        report(f"beacon flood: {count} sent in {sent_in:.2f} s, {peers - before_peers} new peers, table settled "
               f"after {settled_in:.2f} s; RSS {rss_before} KiB -> {rss_after} KiB; /ui/state during flood: "
               f"{len(during)} requests, max {max(during) * 1000:.0f} ms, median "
               f"{sorted(during)[len(during) // 2] * 1000:.0f} ms; after: max {max(after) * 1000:.0f} ms, "
               f"{size} bytes")
        # A stalled node would have let a state request run into its 30 s limit; the latencies are figures.
        # The table keeps at most 1,024 untrusted entries.
        self.assertGreater(peers - before_peers, MAX_UNTRUSTED // 2, "the flood reached the node")
        self.assertLessEqual(peers, MAX_UNTRUSTED + before_peers)
        # the real peer is still served and still reaches B
        status, body, spent = self.timed_text("после потопа")
        self.assertEqual(status, 200, body)
        self.assert_serving("after the flood")
        self.assertIsNotNone(find_peer(self.b, self.fp_a))

    def _settled_peer_count(self):
        first = len(self.b.state()["peers"])
        time.sleep(0.5)
        second = len(self.b.state()["peers"])
        return second if first == second else None

    # --- malformed requests -------------------------------------------------------------------------

    def test_malformed_http1_is_answered_and_the_node_keeps_serving(self):
        b_ip = self.b.host.ip
        cases = [
            ("oversized head", b"GET /p2p/info HTTP/1.1\r\nHost: b\r\nX-Big: " + b"x" * 100000 + b"\r\n\r\n",
             {400, 431}),
            ("two lengths", b"POST /p2p/text HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
             {400}),
            ("bad chunk", b"POST /p2p/text HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {400}),
            ("not HTTP", b"\x16\x03\x01 hello there\r\n\r\n", {400}),
            ("body beyond the limit", b"POST /p2p/media HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n"
             % (BODY_LIMIT + 1), {413}),
            ("path not UTF-8", b"GET /p2p/%FF HTTP/1.1\r\nHost: b\r\n\r\n", {404}),
        ]
        for what, data, statuses in cases:
            with self.subTest(what):
                answer, _ = self.hostile.call(exchange, b_ip, P2P_PORT, data)
                self.assertIn(status_of(answer), statuses, answer[:200])
                if 413 in statuses:
                    self.assertTrue(answer.endswith(BODY_REFUSAL), answer)
                self.assert_serving(what)
        # the control listener decodes its one parameter: bytes that are not UTF-8 are refused
        status, _, _ = self.b.request("GET", "/ui/files/%FF")
        self.assertEqual(status, 400)
        self.assert_serving("after the control listener's refusal")

    def test_malformed_http2_is_answered_and_the_node_keeps_serving(self):
        b_ip = self.b.host.ip

        def head(path, method=b"GET", extra=()):
            return hpack_fields([(b":method", method), (b":scheme", b"https"), (b":path", path),
                                 (b":authority", b"b"), *extra])

        # a declared body beyond the limit, without the body: refused from the length alone
        frames, _ = self.hostile.call(h2_request, b_ip, P2P_PORT,
                                      h2_frame(1, 0x4, 1, head(b"/p2p/media", b"POST",
                                                               [(b"content-length", b"%d" % (BODY_LIMIT + 1))])))
        body = b"".join(payload for kind, _, stream, payload in frames if kind == 0 and stream == 1)
        self.assertEqual(body, BODY_REFUSAL)
        self.assert_serving("after a declared oversized body")

        # a header list beyond the limit (16 fields of about 3.9 KB), and one far beyond what is parsed at all
        fields = "".join(f"X-Big-{i}: {'v' * 3900}\n" for i in range(16))
        header_file = self.b.workdir.parent / f"{self.b.workdir.name}.headers"
        header_file.write_text(fields)
        for what, option, expected in [("over the limit", "@" + str(header_file), {"431"}),
                                       ("far beyond", "X-Huge: " + "v" * 70000, {"431", "400", "000"})]:
            with self.subTest(what):
                result = self.hostile.run("curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code}",
                                          "-H", option, f"https://{b_ip}:{P2P_PORT}/p2p/info")
                self.assertIn(result.stdout.decode(), expected)
                self.assert_serving(what)

        # bad framing: each ends only its own connection
        for what, data in [("garbage after the preface", b"\xff" * 64),
                           ("oversized frame", b"\xff\xff\xff\x00\x00\x00\x00\x00\x01" + b"x" * 100),
                           ("headers on stream 0", h2_frame(1, 0x5, 0, b"\x82")),
                           ("data on an idle stream", h2_frame(0, 0x1, 7, b"abc"))]:
            with self.subTest(what):
                frames, closed = self.hostile.call(h2_request, b_ip, P2P_PORT, data)
                self.assertTrue(closed or any(kind == 7 for kind, _, _, _ in frames), frames)
                self.assert_serving(what)

        # a path that is not UTF-8: the peer API has no route with a parameter, so it is simply not found
        result = self.hostile.run("curl", "-sk", "--http2", "--path-as-is", "-o", "/dev/null", "-w",
                                  "%{http_code} %{http_version}", f"https://{b_ip}:{P2P_PORT}/p2p/%FF")
        self.assertEqual(result.stdout.decode(), "404 2")
        result = self.hostile.run("curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                                  f"https://{b_ip}:{P2P_PORT}/p2p/info")
        self.assertEqual(result.stdout.decode(), "200 2")


    # --- HTTP/2 windows from many addresses -------------------------------------------------------------

    def test_http2_windows_from_many_addresses_stay_within_one_total(self):
        # Strangers' connections start at the protocol's windows, however many come from however many
        # addresses: nothing of the node's 32 MiB HTTP/2 total is theirs until their bytes are read, and then
        # a connection's window grows as they are, up to the whole window (4 MiB) while the total has room.
        full = 4 * MIB - 65535
        b_ip = self.b.host.ip
        prefix = self.hostile.ip.rsplit(".", 1)[0]
        sources = [f"{prefix}.{150 + k}" for k in range(8)]
        for address in sources:
            self.hostile.run("ip", "addr", "add", f"{address}/24", "dev", "eth0", check=True)

        def settings_of(frames):
            values = {}
            for kind, flags, _, payload in frames:
                if kind == 4 and not flags & 1:
                    for at in range(0, len(payload) - 5, 6):
                        values[int.from_bytes(payload[at:at + 2], "big")] = int.from_bytes(payload[at + 2:at + 6], "big")
            return values

        def granted(frames, stream):
            return sum(int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                       for kind, _, sid, payload in frames if kind == 8 and sid == stream)

        def open_h2(source):
            """An HTTP/2 connection from the source: (connection, frames received up to its SETTINGS ACK)."""
            sock = socket.create_connection((b_ip, P2P_PORT), timeout=10, source_address=(source, 0))
            conn = unverified_tls_context("h2").wrap_socket(sock)
            conn.sendall(HTTP2_PREFACE + h2_frame(4, 0, 0) + h2_frame(4, 1, 0))
            data = b""
            # the server's SETTINGS and window come first; its ACK of ours follows them
            while not any(kind == 4 and flags & 1 for kind, flags, _, _ in h2_frames(data)):
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
            return conn, h2_frames(data)

        def flood(held):
            first = []
            for source in sources:
                for _ in range(6):
                    conn, frames = open_h2(source)
                    held.append(conn)
                    first.append(frames)
            return first

        def upload_within_windows(source, size):
            """A body to /p2p/text sent never beyond the windows granted: (bytes granted on the connection,
            whether it was answered)."""
            conn, frames = open_h2(source)
            stream_window = settings_of(frames).get(4, 65535)
            conn.sendall(h2_frame(1, 0x4, 1, hpack_fields([
                (b":method", b"POST"), (b":scheme", b"https"), (b":path", b"/p2p/text"), (b":authority", b"b"),
                (b"content-type", b"application/json"), (b"content-length", b"%d" % size)])))
            data, sent, answered = b"", 0, False
            conn.settimeout(10)
            try:
                while True:
                    got = h2_frames(data)
                    answered = any(kind == 1 and sid == 1 for kind, _, sid, _ in got)
                    if answered:
                        break
                    allowed = min(65535 + granted(frames + got, 0), stream_window + granted(got, 1)) - sent
                    if sent < size and allowed > 0:
                        n = min(allowed, 16384, size - sent)
                        conn.sendall(h2_frame(0, 1 if sent + n == size else 0, 1, b" " * n))
                        sent += n
                        continue
                    try:
                        piece = conn.recv(65536)
                    except TimeoutError:
                        raise AssertionError(f"no window after {sent} bytes: {granted(frames + got, 0)} bytes "
                                             f"granted on the connection, {granted(got, 1)} on the stream")
                    if not piece:
                        break
                    data += piece
            finally:
                conn.close()
            return granted(frames + h2_frames(data), 0), answered

        held = []
        try:
            first = self.hostile.call(flood, held)
            # the real peer, while the strangers' connections are open
            status, body, spent = self.timed_text("сквозь окна HTTP/2")
        finally:
            for conn in held:
                conn.close()
        report(f"HTTP/2 windows granted at the start to 48 strangers' connections from 8 addresses: "
               f"{sum(granted(frames, 0) for frames in first)} bytes; a text in {spent * 1000:.0f} ms")
        for frames in first:
            self.assertEqual(granted(frames, 0), 0)
            self.assertEqual(settings_of(frames).get(4), 65535)
        self.assertEqual(status, 200, body)
        # a stranger's body, read (into the budget: no more than a few MiB) as it comes, grows its window
        size = 6 * MIB
        window, answered = self.hostile.call(upload_within_windows, sources[0], size)
        report(f"a stranger's 6 MiB body: {window} bytes of window granted on its connection")
        self.assertTrue(answered)
        self.assertGreater(window, size)  # more than every byte it sent was given back: it grew
        self.assertLessEqual(window, size + full)
        self.assert_serving("after the windows")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


if __name__ == "__main__":
    unittest.main()
