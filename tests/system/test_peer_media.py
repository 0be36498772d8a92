"""Media reception over real TLS, HTTP/2 and HTTP/1.1, against a node in a namespace."""
import hashlib
import http.client
import os
import shutil
import ssl
import tempfile
import unittest
from pathlib import Path

from harness import Lan

CHUNK = 512 * 1024
CHUNKS = 128  # 64 MiB


def chunk_headers(transfer_id, offset, total):
    return {"X-Sender": "Test%20Client", "X-Filename": "big%20file.bin", "X-Transfer-Id": transfer_id,
            "X-Offset": str(offset), "X-Total-Size": str(total), "Content-Type": "application/octet-stream"}


def send_http1(address, port, data, transfer_id):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection(address, port, timeout=30, context=context)
    statuses = []
    try:
        for index in range(CHUNKS):
            offset = index * CHUNK
            connection.request("POST", "/p2p/media", body=data[offset:offset + CHUNK],
                               headers=chunk_headers(transfer_id, offset, len(data)))
            response = connection.getresponse()
            response.read()
            statuses.append(response.status)
    finally:
        connection.close()
    return statuses


class PeerMediaTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.node = self.lan.hosts[0].start_node("--name", "B")
        self.data = os.urandom(CHUNK * CHUNKS)
        self.digest = hashlib.sha256(self.data).hexdigest()

    def received(self):
        folder = self.node.workdir / "received_media"
        return sorted(p for p in folder.iterdir())

    def assert_one_complete_file(self):
        files = self.received()
        self.assertEqual(len(files), 1, files)
        self.assertTrue(files[0].name.endswith("_big file.bin"), files[0].name)
        self.assertEqual(hashlib.sha256(files[0].read_bytes()).hexdigest(), self.digest)
        media = self.node.state()["media"]
        self.assertEqual(media[0]["filename"], files[0].name)
        self.assertEqual(media[0]["size"], len(self.data))
        self.assertEqual(media[0]["sender"], "Test Client")

    def test_http2_chunks_arrive_byte_identical(self):
        folder = Path(tempfile.mkdtemp(prefix="tessaly-chunks-"))
        self.addCleanup(shutil.rmtree, folder, True)  # 64 MiB of chunks
        command = ["curl", "-k", "--http2", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}\\n"]
        url = f"https://{self.lan.hosts[0].ip}:8443/p2p/media"
        for index in range(CHUNKS):
            offset = index * CHUNK
            path = folder / f"chunk{index}"
            path.write_bytes(self.data[offset:offset + CHUNK])
            if index:
                command.append("--next")
                command += ["-k", "--http2", "-s", "-o", "/dev/null", "-w", "%{http_version} %{http_code}\\n"]
            for name, value in chunk_headers("h2", offset, len(self.data)).items():
                command += ["-H", f"{name}: {value}"]
            command += ["--data-binary", f"@{path}", url]
        result = self.lan.hosts[1].run(*command, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split("\n")[:-1], ["2 200"] * CHUNKS)
        self.assert_one_complete_file()

    def test_http1_chunks_arrive_byte_identical(self):
        statuses = self.lan.hosts[1].call(send_http1, self.lan.hosts[0].ip, 8443, self.data, "h1")
        self.assertEqual(statuses, [200] * CHUNKS)
        self.assert_one_complete_file()


if __name__ == "__main__":
    unittest.main()
