"""A folder of many small files between two nodes: 1,000 files of 10 KiB in nested folders, posted to A's
/ui/send-media as the page posts them (each file its own delivery, X-Folder-Path naming its folder), over
kept connections from inside A's namespace, one at a time and several at once. The rate is counted from the
first request to the last answer (B answers a file's last chunk once the file is in its folder), and B's
list and folders are checked afterwards.

Reference, in the same runs: the same bytes as one file of 10,000 KiB through the same two nodes. The ratio
is the folder's time against that file's: what the per-file work costs on top of the bytes.
"""
import http.client
import os
import threading
import time
import urllib.parse

from common import Lan, Report, arguments, connect_and_trust, log

FILE_BYTES = 10 * 1024
GOAL_FILES_PER_SECOND = 200


def folder_of(i):
    """Nested folders, ten files deep at most three levels: "Папка/часть 3/7"."""
    return f"Папка/часть {i % 10}" + (f"/{i % 7}" if i % 3 == 0 else "")


def encoded_folder(folder):
    return "/".join(urllib.parse.quote(part, safe="") for part in folder.split("/"))


def post_files(node, fp_b, files, connections):
    """Posts every (index, data) of files through `connections` kept connections at once, each taking the
    next file as it is free; returns (seconds, statuses). Runs inside A's namespace."""
    cookie = node.ui_headers()["Cookie"]
    todo = list(files)
    lock = threading.Lock()
    statuses = []
    failures = []

    def worker():
        connection = http.client.HTTPConnection("127.0.0.1", node.ui_port, timeout=60)
        try:
            while True:
                with lock:
                    if not todo:
                        return
                    i, data = todo.pop(0)
                connection.request("POST", "/ui/send-media", body=data, headers={
                    "Cookie": cookie, "X-Target-Id": fp_b, "Content-Type": "application/octet-stream",
                    "X-Filename": urllib.parse.quote(f"файл-{i:04d}.bin"),
                    "X-Folder-Path": encoded_folder(folder_of(i)), "X-Upload-Id": f"bench-{i}"})
                answer = connection.getresponse()
                body = answer.read()
                with lock:
                    statuses.append(answer.status)
                    if answer.status != 200 and len(failures) < 3:
                        failures.append(body.decode(errors="replace"))
        finally:
            connection.close()

    def run():
        threads = [threading.Thread(target=worker) for _ in range(connections)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return time.monotonic() - started

    seconds = node.host.call(run)
    for failure in failures:
        log("refused:", failure)
    return seconds, statuses


def post_one(node, fp_b, data, name):
    def run():
        connection = http.client.HTTPConnection("127.0.0.1", node.ui_port, timeout=120)
        started = time.monotonic()
        connection.request("POST", "/ui/send-media", body=data, headers={
            **node.ui_headers(), "X-Target-Id": fp_b, "Content-Type": "application/octet-stream",
            "X-Filename": urllib.parse.quote(name)})
        answer = connection.getresponse()
        answer.read()
        connection.close()
        return time.monotonic() - started, answer.status

    return node.host.call(run)


def check_received(b, run, count):
    """B's folder holds every file of the run in its folder; returns the count found."""
    root = b.workdir / "received_media"
    found = 0
    for i in range(count):
        folder = root / folder_of(i)
        if any(p.name.endswith(f"_файл-{i:04d}.bin") for p in folder.iterdir()):
            found += 1
    return found


def clear_received(b):
    """Empties B's folder between runs, so that each run lands in folders of its own and B's list stays short."""
    root = b.workdir / "received_media"
    for path in sorted(root.rglob("*"), key=lambda p: len(p.parts), reverse=True):
        if path.is_dir() and not path.is_symlink():
            path.rmdir()
        else:
            path.unlink()


def main():
    args = arguments(__doc__, runs=3, files=(int, 1000, "files per run"),
                     parallel=(str, "1,4", "connections at once, one figure each"))
    widths = [int(x) for x in args.parallel.split(",") if x.strip()]
    payloads = [(i, os.urandom(FILE_BYTES)) for i in range(args.files)]
    whole = b"".join(data for _, data in payloads)
    report = Report("folders")
    with Lan(hosts=2) as lan:
        a = lan.hosts[0].start_node("--name", "A")
        b = lan.hosts[1].start_node("--name", "B")
        _, fp_b = connect_and_trust(a, b)
        # one delivery first, so that the kept connection and the caches are warm for every figure alike
        post_one(a, fp_b, whole[:FILE_BYTES], "warm.bin")
        clear_received(b)
        rates = {width: [] for width in widths}
        ratios = {width: [] for width in widths}
        reference = []
        for run in range(args.runs):
            ref_s, status = post_one(a, fp_b, whole, f"whole-{run}.bin")
            if status != 200:
                raise RuntimeError(f"the reference file answered {status}")
            reference.append(len(whole) / ref_s / (1024 * 1024))
            clear_received(b)
            for width in widths:
                seconds, statuses = post_files(a, fp_b, payloads, width)
                bad = [s for s in statuses if s != 200]
                if bad or len(statuses) != args.files:
                    raise RuntimeError(f"{len(bad)} files answered otherwise: {sorted(set(bad))}")
                found = check_received(b, run, args.files)
                if found != args.files:
                    raise RuntimeError(f"B holds {found} of {args.files} files in their folders")
                rates[width].append(args.files / seconds)
                ratios[width].append(seconds / ref_s)
                log(f"run {run}: {width} at once: {args.files / seconds:.0f} files/s; "
                    f"the same bytes as one file: {ref_s:.3f} s")
                clear_received(b)
        for width in widths:
            report.add(f"{args.files} files of 10 KiB in nested folders, {width} at once", "files/s",
                       rates[width], digits=0, reference="the same bytes as one file",
                       ref_values=[], ratio_values=ratios[width], ratio_label="time against the one file",
                       goal=f"≥ {GOAL_FILES_PER_SECOND} files/s",
                       met=min(rates[width]) >= GOAL_FILES_PER_SECOND)
        report.add("the same bytes as one file", "MiB/s", reference, digits=1)
    report.write(args.rows)


if __name__ == "__main__":
    main()
