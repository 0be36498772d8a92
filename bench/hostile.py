#!/usr/bin/env python3
"""A victim node V under attacks of a stranger X on its peer listener, while a trusted peer R sends V a text and
a 20 MiB file every 2 s; each in a namespace of its own on one bridge.

Attacks (each for --seconds, then 30 s of rest):
- promises: 16 HTTP/2 connections from one address, 100 streams each declaring a 64 KiB body to /p2p/text
  and sending none, a PING every 0.2 s on every connection, reconnecting whenever a connection ends;
- windows: 16 addresses x 16 HTTP/2 connections, each keeping within every window V grants (it reads V's
  SETTINGS and WINDOW_UPDATEs and sends exactly what they allow, never more) and filling them with bodies it
  never ends (streams of 1 MiB declared to /p2p/text, as many as V allows), one GET whose answer waits behind
  the zero window the attacker grants V (it never takes V's answers), PINGs every 0.2 s, reconnecting whenever
  a connection ends; windows-one: the same from X's first address alone (16 connections);
- header bomb: 16 connections from one address, each sending HEADERS blocks that put a 4,000-byte field into
  the header table and refer to it 12,000 times, reconnecting whenever the connection ends;
- handshakes: 8 processes from one address making TLS handshakes as fast as they can;
- beacons: one Python process in X's namespace sending discovery beacons to V's address as fast as it can, each
  with a new fingerprint; figures: V's standard-output lines written from the attack's start to 5 s after it;
- addresses: every second, X sends beacons (each with a new fingerprint) and /p2p/info requests (X-Node-Ip
  header) announcing host names, loopback aliases and a third party T's address, all at port 9999; V's
  namespace resolver is a DNS query counter on T, T and V's own loopback each listen on TCP port 9999 and
  count the connections they get, from the attack's start to 10 s after it.

- mix: all of the above at once (windows-one aside), the HTTP/2 ones from all 16 of X's addresses (promises, windows and header
  bomb), the handshakes, beacons and announced addresses from X's first one; figures also V's peak and
  resting descriptors (--mix-seconds, 60 s by default).

Figures per attack: V's peak resident memory above its rest before the attack, V's CPU (cores) during it, R's
slowest text and file against the slowest of the same count before the attacks (the quiet time), R's failed
deliveries, and V's resident memory 30 s after the attack against its rest. What a slow delivery waited for:
R's connection attempts to V's peer port left unanswered (SYN-SENT) for more than 0.3 s and the longest of
them, V's deepest accept queue and its listen overflows and drops (all sampled every 20 ms from /proc), and R's
log lines of lost links (its retries); every delivery over 1.5 s is logged with its start.

With --reference BIN, V runs that binary too (the node of an earlier commit), alternately with the one measured
in each run, each in a LAN of its own, and every row is shown for both.
"""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from pathlib import Path

from common import MIB, Lan, Report, arguments, connect_and_trust, cpu_ticks, log, proc_status, reset_peak
from harness import send_media, send_text

P2P_PORT = 8443
BODY_BUDGET = 32  # MiB, the node's budget for buffered bodies
ATTACKER_ADDRESSES = 16
TICKS = os.sysconf("SC_CLK_TCK")

