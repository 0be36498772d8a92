#!/usr/bin/env python3
"""Transfer throughput: files sent through A's /ui/send-media to B, against nginx doing the same two legs.

Node: curl in A posts the file to A's control port; the answer comes when B has accepted the last chunk. B's
file is checked by SHA-256. References, in the same namespaces: leg 1, the same file in one plain-HTTP POST to
nginx on A's loopback (the page-to-node leg); leg 2, the file cut as the node cuts it, posted over one TLS
keep-alive connection from A to nginx on B's address (the node-to-node leg). Two-leg reference time = leg 1 +
leg 2 (the node streams, so its legs overlap). One-leg reference: the same chunks over one TLS keep-alive
connection, each written into a file by nginx on B (WebDAV PUT), the node's delivery without the upload.

Reference pair (the limit): bench/reference/pair.cpp, built here with g++ and the system's OpenSSL into the
benchmark's temporary folder. Its client in A posts the file cut as the node cuts it over one TLS 1.3 connection
(AES-GCM) to its server on B's address, waiting for each answer; the server writes each body into a file and
answers after the write. It runs right after each node delivery of the same size, so the two alternate. CPU per
GiB: getrusage of each reference process, /proc/PID/stat of the nodes around the delivery (A's figure holds the
reading of the page's upload too, which the reference client does not do: it reads a file).

An emulated link (--link 400mbit,4ms): this kernel has no netem, so a delaying TCP relay
(bench/reference/relay.cpp, built here like the pair) runs in A's namespace, and an nft rule there sends A's
connections to B's peer port through it; each direction hands every byte on half the round trip after it
came, at most at the link's rate, holding at most 256 KiB (beyond that its sender waits, as on a real link).
The link's rate is plain TCP through a second relay of the same program and figures (one connection, the
file's size, connect to close); the node delivers the file through /ui/send-media over it, and a --baseline
binary the same over a relay of its own.

TLS reads (--tls-reads ROUNDS): bench/reference/tls_reads.cpp, built here like the pair, receives 1 GiB over one
TLS 1.3 connection on 127.0.0.1 in one process for each way of handing the socket's bytes to OpenSSL (the
reference server's socket BIO, the node's read-ahead buffer, and ways without its copy), the receiving thread's
CPU from getrusage, the ways taking turns in every round.
"""
import hashlib
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import (MIB, Lan, Nginx, Report, SINK_LOCATION, arguments, connect_and_trust, cpu_ticks, log,
                    make_certificate, ratios, wait_until)

NGINX_HTTP_PORT = 9080
NGINX_TLS_PORT = 9443
NGINX_FILE_PORT = 9445
PAIR_PORT = 9447
PAIR_SOURCE = Path(__file__).resolve().parent / "reference" / "pair.cpp"
RELAY_SOURCE = Path(__file__).resolve().parent / "reference" / "relay.cpp"
TLS_READS_SOURCE = Path(__file__).resolve().parent / "reference" / "tls_reads.cpp"
# the reference server's way first: the others are measured against it
TLS_READ_WAYS = ("socket", "read-ahead", "direct", "direct-64k", "scatter")
LINK_RELAY_PORT = 9500
LINK_TCP_RELAY_PORT = 9501
LINK_SINK_PORT = 9601
LINK_TABLE = "bench_link"
GIB = 1024 * MIB
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAIR_GOAL_SIZES = {200 * MIB, 1024 * MIB}


def node_chunk_size(total):
    if total < MIB:
        return 32 * 1024
    if total < 15 * MIB:
        return 128 * 1024
    return 512 * 1024


class Files:
    """A random payload per size, its SHA-256 and its chunk files (cut at the node's chunk size)."""

    def __init__(self, folder, sizes):
        self.folder = Path(folder)
        self.entries = {}
        data = os.urandom(max(sizes))
        for size in sizes:
            path = self.folder / f"payload-{size}.bin"
            path.write_bytes(data[:size])
            step = node_chunk_size(size)
            chunks = []
            for index, offset in enumerate(range(0, size, step)):
                chunk = self.folder / f"chunk-{size}-{index:04d}.bin"
                chunk.write_bytes(data[offset:offset + step])
                chunks.append(chunk)
            self.entries[size] = (path, hashlib.sha256(data[:size]).hexdigest(), chunks)


