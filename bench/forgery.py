#!/usr/bin/env python3
"""Forgery: an attacker on the bridge posts texts with the sender_fp of a peer the victim trusts (without a
client certificate and with one of its own), or floods beacons that carry that peer's fingerprint and the
attacker's address. Figures: what the victim kept of the forgeries, how many real deliveries got through, and
the real deliveries' time against the same deliveries without the attack, measured in the same run.
"""
import json
import socket
import ssl
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

from common import Lan, Report, arguments, connect_and_trust, log, make_certificate, ratios
from harness import find_peer, post_text_as, send_text
from harness import wait_until as harness_wait

P2P_PORT = 8443
DISCOVERY_PORT = 5354
SENDS = 8


def timed_sends(sender, target_fp, label):
    """SENDS texts one after the other: (milliseconds per send, number delivered)."""
    started = time.monotonic()
    delivered = sum(send_text(sender, target_fp, f"{label} {i}")[0] == 200 for i in range(SENDS))
    return (time.monotonic() - started) * 1000 / SENDS, delivered


def during(attack, work):
    """Runs work() while attack(stop) runs in a thread; returns work's result."""
    stop = threading.Event()
    thread = threading.Thread(target=attack, args=(stop,), daemon=True)
    thread.start()
    try:
        return work()
    finally:
        stop.set()
        thread.join()


def main():
    args = arguments(__doc__, runs=3)
    report = Report("forgery")
    figures = {"stored": [], "posted": [], "text_ms": [], "text_ref": [], "text_ok": [], "beacon_ms": [],
               "beacon_ref": [], "beacon_ok": [], "first": [], "renamed": []}
    for run in range(args.runs):
        with Lan(hosts=3) as lan:
            victim = lan.hosts[0].start_node("--name", "Victim")
            real = lan.hosts[1].start_node("--name", "Bob")
            attacker = lan.hosts[2]
            fp_victim, fp_real = connect_and_trust(victim, real)
            folder = tempfile.TemporaryDirectory(prefix="bench-forgery-")
            certificate = make_certificate(folder.name)
            forged = {"sender": "Bob", "sender_fp": fp_real, "text": "forged"}
            statuses = []

            def forge(stop):
                while not stop.is_set():
                    statuses.append(post_text_as(attacker, victim.host.ip, forged))
                    statuses.append(post_text_as(attacker, victim.host.ip, forged, certificate))

            send_text(real, fp_victim, "warm-up")
            ref_ms, _ = timed_sends(real, fp_victim, "quiet")
            def under_forgery():
                harness_wait(lambda: len(statuses) >= 20, 60)  # the attack is well under way
                return timed_sends(real, fp_victim, "under forgery")

            ms, ok = during(forge, under_forgery)
            stored = sum(t["text"] == "forged" for t in victim.state()["texts"])
            figures["stored"].append(stored)
            figures["posted"].append(len(statuses))
            figures["text_ms"].append(ms)
            figures["text_ref"].append(ref_ms)
            figures["text_ok"].append(ok)

            beacon = json.dumps({"name": "Peer ✔ Банк", "ip": attacker.ip, "port": P2P_PORT,
                                 "fingerprint": fp_real}).encode()

            def flood(stop):
                def body():
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                        while not stop.is_set():
                            sock.sendto(beacon, (victim.host.ip, DISCOVERY_PORT))
                            time.sleep(0.001)

                attacker.call(body)

            ref_ms, _ = timed_sends(victim, fp_real, "quiet")
            ms, ok = during(flood, lambda: (time.sleep(1.0), timed_sends(victim, fp_real, "under beacons"))[1])
            entry = find_peer(victim, fp_real)
            figures["beacon_ms"].append(ms)
            figures["beacon_ref"].append(ref_ms)
            figures["beacon_ok"].append(ok)
            figures["first"].append(1 if entry["ips"][0] == real.host.ip else 0)
            figures["renamed"].append(0 if entry["name"] == "Bob" else 1)
            log(f"run {run}: {stored} of {len(statuses)} forged texts stored; texts {figures['text_ok'][-1]}/{SENDS} "
                f"in {figures['text_ms'][-1]:.1f} ms (quiet {figures['text_ref'][-1]:.1f}); under beacons {ok}/{SENDS} "
                f"in {ms:.1f} ms (quiet {ref_ms:.1f}), real address first: {bool(figures['first'][-1])}, "
                f"name kept: {not figures['renamed'][-1]}")
    report.add("forged texts with a trusted peer's sender_fp kept by the victim", "texts", figures["stored"],
               digits=0, note=f"of {min(figures['posted'])}–{max(figures['posted'])} posted per run", goal="0",
               met=max(figures["stored"]) == 0)
    report.add(f"real peer's texts delivered during the forgery (of {SENDS})", "texts", figures["text_ok"], digits=0,
               goal=f"{SENDS}", met=min(figures["text_ok"]) == SENDS)
    report.add("real peer's text delivery during the forgery", "ms", figures["text_ms"], digits=1,
               reference="same sends, no attack", ref_values=figures["text_ref"],
               ratio_values=ratios(figures["text_ms"], figures["text_ref"]), ratio_label="attack / quiet")
    report.add(f"sends to the trusted peer during a beacon flood with its fingerprint (of {SENDS})", "texts",
               figures["beacon_ok"], digits=0, goal=f"{SENDS}", met=min(figures["beacon_ok"]) == SENDS)
    report.add("send to the trusted peer during the beacon flood", "ms", figures["beacon_ms"], digits=1,
               reference="same sends, no attack", ref_values=figures["beacon_ref"],
               ratio_values=ratios(figures["beacon_ms"], figures["beacon_ref"]), ratio_label="attack / quiet")
    report.add("runs where the real address stayed first and the name was kept", "runs",
               [sum(f and not r for f, r in zip(figures["first"], figures["renamed"]))], digits=0,
               goal=f"{args.runs}", met=all(figures["first"]) and not any(figures["renamed"]), count=args.runs)
    report.write(args.rows)


if __name__ == "__main__":
    main()
