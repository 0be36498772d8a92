"""The control page's secret on a whole node: the file beside the identity, the printed address, the cookie
that address gives, the refusal of everyone else, and a restart that keeps all of it."""
import os
import stat
import unittest
import urllib.parse

from harness import Lan

SECRET_LINE = " ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: "


class ControlSecretTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=1)
        self.addCleanup(self.lan.close)
        self.node = self.lan.hosts[0].start_node("--name", "Кухня", "--p2p-port", "9443", "--ui-port", "9080")

    def test_the_secret_file_is_the_owners_alone_and_survives_a_restart(self):
        path = self.node.workdir / ".ui_secret_9443"
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        secret = path.read_text().strip()
        self.assertRegex(secret, r"^[0-9a-f]{32}$")
        self.assertEqual(self.node.page_address(), f"http://127.0.0.1:9080/?k={secret}")
        # Printed once, in the banner: the log lines never carry it.
        self.assertEqual(self.node.stdout().count(secret), 1)
        self.assertNotIn(secret, self.node.stderr())

        self.node.restart()
        self.assertEqual(path.read_text().strip(), secret)
        self.assertEqual(self.node.stdout().count(secret), 1)
        status, _, _ = self.node.request("GET", "/ui/state")
        self.assertEqual(status, 200)

    def test_the_printed_address_gives_the_cookie_and_nothing_works_without_it(self):
        address = urllib.parse.urlsplit(self.node.page_address())
        status, headers, _ = self.node.request("GET", f"/?{address.query}", secret=False)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertEqual(cookie, f"tessaly_k_9080={self.node.secret()}; HttpOnly; SameSite=Strict; Path=/")

        status, _, page = self.node.request("GET", "/", headers={"Cookie": cookie.split(";")[0]}, secret=False)
        self.assertEqual(status, 200)
        self.assertIn("<!DOCTYPE html>", page.decode())

        for method, path in [("GET", "/"), ("GET", "/ui/state"), ("POST", "/ui/clear-ram"),
                             ("POST", "/ui/ping"), ("GET", "/ui/files/x.txt")]:
            status, _, body = self.node.request(method, path, secret=False)
            self.assertEqual(status, 401, path)
            self.assertIn("который узел напечатал при запуске", body.decode(), path)
        status, _, _ = self.node.request("GET", "/ui/state", headers={"Cookie": "tessaly_k_9080=" + "0" * 32},
                                         secret=False)
        self.assertEqual(status, 401)
        # Nothing was done for the refused requests.
        self.assertNotIn("Текстовый буфер в ОЗУ очищен", self.node.stdout())


if __name__ == "__main__":
    unittest.main()