# Runs in the attacker's namespace: python3 -c ATTACK_SCRIPT kind victim seconds [source addresses...]
ATTACK_SCRIPT = r'''
import asyncio, ssl, sys, time, multiprocessing
kind, victim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
sources = sys.argv[4:] or [None]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
def frame(kind, flags, stream, payload):
    n = len(payload)
    return bytes([n >> 16 & 255, n >> 8 & 255, n & 255, kind, flags]) + stream.to_bytes(4, "big") + payload
SETTINGS = frame(4, 0, 0, b"")
ACK = frame(4, 1, 0, b"")
PING = frame(6, 0, 0, b"p" * 8)
def literal(fields):
    out = b""
    for name, value in fields:
        out += b"\x10" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return out
def post_head(stream, length):
    return frame(1, 4, stream, literal([(b":method", b"POST"), (b":scheme", b"https"), (b":path", b"/p2p/text"),
                 (b":authority", b"v"), (b"content-type", b"application/json"),
                 (b"content-length", str(length).encode())]))
def bomb(stream):
    block = literal([(b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/p2p/info"), (b":authority", b"v")])
    value, rest = b"b" * 4000, 4000 - 127
    block += b"\x40\x06x-bomb\x7f"
    while rest >= 128:
        block += bytes([rest & 127 | 128]); rest >>= 7
    block += bytes([rest]) + value + b"\xbe" * 12000
    return frame(1, 5, stream, block)
def context():
    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
    c.set_alpn_protocols(["h2"])
    return c
end = time.monotonic() + seconds
async def drain(reader):
    try:
        while await reader.read(65536):
            pass
    except Exception:
        pass
async def connection(source, body):
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                victim, 8443, ssl=context(), local_addr=(source, 0) if source else None), 10)
        except Exception:
            await asyncio.sleep(0.2); continue
        # the windows attack reads V's frames itself; the others only drain what V sends
        sink = None if body is windows else asyncio.ensure_future(drain(reader))
        try:
            if sink is None:
                await body(reader, writer)
            else:
                writer.write(PREFACE + SETTINGS + ACK)
                await body(writer, sink)
        except Exception:
            pass
        if sink is not None:
            sink.cancel()
        writer.close()
async def promises(writer, sink):
    # as many streams as the node allows (100 before strangers were held to 8), each promising a short body
    # (64 KiB, so that it may use the budget's reserve for short bodies) and sending nothing
    for i in range(100):
        writer.write(post_head(1 + 2 * i, 64 << 10))
    while time.monotonic() < end and not sink.done():
        writer.write(PING); await writer.drain(); await asyncio.sleep(0.2)
async def windows(reader, writer):
    # Keeps within every window V grants, never more: V's SETTINGS and WINDOW_UPDATEs are read as they come
    # and exactly what they allow is sent, on as many streams as V allows, bodies of 1 MiB declared to
    # /p2p/text that never end, and one GET whose answer waits behind the zero window this client grants
    # (its own INITIAL_WINDOW_SIZE is 0 and it never sends a WINDOW_UPDATE). PINGs every 0.2 s.
    writer.write(PREFACE + frame(4, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big")))
    await writer.drain()
    state = {"connection": 65535, "initial": 65535, "streams": 100, "open": {}, "settings": False, "gone": False}
    changed = asyncio.Event()
    async def frames():
        try:
            while True:
                head = await reader.readexactly(9)
                n = int.from_bytes(head[:3], "big")
                kind, flags, sid = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                payload = await reader.readexactly(n) if n else b""
                if kind == 4 and not flags & 1:
                    for i in range(0, len(payload) - 5, 6):
                        key, value = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")
                        if key == 3:
                            state["streams"] = value
                        elif key == 4:
                            for s in state["open"]:
                                state["open"][s][0] += value - state["initial"]
                            state["initial"] = value
                    state["settings"] = True
                    writer.write(ACK)
                elif kind == 8:
                    increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                    if sid == 0:
                        state["connection"] += increment
                    elif sid in state["open"]:
                        state["open"][sid][0] += increment
                elif kind == 3:
                    state["open"].pop(sid, None)
                elif kind == 7:
                    break
                changed.set()
        except Exception:
            pass
        state["gone"] = True
        changed.set()
    listener = asyncio.ensure_future(frames())
    piece, next_id, last_ping = 16384, 1, 0.0
    try:
        while time.monotonic() < end and not state["gone"]:
            if state["settings"]:
                # fill the streams V allows: the first is the GET whose answer is left waiting
                while len(state["open"]) < state["streams"] and next_id < 2000:
                    if next_id == 1:
                        writer.write(frame(1, 5, 1, literal([(b":method", b"GET"), (b":scheme", b"https"),
                                     (b":path", b"/p2p/info"), (b":authority", b"v")])))
                        state["open"][1] = [0, 0]  # counts among the open streams, sends nothing
                    else:
                        writer.write(post_head(next_id, 1 << 20))
                        state["open"][next_id] = [state["initial"], (1 << 20) - 1]  # window, bytes left
                    next_id += 2
                for sid, stream in list(state["open"].items()):
                    n = min(piece, stream[0], stream[1], state["connection"])
                    if n > 0:
                        writer.write(frame(0, 0, sid, b"x" * n))
                        stream[0] -= n; stream[1] -= n; state["connection"] -= n
            if time.monotonic() - last_ping >= 0.2:
                writer.write(PING); last_ping = time.monotonic()
            await writer.drain()
            changed.clear()
            try:
                await asyncio.wait_for(changed.wait(), 0.2)
            except asyncio.TimeoutError:
                pass
    finally:
        listener.cancel()
async def bombs(writer, sink):
    stream = 1
    while time.monotonic() < end and not sink.done():
        writer.write(bomb(stream)); await writer.drain(); stream += 2
        await asyncio.sleep(0.01)
async def h2_attack(body, per_source):
    await asyncio.gather(*(connection(s, body) for s in sources for _ in range(per_source)))
def handshakes(_):
    done = 0
    import socket
    while time.monotonic() < end:
        try:
            with socket.create_connection((victim, 8443), timeout=5) as sock:
                with context().wrap_socket(sock) as tls:
                    done += 1
        except Exception:
            time.sleep(0.001)
    return done
if kind == "promises":
    asyncio.run(h2_attack(promises, 16))
elif kind == "windows":
    asyncio.run(h2_attack(windows, 16))
elif kind == "bomb":
    asyncio.run(h2_attack(bombs, 16))
elif kind == "beacons":
    import socket
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    template = b'{"name":"x%d","ip":"","port":8443,"fingerprint":"%064x"}'
    sent = 0
    while time.monotonic() < end:
        for _ in range(1000):
            try:
                sock.sendto(template % (sent, sent), (victim, 5354))
            except OSError:
                pass
            sent += 1
    print("beacons", sent, flush=True)
elif kind == "addresses":
    import socket, json
    names = sys.argv[4:]
    context = context()
    context.set_alpn_protocols(["http/1.1"])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    round, requests = 0, 0
    while time.monotonic() < end:
        began = time.monotonic()
        for i, name in enumerate(names):
            fp = "%016x%048x" % (i + 1, round + 1)
            beacon = {"name": "a%d" % i, "ip": name, "port": 9999, "fingerprint": fp}
            sock.sendto(json.dumps(beacon).encode(), (victim, 5354))
            if round % 5 == 0:
                try:
                    with socket.create_connection((victim, 8443), timeout=5) as raw:
                        with context.wrap_socket(raw) as tls:
                            tls.sendall(("GET /p2p/info HTTP/1.1\r\nHost: v\r\nX-Node-Fp: %016x%048x\r\n"
                                         "X-Node-Name: h%d\r\nX-Node-Ip: %s\r\nX-Node-Port: 9999\r\n"
                                         "Connection: close\r\n\r\n" % (i + 100, round + 1, i, name)).encode())
                            while tls.recv(65536):
                                pass
                    requests += 1
                except Exception:
                    pass
        round += 1
        time.sleep(max(0.0, 1 - (time.monotonic() - began)))
    print("rounds", round, "info requests", requests, flush=True)
elif kind == "handshakes":
    with multiprocessing.Pool(8) as pool:
        print("handshakes", sum(pool.map(handshakes, range(8))), flush=True)
'''

