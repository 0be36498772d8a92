"""What devices announce and what peers answer, against a real node: no announced name is ever looked up (only
one the user types is), no device can make the node call a third party of the LAN, and an identity answer of
16 MiB costs the node no memory to speak of, whether it comes to a typed address or to polling."""
import json
import shutil
import socket
import threading
import time
import unittest
from pathlib import Path

from harness import FakePeer, Lan, find_peer, https_request, node_pid, proc_status, send_datagram, wait_until

P2P_PORT = 8443
DISCOVERY_PORT = 5354
MIB = 1024 * 1024
POLL_PERIOD = 5


class QueryCounter:
    """A UDP listener on port 53 of a host that counts the DNS queries it gets and never answers them."""

    def __init__(self, host):
        def bind():
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((host.ip, 53))
            sock.settimeout(0.2)
            return sock

        self.sock = host.call(bind)
        self.queries = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.stop.is_set():
            try:
                query, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append(query)

    def names(self):
        """The names asked for, as far as they can be read from the queries (for the failure message)."""
        found = []
        for query in list(self.queries):
            labels, at = [], 12
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
                at += 1 + query[at]
            found.append(".".join(labels))
        return found

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def fingerprint(i):
    return f"{i:064x}"


class ConnectionCounter:
    """A TCP listener on a host that counts the connections it gets and closes each at once."""

    def __init__(self, host, port):
        def bind():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host.ip, port))
            sock.listen(64)
            sock.settimeout(0.2)
            return sock

        self.sock = host.call(bind)
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                self.sock.accept()[0].close()
            except socket.timeout:
                continue
            except OSError:
                return
            self.count += 1

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


