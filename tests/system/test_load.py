"""Load between two real nodes: many large files at once and bursts of texts, with nothing lost or mixed up."""
import hashlib
import json
import os
import threading
import unittest

from harness import Lan, connect_and_trust, http_request, media_folder_listing, send_media

MIB = 1024 * 1024
TEXTS_KEPT = 50
LOG_LINES_KEPT = 100
DELIVERED_LINE = "Текст доставлен в ОЗУ устройства 'B'"
MARKER_LINE = "Текстовый буфер в ОЗУ очищен"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def run_in_threads(count, body):
    """Runs body(i) for i in range(count), each in its own thread; returns the results in order."""
    results = [None] * count
    errors = []

    def run(i):
        try:
            results[i] = body(i)
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


class LoadTest(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(hosts=2)
        self.addCleanup(self.lan.close)
        self.a = self.lan.hosts[0].start_node("--name", "A")
        self.b = self.lan.hosts[1].start_node("--name", "B")
        self.fp_a, self.fp_b = connect_and_trust(self.a, self.b)

    def test_sixteen_large_files_at_once_arrive_intact(self):
        count = 16
        files = [os.urandom(20 * MIB) for _ in range(count)]
        # half of them share one name, so that both their partial files and their final names must be kept apart
        names = ["same.bin" if i < count // 2 else f"file{i}.bin" for i in range(count)]

        answers = run_in_threads(count, lambda i: send_media(self.a, self.fp_b, files[i], names[i], timeout=180))
        self.assertEqual(answers, [(200, "")] * count)

        media = self.b.state()["media"]
        self.assertEqual(len(media), count)
        self.assertEqual(len({m["filename"] for m in media}), count)
        self.assertTrue(all(m["size"] == 20 * MIB for m in media))
        finals, partials = media_folder_listing(self.b)
        self.assertEqual(partials, [], "no partial file left")
        self.assertEqual(sorted(finals), sorted(m["filename"] for m in media))

        folder = self.b.workdir / "received_media"
        received = {name: sha((folder / name).read_bytes()) for name in finals}
        self.assertEqual(sorted(received.values()), sorted(sha(data) for data in files))
        for i in range(count // 2, count):  # a file with a name of its own carries exactly its own bytes
            [name] = [n for n in finals if n.endswith(f"_file{i}.bin")]
            self.assertEqual(received[name], sha(files[i]), name)

        logs = self.a.state()["logs"]
        delivered = [line for line in logs if "успешно доставлен на 'B'" in line]
        self.assertEqual(len(delivered), count)

    def burst(self, label, threads, per_thread):
        """Sends threads x per_thread texts, each thread one after the other; returns the texts of each thread
        and the statuses of the answers."""
        port = self.a.ui_port
        body_headers = {"Content-Type": "application/json", **self.a.ui_headers()}

        def one_thread(t):
            texts = [f"{label}-t{t}-{i}" for i in range(per_thread)]

            def send_all():
                statuses = []
                for text in texts:
                    body = json.dumps({"peer_id": self.fp_b, "text": text}).encode()
                    status, _, _ = http_request("127.0.0.1", port, "POST", "/ui/send-text", body, body_headers, 30)
                    statuses.append(status)
                return statuses

            return texts, self.a.host.call(send_all)

        return run_in_threads(threads, one_thread)

    def test_text_bursts_keep_the_newest_fifty_and_log_every_delivery(self):
        # (label, threads, texts per thread): a single sender, many at once, and a burst smaller than the log
        for label, threads, per_thread in (("seq", 1, 1000), ("par", 8, 125), ("few", 8, 8)):
            with self.subTest(label):
                status, _, _ = self.a.request("POST", "/ui/clear-ram")  # a marker line in A's log
                self.assertEqual(status, 200)
                results = self.burst(label, threads, per_thread)
                total = threads * per_thread
                for texts, statuses in results:
                    self.assertEqual(statuses, [200] * len(texts))

                kept = [item["text"] for item in self.b.state()["texts"]]
                self.assertEqual(len(kept), TEXTS_KEPT)
                self.assertEqual(len(set(kept)), TEXTS_KEPT, "all distinct")
                if threads == 1:
                    self.assertEqual(kept, results[0][0][::-1][:TEXTS_KEPT], "exactly the newest, newest first")
                # each sender's texts were received in its own order, so the newest fifty hold, per sender, the
                # end of what it sent, newest first
                for t, (texts, _) in enumerate(results):
                    own = [text for text in kept if text.startswith(f"{label}-t{t}-")]
                    self.assertEqual(own, texts[::-1][: len(own)], f"thread {t}")
                self.assertEqual(sum(len([k for k in kept if k.startswith(f"{label}-t{t}-")])
                                     for t in range(threads)), TEXTS_KEPT, "only texts of this burst")

                logs = [line.split("] ", 1)[1] for line in self.a.state()["logs"]]
                self.assertEqual(len(logs), LOG_LINES_KEPT)
                shown = min(total, LOG_LINES_KEPT)
                self.assertEqual(logs[:shown], [DELIVERED_LINE] * shown)
                if total < LOG_LINES_KEPT:
                    self.assertEqual(logs[shown], MARKER_LINE, "one line per delivery, no more")


if __name__ == "__main__":
    unittest.main()
