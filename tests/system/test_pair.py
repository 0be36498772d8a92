"""Pairing by a code between real nodes: A shows its code, the code's text is handed to B, and one request on B
makes both trust each other; a code whose fingerprint the server at the address does not have, a wrong secret
and a node of the original protocol trust nothing."""
import json
import os
import threading
import unittest

from harness import Lan, find_peer, send_text
from old_peer import OldPeer


def code_fields(code):
    scheme, version, rest = code.split(":", 2)
    address, port, fingerprint, secret = rest.rsplit(":", 3)
    return scheme, version, address, port, fingerprint, secret


def with_fields(code, fingerprint=None, secret=None):
    scheme, version, address, port, fp, sec = code_fields(code)
    return ":".join([scheme, version, address, port, fingerprint or fp, secret or sec])


class PairTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.a = self.lan.hosts[0].start_node("--name", "Алиса")
        self.b = self.lan.hosts[1].start_node("--name", "Bob")
        self.fp_a = self.a.identity_file()["fingerprint"]
        self.fp_b = self.b.identity_file()["fingerprint"]

    def show_code(self, node):
        status, _, body = node.request("POST", "/ui/pair-code")
        self.assertEqual(status, 200, body.decode())
        shown = json.loads(body)
        self.assertTrue(shown["svg"].startswith("<svg "), shown["svg"][:80])
        self.assertGreater(shown["expires_in"], 290)
        return shown["code"]

    def pair(self, node, code):
        status, _, body = node.post_json("/ui/pair", {"code": code})
        return status, body.decode()

    def code_state(self, node):
        status, _, body = node.request("GET", "/ui/pair-code")
        self.assertEqual(status, 200)
        return json.loads(body)

    def trusted(self, node, fingerprint):
        entry = find_peer(node, fingerprint)
        return bool(entry and entry["verified"])

    def assert_nothing_trusted(self):
        self.assertFalse(self.trusted(self.a, self.fp_b))
        self.assertFalse(self.trusted(self.b, self.fp_a))

    def test_one_scan_pairs_both_ways(self):
        code = self.show_code(self.a)
        _, version, address, port, fingerprint, secret = code_fields(code)
        self.assertEqual((version, address, port, fingerprint), ("1", self.a.host.ip, "8443", self.fp_a.upper()))
        self.assertEqual(len(secret), 32)
        self.assertEqual(self.code_state(self.a)["state"], "waiting")

        status, body = self.pair(self.b, code)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["message"], "Сопряжено с 'Алиса'")
        self.assertTrue(self.trusted(self.b, self.fp_a))
        self.assertTrue(self.trusted(self.a, self.fp_b))
        shown = self.code_state(self.a)
        self.assertEqual((shown["state"], shown["message"], shown["peer_id"]),
                         ("paired", "Сопряжено с 'Bob'", self.fp_b))

        # the trust is real and kept: texts go both ways, and both trust files name the other
        self.assertEqual(send_text(self.a, self.fp_b, "привет")[0], 200)
        self.assertEqual(send_text(self.b, self.fp_a, "hello")[0], 200)
        for node, other in ((self.a, self.fp_b), (self.b, self.fp_a)):
            self.assertIn(other, (node.workdir / ".trusted_8443.json").read_text())
            # the secret is in no log line, in either case
            self.assertNotIn(secret, node.stdout())
            self.assertNotIn(secret.lower(), node.stdout())

        # the code pairs once: presented again, it is refused by A
        status, body = self.pair(self.b, code)
        self.assertEqual(status, 502, body)
        self.assertIn("уже использован", body)

        # trust stays revocable as before
        status, _, _ = self.b.post_json("/ui/trust", {"peer_id": self.fp_a, "trust": False})
        self.assertEqual(status, 200)
        self.assertFalse(self.trusted(self.b, self.fp_a))

    def test_an_impostor_at_the_address_trusts_nothing(self):
        code = self.show_code(self.a)
        # the server at A's address does not hold this certificate
        forged = with_fields(code, fingerprint=os.urandom(32).hex().upper())
        status, body = self.pair(self.b, forged)
        self.assertEqual(status, 502, body)
        self.assertIn("не тот сертификат", body)
        self.assert_nothing_trusted()
        # the secret never left B: A's code still waits and pairs the right device
        self.assertEqual(self.code_state(self.a)["state"], "waiting")
        status, body = self.pair(self.b, code)
        self.assertEqual(status, 200, body)
        self.assertTrue(self.trusted(self.a, self.fp_b) and self.trusted(self.b, self.fp_a))

    def test_a_wrong_or_retired_secret_trusts_nothing(self):
        first = self.show_code(self.a)
        cases = [("wrong", with_fields(first, secret=os.urandom(16).hex().upper()), "Неверный код")]
        second = self.show_code(self.a)  # retires the first code
        cases.append(("retired", first, "истёк"))
        for label, code, says in cases:
            with self.subTest(label):
                status, body = self.pair(self.b, code)
                self.assertEqual(status, 502, body)
                self.assertIn("Устройство отклонило сопряжение", body)
                self.assertIn(says, body)
                self.assert_nothing_trusted()
                # B knows A now (its identity was asked), but the trust the attempt gave was withdrawn
                self.assertIsNotNone(find_peer(self.b, self.fp_a))
                trust_file = self.b.workdir / ".trusted_8443.json"
                self.assertNotIn(self.fp_a, trust_file.read_text() if trust_file.exists() else "")
        status, body = self.pair(self.b, second)
        self.assertEqual(status, 200, body)

    def test_two_scans_of_one_code_at_once_leave_the_pairing_made(self):
        # a double tap: the second scan must not undo, with its spent secret, the trust the first one gave
        code = self.show_code(self.a)
        results = [None, None]

        def scan(i):
            results[i] = self.pair(self.b, code)

        threads = [threading.Thread(target=scan, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        statuses = sorted(status for status, _ in results)
        self.assertEqual(statuses[0], 200, results)
        # refused as underway, or (when the first had ended already) as a code used once
        self.assertIn(statuses[1], (409, 502), results)
        self.assertTrue(self.trusted(self.b, self.fp_a), results)
        self.assertTrue(self.trusted(self.a, self.fp_b), results)
        self.assertIn(self.fp_a, (self.b.workdir / ".trusted_8443.json").read_text())

    def test_bad_codes_are_refused_before_anything_is_sent(self):
        for code in ("", "hello", with_fields(self.show_code(self.a), secret="00"),
                     "TESSALY:1:" + self.a.host.ip + ":8443:" + self.fp_b + ":" + "0" * 32):
            with self.subTest(code=code[:30]):
                status, body = self.pair(self.b, code)
                self.assertEqual(status, 400, body)
                self.assertTrue(body)
        # (the last names B's own certificate: refused as this device's own code); no secret reached A
        self.assertEqual(self.code_state(self.a)["state"], "waiting")


class PairWithOldPeerTest(unittest.TestCase):
    def test_a_node_of_the_original_protocol_is_registered_not_trusted(self):
        lan = Lan(hosts=2)
        self.addCleanup(lan.close)
        node = lan.hosts[0].start_node("--name", "Bob")
        old = OldPeer(lan.hosts[1])
        self.addCleanup(old.close)
        code = f"TESSALY:1:{lan.hosts[1].ip}:8443:{old.fingerprint.upper()}:{os.urandom(16).hex().upper()}"
        status, _, body = node.post_json("/ui/pair", {"code": code})
        body = body.decode()
        self.assertEqual(status, 502, body)
        self.assertIn("не поддерживает сопряжение по коду", body)
        self.assertIn("обновите программу", body)
        entry = find_peer(node, old.fingerprint)
        self.assertIsNotNone(entry)
        self.assertFalse(entry["verified"])
        self.assertNotIn(old.fingerprint, (node.workdir / ".trusted_8443.json").read_text()
                         if (node.workdir / ".trusted_8443.json").exists() else "")


if __name__ == "__main__":
    unittest.main()
