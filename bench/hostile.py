#!/usr/bin/env python3
"""A victim node V under attacks of a stranger X on its peer listener, while a trusted peer R sends V a text and
a 20 MiB file every 2 s; each in a namespace of its own on one bridge.

Attacks (each for --seconds, then 30 s of rest):
- promises: 16 HTTP/2 connections from one address, 100 streams each declaring a 64 KiB body to /p2p/text
  and sending none, a PING every 0.2 s on every connection, reconnecting whenever a connection ends;
- windows: 16 addresses x 16 HTTP/2 connections, each filling the connection window it is given with bodies
  it never ends (streams of 1 MiB declared to /p2p/text), PINGs every 0.2 s;
- header bomb: 16 connections from one address, each sending HEADERS blocks that put a 4,000-byte field into
  the header table and refer to it 12,000 times, reconnecting whenever the connection ends;
- handshakes: 8 processes from one address making TLS handshakes as fast as they can.

Figures per attack: V's peak resident memory above its rest before the attack, V's CPU (cores) during it, R's
slowest text and file against the slowest of the same count before the attacks (the quiet time), R's failed
deliveries, and V's resident memory 30 s after the attack against its rest.
"""
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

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
        sink = asyncio.ensure_future(drain(reader))
        try:
            writer.write(PREFACE + SETTINGS + ACK)
            await body(writer, sink)
        except Exception:
            pass
        sink.cancel()
        writer.close()
async def promises(writer, sink):
    # as many streams as the node allows (100 before strangers were held to 8), each promising a short body
    # (64 KiB, so that it may use the budget's reserve for short bodies) and sending nothing
    for i in range(100):
        writer.write(post_head(1 + 2 * i, 64 << 10))
    while time.monotonic() < end and not sink.done():
        writer.write(PING); await writer.drain(); await asyncio.sleep(0.2)
async def windows(writer, sink):
    piece = b"x" * 16384
    stream = 1
    while time.monotonic() < end and not sink.done():
        writer.write(post_head(stream, 1 << 20))
        for _ in range(60):  # 960 KiB of the 1 MiB, the stream never ends
            writer.write(frame(0, 0, stream, piece))
        await writer.drain()
        stream += 2
        if stream > 15:
            break
    while time.monotonic() < end and not sink.done():
        writer.write(PING); await writer.drain(); await asyncio.sleep(0.2)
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
elif kind == "handshakes":
    with multiprocessing.Pool(8) as pool:
        print("handshakes", sum(pool.map(handshakes, range(8))), flush=True)
'''

ATTACKS = ["promises", "windows", "bomb", "handshakes"]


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


def rss(pid):
    return proc_status(pid, "VmRSS") / MIB


def main():
    args = arguments(__doc__, runs=1, seconds=(float, 20.0, "seconds per attack"),
                     only=(str, ",".join(ATTACKS), "comma-separated attacks"))
    report = Report("hostile")
    figures = {a: {"peak": [], "cpu": [], "text": [], "file": [], "fail": [], "after": [], "rest": []}
               for a in ATTACKS}
    quiet_text, quiet_file = [], []
    wanted = [a for a in ATTACKS if a in args.only.split(",")]
    for run in range(args.runs):
        with Lan(hosts=3) as lan:
            v = lan.hosts[0].start_node("--name", "V")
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
            sender.start()
            time.sleep(max(10.0, args.seconds / 2))
            texts, files, failures = sender.stop()
            quiet_text.append(max(texts))
            quiet_file.append(max(files))
            log(f"run {run}: quiet: {len(texts)} texts (slowest {max(texts):.2f} s), {len(files)} files "
                f"(slowest {max(files):.2f} s), failures {failures}")
            for attack in wanted:
                time.sleep(5)
                rest = rss(pid)
                reset_peak(pid)
                ticks = cpu_ticks(pid)
                began = time.monotonic()
                sender.start()
                extra = sources if attack == "windows" else []
                proc = x.popen(["python3", "-c", ATTACK_SCRIPT, attack, v.host.ip, str(args.seconds), *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                try:
                    out, _ = proc.communicate(timeout=args.seconds + 120)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, _ = proc.communicate()
                spent = time.monotonic() - began
                cores = (cpu_ticks(pid) - ticks) / TICKS / spent
                peak = proc_status(pid, "VmHWM") / MIB
                texts, files, failures = sender.stop()
                time.sleep(30)
                after = rss(pid)
                f = figures[attack]
                f["peak"].append(peak - rest)
                f["cpu"].append(cores)
                f["text"].append(max(texts) if texts else 0)
                f["file"].append(max(files) if files else 0)
                f["fail"].append(len(failures))
                f["after"].append(after - rest)
                f["rest"].append(rest)
                log(f"run {run}: {attack}: rest {rest:.1f} MiB, peak +{peak - rest:.1f} MiB, CPU {cores:.2f} "
                    f"cores, R: {len(texts)} texts (slowest {f['text'][-1]:.2f} s), {len(files)} files (slowest "
                    f"{f['file'][-1]:.2f} s), failures {failures[:3]}, 30 s later {after - rest:+.1f} MiB; "
                    f"{out.strip()}")
    for attack in wanted:
        f = figures[attack]
        rests = ", ".join(f"{v:.1f}" for v in f["rest"])
        report.add(f"{attack}: V's peak above rest (rest {rests} MiB)", "MiB", f["peak"],
                   goal=f"≤ body budget + 64 MiB ({BODY_BUDGET + 64} MiB)", met=max(f["peak"]) <= BODY_BUDGET + 64)
        report.add(f"{attack}: V's CPU", "cores", f["cpu"], digits=2,
                   goal="≤ 1 core per attacking address", met=max(f["cpu"]) <= (16 if attack == "windows" else 1))
        report.add(f"{attack}: R's slowest text", "s", f["text"], digits=2, reference="quiet",
                   ref_values=quiet_text, ratio_values=[a - q for a, q in zip(f["text"], quiet_text)],
                   ratio_label="s above quiet", goal="≤ quiet + 2 s",
                   met=all(a - q <= 2 for a, q in zip(f["text"], quiet_text)))
        report.add(f"{attack}: R's slowest 20 MiB file", "s", f["file"], digits=2, reference="quiet",
                   ref_values=quiet_file, ratio_values=[a - q for a, q in zip(f["file"], quiet_file)],
                   ratio_label="s above quiet", goal="≤ quiet + 2 s",
                   met=all(a - q <= 2 for a, q in zip(f["file"], quiet_file)))
        report.add(f"{attack}: R's failed deliveries", "", f["fail"], digits=0, goal="0", met=max(f["fail"]) == 0)
        report.add(f"{attack}: V's resident memory 30 s after, above rest", "MiB", f["after"],
                   goal="back to rest", met=max(f["after"]) <= 8)
    report.write(args.rows)


if __name__ == "__main__":
    main()
