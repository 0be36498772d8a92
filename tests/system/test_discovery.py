"""Discovery and polling between whole nodes on one bridge, each in its own namespace."""
import json
import signal
import socket
import time
import unittest
from pathlib import Path

from harness import FakePeer, Lan, send_datagram, wait_until

BEACON_PERIOD = 3
DISCOVERY_PORT = 5354
RECEIVE_QUEUE_REQUEST = 1 << 20  # what the node asks of the kernel for its beacon socket


def peers_by_fingerprint(node):
    return {peer["fingerprint"]: peer for peer in node.state()["peers"]}


def udp_counters(pid):
    """The Udp counters of /proc/net/snmp in the namespace of the process."""
    lines = [line.split() for line in Path(f"/proc/{pid}/net/snmp").read_text().splitlines()
             if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def discovery_queue_bytes(pid):
    """Bytes waiting in the receive queues of the discovery port's sockets in the process's namespace."""
    total = 0
    for line in Path(f"/proc/{pid}/net/udp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == DISCOVERY_PORT:
            total += int(fields[4].split(":")[1], 16)
    return total


class DiscoveryTest(unittest.TestCase):
    def test_nodes_find_each_other_by_beacons_alone(self):
        for count in (2, 3):
            with self.subTest(nodes=count), Lan(hosts=count) as lan:
                self.check_discovery(lan)

    def check_discovery(self, lan):
        nodes = [host.start_node("--name", f"N{i}") for i, host in enumerate(lan.hosts)]
        started = time.monotonic()
        identities = [node.identity_file()["fingerprint"] for node in nodes]

        def everyone_listed():
            return all(len(peers_by_fingerprint(node)) == len(nodes) - 1 for node in nodes)

        # within one beacon period (plus the time to start the nodes one after the other)
        wait_until(everyone_listed, BEACON_PERIOD + 2, interval=0.1, message="every node listing the others")
        self.assertLess(time.monotonic() - started, BEACON_PERIOD + 2)
        for i, node in enumerate(nodes):
            peers = peers_by_fingerprint(node)
            self.assertNotIn(identities[i], peers, "a node never lists itself")
            for j, other in enumerate(nodes):
                if i == j:
                    continue
                peer = peers[identities[j]]
                self.assertEqual(peer["name"], f"N{j}")
                self.assertEqual(peer["pin_code"], identities[j][:8].upper())
                self.assertEqual(peer["ips"], [lan.hosts[j].ip])
                self.assertEqual(peer["port"], 8443)
                self.assertTrue(peer["online"])
                self.assertFalse(peer["verified"])

    def test_a_stopped_node_goes_offline_and_a_live_one_stays_online(self):
        with Lan(hosts=3) as lan:
            a, b, c = (host.start_node("--name", name) for host, name in zip(lan.hosts, "ABC"))
            fp_b, fp_c = b.identity_file()["fingerprint"], c.identity_file()["fingerprint"]
            wait_until(lambda: {fp_b, fp_c} <= set(peers_by_fingerprint(a)), 15, message="discovery")
            c.stop()
            stopped = time.monotonic()
            # offline once silent for more than 15 s, noticed by the next polling pass (every 5 s + probe time)
            wait_until(lambda: not peers_by_fingerprint(a)[fp_c]["online"], 30, interval=0.5, message="C offline")
            self.assertGreater(time.monotonic() - stopped, 15)
            self.assertTrue(peers_by_fingerprint(a)[fp_b]["online"])

    def test_a_peer_answering_only_at_its_second_address_is_polled_there(self):
        with Lan(hosts=2) as lan:
            node = lan.hosts[0].start_node("--name", "A")
            fake_fp = "ab" * 32
            fake = FakePeer(lan.hosts[1], 8443, {"fingerprint": fake_fp, "name": "Fake", "port": 8443})
            self.addCleanup(fake.close)
            silent = f"10.213.{lan.subnet}.200"  # nobody has it: the probe fails
            for ip in (lan.hosts[1].ip, silent):  # the address seen last comes first
                beacon = {"name": "Fake", "ip": ip, "port": 8443, "fingerprint": fake_fp}
                send_datagram(lan.hosts[1], lan.hosts[0].ip, DISCOVERY_PORT, json.dumps(beacon).encode())
            wait_until(lambda: peers_by_fingerprint(node).get(fake_fp, {}).get("ips") == [silent, lan.hosts[1].ip],
                       3, message="both addresses, silent one first")
            wait_until(lambda: peers_by_fingerprint(node)[fake_fp]["ips"] == [lan.hosts[1].ip, silent], 20,
                       interval=0.3, message="the answering address moved to the front")
            polled = [r for r in fake.requests if r[1] == "/p2p/info"]
            self.assertTrue(polled)
            headers = polled[0][2]
            self.assertEqual(headers["X-Node-Fp"], node.identity_file()["fingerprint"])
            self.assertEqual(headers["X-Node-Name"], "A")
            self.assertEqual(headers["X-Node-Ip"], lan.hosts[0].ip)
            self.assertEqual(headers["X-Node-Port"], "8443")

    def test_crafted_datagrams_are_accepted_or_dropped(self):
        with Lan(hosts=2) as lan:
            node = lan.hosts[0].start_node("--name", "A")
            sender = lan.hosts[1]

            def fp(i):
                return f"{i:02x}" * 32

            near = sender.ip.rsplit(".", 1)[0].encode() + b".201"  # another host of the sender's subnet
            cases = [
                (b'{"fingerprint":"%s","port":9000,"ip":"%s","name":"order"}' % (fp(1).encode(), near), True),
                (b'{"name":"extra","ip":"10.9.9.2","port":9000,"fingerprint":"%s","x":[1]}' % fp(2).encode(), True),
                (b' {"name":"space","ip":"","port":9000,"fingerprint":"%s"}\n' % fp(3).encode(), True),
                (b'{"name":"big","ip":"10.9.9.4","port":70000,"fingerprint":"%s"}' % fp(4).encode(), False),
                (b'{"name":"str","ip":"10.9.9.5","port":"8443","fingerprint":"%s"}' % fp(5).encode(), False),
                (b'{"name":"dup","name":"x","ip":"10.9.9.6","port":1,"fingerprint":"%s"}' % fp(6).encode(), False),
                (b'{"name":"tail","ip":"10.9.9.7","port":1,"fingerprint":"%s"}x' % fp(7).encode(), False),
                (b'{"name":"nofp","ip":"10.9.9.8","port":1}', False),
                (b'{"name":"%s","ip":"10.9.9.9","port":1,"fingerprint":"%s"}' % (b"n" * 3000, fp(9).encode()),
                 False),
            ]
            # A good beacon sent after all the others: one receiver takes the datagrams in their order, so once it
            # is listed every case before it has been decided.
            # An address off the datagram's subnet, a name or a loopback one is replaced by the source: a beacon
            # cannot make the node call a third party, resolve a name or reach its own loopback.
            elsewhere = [(11, b"10.9.9.11"), (12, b"localhost"), (13, b"127.0.0.2"), (14, b"0x7f.1"),
                         (15, b"255.255.255.255"), (16, b"224.0.0.251")]
            cases += [(b'{"name":"far","ip":"%s","port":9000,"fingerprint":"%s"}' % (ip, fp(i).encode()), True)
                      for i, ip in elsewhere]
            sentinel = b'{"name":"last","ip":"10.9.9.10","port":9000,"fingerprint":"%s"}' % fp(10).encode()
            for payload in [payload for payload, _ in cases] + [sentinel]:
                send_datagram(sender, lan.hosts[0].ip, DISCOVERY_PORT, payload)
            accepted = {fp(1), fp(2), fp(3), fp(10)} | {fp(i) for i, _ in elsewhere}
            wait_until(lambda: accepted <= set(peers_by_fingerprint(node)), 10, message="accepted beacons")
            peers = peers_by_fingerprint(node)
            for i in (4, 5, 6, 7, 9):
                self.assertNotIn(fp(i), peers)
            self.assertEqual(peers[fp(1)]["ips"], [near.decode()])
            self.assertEqual(peers[fp(3)]["ips"], [sender.ip], "an empty ip is replaced by the source address")
            for i, ip in elsewhere:
                self.assertEqual(peers[fp(i)]["ips"], [sender.ip], ip)

    def test_a_round_of_a_large_lan_reaching_a_node_without_cpu_is_all_listed(self):
        """The beacons of a 250-node LAN, two per node as the senders send them, arrive while the node is
        stopped (as one that gets no core on a busy machine): the kernel keeps them all and the node lists every
        sender once it runs again."""
        count = 250
        cap = int(Path("/proc/sys/net/core/rmem_max").read_text())
        if 2 * min(RECEIVE_QUEUE_REQUEST, cap) < 1 << 20:
            self.skipTest(f"net.core.rmem_max ({cap} bytes) caps the receive queue below 1 MiB")
        with Lan(hosts=2) as lan:
            node = lan.hosts[0].start_node("--name", "A")
            beacons = [json.dumps({"name": f"n{i}", "ip": "", "port": 8443, "fingerprint": f"{i + 1:064x}"}).encode()
                       for i in range(count)]

            def send_round():
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                    sock.bind((lan.hosts[1].ip, 0))  # the limited broadcast leaves by the address's interface
                    for beacon in beacons:
                        sock.sendto(beacon, (f"10.213.{lan.subnet}.255", DISCOVERY_PORT))
                        sock.sendto(beacon, ("255.255.255.255", DISCOVERY_PORT))

            pid = node.process.pid
            dropped_before = udp_counters(pid)["RcvbufErrors"]
            node.process.send_signal(signal.SIGSTOP)
            try:
                lan.hosts[1].call(send_round)
                sizes = []

                def settled():  # the queue stops growing once the bridge has handed over every datagram
                    sizes.append(discovery_queue_bytes(pid))
                    return len(sizes) >= 2 and sizes[-1] == sizes[-2] > 0

                wait_until(settled, 10, interval=0.2, message="the round queued at the stopped node")
            finally:
                node.process.send_signal(signal.SIGCONT)
            wanted = {f"{i + 1:064x}" for i in range(count)}
            wait_until(lambda: wanted <= set(peers_by_fingerprint(node)), 30, interval=0.5,
                       message=f"all {count} senders listed")
            self.assertEqual(udp_counters(pid)["RcvbufErrors"], dropped_before, "beacons dropped by the kernel")
            self.assertEqual(peers_by_fingerprint(node)[f"{1:064x}"]["ips"], [lan.hosts[1].ip])


if __name__ == "__main__":
    unittest.main()