ATTACKS = ["promises", "windows", "windows-one", "bomb", "handshakes", "beacons", "addresses", "mix"]
SINGLE_ATTACKS = ATTACKS[:-1]
# Which of X's addresses each attack of the mix comes from: the HTTP/2 ones from all of them.
MIX_FROM_ALL = ("promises", "windows", "bomb")
ANNOUNCED_PORT = 9999  # where the addresses attack points V: T and V's own loopback listen there
ANNOUNCED_NAMES = ["peer.tessaly.test", "printer.local", "localhost", "127.1", "0x7f.1", "127.0.0.2"]


class Counter:
    """A listener inside a host's namespace that counts what reaches it and never answers: DNS queries on UDP
    port 53, or TCP connections (closed at once) on a port."""

    def __init__(self, host, address, port, kind):
        def bind():
            sock = socket.socket(socket.AF_INET, kind)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((address, port))
            if kind == socket.SOCK_STREAM:
                sock.listen(64)
            sock.settimeout(0.2)
            return sock

        self.sock = host.call(bind)
        self.kind = kind
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.stop.is_set():
            try:
                if self.kind == socket.SOCK_STREAM:
                    self.sock.accept()[0].close()
                else:
                    self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.count += 1

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def stdout_lines(node):
    return node.stdout_path.read_bytes().count(b"\n")


