#!/usr/bin/env python3
"""/ui/state of a loaded node under wrk, against nginx serving the same JSON document as a static file.

Node B holds 250 peers registered by crafted beacons, A (a real node, trusted both ways), 50 texts sent by A,
a full log of 100 lines and 20 open incoming transfers (first chunks of files that never complete).
"""
import hashlib
import json
import socket
import statistics
import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import Lan, Nginx, Report, arguments, connect_and_trust, https_request, log, ratios, wait_until, wrk

NGINX_PORT = 9081
PEERS = 250
TEXTS = 50
TRANSFERS = 20


def beacons(b_ip):
    def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for i in range(PEERS):
                beacon = {"name": f"peer-{i:03d}", "ip": f"10.214.{i // 200}.{i % 200 + 1}", "port": 8443,
                          "fingerprint": hashlib.sha256(f"bench-peer-{i}".encode()).hexdigest()}
                sock.sendto(json.dumps(beacon).encode(), (b_ip, 5354))
    return send


def load(a, b, fp_b):
    a.host.call(beacons(b.host.ip))
    wait_until(lambda: len(b.state()["peers"]) >= PEERS + 1, 20, message="250 peers registered")
    for i in range(TEXTS):
        status, _, body = a.post_json("/ui/send-text", {"peer_id": fp_b, "text": f"Тестовое сообщение {i}: "
                                                        + "x" * 40})
        if status != 200:
            raise RuntimeError(f"send-text answered {status} {body!r}")
    for k in range(TRANSFERS):
        # a node keeps at most 16 unfinished transfers per address: they come from both hosts in turn
        sender = (b if k % 2 == 0 else a).host
        status, _, body = sender.call(https_request, b.host.ip, b.p2p_port, "POST", "/p2p/media", b"\0" * 4096, {
            "X-Sender": "A", "X-Filename": f"open-{k}.bin", "X-Transfer-Id": f"bench-open-{k}",
            "X-Offset": "0", "X-Total-Size": str(1 << 20), "Content-Type": "application/octet-stream"})
        if status != 200:
            raise RuntimeError(f"/p2p/media answered {status} {body!r}")
    state = b.state()
    counts = {key: len(state[key]) for key in ("peers", "texts", "transfers", "logs")}
    if counts["peers"] < PEERS + 1 or counts["texts"] != TEXTS or counts["transfers"] != TRANSFERS \
            or counts["logs"] != 100:
        raise RuntimeError(f"B does not hold the intended load: {counts}")
    return counts


def main():
    args = arguments(__doc__, runs=3, seconds=(int, 10, "wrk duration"))
    report = Report("snapshot")
    with Lan(hosts=2) as lan:
        a = lan.hosts[0].start_node("--name", "A")
        b = lan.hosts[1].start_node("--name", "B")
        _, fp_b = connect_and_trust(a, b)
        counts = load(a, b, fp_b)
        status, _, document = b.request("GET", "/ui/state")
        log(f"load {counts}, document {len(document)} bytes")
        nginx = Nginx(b.host, f"server {{ listen 127.0.0.1:{NGINX_PORT}; location / {{ root @WWW@; "
                              "default_type application/json; } }", files={"ui/state": document})
        try:
            nginx.wait_port("127.0.0.1", NGINX_PORT)
            node, ref = [], []
            for run in range(args.runs):
                node.append(wrk(b.host, f"http://127.0.0.1:{b.ui_port}/ui/state", seconds=args.seconds,
                                 headers=b.ui_headers()))
                ref.append(wrk(b.host, f"http://127.0.0.1:{NGINX_PORT}/ui/state", seconds=args.seconds))
                for figures, who in ((node[-1], "node"), (ref[-1], "nginx")):
                    if figures["non2xx"] or figures["socket_errors"]:
                        raise RuntimeError(f"{who}: errors under wrk\n{figures['raw']}")
                log(f"run {run}: node {node[-1]['rps']:.0f} req/s p50 {node[-1]['p50']:.3f} ms; "
                    f"nginx {ref[-1]['rps']:.0f} req/s p50 {ref[-1]['p50']:.3f} ms")
        finally:
            nginx.stop()
    note = (f"{counts['peers']} peers, {counts['texts']} texts, {counts['logs']} log lines, "
            f"{counts['transfers']} transfers; {len(document)} B")
    rps = [f["rps"] for f in node]
    ref_rps = [f["rps"] for f in ref]
    rps_ratio = ratios(rps, ref_rps)
    report.add("/ui/state requests per second (wrk -t2 -c32)", "req/s", rps, digits=0,
               reference="nginx, same document as a static file", ref_values=ref_rps, ratio_values=rps_ratio,
               ratio_label="node / nginx", goal="≥ 0.5 × nginx",
               met=statistics.median(rps_ratio) >= 0.5, note=note)
    for pct in ("50", "75", "90", "99"):
        values = [f[f"p{pct}"] for f in node]
        ref_values = [f[f"p{pct}"] for f in ref]
        goal = "< 1 ms" if pct == "50" else ""
        met = statistics.median(values) < 1.0 if pct == "50" else None
        report.add(f"/ui/state latency p{pct}", "ms", values, digits=3, reference="nginx",
                   ref_values=ref_values, ratio_values=ratios(values, ref_values), ratio_label="node / nginx",
                   goal=goal, met=met)
    report.write(args.rows)


if __name__ == "__main__":
    main()
