#!/usr/bin/env python3
"""`reader_pdf_bytes` of a 50 MB PDF timed from outside through
`ostrel-desktop --headless`: from writing the line to having read the whole
reply line (its Base64 text) from the pipe. Beside it, in the same run and
alternating, the floor: a bare program that answers each line by reading
the file and writing its Base64 into the pipe in the same line form, read by
the same line reader. Median (min-max) of --runs replies each.

  apps/desktop/bench/reader_bytes_headless.py [--build build/ci] [--runs 9]
      [--megabytes 50]
"""
import argparse
import base64
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "bench" / "vault_files"))
from headless import Headless  # noqa: E402
from reader_records_headless import enable_reader  # noqa: E402

# Answers every line {"id": …, "args": {"path": …}} with the file's Base64.
FLOOR = r"""
import base64, json, sys
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    request = json.loads(line)
    with open(request["args"]["path"], "rb") as f:
        text = base64.b64encode(f.read())
    out.write(b'{"id":' + json.dumps(request["id"]).encode() + b',"bytes":"' + text + b'"}\n')
    out.flush()
"""


def figure(samples):
    return f"{statistics.median(samples):.3f} s ({min(samples):.3f}-{max(samples):.3f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build" / "ci"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--megabytes", type=int, default=50)
    args = parser.parse_args()
    exe = pathlib.Path(args.build) / "bin" / "ostrel-desktop"
    print(f"load at start: {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory(prefix="ostrel-reader-bytes-", dir="/tmp") as work:
        work = pathlib.Path(work)
        pdf = work / "large.pdf"
        size = args.megabytes * 1000 * 1000
        block = bytes(range(256)) * 4096
        with open(pdf, "wb") as f:
            f.write(b"%PDF-1.4\n")
            written = 9
            while written < size:
                part = block[:size - written]
                f.write(part)
                written += len(part)
        expected = base64.b64encode(pdf.read_bytes())
        home = work / "home"
        home.mkdir()
        program = Headless(str(exe), str(work / "data"), str(home))
        floor = Headless("", "", "", argv=[sys.executable, "-c", FLOOR])
        enable_reader(program)
        program.send_control({"dialogAnswer": [str(pdf)]})
        _, picked = program.call("select_reader_pdf", {})
        session = {"sessionId": picked["sessionId"]}

        def check(reply):
            start = reply.index(b'"bytes":"') + 9
            if reply[start:-2] != expected:
                raise RuntimeError("the reply's bytes differ from the file's")

        ours, base = [], []
        for run in range(args.runs):
            pair = [("ours", lambda: program.call_raw("reader_pdf_bytes", session)),
                    ("base", lambda: floor.call_raw("read", {"path": str(pdf)}))]
            if run % 2:
                pair.reverse()
            for name, call in pair:
                seconds, reply = call()
                check(reply)
                (ours if name == "ours" else base).append(seconds)
        program.close()
        floor.close()
    print(f"reader_pdf_bytes, {args.megabytes} MB: ours {figure(ours)}, "
          f"read + Base64 into a pipe {figure(base)}, "
          f"ratio {statistics.median(ours) / statistics.median(base):.2f}")
    print(f"load at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