# curl's --data-binary holds the whole file in memory; above this it streams the file (-T, sent as a POST)
STREAMED_UPLOAD_BYTES = 256 * MIB


def upload_args(path):
    if Path(path).stat().st_size > STREAMED_UPLOAD_BYTES:
        return ["-X", "POST", "-T", str(path)]
    return ["--data-binary", f"@{path}"]


def send_through_node(a, fp_b, path, filename):
    """Starts curl posting the file to A's /ui/send-media; returns the Popen (stdout: status and time)."""
    return a.host.popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                         "-H", "Expect:", "-H", "Content-Type: application/octet-stream", *a.curl_secret_args(),
                         "-H", f"X-Target-Id: {fp_b}", "-H", f"X-Filename: {urllib.parse.quote(filename)}",
                         *upload_args(path), f"http://127.0.0.1:{a.ui_port}/ui/send-media"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_node_send(process, expected="200"):
    out, err = process.communicate(timeout=600)
    if process.returncode != 0:
        raise RuntimeError("curl to the node failed: " + err)
    status, seconds = out.split()
    if status != expected:
        raise RuntimeError(f"send-media answered {status}, expected {expected}")
    return float(seconds)


def build_pair(folder):
    """Compiles the reference pair into the benchmark's folder (not part of the project's build)."""
    binary = Path(folder) / "pair"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "openssl"], capture_output=True, text=True)
    libs = shlex.split(flags.stdout) if flags.returncode == 0 else ["-lssl", "-lcrypto"]
    result = subprocess.run(["g++", "-O2", "-std=c++20", "-o", str(binary), str(PAIR_SOURCE), *libs],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("building the reference pair failed: " + result.stderr)
    return binary


def run_tls_reads(args):
    """The receiving side's CPU per GiB for each way of handing the socket's bytes to OpenSSL (127.0.0.1 in one
    process, bench/reference/tls_reads.cpp), the ways taking turns in every round."""
    report = Report("transfer")
    work = Path(tempfile.mkdtemp(prefix="bench-tls-reads-"))
    try:
        binary = work / "tls_reads"
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "openssl"], capture_output=True, text=True)
        libs = shlex.split(flags.stdout) if flags.returncode == 0 else ["-lssl", "-lcrypto"]
        built = subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", "-o", str(binary), str(TLS_READS_SOURCE),
                                *libs], capture_output=True, text=True)
        if built.returncode != 0:
            raise RuntimeError("building tls_reads failed: " + built.stderr)
        cert, key = make_certificate(work)
        cpu = {way: [] for way in TLS_READ_WAYS}
        for run in range(args.tls_reads):
            for way in TLS_READ_WAYS:
                out = subprocess.run([str(binary), way, str(cert), str(key), str(work / "out.bin")],
                                     capture_output=True, text=True, timeout=300)
                if out.returncode != 0:
                    raise RuntimeError(f"tls_reads {way} failed: " + out.stderr)
                fields = dict(item.split("=") for item in out.stdout.split())
                cpu[way].append(float(fields["user"]) + float(fields["sys"]))
            log(f"TLS reads round {run}: " + ", ".join(f"{way} {cpu[way][-1]:.3f} s" for way in TLS_READ_WAYS))
        reference = cpu[TLS_READ_WAYS[0]]
        for way in TLS_READ_WAYS[1:]:
            report.add(f"TLS reads, 1 GiB received in 512 KiB pieces and written: {way}", "s/GiB", cpu[way],
                       digits=3, reference="a socket BIO, one record at a time (the reference server's way)",
                       ref_values=reference, ratio_values=ratios(cpu[way], reference), ratio_label=f"{way} / socket")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report.write(args.rows)


def build_relay(folder):
    """Compiles the link's relay into the benchmark's folder (not part of the project's build)."""
    binary = Path(folder) / "relay"
    result = subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", "-o", str(binary), str(RELAY_SOURCE)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("building the relay failed: " + result.stderr)
    return binary


def parse_link(text):
    """'400mbit,4ms' -> (400.0, 4.0): the rate in Mbit/s and the round trip in ms."""
    rate, rtt = (part.strip().lower() for part in text.split(","))
    if not rate.endswith("mbit") or not rtt.endswith("ms"):
        raise SystemExit(f"--link wants RATEmbit,RTTms, not {text!r}")
    return float(rate[:-4]), float(rtt[:-2])