class Sender:
    """R's deliveries to V, one text and one 20 MiB file every 2 s, each timed."""

    def __init__(self, r, fp_v, payload):
        self.r, self.fp_v, self.payload = r, fp_v, payload
        self.texts, self.files, self.failures = [], [], []
        self.running = False

    def loop(self):
        i = 0
        while self.running:
            began = time.monotonic()
            for kind in ("text", "file"):
                start = time.monotonic()
                try:
                    if kind == "text":
                        status, body = send_text(self.r, self.fp_v, f"текст {i}", timeout=60)
                    else:
                        status, body = send_media(self.r, self.fp_v, self.payload, f"r{i}.bin", timeout=120)
                except Exception as error:  # a failed request is a failed delivery
                    status, body = 0, str(error)
                spent = time.monotonic() - start
                if spent > 1.5:
                    log(f"slow {kind} {i}: {spent:.2f} s, status {status}")
                (self.texts if kind == "text" else self.files).append(spent)
                if status != 200:
                    self.failures.append(f"{kind} {i}: {status} {body[:80]}")
            i += 1
            time.sleep(max(0.0, 2 - (time.monotonic() - began)))

    def start(self):
        self.texts, self.files, self.failures = [], [], []
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join()
        return self.texts, self.files, self.failures


class ConnectWatch:
    """Every 20 ms, from /proc: R's sockets in SYN-SENT towards V's peer port (how long each waited for V's
    answer), V's accept queue on that port, and V's listen overflows and drops (TcpExt, its namespace's)."""

    PORT = f":{P2P_PORT:04X}"

    def __init__(self, r_pid, v_pid):
        self.r_pid, self.v_pid = r_pid, v_pid
        self.started = {}
        self.waits = []  # seconds, of attempts unanswered for more than 0.3 s
        self.accept_queue = 0
        self.dropped_before = self._listen_drops()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _listen_drops(self):
        head, values = open(f"/proc/{self.v_pid}/net/netstat").read().splitlines()[:2]
        counts = dict(zip(head.split(), values.split()))
        return int(counts["ListenOverflows"]) + int(counts["ListenDrops"])

    def _sample(self):
        while not self.stop.wait(0.02):
            now = time.monotonic()
            try:
                mine = open(f"/proc/{self.r_pid}/net/tcp").read().splitlines()[1:]
                theirs = open(f"/proc/{self.v_pid}/net/tcp").read().splitlines()[1:]
            except OSError:
                return
            syn_sent = {f[1] for f in map(str.split, mine) if f[3] == "02" and f[2].endswith(self.PORT)}
            for local in syn_sent:
                self.started.setdefault(local, now)
            for local in [k for k in self.started if k not in syn_sent]:
                waited = now - self.started.pop(local)
                if waited > 0.3:
                    self.waits.append(waited)
                    log(f"R waited {waited:.2f} s for V to answer a connection attempt")
            for f in map(str.split, theirs):
                if f[3] == "0A" and f[1].endswith(self.PORT):
                    self.accept_queue = max(self.accept_queue, int(f[4].split(":")[1], 16))

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.waits, self.accept_queue, self._listen_drops() - self.dropped_before


def lost_links(node):
    """R's log lines of a link lost during a delivery (each one a retry after a pause)."""
    return sum(1 for line in node.stdout_path.read_text(errors="replace").splitlines() if "потеряна" in line)


def rss(pid):
    return proc_status(pid, "VmRSS") / MIB


GLIBC_HEAP_ALIGN = 64 * MIB  # a thread arena's heaps are mapped at multiples of this


def resident_kinds(pid):
    """V's resident memory by kind of mapping, in MiB: the main arena ([heap]), the thread arenas' heaps
    (anonymous, aligned to 64 MiB), thread stacks, other anonymous mappings (blocks mapped apart, libraries'
    own), and files (code)."""
    kinds = {"main arena": 0, "thread arenas": 0, "stacks": 0, "other anonymous": 0, "files": 0}
    kind = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                start, end = (int(x, 16) for x in fields[0].split("-"))
                path = fields[5] if len(fields) > 5 else ""
                if path == "[heap]":
                    kind = "main arena"
                elif path == "[stack]":
                    kind = "stacks"
                elif path.startswith("/"):
                    kind = "files"
                elif start % GLIBC_HEAP_ALIGN == 0 and end - start <= GLIBC_HEAP_ALIGN:
                    kind = "thread arenas"
                elif 8 * MIB <= end - start <= 8 * MIB + 4096 * 4:
                    kind = "stacks"
                else:
                    kind = "other anonymous"
            elif fields[0] == "Rss:" and kind:
                kinds[kind] += int(fields[1]) * 1024 / MIB
    return kinds


