"""A peer that speaks only the original peer protocol, in Python: it serves /p2p/info, /p2p/text and /p2p/media
over TLS without asking for a client certificate, and sends texts and file chunks without presenting one,
pinning the receiver's certificate by fingerprint the way every node does. Our nodes must keep working with it.
"""
import hashlib
import http.client
import http.server
import json
import shutil
import ssl
import tempfile
import threading
import urllib.parse

from harness import make_certificate

SMALL_FILE_LIMIT = 1024 * 1024
MEDIUM_FILE_LIMIT = 15 * 1024 * 1024


def chunk_size(total):
    if total < SMALL_FILE_LIMIT:
        return 32 * 1024
    if total < MEDIUM_FILE_LIMIT:
        return 128 * 1024
    return 512 * 1024


class PinMismatch(Exception):
    pass


class OldPeer:
    """Runs inside a host's namespace on host.ip:port. `trusted` holds the fingerprints it accepts texts from;
    `texts`, `files` (name -> bytes) and `peers` (fingerprint -> identity headers) are what it received."""

    def __init__(self, host, name="Old-Peer", port=8443):
        self.host = host
        self.name = name
        self.port = port
        self.trusted = set()
        self.texts = []
        self.files = {}
        self.peers = {}
        self.client_certificates = []  # whether each request's connection presented one (it is never asked)
        self.chunk_headers = []  # the headers of every /p2p/media request, as a dict each
        self.lock = threading.Lock()
        self.folder = tempfile.mkdtemp(prefix="tessaly-old-peer-")
        cert, key = make_certificate(self.folder)
        self.cert_der = ssl.PEM_cert_to_DER_cert(cert.read_text())
        self.fingerprint = hashlib.sha256(self.cert_der).hexdigest()
        self.server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_context.load_cert_chain(cert, key)  # verify_mode stays CERT_NONE: no certificate asked
        self._partials = {}
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, document=None):
                body = json.dumps(document).encode() if document is not None else b""
                self.send_response(status)
                if document is not None:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _note_certificate(self):
                with peer.lock:
                    peer.client_certificates.append(self.connection.getpeercert(binary_form=True) is not None)

            def do_GET(self):
                self._note_certificate()
                if self.path != "/p2p/info":
                    return self._reply(404)
                fp, ip = self.headers.get("X-Node-Fp"), self.headers.get("X-Node-Ip")
                if fp and ip:
                    with peer.lock:
                        peer.peers[fp] = {"name": urllib.parse.unquote(self.headers.get("X-Node-Name", "")),
                                          "ip": ip, "port": int(self.headers.get("X-Node-Port") or 8443)}
                self._reply(200, {"fingerprint": peer.fingerprint, "ip": peer.host.ip, "name": peer.name,
                                  "pin_code": peer.fingerprint[:8].upper(), "port": peer.port})

            def do_POST(self):
                self._note_certificate()
                body = self._body()
                if self.path == "/p2p/text":
                    document = json.loads(body)
                    with peer.lock:
                        if document["sender_fp"] not in peer.trusted:
                            return self._reply(403)
                        peer.texts.append((document["sender"], document["text"]))
                    return self._reply(200)
                if self.path == "/p2p/media":
                    offset = int(self.headers.get("X-Offset") or 0)
                    total = int(self.headers.get("X-Total-Size") or len(body))
                    transfer = self.headers.get("X-Transfer-Id", "")
                    name = urllib.parse.unquote(self.headers.get("X-Filename", "file.bin"))
                    with peer.lock:
                        peer.chunk_headers.append(dict(self.headers.items()))
                        data = bytearray() if offset == 0 else peer._partials.setdefault(transfer, bytearray())
                        data += body
                        peer._partials[transfer] = data
                        if len(data) >= total:
                            peer.files[name] = bytes(data)
                            del peer._partials[transfer]
                    return self._reply(200)
                self._reply(404)

        def make_server():
            server = http.server.ThreadingHTTPServer((host.ip, port), Handler)
            server.socket = self.server_context.wrap_socket(server.socket, server_side=True)
            return server

        self.server = host.call(make_server)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)

    # --- the sending side: no client certificate, the receiver pinned by its fingerprint ---

    def _connect(self, node_ip, node_port, node_fingerprint, timeout):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection(node_ip, node_port, timeout=timeout, context=context)
        connection.connect()
        presented = hashlib.sha256(connection.sock.getpeercert(binary_form=True)).hexdigest()
        if presented != node_fingerprint:
            connection.close()
            raise PinMismatch(presented)
        return connection

    def send_text(self, node_ip, node_fingerprint, text, node_port=8443, timeout=30):
        """Posts one text; returns the status."""

        def run():
            connection = self._connect(node_ip, node_port, node_fingerprint, timeout)
            try:
                body = json.dumps({"sender": self.name, "sender_fp": self.fingerprint, "text": text},
                                  ensure_ascii=False, separators=(",", ":")).encode()
                connection.request("POST", "/p2p/text", body=body, headers={"Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                return response.status
            finally:
                connection.close()

        return self.host.call(run)

    def send_file(self, node_ip, node_fingerprint, data, filename, node_port=8443, timeout=60):
        """Sends the file in chunks over one connection; returns the statuses of the chunks sent (it stops at
        the first refusal)."""

        def run():
            connection = self._connect(node_ip, node_port, node_fingerprint, timeout)
            statuses = []
            try:
                size = chunk_size(len(data))
                offset = 0
                transfer = f"tx_old_{len(data)}_{hashlib.sha256(data).hexdigest()[:8]}"
                while True:
                    piece = data[offset:offset + size]
                    connection.request("POST", "/p2p/media", body=piece, headers={
                        "X-Sender": urllib.parse.quote(self.name), "X-Filename": urllib.parse.quote(filename),
                        "X-Transfer-Id": transfer, "X-Offset": str(offset), "X-Total-Size": str(len(data)),
                        "Content-Type": "application/octet-stream"})
                    response = connection.getresponse()
                    response.read()
                    statuses.append(response.status)
                    offset += len(piece)
                    if response.status != 200 or offset >= len(data):
                        return statuses
            finally:
                connection.close()

        return self.host.call(run)
