"""Shared pieces of the benchmarks: the node harness, figures with median and spread, nginx and wrk runners.

Every process of a benchmark (nodes, nginx, curl, wrk) runs inside a network namespace of a harness Lan; the
Lan's close() removes the namespaces and kills what is left in them, and nginx is stopped by PID in a finally.
A benchmark prints its own markdown table; with --rows FILE it also appends its figures as JSON lines, which
bench/run-all gathers into one table.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))
os.environ.setdefault("TESSALY_BIN", str(ROOT / "build" / "tessaly"))
os.environ["TESSALY_BIN"] = str(Path(os.environ["TESSALY_BIN"]).resolve())

import harness  # noqa: E402,F401  (needs the path above; re-exported)
from harness import wait_until, http_request, https_request, send_datagram, make_certificate  # noqa: E402,F401
from harness import proc_status  # noqa: E402,F401

MIB = 1024 * 1024


def arguments(description, **extra):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--rows", help="append the figures as JSON lines to this file")
    parser.add_argument("--runs", type=int, default=extra.pop("runs", 3), help="repetitions per figure")
    for name, (kind, default, text) in extra.items():
        parser.add_argument("--" + name.replace("_", "-"), type=kind, default=default, help=text)
    args = parser.parse_args()
    if not Path(os.environ["TESSALY_BIN"]).is_file():
        sys.exit(f"node binary not found: {os.environ['TESSALY_BIN']} (set TESSALY_BIN)")
    if os.geteuid() != 0:
        sys.exit("benchmarks need root for the network namespaces")
    return args


def log(*parts):
    print("  ..", *parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------- figures


def spread(values, digits):
    """'median (min–max)' of a list, or the one value."""
    if not values:
        return "—"
    fmt = f"{{:.{digits}f}}"
    med = fmt.format(statistics.median(values))
    if len(values) == 1:
        return med
    return f"{med} ({fmt.format(min(values))}–{fmt.format(max(values))})"


class Report:
    """The figures of one benchmark, as table rows."""

    def __init__(self, bench):
        self.bench = bench
        self.rows = []

    def add(self, figure, unit, values, digits=1, reference=None, ref_values=None, ratio_values=None,
            ratio_label="", goal="", met=None, note="", count=None):
        """values: one number per run. ref_values: the reference's numbers of the same runs. ratio_values:
        one ratio per run (node against reference). met: whether the goal is met (None: no goal)."""
        self.rows.append({
            "bench": self.bench, "figure": figure, "unit": unit, "values": values, "digits": digits,
            "reference": reference or "", "ref_values": ref_values or [], "ratio_values": ratio_values or [],
            "ratio_label": ratio_label, "goal": goal, "met": met, "note": note, "runs": count or len(values),
        })

    def write(self, rows_file):
        print(render([*self.rows]))
        if rows_file:
            with open(rows_file, "a") as out:
                for row in self.rows:
                    out.write(json.dumps(row, ensure_ascii=False) + "\n")


def render(rows):
    lines = ["| benchmark | figure | median (min–max) | reference: median (min–max) | ratio: median (min–max) "
             "| runs | goal | goal met |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        d = r["digits"]
        value = f"{spread(r['values'], d)} {r['unit']}"
        reference = ""
        if r["reference"]:
            reference = r["reference"]
            if r["ref_values"]:
                reference += f": {spread(r['ref_values'], d)} {r['unit']}"
        ratio = ""
        if r["ratio_values"]:
            ratio = spread(r["ratio_values"], 2) + (f" ({r['ratio_label']})" if r["ratio_label"] else "")
        met = {True: "met", False: "**not met**", None: ""}[r["met"]]
        figure = r["figure"] + (f" — {r['note']}" if r["note"] else "")
        lines.append(f"| {r['bench']} | {figure} | {value} | {reference} | {ratio} | {r['runs']} | "
                     f"{r['goal']} | {met} |")
    return "\n".join(lines)


def ratios(values, ref_values):
    return [v / r for v, r in zip(values, ref_values) if r]


# ---------------------------------------------------------------------------------------------- nodes


class Lan(harness.Lan):
    """The harness's LAN, which also removes its nodes' working folders (received files included) on close,
    so that repeated benchmark runs leave nothing behind."""

    def close(self):
        nodes = [node for host in self.hosts for node in host.nodes]
        super().close()
        for node in nodes:
            shutil.rmtree(node.workdir, ignore_errors=True)
            for path in (node.stdout_path, node.stderr_path):
                path.unlink(missing_ok=True)


def connect_and_trust(a, b):
    """A adds B by address (the exchange registers both sides), then each trusts the other."""
    status, _, body = a.post_json("/ui/manual-peer", {"ip": b.host.ip})
    if status != 200:
        raise RuntimeError(f"manual-peer failed: {status} {body!r}")
    fp_a = a.identity_file()["fingerprint"]
    fp_b = b.identity_file()["fingerprint"]
    for node, other in ((a, fp_b), (b, fp_a)):
        wait_until(lambda: any(p["fingerprint"] == other for p in node.state()["peers"]), 10,
                   message="peer listed")
        status, _, body = node.post_json("/ui/trust", {"peer_id": other, "trust": True})
        if status != 200:
            raise RuntimeError(f"trust failed: {status} {body!r}")
    return fp_a, fp_b


def reset_peak(pid):
    """Sets VmHWM back to the current resident size, so that the next peak is the next step's own."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of the whole line)


