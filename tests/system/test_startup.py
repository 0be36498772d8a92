"""Start-up of a whole node in a namespace: the listeners, the log line and banner, the fatal paths."""
import hashlib
import json
import unittest

from harness import Lan, listen_tcp, wait_until

RULE = "=" * 62


def banner_values(stdout):
    """The ten banner lines after the start line, and each one's text from the 32nd character on."""
    lines = stdout.split("\n")
    start = lines.index(RULE)
    banner = lines[start:start + 10]
    return lines[:start], banner, [line[31:] for line in banner]


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=1)
        self.addCleanup(self.lan.close)
        self.host = self.lan.hosts[0]

    def test_serves_the_control_listener_and_prints_the_banner(self):
        node = self.host.start_node("--name", "Кухня", "--p2p-port", "9443", "--ui-port", "9080")
        status, headers, body = node.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue((node.workdir / "received_media").is_dir())

        identity = node.identity_file()
        cert = bytes.fromhex(identity["cert_hex"])
        self.assertEqual(identity["fingerprint"], hashlib.sha256(cert).hexdigest())
        pin = identity["fingerprint"][:8].upper()

        wait_until(lambda: node.stdout().count("\n") >= 11, 20, message="banner")
        before, banner, values = banner_values(node.stdout())
        self.assertEqual(before, [f"[LOG] Узел 'Кухня' запущен на {self.host.ip}:9443 (PIN: {pin})"])
        self.assertEqual(banner[0], RULE)
        self.assertEqual(banner[1], " Устройство:                   Кухня")
        self.assertEqual(values[1:7], ["Кухня", "https://0.0.0.0:9443", self.host.ip, f"[ {pin} ]",
                                       ".identity_9443.json", "./received_media/"])
        self.assertEqual(banner[7], "-" * 62)
        self.assertEqual(banner[8], f" ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: http://127.0.0.1:9080/?k={node.secret()}")
        self.assertEqual(banner[9], RULE)

        # The peer listener answers over TLS with the node's identity.
        status, _, body = node.peer_request("GET", "/p2p/info")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["fingerprint"], identity["fingerprint"])

    def test_ui_port_in_use_is_fatal_after_the_banner(self):
        blocker = self.host.call(listen_tcp, 9080, "127.0.0.1")
        self.addCleanup(blocker.close)
        node = self.host.start_node("--ui-port", "9080", wait=False)
        self.assertNotEqual(node.wait_exit(), 0)
        self.assertTrue(node.stderr().startswith("Не удалось открыть порт локального UI: "), node.stderr())
        self.assertIn(f" ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: http://127.0.0.1:9080/?k={node.secret()}\n", node.stdout())

    def test_an_address_that_is_no_ip_literal_is_fatal(self):
        node = self.host.start_node("--ip", "10.0.0.300", wait=False)
        self.assertNotEqual(node.wait_exit(), 0)
        self.assertEqual(node.stderr(), "Некорректный адрес P2P: 10.0.0.300:8443\n")
        self.assertTrue((node.workdir / "received_media").is_dir())
        self.assertNotIn(RULE, node.stdout())

    def test_p2p_port_in_use_keeps_the_control_page(self):
        blocker = self.host.call(listen_tcp, 8443)
        self.addCleanup(blocker.close)
        node = self.host.start_node()
        wait_until(lambda: "Ошибка P2P HTTPS-сервера: " in node.stderr(), 10, message="peer server failure")
        status, _, _ = node.request("GET", "/")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