def kinds_delta(before, after):
    return ", ".join(f"{name} {after[name] - before[name]:+.1f}" for name in before)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class DescriptorPeak:
    """Samples V's open descriptors every 0.2 s while it runs, keeping the largest count."""

    def __init__(self, pid):
        self.pid, self.peak = pid, descriptors(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.stop.wait(0.2):
            try:
                self.peak = max(self.peak, descriptors(self.pid))
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def launch(x, attack, victim, seconds, sources, t):
    """The attacker's processes of one row: one for a single attack, one per attack for the mix."""
    def extra(kind, all_sources):
        return {"windows": sources, "addresses": ANNOUNCED_NAMES + [t.ip]}.get(
            kind, sources if all_sources and kind in MIX_FROM_ALL else [])

    if attack == "windows-one":  # the windows attack from X's first address alone
        kinds, attack = ["windows"], "windows-one"
        extras = {"windows": []}
    else:
        kinds = [k for k in SINGLE_ATTACKS if k != "windows-one"] if attack == "mix" else [attack]
        extras = {kind: extra(kind, attack == "mix") for kind in kinds}
    return [x.popen(["python3", "-c", ATTACK_SCRIPT, kind, victim, str(seconds), *extras[kind]],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for kind in kinds]


def attack_on(lan, t, counters, args, run, wanted, figures, quiet_text, quiet_file, binary):
    """One run: V (of the given binary), R and X on the LAN (T listens), the quiet time measured, then each
    wanted attack."""
    own = os.environ["TESSALY_BIN"]
    os.environ["TESSALY_BIN"] = binary
    try:
        v = lan.hosts[0].start_node("--name", "V")
    finally:
        os.environ["TESSALY_BIN"] = own
    r = lan.hosts[1].start_node("--name", "R")
    x = lan.hosts[2]
    sources = [x.ip]
    prefix = x.ip.rsplit(".", 1)[0]
    for k in range(ATTACKER_ADDRESSES - 1):
        address = f"{prefix}.{200 + k}"
        x.run("ip", "addr", "add", f"{address}/24", "dev", "eth0", check=True)
        sources.append(address)
    fp_r, fp_v = connect_and_trust(r, v)
    pid = v.process.pid
    payload = os.urandom(20 * MIB)
    sender = Sender(r, fp_v, payload)
    lines, began = stdout_lines(v), time.monotonic()
    sender.start()
    time.sleep(max(10.0, args.seconds / 2))
    texts, files, failures = sender.stop()
    # the lines R's deliveries alone make V write per second, the reference for the attacks' log lines
    quiet_rate = (stdout_lines(v) - lines) / (time.monotonic() - began)
    quiet_text.append(max(texts))
    quiet_file.append(max(files))
    log(f"run {run} ({binary}): quiet: {len(texts)} texts (slowest {max(texts):.2f} s), {len(files)} files "
        f"(slowest {max(files):.2f} s), failures {failures}")
    for attack in wanted:
        time.sleep(5)
        rest = rss(pid)
        rest_kinds = resident_kinds(pid)
        rest_fds = descriptors(pid)
        reset_peak(pid)
        ticks = cpu_ticks(pid)
        lines = stdout_lines(v)
        counted = {name: counter.count for name, counter in counters.items()}
        seconds = args.mix_seconds if attack == "mix" else args.seconds
        fds = DescriptorPeak(pid)
        connects = ConnectWatch(r.process.pid, pid)
        links_lost = lost_links(r)
        began = time.monotonic()
        sender.start()
        procs = launch(x, attack, v.host.ip, seconds, sources, t)
        outs = []
        for proc in procs:
            try:
                out, _ = proc.communicate(timeout=max(1.0, began + seconds + 120 - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
            outs.append(out.strip())
        out = "; ".join(outs)
        spent = time.monotonic() - began
        cores = (cpu_ticks(pid) - ticks) / TICKS / spent
        peak = proc_status(pid, "VmHWM") / MIB
        peak_fds = fds.close()
        texts, files, failures = sender.stop()
        syn_waits, accept_queue, listen_drops = connects.close()
        links_lost = lost_links(r) - links_lost
        # what the attack caused comes a little after its last datagram: lines still queued, polls in flight
        time.sleep({"beacons": 5, "addresses": 10, "mix": 10}.get(attack, 0))
        written, window = stdout_lines(v) - lines, time.monotonic() - began
        reached = {name: counter.count - counted[name] for name, counter in counters.items()}
        time.sleep(30)
        after = rss(pid)
        after_kinds = resident_kinds(pid)
        f = figures[attack]
        f["syn waits"].append(len(syn_waits))
        f["longest syn"].append(max(syn_waits, default=0))
        f["accept queue"].append(accept_queue)
        f["listen drops"].append(listen_drops)
        f["links lost"].append(links_lost)
        f["fds"].append(peak_fds)
        f["rest fds"].append(rest_fds)
        f["fds after"].append(descriptors(pid))
        f["texts"].append(len(texts))
        f["files"].append(len(files))
        f["lines"].append(written)
        f["quiet lines"].append(quiet_rate * window)
        for name, value in reached.items():
            f[name].append(value)
        f["peak"].append(peak - rest)
        f["cpu"].append(cores)
        f["text"].append(max(texts) if texts else 0)
        f["file"].append(max(files) if files else 0)
        f["fail"].append(len(failures))
        f["after"].append(after - rest)
        f["rest"].append(rest)
        log(f"run {run} ({binary}): {attack}: rest {rest:.1f} MiB, peak +{peak - rest:.1f} MiB, CPU {cores:.2f} "
            f"cores, R: {len(texts)} texts (slowest {f['text'][-1]:.2f} s), {len(files)} files (slowest "
            f"{f['file'][-1]:.2f} s), failures {failures[:3]}, 30 s later {after - rest:+.1f} MiB "
            f"({kinds_delta(rest_kinds, after_kinds)}); "
            f"log lines {written}, reached {reached}; descriptors {rest_fds} -> peak {peak_fds} -> "
            f"{f['fds after'][-1]} 30 s later; R's connection attempts unanswered over 0.3 s {len(syn_waits)}, "
            f"V's accept queue up to {accept_queue}, listen drops {listen_drops}, R's lost links {links_lost}; {out}")


def add_rows(report, attack, f, quiet_text, quiet_file, who):
    """The rows of one attack; who: "" for the node measured, else what names the reference binary."""
    name = attack + who
    rests = ", ".join(f"{v:.1f}" for v in f["rest"])
    report.add(f"{name}: V's peak above rest (rest {rests} MiB)", "MiB", f["peak"],
               goal=f"≤ body budget + 64 MiB ({BODY_BUDGET + 64} MiB)", met=max(f["peak"]) <= BODY_BUDGET + 64)
    report.add(f"{name}: V's CPU", "cores", f["cpu"], digits=2,
               goal="≤ 1 core per attacking address", met=max(f["cpu"]) <= (16 if attack in ("windows", "mix") else 1))
    report.add(f"{name}: R's slowest text", "s", f["text"], digits=2, reference="quiet",
               ref_values=quiet_text, ratio_values=[a - q for a, q in zip(f["text"], quiet_text)],
               ratio_label="s above quiet", goal="≤ quiet + 2 s",
               met=all(a - q <= 2 for a, q in zip(f["text"], quiet_text)))
    report.add(f"{name}: R's slowest 20 MiB file", "s", f["file"], digits=2, reference="quiet",
               ref_values=quiet_file, ratio_values=[a - q for a, q in zip(f["file"], quiet_file)],
               ratio_label="s above quiet", goal="≤ quiet + 2 s",
               met=all(a - q <= 2 for a, q in zip(f["file"], quiet_file)))
    report.add(f"{name}: R's failed deliveries", "", f["fail"], digits=0, goal="0", met=max(f["fail"]) == 0)
    report.add(f"{name}: R's connection attempts to V left unanswered over 0.3 s", "", f["syn waits"],
               digits=0)
    report.add(f"{name}: R's longest wait for V to answer a connection attempt", "s", f["longest syn"],
               digits=2)
    report.add(f"{name}: V's deepest accept queue; listen overflows and drops", "", f["accept queue"],
               digits=0, reference="overflows and drops", ref_values=f["listen drops"])
    report.add(f"{name}: R's links lost during a delivery (retries)", "", f["links lost"], digits=0)
    report.add(f"{name}: V's resident memory 30 s after, above rest", "MiB", f["after"],
               goal="back to rest", met=max(f["after"]) <= 8)
    if attack == "beacons":
        report.add(f"{name}: V's log lines written (attack + 5 s)", "", f["lines"], digits=0,
                   reference="R's deliveries alone, same time", ref_values=f["quiet lines"],
                   goal="bounded (about 10 a minute, then a count)",
                   met=max(a - q for a, q in zip(f["lines"], f["quiet lines"])) <= 20)
    if attack in ("mix", "windows", "windows-one"):
        report.add(f"{name}: V's peak descriptors", "", f["fds"], digits=0,
                   reference="at rest before", ref_values=f["rest fds"], goal="bounded")
        report.add(f"{name}: V's descriptors 30 s after", "", f["fds after"], digits=0,
                   reference="at rest before", ref_values=f["rest fds"], goal="back to rest",
                   met=all(a <= r + 4 for a, r in zip(f["fds after"], f["rest fds"])))
        report.add(f"{name}: R's texts tried", "", f["texts"], digits=0)
        report.add(f"{name}: R's files tried", "", f["files"], digits=0)
    if attack in ("addresses", "mix"):
        report.add(f"{name}: DNS queries V sent (attack + 10 s)", "", f["dns"], digits=0,
                   goal="0 (no announced name resolved)", met=max(f["dns"]) == 0)
        report.add(f"{name}: TCP connections to V's own loopback:{ANNOUNCED_PORT}", "", f["loopback"],
                   digits=0, goal="0", met=max(f["loopback"]) == 0)
        report.add(f"{name}: TCP connections to third party T:{ANNOUNCED_PORT}", "", f["third"], digits=0,
                   goal="0 (no reflection)", met=max(f["third"]) == 0)


def main():
    args = arguments(__doc__, runs=1, seconds=(float, 20.0, "seconds per attack"),
                     mix_seconds=(float, 60.0, "seconds of the mix of all attacks"),
                     only=(str, ",".join(ATTACKS), "comma-separated attacks"),
                     reference=(str, "", "another node binary for V, measured alternately in each run "
                                         "(the node of an earlier commit)"))
    report = Report("hostile")
    binaries = [os.environ["TESSALY_BIN"]] + ([str(Path(args.reference).resolve())] if args.reference else [])
    figures = {b: {a: {"peak": [], "cpu": [], "text": [], "file": [], "fail": [], "after": [], "rest": [],
                       "lines": [], "quiet lines": [], "dns": [], "third": [], "loopback": [], "fds": [],
                       "rest fds": [], "fds after": [], "texts": [], "files": [], "syn waits": [],
                       "longest syn": [], "accept queue": [], "listen drops": [], "links lost": []}
                   for a in ATTACKS} for b in binaries}
    quiet = {b: ([], []) for b in binaries}
    wanted = [a for a in ATTACKS if a in args.only.split(",")]
    for run in range(args.runs):
        for binary in binaries:
            with Lan(hosts=4) as lan:
                t = lan.hosts[3]
                # V's namespace asks a counter on T for every name (ip netns exec and the harness's nodes read
                # /etc/netns/NAME/resolv.conf in place of /etc/resolv.conf); removed when the run ends.
                resolver = Path("/etc/netns") / lan.hosts[0].name
                resolver.mkdir(parents=True, exist_ok=True)
                (resolver / "resolv.conf").write_text(f"nameserver {t.ip}\noptions timeout:1 attempts:1\n")
                try:
                    counters = {"dns": Counter(t, t.ip, 53, socket.SOCK_DGRAM),
                                "third": Counter(t, t.ip, ANNOUNCED_PORT, socket.SOCK_STREAM),
                                "loopback": Counter(lan.hosts[0], "0.0.0.0", ANNOUNCED_PORT,
                                                    socket.SOCK_STREAM)}
                    try:
                        attack_on(lan, t, counters, args, run, wanted, figures[binary], *quiet[binary], binary)
                    finally:
                        for counter in counters.values():
                            counter.close()
                finally:
                    shutil.rmtree(resolver, ignore_errors=True)
    for attack in wanted:
        for binary in binaries:
            who = "" if binary == binaries[0] else f" (reference {Path(binary).name})"
            add_rows(report, attack, figures[binary][attack], *quiet[binary], who)
    report.write(args.rows)


if __name__ == "__main__":
    main()