# ---------------------------------------------------------------------------------------------- curl


def curl(host, *args, timeout=600):
    """curl inside the host's namespace; returns its -w output (stdout)."""
    result = host.run("curl", "-sS", *args, timeout=timeout, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"curl failed ({result.returncode}): {result.stderr}")
    return result.stdout


# ---------------------------------------------------------------------------------------------- nginx


class Nginx:
    """nginx from the distribution with a configuration, prefix and temp folders of its own, in a namespace.

    servers: text of the server blocks, where @WWW@ stands for the folder of the given static files. The 'sink' location answers 200 after reading and discarding the body
    (nginx discards an unread body before it reuses a keep-alive connection), which the access log's
    request_length shows; the benchmark checks it."""

    def __init__(self, host, servers, files=None, workers="auto"):
        self.host = host
        self.prefix = Path(tempfile.mkdtemp(prefix="bench-nginx-"))
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi", "logs", "www"):
            (self.prefix / sub).mkdir()
        for relative, content in (files or {}).items():  # static files under www/
            path = self.prefix / "www" / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        servers = servers.replace("@WWW@", str(self.prefix / "www"))
        self.access_log = self.prefix / "logs" / "access.log"
        conf = f"""
user root;
worker_processes {workers};
daemon off;
master_process on;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    client_body_temp_path {self.prefix}/client_body;
    proxy_temp_path {self.prefix}/proxy;
    fastcgi_temp_path {self.prefix}/fastcgi;
    uwsgi_temp_path {self.prefix}/uwsgi;
    scgi_temp_path {self.prefix}/scgi;
    log_format bench '$request_length $status';
    access_log {self.access_log} bench;
    client_max_body_size 0;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    sendfile on;
{servers}
}}
"""
        self.conf = self.prefix / "nginx.conf"
        self.conf.write_text(conf)
        self.stderr = open(self.prefix / "stderr", "wb")
        self.process = host.popen(["nginx", "-p", str(self.prefix), "-c", str(self.conf), "-e",
                                   str(self.prefix / "logs" / "error.log")], stdout=subprocess.DEVNULL,
                                  stderr=self.stderr, stdin=subprocess.DEVNULL)

    def wait_port(self, address, port, timeout=10):
        def probe():
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    raise RuntimeError("nginx exited: " + (self.prefix / "logs" / "error.log").read_text())
                try:
                    socket.create_connection((address, port), timeout=0.5).close()
                    return
                except OSError:
                    time.sleep(0.02)
            raise RuntimeError("nginx did not listen")

        self.host.call(probe)

    def logged_lengths(self):
        """request_length of every logged request, in order."""
        if not self.access_log.exists():
            return []
        return [int(line.split()[0]) for line in self.access_log.read_text().splitlines() if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # master stops its workers
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        shutil.rmtree(self.prefix, ignore_errors=True)


SINK_LOCATION = "location / { client_body_buffer_size 1m; return 200; }"


# ---------------------------------------------------------------------------------------------- wrk

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def wrk(host, url, threads=2, connections=32, seconds=10, headers=None):
    """wrk inside the namespace: requests per second, latency percentiles in ms, error counts. headers: extra
    request headers (a node's control listener needs node.ui_headers())."""
    header_args = [arg for name, value in (headers or {}).items() for arg in ("-H", f"{name}: {value}")]
    result = host.run("wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", *header_args, url,
                      timeout=seconds + 60, text=True)
    if result.returncode != 0:
        raise RuntimeError("wrk failed: " + result.stderr + result.stdout)
    out = result.stdout
    figures = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), "raw": out}
    for pct in ("50", "75", "90", "99"):
        match = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        figures[f"p{pct}"] = float(match.group(1)) * _UNITS[match.group(2)]
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    figures["non2xx"] = int(non2xx.group(1)) if non2xx else 0
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    figures["socket_errors"] = sum(map(int, errors.groups())) if errors else 0
    figures["requests"] = int(re.search(r"(\d+) requests in", out).group(1))
    return figures
