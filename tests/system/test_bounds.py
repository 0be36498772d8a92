"""What a stranger on the LAN can make a node keep is bounded. The attacker runs in a namespace of its own on
the same bridge as the victim (B) and a real peer (A) that B trusts; during and after each attack A's texts
and files still reach B, and B's memory, peer table, text list, connections, transfers and disk stay within
their bounds. Measured figures go to stderr as "[figures]" lines."""
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import unittest
import urllib.parse

from harness import report_figures as report
from harness import unverified_tls_context, proc_status
from harness import Lan, connect_and_trust, find_peer, https_request, media_folder_listing, send_media, \
    send_text, wait_until
from stranger import Stranger, start_mounted_node

P2P_PORT = 8443
DISCOVERY_PORT = 5354
MIB = 1024 * 1024
TEXT_BUDGET = 4 * MIB  # the received texts' byte budget
MAX_UNTRUSTED = 1024  # untrusted peers kept
PER_ADDRESS_CONNECTIONS = 16
PER_ADDRESS_TRANSFERS = 16
IDLE_SECS = 60  # an incoming transfer without a chunk for this long is given up
SWEEP_SECS = 10  # how often idle transfers are looked for


def post(address, path, body, headers, timeout=60):
    """One HTTPS request (HTTP/1.1) from the calling namespace: (status, body bytes)."""
    status, _, answer = https_request(address, P2P_PORT, "POST", path, body, headers, timeout)
    return status, answer


def chunk_headers(transfer_id, offset, total, filename="f.bin", sender="Mallory"):
    return {"X-Sender": sender, "X-Filename": filename, "X-Transfer-Id": transfer_id, "X-Offset": str(offset),
            "X-Total-Size": str(total), "Content-Type": "application/octet-stream"}


# One kept-alive HTTPS connection for many requests, bound to a source address if given.
KeepAlive = Stranger


def chunk_request(host, transfer_id, body, total):
    fields = chunk_headers(transfer_id, 0, total)
    head = f"POST /p2p/media HTTP/1.1\r\nHost: {host}\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in fields.items())
    return (head + "\r\n").encode()


class BoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = Lan(hosts=3)
        try:
            cls.a = cls.lan.hosts[0].start_node("--name", "A")
            cls.b = cls.lan.hosts[1].start_node("--name", "B")
            cls.attacker = cls.lan.hosts[2]
            cls.fp_a, cls.fp_b = connect_and_trust(cls.a, cls.b)
        except BaseException:
            cls.lan.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lan.close()

    def setUp(self):
        self.assertIsNone(self.b.process.poll(), "B is not running")

    def real_peer_delivers(self, what, target=None, fp=None):
        """A's text and file reach B (or the given node): the outcome every attack must leave intact."""
        target = target or self.b
        fp = fp or self.fp_b
        text = f"настоящий текст: {what}"
        status, body = send_text(self.a, fp, text)
        self.assertEqual(status, 200, body)
        self.assertIn(text, [t["text"] for t in target.state()["texts"]])
        data = os.urandom(200 * 1024)
        name = f"real-{secrets.token_hex(4)}.bin"
        status, body = send_media(self.a, fp, data, name)
        self.assertEqual(status, 200, body)
        received = wait_until(lambda: [m for m in target.state()["media"] if m["filename"].endswith(name)], 30,
                              message="the real file")
        return received[0], data

    def timed_state(self, node=None):
        node = node or self.b
        began = time.monotonic()
        status, _, body = node.request("GET", "/ui/state", timeout=60)
        self.assertEqual(status, 200)
        return len(body), time.monotonic() - began, json.loads(body)

    # --- a JSON body of 16 MiB of "[" ----------------------------------------------------------------

    def test_deep_json_body_takes_a_small_multiple_of_its_size(self):
        pid = self.b.process.pid
        peak_before = proc_status(pid, "VmHWM") // 1024
        body = b"[" * (16 * MIB)
        status, answer = self.attacker.call(post, self.b.host.ip, "/p2p/text", body,
                                            {"Content-Type": "application/json"})
        peak_after = proc_status(pid, "VmHWM") // 1024
        self.assertEqual(status, 400, answer[:200])
        self.assertTrue(answer.startswith(b"Failed to parse the request body as JSON: nesting deeper than 32"),
                        answer[:200])
        growth_mib = (peak_after - peak_before) / 1024
        report(f'16 MiB of "[" to /p2p/text: 400; peak RSS grew {growth_mib:.1f} MiB '
               f"({growth_mib / 16:.2f} x the body), now {proc_status(pid, 'VmRSS') // 1024 / 1024:.0f} MiB")
        # the body is held while it is read; the reader adds nothing of its own size
        self.assertLess(growth_mib, 4 * 16)
        self.real_peer_delivers("после глубокого JSON")

    # --- forged texts beyond the byte budget -----------------------------------------------------------

    def test_forged_large_texts_stay_within_the_text_budget(self):
        pid = self.b.process.pid
        payload = {"sender": "A", "sender_fp": self.fp_a}
        statuses = []
        for size in [40 * MIB] * 5 + [TEXT_BUDGET // 2] * 5:
            body = json.dumps({**payload, "text": "x" * size}).encode()
            status, _ = self.attacker.call(post, self.b.host.ip, "/p2p/text", body,
                                           {"Content-Type": "application/json"}, 120)
            statuses.append(status)
        # without a client certificate the forgery itself may already be refused (403); never stored whole
        self.assertTrue(all(s in (413, 403) for s in statuses[:5]), statuses)
        self.assertTrue(all(s in (200, 403) for s in statuses[5:]), statuses)
        size, spent, state = self.timed_state()
        held = sum(len(t["text"].encode()) + len(t["sender"].encode()) for t in state["texts"])
        self.assertLessEqual(held, TEXT_BUDGET)
        self.assertLess(size, TEXT_BUDGET + 2 * MIB)
        report(f"5 forged texts of 40 MiB: {statuses[:5]}; then 5 of 2 MiB: {statuses[5:]}; texts hold "
               f"{held / MIB:.2f} MiB; /ui/state {size / MIB:.2f} MiB in {spent * 1000:.0f} ms; "
               f"RSS {proc_status(pid, 'VmRSS') // 1024 / 1024:.0f} MiB")
        self.real_peer_delivers("после подделок")

    # --- many connections from one address, each holding a head and one body byte --------------------

    def test_connections_holding_a_body_byte_leave_room_for_real_peers(self):
        b_ip = self.b.host.ip
        count = 4096
        head = (b"POST /p2p/text HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1000\r\n\r\n{")

        def hold():
            held, refused = [], 0
            context = unverified_tls_context("http/1.1")
            for _ in range(count):
                try:
                    sock = socket.create_connection((b_ip, P2P_PORT), timeout=5)
                    conn = context.wrap_socket(sock)
                    conn.sendall(head)
                    held.append(conn)
                except OSError:
                    refused += 1
            return held, refused

        began = time.monotonic()
        held, refused = self.attacker.call(hold)
        self.addCleanup(lambda: [conn.close() for conn in held])
        opened_in = time.monotonic() - began

        def still_open(conn):
            conn.setblocking(False)
            try:
                return conn.recv(1) != b""
            except (BlockingIOError, ssl.SSLWantReadError):
                return True
            except OSError:
                return False

        began = time.monotonic()
        self.real_peer_delivers("сквозь удержанные соединения")
        delivered_in = time.monotonic() - began
        open_now = sum(still_open(conn) for conn in held)
        report(f"{count} connections with a head and one body byte from one address in {opened_in:.1f} s: "
               f"{open_now} held by the node, {count - open_now} refused or closed; the real peer's text and "
               f"file delivered in {delivered_in * 1000:.0f} ms")
        self.assertLessEqual(open_now, PER_ADDRESS_CONNECTIONS)

    # --- complete files until the disk is full ---------------------------------------------------------

    def test_complete_files_stop_at_the_disk_reserve(self):
        host = self.lan.add_host()
        # its received folder a 64 MiB tmpfs of its own, so that filling it never touches the real disk
        victim = start_mounted_node(host, ["--name", "D"], ["-t", "tmpfs", "-o", "size=64m", "tmpfs"])
        fp_a, fp_d = connect_and_trust(self.a, victim)
        folder = victim.folder()
        fs = os.statvfs(folder)
        size = fs.f_blocks * fs.f_frsize
        reserve = min(1024 * MIB, size // 10)
        # files of 1 MiB: each within the strangers' share of unfinished bytes, four at once too, so that
        # what stops them is the reserve
        data = os.urandom(1 * MIB)
        results = []
        lock = threading.Lock()

        def flood(worker):
            def run():
                conn = KeepAlive(host.ip)
                try:
                    for i in range(24):
                        fields = chunk_headers(f"full-{worker}-{i}", 0, len(data), f"fill{worker}-{i}.bin")
                        head = f"POST /p2p/media HTTP/1.1\r\nHost: d\r\nContent-Length: {len(data)}\r\n"
                        head += "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"
                        status, answer = conn.request(head.encode(), data)
                        with lock:
                            results.append((status, answer.decode("utf-8", "replace")))
                        if status != 200:
                            return
                finally:
                    conn.close()
            return run

        began = time.monotonic()
        threads = [threading.Thread(target=lambda w=w: self.attacker.call(flood(w))) for w in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        spent = time.monotonic() - began
        fs = os.statvfs(folder)
        free = fs.f_bavail * fs.f_frsize
        stored = sum(1 for s, _ in results if s == 200)
        refusals = {s for s, _ in results if s != 200}
        report(f"4 connections posting complete 1 MiB files into a {size / MIB:.0f} MiB tmpfs: {stored} stored "
               f"in {spent:.1f} s, then {sorted(refusals)}; free space left {free / MIB:.1f} MiB, reserve "
               f"{reserve / MIB:.1f} MiB")
        self.assertEqual(refusals, {507})
        self.assertGreaterEqual(free, reserve)
        # the reserve, or before it the strangers' share of the room that is left for unfinished files
        self.assertTrue(all(a.startswith("Недостаточно места") for s, a in results if s == 507))
        self.assertFalse([n for n in os.listdir(folder) if n.startswith(".part_")], "a refused file was begun")

        # the real peer's text still arrives; its file stops at the chunk that would dig into the reserve,
        # and once its transfer has been idle long enough its record goes, what it began stays for resuming
        status, body = send_text(self.a, fp_d, "текст при полном диске")
        self.assertEqual(status, 200, body)
        status, body = send_media(self.a, fp_d, os.urandom(free - reserve + MIB), "real.bin")
        self.assertNotEqual(status, 200, body)
        self.assertIn("507", body)
        fs = os.statvfs(folder)
        self.assertGreaterEqual(fs.f_bavail * fs.f_frsize, reserve)
        began = time.monotonic()
        begun = [n for n in os.listdir(folder) if n.startswith(".part_")]
        wait_until(lambda: not [t for t in victim.state()["transfers"] if t["direction"] == "in"],
                   IDLE_SECS + SWEEP_SECS + 60, interval=1, message="the refused file's transfer to be given up")
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".part_")], begun)
        report(f"the real peer's refused file: answered {body!r}; its transfer given up after "
               f"{time.monotonic() - began:.0f} s, its partial file kept")
        # once the user makes room, it goes through
        for name in os.listdir(folder):
            if name.startswith(("fill", )) or "_fill" in name:
                os.unlink(os.path.join(folder, name))
        received, _ = self.real_peer_delivers("после освобождения места", victim, fp_d)
        self.assertGreaterEqual(os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize, reserve)
        self.assertTrue(received["filename"])

    # --- abandoned first chunks ------------------------------------------------------------------------

    def test_abandoned_first_chunks_are_capped_per_address_and_expire(self):
        b_ip = self.b.host.ip
        # four addresses of the attacker's on the bridge
        sources = [self.attacker.ip]
        for k in range(3):
            address = f"{self.attacker.ip.rsplit('.', 1)[0]}.{200 + k}"
            self.attacker.run("ip", "addr", "add", f"{address}/24", "dev", "eth0", check=True)
            sources.append(address)
        per_source = 1000
        body = b"z" * 1024

        def abandon(source):
            conn = KeepAlive(b_ip, source)
            statuses = {}
            times = []
            try:
                for i in range(per_source):
                    began = time.monotonic()
                    status, _ = conn.request(chunk_request("b", f"gone-{source}-{i}", body, 1 * MIB), body)
                    times.append(time.monotonic() - began)
                    statuses[status] = statuses.get(status, 0) + 1
            finally:
                conn.close()
            return statuses, times

        began = time.monotonic()
        outcomes = [self.attacker.call(abandon, source) for source in sources]
        sent_in = time.monotonic() - began
        for statuses, _ in outcomes:
            self.assertEqual(statuses, {200: PER_ADDRESS_TRANSFERS, 429: per_source - PER_ADDRESS_TRANSFERS})
        times = sorted(t for _, ts in outcomes for t in ts)
        size, spent, state = self.timed_state()
        records = [t for t in state["transfers"] if t["id"].startswith("in_gone-")]
        _, partials = media_folder_listing(self.b)
        gone_partials = [p for p in partials if "gone-" in p]
        self.assertEqual(len(records), PER_ADDRESS_TRANSFERS * len(sources))
        self.assertEqual(len(gone_partials), PER_ADDRESS_TRANSFERS * len(sources))
        report(f"{per_source * len(sources)} first chunks of abandoned transfers from {len(sources)} addresses in "
               f"{sent_in:.1f} s: {PER_ADDRESS_TRANSFERS} per address kept, the rest 429; per chunk median "
               f"{times[len(times) // 2] * 1000:.1f} ms, max {times[-1] * 1000:.1f} ms; /ui/state {size} bytes "
               f"in {spent * 1000:.0f} ms")

        # the real peer is not affected, and a 429 of the attacker's is no reason to refuse it
        self.real_peer_delivers("во время брошенных передач")

        began = time.monotonic()

        parts_before = [p for p in media_folder_listing(self.b)[1] if "gone-" in p]

        def expired():
            return not [t for t in self.b.state()["transfers"] if t["id"].startswith("in_gone-")]

        wait_until(expired, IDLE_SECS + SWEEP_SECS + 120, interval=1, message="the idle transfers to expire")
        # the partial files stay for resuming (they have a life of a week of their own)
        self.assertEqual([p for p in media_folder_listing(self.b)[1] if "gone-" in p], parts_before)
        report(f"abandoned transfers' records gone {time.monotonic() - began:.0f} s after the "
               f"last chunk (idle limit {IDLE_SECS} s, swept every {SWEEP_SECS} s), partial files kept")
        # the partial files still count against what an address may hold: a new one is refused until one of
        # them is finished
        status, _ = self.attacker.call(post, b_ip, "/p2p/media", body, chunk_headers("after", 0, len(body)))
        self.assertEqual(status, 429)

        def finish(source):
            conn = KeepAlive(b_ip, source)
            statuses = {}
            rest = b"z" * (MIB - len(body))
            try:
                for i in range(PER_ADDRESS_TRANSFERS):
                    fields = chunk_headers(f"gone-{source}-{i}", len(body), MIB)
                    head = f"POST /p2p/media HTTP/1.1\r\nHost: b\r\nContent-Length: {len(rest)}\r\n"
                    head += "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"
                    status, _ = conn.request(head.encode(), rest)
                    statuses[status] = statuses.get(status, 0) + 1
            finally:
                conn.close()
            return statuses

        for source in sources:
            self.assertEqual(self.attacker.call(finish, source), {200: PER_ADDRESS_TRANSFERS})
        status, _ = self.attacker.call(post, b_ip, "/p2p/media", body, chunk_headers("after", 0, len(body)))
        self.assertEqual(status, 200)

    # --- beacons with random fingerprints and identity requests with huge headers ----------------------

    def test_beacon_and_info_floods_keep_the_table_bounded(self):
        pid = self.b.process.pid
        b_ip = self.b.host.ip
        rss_before = proc_status(pid, "VmRSS") // 1024
        count = 50000
        name = "N" * 1800

        def beacons():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for i in range(count):
                    beacon = {"name": f"{name}{i}", "ip": "", "port": 9, "fingerprint": secrets.token_hex(32)}
                    sock.sendto(json.dumps(beacon).encode(), (b_ip, DISCOVERY_PORT))
                    if i % 200 == 199:
                        time.sleep(0.01)

        def infos():
            # over one kept connection: new handshakes from one address are rationed
            statuses = {}
            conn = KeepAlive(b_ip)
            try:
                for i in range(1000):
                    if i % 2:
                        fingerprint, node_name = "f" * 30000, "x"  # not a fingerprint: dropped
                    else:
                        fingerprint, node_name = secrets.token_hex(32), "%D0%AF" * 5000  # a 30 KB name, cut
                    head = (f"GET /p2p/info HTTP/1.1\r\nHost: {b_ip}\r\nX-Node-Fp: {fingerprint}\r\n"
                            f"X-Node-Name: {node_name}\r\nX-Node-Ip: 10.99.{i // 250}.{i % 250 + 1}\r\n\r\n")
                    status, _ = conn.request(head.encode())
                    statuses[status] = statuses.get(status, 0) + 1
            finally:
                conn.close()
            return statuses

        began = time.monotonic()
        self.attacker.call(beacons)
        info_statuses = self.attacker.call(infos)
        sent_in = time.monotonic() - began

        def settled():
            first = len(self.b.state()["peers"])
            time.sleep(1)
            return first if first == len(self.b.state()["peers"]) else None

        peers = wait_until(settled, 120, interval=0.5, message="the table to settle")
        size, spent, state = self.timed_state()
        untrusted = [p for p in state["peers"] if not p["verified"]]
        longest_name = max(len(p["name"].encode()) for p in state["peers"])
        longest_fp = max(len(p["fingerprint"]) for p in state["peers"])
        rss_after = proc_status(pid, "VmRSS") // 1024
        report(f"{count} beacons of ~1,900 bytes and 1,000 /p2p/info with 30 KB headers in {sent_in:.1f} s "
               f"({info_statuses}): {peers} peers kept ({len(untrusted)} untrusted), longest name "
               f"{longest_name} bytes, longest fingerprint {longest_fp}; /ui/state {size / 1024:.0f} KiB in "
               f"{spent * 1000:.0f} ms; RSS {rss_before // 1024} -> {rss_after // 1024} MiB")
        self.assertEqual(info_statuses, {200: 1000})
        self.assertLessEqual(len(untrusted), MAX_UNTRUSTED)
        self.assertGreater(len(untrusted), MAX_UNTRUSTED // 2, "the flood reached the node")
        self.assertLessEqual(longest_name, 256)
        self.assertEqual(longest_fp, 64)
        self.assertLess(size, 2 * MIB)
        trusted = find_peer(self.b, self.fp_a)
        self.assertIsNotNone(trusted)
        self.assertTrue(trusted["verified"])
        self.real_peer_delivers("после потопа маяков")

    # --- a file name with a right-to-left override -------------------------------------------------------

    def test_bidirectional_controls_in_a_file_name_are_replaced_on_disk(self):
        name = "счёт\u202egpj.exe"
        status, body = send_media(self.a, self.fp_b, b"MZ" + os.urandom(1000), name)
        self.assertEqual(status, 200, body)
        finals, _ = media_folder_listing(self.b)
        stored = [n for n in finals if n.endswith("_счёт_gpj.exe")]
        self.assertEqual(len(stored), 1, finals)
        self.assertFalse([n for n in finals if "\u202e" in n])
        # straight from a stranger too, with the other controls
        raw = urllib.parse.quote("a\u2066b\u0085c\x1bd.txt")
        status, _ = self.attacker.call(post, self.b.host.ip, "/p2p/media", b"x",
                                       chunk_headers("bidi", 0, 1, raw))
        self.assertEqual(status, 200)
        self.assertTrue([n for n in media_folder_listing(self.b)[0] if n.endswith("_a_b_c_d.txt")])

    # --- Transfer-Encoding that does not end in chunked -----------------------------------------------

    def test_transfer_encoding_not_ending_in_chunked_is_refused_and_closed(self):
        media_before = len(self.b.state()["media"])
        smuggled = b"GET /p2p/info HTTP/1.1\r\nHost: b\r\n\r\n"
        request = (b"POST /p2p/media HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: xchunked\r\nX-Filename: te.bin\r\n"
                   b"\r\n" + b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n")

        def exchange():
            conn = unverified_tls_context("http/1.1").wrap_socket(socket.create_connection((self.b.host.ip, P2P_PORT), timeout=10))
            conn.sendall(request)
            received = b""
            try:
                while True:
                    piece = conn.recv(65536)
                    if not piece:
                        return received, True
                    received += piece
            except (socket.timeout, ConnectionResetError, ssl.SSLError):
                return received, False
            finally:
                conn.close()

        received, closed = self.attacker.call(exchange)
        self.assertTrue(received.startswith(b"HTTP/1.1 400 "), received[:200])
        self.assertEqual(received.count(b"HTTP/1.1 "), 1, "the body was read as another request")
        self.assertTrue(closed)
        self.assertEqual(len(self.b.state()["media"]), media_before)
        self.real_peer_delivers("после xchunked")

    # --- two uploads with one transfer id, interleaved -------------------------------------------------

    def test_interleaved_uploads_with_one_id_keep_the_first_intact(self):
        first, second = os.urandom(300000), os.urandom(300000)
        half = 150000

        def interleave():
            out = []
            for data, offset in ((first, 0), (second, 0), (first, half), (second, half)):
                status, answer = post(self.b.host.ip, "/p2p/media", data[offset:offset + half],
                                      chunk_headers("one-id", offset, len(data), "twice.bin", "Same"))
                out.append((status, answer.decode("utf-8", "replace")))
            return out

        results = self.attacker.call(interleave)
        self.assertEqual([s for s, _ in results], [200, 409, 200, 409], results)
        self.assertEqual(results[1][1], f"Чанк не продолжает файл: ожидалось смещение {half}")
        finals, partials = media_folder_listing(self.b)
        stored = [n for n in finals if n.endswith("_twice.bin")]
        self.assertEqual(len(stored), 1, finals)
        self.assertEqual((self.b.workdir / "received_media" / stored[0]).read_bytes(), first)
        self.assertFalse([p for p in partials if "one-id" in p])


if __name__ == "__main__":
    unittest.main()
