"""Start-up of a whole node in a namespace: the listeners, the log line and banner, the fatal paths."""
import hashlib
import json
import shutil
import signal
import tempfile
import unittest
from pathlib import Path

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

    def test_p2p_port_in_use_is_fatal_before_the_banner(self):
        blocker = self.host.call(listen_tcp, 8443)
        self.addCleanup(blocker.close)
        node = self.host.start_node(wait=False)
        self.assertNotEqual(node.wait_exit(), 0)
        self.assertTrue(node.stderr().startswith("Ошибка P2P HTTPS-сервера: "), node.stderr())
        self.assertNotIn(RULE, node.stdout())

    def test_sigint_and_sigterm_stop_the_node_cleanly(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                node = self.host.start_node("--name", name)
                identity = node.identity_file()
                node.process.send_signal(sig)
                self.assertEqual(node.wait_exit(), 0, node.stderr())
                lines = node.stdout().split("\n")
                stopping = lines.index(f"[LOG] Получен сигнал {name}: узел останавливается")
                self.assertEqual(lines[stopping + 1], "[LOG] Узел остановлен")
                self.assertEqual(node.stderr(), "")
                # what it keeps is there and whole: the identity as it was, the (empty) trusted list
                self.assertEqual(node.identity_file(), identity)
                trusted = json.loads((node.workdir / ".trusted_8443.json").read_text())
                self.assertEqual(trusted, {"trusted": []})

    def test_a_damaged_identity_file_is_kept_beside_and_logged(self):
        workdir = Path(tempfile.mkdtemp(prefix="tessaly-node-"))
        self.addCleanup(shutil.rmtree, workdir, True)
        (workdir / ".identity_8443.json").write_text('{"cert_hex": "zz"}')
        node = self.host.start_node(workdir=workdir)
        wait_until(lambda: "Файл идентичности" in node.stdout(), 10, message="identity log line")
        self.assertIn("[LOG] Файл идентичности .identity_8443.json повреждён (", node.stdout())
        self.assertIn("создана новая идентичность с новым PIN, прежний файл сохранён как "
                      ".identity_8443.json.damaged\n", node.stdout())
        self.assertEqual((workdir / ".identity_8443.json.damaged").read_text(), '{"cert_hex": "zz"}')
        self.assertEqual(len(node.identity_file()["fingerprint"]), 64)


if __name__ == "__main__":
    unittest.main()