class AddressTest(unittest.TestCase):
    def test_no_announced_name_is_ever_looked_up(self):
        with Lan(hosts=2) as lan:
            victim, other = lan.hosts
            # The victim's namespace asks a counter on the other host for every name (ip netns exec puts
            # /etc/netns/NAME/resolv.conf in place of /etc/resolv.conf).
            folder = Path("/etc/netns") / victim.name
            folder.mkdir(parents=True, exist_ok=True)
            counter = None
            try:
                (folder / "resolv.conf").write_text(f"nameserver {other.ip}\noptions timeout:1 attempts:1\n")
                counter = QueryCounter(other)
                node = victim.start_node("--name", "V")
                # The check can fail: a lookup made in the node's namespace reaches the counter.
                victim.run("getent", "hosts", "sanity.tessaly.test")
                wait_until(lambda: counter.queries, 5, message="the sanity lookup at the counter")
                counter.queries.clear()

                names = ["peer.tessaly.test", "localhost", "localhost.", "127.1", "0x7f.1", "2130706433",
                         "printer.local", "10.213.77.200.nip.test"]
                for i, name in enumerate(names):
                    beacon = {"name": f"b{i}", "ip": name, "port": P2P_PORT, "fingerprint": fingerprint(100 + i)}
                    send_datagram(other, victim.ip, DISCOVERY_PORT, json.dumps(beacon).encode())
                    headers = {"X-Node-Fp": fingerprint(200 + i), "X-Node-Name": f"h{i}", "X-Node-Ip": name,
                               "X-Node-Port": str(P2P_PORT)}
                    status, _, _ = node.peer_request("GET", "/p2p/info", headers=headers, address=victim.ip)
                    self.assertEqual(status, 200)
                # Two polling passes over whatever was registered.
                time.sleep(2 * POLL_PERIOD + 1)
                self.assertEqual(counter.names(), [], "names the node looked up")

                peers = {peer["fingerprint"]: peer for peer in node.state()["peers"]}
                for i, name in enumerate(names):
                    # a beacon is registered at its source; a header naming a host registers nothing
                    self.assertEqual(peers[fingerprint(100 + i)]["ips"], [other.ip], name)
                    self.assertNotIn(fingerprint(200 + i), peers, name)

                # What the user types is looked up: the user asked for that host.
                status, _, body = node.post_json("/ui/manual-peer", {"ip": "typed.tessaly.test"})
                self.assertEqual(status, 400, body.decode())
                self.assertTrue(body.decode().startswith("Узел typed.tessaly.test недоступен: "), body.decode())
                self.assertIn("typed.tessaly.test", counter.names())
            finally:
                if counter:
                    counter.close()
                shutil.rmtree(folder, ignore_errors=True)

    def test_no_device_can_aim_polling_at_a_third_party(self):
        with Lan(hosts=3) as lan:
            victim, stranger, third = lan.hosts
            node = victim.start_node("--name", "V")
            counter = ConnectionCounter(third, 9999)
            try:
                # Beacons of the stranger and its identity headers name T, each time as a new device.
                named = []
                for i in range(20):
                    beacon = {"name": f"x{i}", "ip": third.ip, "port": 9999, "fingerprint": fingerprint(300 + i)}
                    send_datagram(stranger, victim.ip, DISCOVERY_PORT, json.dumps(beacon).encode())
                    named.append(fingerprint(300 + i))
                    if i % 5 == 0:
                        headers = {"X-Node-Fp": fingerprint(400 + i), "X-Node-Name": f"h{i}", "X-Node-Ip": third.ip,
                                   "X-Node-Port": "9999"}
                        status, _, _ = stranger.call(https_request, victim.ip, P2P_PORT, "GET", "/p2p/info",
                                                     None, headers, 10)
                        self.assertEqual(status, 200)
                        named.append(fingerprint(400 + i))
                    time.sleep(0.25)
                # Listed where they said, but two polling passes later T has not been called once.
                wait_until(lambda: all(find_peer(node, fp) for fp in named), 5, message="the named devices")
                self.assertTrue(all(find_peer(node, fp)["ips"] == [third.ip] for fp in named))
                time.sleep(2 * POLL_PERIOD + 1)
                self.assertEqual(counter.count, 0, "connections to the third party")

                # A device that announces itself from its own address is polled there as before (and the
                # counter counts).
                beacon = {"name": "T", "ip": third.ip, "port": 9999, "fingerprint": fingerprint(500)}
                send_datagram(third, victim.ip, DISCOVERY_PORT, json.dumps(beacon).encode())
                wait_until(lambda: counter.count > 0, 2 * POLL_PERIOD + 5, message="a poll of T's own beacon")
                self.assertEqual(node.process.poll(), None)
            finally:
                counter.close()

    def test_an_identity_answer_of_16_mib_costs_the_node_nothing(self):
        with Lan(hosts=2) as lan:
            victim, other = lan.hosts
            node = victim.start_node("--name", "V")
            hostile = FakePeer(other, P2P_PORT, b"[" * (16 * MIB))
            try:
                pid = node_pid(node)
                node.state()
                peak_before = proc_status(pid, "VmHWM")
                # A typed address: the answer is refused as unreadable, not as an unreachable node.
                status, _, body = node.post_json("/ui/manual-peer", {"ip": other.ip})
                self.assertEqual((status, body.decode()), (502, "Некорректный JSON от узла"))
                # Polling: a beacon lists the device, and every pass asks it and gets the same answer.
                beacon = {"name": "X", "ip": other.ip, "port": P2P_PORT, "fingerprint": hostile.fingerprint}
                send_datagram(other, victim.ip, DISCOVERY_PORT, json.dumps(beacon).encode())
                wait_until(lambda: find_peer(node, hostile.fingerprint), 5, message="the beacon's peer")
                wait_until(lambda: len(hostile.requests) >= 3, 3 * POLL_PERIOD, message="two polls")
                growth = (proc_status(pid, "VmHWM") - peak_before) / MIB
                # Unbounded, the first answer alone took the node over a gigabyte; the goal is 1 MiB, which
                # the benchmark measures. Here only what no bound would allow fails.
                self.assertLess(growth, 8, f"peak grew by {growth:.1f} MiB")
                self.assertEqual(node.process.poll(), None)
                self.assertEqual(node.state()["peers"][0]["name"], "X")  # nothing was taken from the answers
            finally:
                hostile.close()


if __name__ == "__main__":
    unittest.main()