def start_relay(binary, host, port, target_ip, target_port, rate, rtt):
    relay = host.popen([str(binary), "relay", str(port), target_ip, str(target_port), str(rtt / 2), str(rate)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if relay.stdout.readline().strip() != "ready":
        relay.kill()
        raise RuntimeError("the relay did not start: " + relay.stderr.read())
    return relay


def stop_process(process):
    if process and process.poll() is None:
        process.kill()
        process.wait()


class EmulatedLink:
    """In the sender's namespace, its new connections to the receiver's peer port go through a relay."""

    def __init__(self, binary, sender, receiver, rate, rtt):
        self.host = sender.host
        self.relay = start_relay(binary, self.host, LINK_RELAY_PORT, receiver.host.ip, receiver.p2p_port, rate, rtt)
        rule = (f"table ip {LINK_TABLE} {{\n chain out {{\n  type nat hook output priority -100;\n"
                f"  meta mark != 1 ip daddr {receiver.host.ip} tcp dport {receiver.p2p_port} "
                f"redirect to :{LINK_RELAY_PORT}\n }}\n}}\n")
        done = self.host.run("nft", "-f", "-", input=rule, text=True)
        if done.returncode != 0:
            stop_process(self.relay)
            raise RuntimeError("nft refused the link's rule: " + done.stderr)

    def close(self):
        self.host.run("nft", "delete", "table", "ip", LINK_TABLE)
        stop_process(self.relay)


def plain_tcp_seconds(binary, a, b, size, rate, rtt):
    """The file's size in one plain TCP connection from A to B through a relay like the link's."""
    sink = b.host.popen([str(binary), "sink", b.host.ip, str(LINK_SINK_PORT)], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    relay = None
    try:
        if sink.stdout.readline().strip() != "ready":
            raise RuntimeError("the sink did not start: " + sink.stderr.read())
        relay = start_relay(binary, a.host, LINK_TCP_RELAY_PORT, b.host.ip, LINK_SINK_PORT, rate, rtt)
        sent = a.host.run(str(binary), "source", "127.0.0.1", str(LINK_TCP_RELAY_PORT), str(size), timeout=600,
                          text=True)
        if sent.returncode != 0:
            raise RuntimeError("the plain TCP source failed: " + sent.stderr)
        fields = dict(item.split("=", 1) for item in sent.stdout.split())
        if int(fields["bytes"]) != size:
            raise RuntimeError(f"plain TCP sent {fields['bytes']} of {size} bytes")
        return float(fields["seconds"])
    finally:
        stop_process(relay)
        stop_process(sink)


def run_link(args):
    """200 MiB (--link-size) through /ui/send-media over the emulated link, against plain TCP over it."""
    rate, rtt = parse_link(args.link)
    size = args.link_size * MIB
    report = Report("transfer")
    work = Path(tempfile.mkdtemp(prefix="bench-link-"))
    links = []
    try:
        log("writing the payload")
        files = Files(work, [size])
        path, digest, _ = files.entries[size]
        relay_binary = build_relay(work)
        with Lan(hosts=4 if args.baseline else 2) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            _, fp_b = connect_and_trust(a, b)
            base = start_baseline(lan, args.baseline) if args.baseline else None
            try:
                links.append(EmulatedLink(relay_binary, a, b, rate, rtt))
                if base:
                    links.append(EmulatedLink(relay_binary, base[0], base[1], rate, rtt))
                tcp_s, node_s, base_s = [], [], []
                for run in range(args.runs):
                    tcp_s.append(plain_tcp_seconds(relay_binary, a, b, size, rate, rtt))
                    filename = f"bench-link-{run}.bin"
                    node_s.append(finish_node_send(send_through_node(a, fp_b, path, filename)))
                    check_received(b, filename, digest)
                    line = f"link run {run}: plain TCP {tcp_s[-1]:.3f} s, node {node_s[-1]:.3f} s"
                    if base:
                        base_a, base_b, base_fp_b = base
                        base_s.append(finish_node_send(send_through_node(base_a, base_fp_b, path, filename)))
                        check_received(base_b, filename, digest)
                        line += f", baseline node {base_s[-1]:.3f} s"
                    log(line)
            finally:
                for link in links:
                    link.close()
        tcp = [size / MIB / t for t in tcp_s]
        label = f"{size // MIB} MiB file over an emulated link ({rate:g} Mbit/s, {rtt:g} ms round trip)"
        reference = "plain TCP over the same relay (the link's rate)"
        node = [size / MIB / t for t in node_s]
        node_ratio = ratios(node, tcp)
        report.add(label, "MiB/s", node, reference=reference, ref_values=tcp, ratio_values=node_ratio,
                   ratio_label="node / plain TCP", goal="≥ 0.9 × plain TCP",
                   met=statistics.median(node_ratio) >= 0.9)
        if base_s:
            baseline = [size / MIB / t for t in base_s]
            report.add(f"{label}, baseline node {args.baseline}", "MiB/s", baseline, reference=reference,
                       ref_values=tcp, ratio_values=ratios(baseline, tcp), ratio_label="baseline / plain TCP")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report.write(args.rows)


def parse_pair(line, side):
    fields = dict(item.split("=", 1) for item in line.split())
    if not {"bytes", "requests", "seconds", "user", "sys"} <= fields.keys():
        raise RuntimeError(f"reference {side} printed {line!r}")
    return {key: float(value) for key, value in fields.items()}


def run_pair(binary, a, b, cert, key, path, size, digest, out):
    """One delivery by the reference pair: (client seconds, client CPU s, server CPU s). Checks the file."""
    server = b.host.popen([str(binary), "server", b.host.ip, str(PAIR_PORT), str(cert), str(key), str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "ready":
            raise RuntimeError("reference server did not start: " + server.stderr.read())
        client = a.host.run(str(binary), "client", b.host.ip, str(PAIR_PORT), str(path), str(node_chunk_size(size)),
                            timeout=600, text=True)
        if client.returncode != 0:
            raise RuntimeError("reference client failed: " + client.stderr)
        server_out, server_err = server.communicate(timeout=60)
        if server.returncode != 0:
            raise RuntimeError("reference server failed: " + server_err)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    sent = parse_pair(client.stdout, "client")
    received = parse_pair(server_out, "server")
    chunks = -(-size // node_chunk_size(size))
    if sent["bytes"] != size or received["bytes"] != size or received["requests"] != chunks:
        raise RuntimeError(f"reference pair moved {sent['bytes']:.0f}/{received['bytes']:.0f} bytes in "
                           f"{received['requests']:.0f} requests, expected {size} in {chunks}")
    hasher = hashlib.sha256()
    with open(out, "rb") as data:
        while block := data.read(4 * MIB):
            hasher.update(block)
    Path(out).unlink()
    if hasher.hexdigest() != digest:
        raise RuntimeError("reference server's file differs from the sent file")
    return sent["seconds"], sent["user"] + sent["sys"], received["user"] + received["sys"]


def timed_node_send(a, b, fp_b, path, filename):
    """A delivery through the node with the CPU both nodes spent on it: (seconds, A's CPU s, B's CPU s)."""
    pids = (a.process.pid, b.process.pid)
    before = [cpu_ticks(pid) for pid in pids]
    seconds = finish_node_send(send_through_node(a, fp_b, path, filename))
    # B has answered the last chunk before A answers curl; its ticks for the file are counted by now
    after = [cpu_ticks(pid) for pid in pids]
    sender, receiver = ((end - start) / CLOCK_TICKS for start, end in zip(before, after))
    return seconds, sender, receiver


def add_pair_rows(report, size, node_s, node_cpu, pair_s, pair_cpu):
    """Node against the reference pair: throughput, and CPU seconds per GiB of each side of both."""
    label = f"{size // MIB} MiB file, one delivery"
    goal = size in PAIR_GOAL_SIZES
    node = [size / MIB / t for t in node_s]
    pair = [size / MIB / t for t in pair_s]
    throughput = ratios(node, pair)
    report.add(f"{label}, against the reference pair", "MiB/s", node,
               reference="reference pair (C++ on OpenSSL, one TLS 1.3 connection, "
                         f"{-(-size // node_chunk_size(size))} POSTs, each body written to a file)",
               ref_values=pair, ratio_values=throughput, ratio_label="node / reference pair",
               goal="≥ 0.8 × reference pair" if goal else "",
               met=(statistics.median(throughput) >= 0.8) if goal else None)
    gib = size / GIB
    for side, node_side, pair_side, pair_name, note in (
            ("receiver", 1, 1, "reference server", ""),
            ("sender", 0, 0, "reference client", "the node's figure includes reading the page's upload")):
        node_per_gib = [cpu[node_side] / gib for cpu in node_cpu]
        pair_per_gib = [cpu[pair_side] / gib for cpu in pair_cpu]
        cost = ratios(node_per_gib, pair_per_gib)
        report.add(f"{label}: {side} CPU per GiB", "s/GiB", node_per_gib, digits=2,
                   reference=pair_name, ref_values=pair_per_gib, ratio_values=cost,
                   ratio_label=f"node / {pair_name}", goal=f"≤ 1.3 × {pair_name}" if goal else "",
                   met=(statistics.median(cost) <= 1.3) if goal else None, note=note)


def add_baseline_cpu_rows(report, size, node_cpu, base_cpu):
    """CPU seconds per GiB of each side, the node against the baseline binary delivering the same file right
    after it in each run."""
    gib = size / GIB
    for side, index in (("receiver", 1), ("sender", 0)):
        node_per_gib = [cpu[index] / gib for cpu in node_cpu]
        base_per_gib = [cpu[index] / gib for cpu in base_cpu]
        report.add(f"{size // MIB} MiB file, one delivery: {side} CPU per GiB, against the baseline node",
                   "s/GiB", node_per_gib, digits=2, reference="baseline node", ref_values=base_per_gib,
                   ratio_values=ratios(node_per_gib, base_per_gib), ratio_label="node / baseline")


# No peer has this id: the handler refuses it from the head with 404 and the node reads the rest of the body
# away before it answers, so the time is the node's own page-to-node leg.
UNKNOWN_TARGET = "0" * 64


def check_received(b, filename, digest):
    """Finds B's saved file for this name, compares its SHA-256, and removes it (disk space)."""
    def saved():
        for item in b.state()["media"]:
            if item["filename"].endswith("_" + filename):
                return item["filename"]
        return None

    name = wait_until(saved, 10, message=f"{filename} listed at B")
    path = b.workdir / "received_media" / name
    hasher = hashlib.sha256()
    with open(path, "rb") as data:
        while block := data.read(4 * MIB):
            hasher.update(block)
    if hasher.hexdigest() != digest:
        raise RuntimeError(f"{name}: SHA-256 differs from the sent file")
    path.unlink()


def leg1_process(host, path):
    return host.popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_upload}",
                       "-H", "Expect:", "-H", "Content-Type: application/octet-stream", *upload_args(path),
                       f"http://127.0.0.1:{NGINX_HTTP_PORT}/"],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_leg1(process, size):
    out, err = process.communicate(timeout=600)
    if process.returncode != 0:
        raise RuntimeError("leg 1 curl failed: " + err)
    status, seconds, uploaded = out.split()
    if status != "200" or int(uploaded) != size:
        raise RuntimeError(f"leg 1: status {status}, uploaded {uploaded} of {size}")
    return float(seconds)


def leg2_process(host, config_path):
    return host.popen(["curl", "-sS", "-K", str(config_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      text=True)


def write_leg2_config(folder, chunks, b_ip, tag):
    """One curl configuration posting every chunk in turn; --next keeps the one TLS connection."""
    blocks = []
    for chunk in chunks:
        blocks.append("\n".join([
            f'url = "https://{b_ip}:{NGINX_TLS_PORT}/"', "insecure", 'header = "Expect:"',
            'header = "Content-Type: application/octet-stream"', f'data-binary = "@{chunk}"',
            'output = "/dev/null"', r'write-out = "%{http_code} %{num_connects} %{size_upload} %{time_total}\n"']))
    path = Path(folder) / f"leg2-{tag}.curl"
    path.write_text("\nnext\n".join(blocks) + "\n")
    return path


def write_one_leg_config(folder, chunks, b_ip, tag):
    """Like leg 2, but each chunk is PUT into a file on B (nginx writes it to disk, then renames it)."""
    blocks = []
    for chunk in chunks:
        blocks.append("\n".join([
            f'url = "https://{b_ip}:{NGINX_FILE_PORT}/received.bin"', "insecure", 'header = "Expect:"',
            'header = "Content-Type: application/octet-stream"', f'upload-file = "{chunk}"',
            'output = "/dev/null"', r'write-out = "%{http_code} %{num_connects} %{size_upload} %{time_total}\n"']))
    path = Path(folder) / f"one-leg-{tag}.curl"
    path.write_text("\nnext\n".join(blocks) + "\n")
    return path


def finish_leg2(process, chunks, statuses=("200",)):
    out, err = process.communicate(timeout=600)
    if process.returncode != 0:
        raise RuntimeError("leg 2 curl failed: " + err)
    lines = out.split("\n")[:-1]
    if len(lines) != len(chunks):
        raise RuntimeError(f"leg 2: {len(lines)} answers for {len(chunks)} chunks")
    seconds = 0.0
    connects = 0
    for line, chunk in zip(lines, chunks):
        status, new_connections, uploaded, total = line.split()
        if status not in statuses or int(uploaded) != chunk.stat().st_size:
            raise RuntimeError(f"leg 2: status {status}, uploaded {uploaded}")
        connects += int(new_connections)
        seconds += float(total)
    if connects != 1:
        # nginx keeps a connection only after it has read the whole body, so one connection for all the
        # chunks also shows that every body was consumed
        raise RuntimeError(f"leg 2 used {connects} connections, expected 1")
    return seconds


def main():
    args = arguments(__doc__, runs=5, parallel_runs=(int, 3, "runs of the 8 simultaneous deliveries (0: none)"),
                     sizes=(str, "1,20,200", "file sizes in MiB for single deliveries"),
                     baseline=(str, "", "another node binary (an earlier build) measured in the same runs, on two "
                                        "more hosts of the LAN: each run then times both, one after the other, and counts their CPU"),
                     pair_sizes=(str, "200", "file sizes in MiB also delivered by the reference pair, with CPU per GiB "
                                             "of both sides (1024 adds the 1 GiB goal; empty: none)"),
                     link=(str, "", "RATEmbit,RTTms: only the delivery over an emulated link of that rate and "
                                    "round trip, against plain TCP over it (e.g. 400mbit,4ms)"),
                     link_size=(int, 200, "the file's size in MiB over the emulated link"),
                     tls_reads=(int, 0, "ROUNDS: only the receiving side's CPU per GiB for each way of handing a "
                                        "socket's bytes to OpenSSL (bench/reference/tls_reads.cpp, on 127.0.0.1)"))
    if args.tls_reads:
        run_tls_reads(args)
        return
    if args.link:
        run_link(args)
        return
    pair_sizes = {int(s) * MIB for s in args.pair_sizes.split(",") if s.strip()}
    single_sizes = sorted({int(s) * MIB for s in args.sizes.split(",")} | pair_sizes)
    sizes = sorted(set(single_sizes) | ({20 * MIB} if args.parallel_runs else set()))
    report = Report("transfer")
    work = Path(tempfile.mkdtemp(prefix="bench-transfer-"))
    try:
        log("writing the payloads")
        files = Files(work, sizes)
        with Lan(hosts=4 if args.baseline else 2) as lan:
            a = lan.hosts[0].start_node("--name", "A")
            b = lan.hosts[1].start_node("--name", "B")
            _, fp_b = connect_and_trust(a, b)
            base = None
            if args.baseline:
                base = start_baseline(lan, args.baseline)
            cert, key = make_certificate(work)
            pair_binary = build_pair(work) if pair_sizes else None
            nginx_a = Nginx(a.host, f"server {{ listen 127.0.0.1:{NGINX_HTTP_PORT}; {SINK_LOCATION} }}")
            nginx_b = None
            nginx_file = None
            try:
                nginx_a.wait_port("127.0.0.1", NGINX_HTTP_PORT)
                nginx_b = Nginx(b.host, f"server {{ listen {b.host.ip}:{NGINX_TLS_PORT} ssl; "
                                        f"ssl_certificate {cert}; ssl_certificate_key {key}; "
                                        f"ssl_protocols TLSv1.2 TLSv1.3; {SINK_LOCATION} }}")
                nginx_b.wait_port(b.host.ip, NGINX_TLS_PORT)
                nginx_file = Nginx(b.host, f"server {{ listen {b.host.ip}:{NGINX_FILE_PORT} ssl; "
                                           f"ssl_certificate {cert}; ssl_certificate_key {key}; "
                                           f"ssl_protocols TLSv1.2 TLSv1.3; "
                                           f"location / {{ root @WWW@; dav_methods PUT; }} }}")
                nginx_file.wait_port(b.host.ip, NGINX_FILE_PORT)
                for size in single_sizes:
                    path, digest, chunks = files.entries[size]
                    leg2_config = write_leg2_config(work, chunks, b.host.ip, f"{size}")
                    one_leg_config = write_one_leg_config(work, chunks, b.host.ip, f"{size}")
                    node_s, leg1_s, leg2_s, node_leg1_s, one_leg_s, base_s = [], [], [], [], [], []
                    node_cpu, pair_s, pair_cpu, base_cpu = [], [], [], []
                    for run in range(args.runs):
                        filename = f"bench-{size // MIB}m-{run}.bin"
                        seconds, sender_cpu, receiver_cpu = timed_node_send(a, b, fp_b, path, filename)
                        node_s.append(seconds)
                        node_cpu.append((sender_cpu, receiver_cpu))
                        check_received(b, filename, digest)
                        if size in pair_sizes:
                            seconds, client_cpu, server_cpu = run_pair(pair_binary, a, b, cert, key, path, size,
                                                                       digest, work / "pair-received.bin")
                            pair_s.append(seconds)
                            pair_cpu.append((client_cpu, server_cpu))
                            log(f"{size // MIB} MiB run {run}: node {node_s[-1]:.3f} s (CPU A {sender_cpu:.2f} s, "
                                f"B {receiver_cpu:.2f} s), reference pair {seconds:.3f} s (CPU client "
                                f"{client_cpu:.2f} s, server {server_cpu:.2f} s)")
                        if base:
                            base_a, base_b, base_fp_b = base
                            seconds, sender_cpu, receiver_cpu = timed_node_send(base_a, base_b, base_fp_b, path,
                                                                                filename)
                            base_s.append(seconds)
                            base_cpu.append((sender_cpu, receiver_cpu))
                            check_received(base_b, filename, digest)
                            log(f"{size // MIB} MiB run {run}: baseline node {base_s[-1]:.3f} s (CPU A "
                                f"{sender_cpu:.2f} s, B {receiver_cpu:.2f} s)")
                        node_leg1_s.append(finish_node_send(send_through_node(a, UNKNOWN_TARGET, path, filename),
                                                            expected="404"))
                        leg1_s.append(finish_leg1(leg1_process(a.host, path), size))
                        leg2_s.append(finish_leg2(leg2_process(a.host, leg2_config), chunks))
                        one_leg_s.append(finish_leg2(leg2_process(a.host, one_leg_config), chunks,
                                                     statuses=("201", "204")))
                        log(f"{size // MIB} MiB run {run}: node {node_s[-1]:.3f} s (its leg 1 "
                            f"{node_leg1_s[-1]:.3f} s), "
                            f"leg1 {leg1_s[-1]:.3f} s, leg2 {leg2_s[-1]:.3f} s, one leg {one_leg_s[-1]:.3f} s")
                    if pair_s:
                        add_pair_rows(report, size, node_s, node_cpu, pair_s, pair_cpu)
                    add_throughput(report, f"{size // MIB} MiB file, one delivery", size, node_s, leg1_s, leg2_s,
                                   len(chunks), goal=size == 200 * MIB, node_leg1_s=node_leg1_s)
                    node = [size / MIB / t for t in node_s]
                    one_leg = [size / MIB / t for t in one_leg_s]
                    goal = size == 200 * MIB
                    report.add(f"{size // MIB} MiB file, one delivery, against one leg", "MiB/s", node,
                               reference=f"nginx, {len(chunks)} TLS keep-alive PUTs into a file", ref_values=one_leg,
                               ratio_values=ratios(node, one_leg), ratio_label="node / one leg",
                               goal="≥ 0.8 × one leg" if goal else "",
                               met=(statistics.median(ratios(node, one_leg)) >= 0.8) if goal else None)
                    if base_s:
                        baseline = [size / MIB / t for t in base_s]
                        report.add(f"{size // MIB} MiB file, one delivery, against the baseline node", "MiB/s", node,
                                   reference=f"baseline node {args.baseline}", ref_values=baseline,
                                   ratio_values=ratios(node, baseline), ratio_label="node / baseline")
                        add_baseline_cpu_rows(report, size, node_cpu, base_cpu)
                if args.parallel_runs:
                    parallel(report, args.parallel_runs, a, b, fp_b, files, work)
            finally:
                nginx_a.stop()
                if nginx_b:
                    nginx_b.stop()
                if nginx_file:
                    nginx_file.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report.write(args.rows)


def start_baseline(lan, binary):
    """A and B from another binary on hosts 3 and 4, trusting each other: (A, B, B's fingerprint)."""
    saved = os.environ["TESSALY_BIN"]
    os.environ["TESSALY_BIN"] = str(Path(binary).resolve())
    try:
        base_a = lan.hosts[2].start_node("--name", "A0")
        base_b = lan.hosts[3].start_node("--name", "B0")
    finally:
        os.environ["TESSALY_BIN"] = saved
    _, fp = connect_and_trust(base_a, base_b)
    return base_a, base_b, fp


def add_throughput(report, figure, size, node_s, leg1_s, leg2_s, chunk_count, goal, node_leg1_s=None):
    node = [size / MIB / s for s in node_s]
    reference = [size / MIB / (l1 + l2) for l1, l2 in zip(leg1_s, leg2_s)]
    report.add(figure, "MiB/s", node, reference=f"nginx, leg 1 + leg 2 ({chunk_count} TLS POSTs)",
               ref_values=reference, ratio_values=ratios(node, reference), ratio_label="node / reference",
               goal="≥ 1.3 × reference" if goal else "",
               met=(statistics.median(ratios(node, reference)) >= 1.3) if goal else None)
    leg1 = [size / MIB / s for s in leg1_s]
    leg2 = [size / MIB / s for s in leg2_s]
    if node_leg1_s:
        node_leg1 = [size / MIB / s for s in node_leg1_s]
        node_leg2 = [size / MIB / (t - l) for t, l in zip(node_s, node_leg1_s) if t > l]
        report.add(figure + ": leg 1 alone (upload to the control port of an unknown target: refused from the "
                   "head, the body read away)", "MiB/s", node_leg1, digits=0, reference="nginx leg 1 (one plain POST)",
                   ref_values=leg1, ratio_values=ratios(node_leg1, leg1), ratio_label="node / nginx")
        report.add(figure + ": leg 2 alone (delivery time minus leg 1)", "MiB/s", node_leg2, digits=0,
                   reference=f"nginx leg 2 ({chunk_count} TLS keep-alive POSTs)", ref_values=leg2,
                   ratio_values=ratios(node_leg2, leg2), ratio_label="node / nginx")
    else:
        report.add(figure + ": reference leg 1 alone (plain HTTP, one POST)", "MiB/s", leg1, digits=0)
        report.add(figure + ": reference leg 2 alone (TLS keep-alive POSTs)", "MiB/s", leg2, digits=0)


def parallel(report, runs, a, b, fp_b, files, work):
    """8 deliveries of 20 MiB started at once; the reference runs 8 of each leg at once."""
    size = 20 * MIB
    count = 8
    path, digest, chunks = files.entries[size]
    leg2_config = write_leg2_config(work, chunks, b.host.ip, "parallel")
    node_s, leg1_s, leg2_s = [], [], []
    for run in range(runs):
        names = [f"bench-8x-{run}-{k}.bin" for k in range(count)]
        start = time.monotonic()
        processes = [send_through_node(a, fp_b, path, name) for name in names]
        for process in processes:
            finish_node_send(process)
        node_s.append(time.monotonic() - start)
        for name in names:
            check_received(b, name, digest)
        start = time.monotonic()
        processes = [leg1_process(a.host, path) for _ in range(count)]
        for process in processes:
            finish_leg1(process, size)
        leg1_s.append(time.monotonic() - start)
        start = time.monotonic()
        processes = [leg2_process(a.host, leg2_config) for _ in range(count)]
        for process in processes:
            finish_leg2(process, chunks)
        leg2_s.append(time.monotonic() - start)
        log(f"8 x 20 MiB run {run}: node {node_s[-1]:.3f} s, leg1 {leg1_s[-1]:.3f} s, leg2 {leg2_s[-1]:.3f} s")
    add_throughput(report, "8 × 20 MiB at once (aggregate)", count * size, node_s, leg1_s, leg2_s,
                   f"8 × {len(chunks)}", goal=False)


if __name__ == "__main__":
    main()
