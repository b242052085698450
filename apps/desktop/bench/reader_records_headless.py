#!/usr/bin/env python3
"""The reading queue and a document's threads at 10,000 entries each, timed
from outside through `ostrel-desktop --headless`, one invocation a line.

A fresh data folder is filled through the program's own commands, sent in
batches: each PDF is picked (select_reader_pdf with the dialog's answer),
released and given its history (save_reader_history); one document gets
every thread (save_annotation_thread). Then `reader_history_list` and `annotation_list`
are timed, each the median of --runs listings:
  - repeated;
  - right after this program's own write (update_reader_history_state, or
    save_annotation_thread of one thread);
  - right after another connection's one-row write (this script's own
    SQLite connection), reported apart.
Beside each, in the same run, its floors: the same SQL through bare SQLite
(reader_records_floor.c), repeated and after another connection's write,
and the same number of reply bytes through a pipe from a bare program that
answers each line at once (reader_records_floor --echo), read by the same
line reader; a line's round trip (a command that reads one count) has the
pipe floor alone. The machine's load is printed at the start and the end.

  apps/desktop/bench/reader_records_headless.py [--build build/ci]
      [--entries 10000] [--runs 11] [--work DIR [--reuse]]

--reuse times a data folder that an earlier run with the same --work and
--entries filled, instead of filling it again.
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "bench" / "vault_files"))
from headless import Headless  # noqa: E402

DATABASE = "knowledge-reader.sqlite3"


def thread_command(document, at, expected, author, operation):
    return {"annotationId": f"thread-{at}", "stableId": document, "expectedRevision": expected,
            "status": "open", "author": author, "createdAt": "2026-01-01T00:00:00Z",
            "body": "A comment of ordinary length on a highlighted passage.",
            "selectedText": "the highlighted passage",
            "anchorJson": '{"page":3,"rects":[[10,20,200,14]]}', "repliesJson": "[]",
            "mark": "highlight", "styleJson": '{"color":"#ffd400"}', "operationId": operation}


def enable_reader(program):
    # The reader's activation comes with its extension, once the runtime is up.
    deadline = time.monotonic() + 60
    while True:
        _, reply = program.call_raw("vesko_rpc_v1", {
            "method": "action",
            "input": {"action": {"type": "enable", "extensionId": "ostrel.reader",
                                 "idempotencyKey": "enable-reader-bench"}}})
        doc = json.loads(reply)
        if "error" not in doc:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"the reader was not enabled: {doc['error']}")
        time.sleep(0.1)


def call_batch(program, calls):
    """Sends every (command, args) before reading any reply, so a batch costs
    one round trip; the replies' values in the calls' order."""
    first = program.next_id + 1
    lines = []
    for command, args in calls:
        program.next_id += 1
        lines.append(json.dumps({"id": str(program.next_id), "command": command, "args": args,
                                 "window": "main"}))
    program.proc.stdin.write(("\n".join(lines) + "\n").encode())
    replies = {}
    while len(replies) < len(calls):
        line = program._line()
        if not line.startswith(b'{"id":'):
            continue
        doc = json.loads(line)
        at = int(doc["id"]) - first
        if 0 <= at < len(calls):
            if "error" in doc:
                raise RuntimeError(f"{calls[at][0]}: {doc['error']}")
            replies[at] = doc.get("ok")
    return [replies[i] for i in range(len(calls))]


# Where the invocation ids start: all of one width, so a reply keeps its size.
ID_BASE = 10_000_000

# As many files as the reader keeps open at once.
BATCH = 8


def fill(program, files, entries):
    """The queue of `entries` files and as many threads on the first; the
    first file's stable id. The picks go a batch at a time, each file
    released before the next batch."""
    files.mkdir(parents=True)
    document = None
    for start in range(0, entries, BATCH):
        batch = range(start, min(entries, start + BATCH))
        for i in batch:
            path = files / f"paper-{i}.pdf"
            path.write_bytes(b"%%PDF-1.4\n%d\n%%%%EOF\n" % i)
            program.send_control({"dialogAnswer": [str(path)]})
        picks = call_batch(program, [("select_reader_pdf", {}) for _ in batch])
        calls = []
        for i, picked in zip(batch, picks):
            calls.append(("release_reader_pdf", {"sessionId": picked["sessionId"]}))
            calls.append(("save_reader_history", {"command": {
                "stableId": picked["stableId"], "title": picked["title"],
                "displayPath": picked["displayPath"], "byteSize": picked["byteSize"],
                "modifiedMs": picked["modifiedMs"], "revisionHint": picked["revisionHint"],
                "pageCount": 12, "pinned": i % 50 == 0, "inRecent": True,
                "lastPage": 1 + i % 12, "scrollOffset": 0.5, "zoom": 100,
                "openedAt": 1_700_000_000_000 + i}}))
        call_batch(program, calls)
        if document is None:
            document = picks[0]["stableId"]
    for start in range(0, entries, 500):
        call_batch(program, [
            ("save_annotation_thread", {"command": thread_command(document, i, 0, "bench",
                                                                  f"op-{i}")})
            for i in range(start, min(entries, start + 500))])
    return document


def timed(program, command, args, runs, rows, before=None):
    """The median seconds of `runs` calls and the reply's bytes, each call
    after `before()`; every reply must list `rows` entries (None: any reply)
    in the first reply's number of bytes."""
    took = []
    size = None
    for _ in range(runs):
        if before:
            before()
        seconds, reply = program.call_raw(command, args)
        if size is None and rows is not None:
            listed = json.loads(reply).get("ok")
            if not isinstance(listed, list) or len(listed) != rows:
                raise RuntimeError(f"{command}: {reply[:200]!r}")
        if size is None:
            size = len(reply)
        elif len(reply) != size:
            raise RuntimeError(f"{command}: a reply of {len(reply)} bytes, not {size}")
        took.append(seconds)
    return statistics.median(took), size


def pipe_floor(floor_exe, reply_bytes, runs):
    """The median seconds of a line's trip to a bare program answering
    `reply_bytes` at once."""
    echo = Headless("", "", "", argv=[str(floor_exe), "--echo", str(reply_bytes)])
    echo.next_id = ID_BASE
    try:
        timed(echo, "echo", {}, 1, None)
        return timed(echo, "echo", {}, runs, None)[0]
    finally:
        echo.close()


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def load():
    return "load average {:.2f}, {:.2f}, {:.2f}".format(*os.getloadavg())


def filled_document(data):
    """The stable id of the document holding the threads of an earlier fill."""
    with sqlite3.connect(f"file:{data / DATABASE}?mode=ro", uri=True) as db:
        row = db.execute("SELECT stable_id FROM annotation_thread GROUP BY stable_id "
                         "ORDER BY count(*) DESC LIMIT 1").fetchone()
    if row is None:
        raise RuntimeError(f"--reuse: no threads in {data / DATABASE}")
    return row[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/ci")
    parser.add_argument("--entries", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--work")
    parser.add_argument("--reuse", action="store_true")
    args = parser.parse_args()
    if args.runs < 11:
        parser.error("--runs: at least eleven")
    if args.reuse and not args.work:
        parser.error("--reuse needs --work")
    exe = (ROOT / args.build / "bin" / "ostrel-desktop").resolve()
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="ostrel-reader-records-"))
    work.mkdir(parents=True, exist_ok=True)
    print(f"at the start: {load()}")
    floor_exe = work / "reader_records_floor"
    subprocess.run(["cc", "-O2", "-o", str(floor_exe), str(HERE / "reader_records_floor.c"),
                    "-lsqlite3"], check=True)
    data, home = work / "data", work / "home"
    home.mkdir(parents=True, exist_ok=True)
    program = Headless(str(exe), str(data), str(home))
    program.next_id = ID_BASE
    try:
        enable_reader(program)
        if args.reuse:
            document = filled_document(data)
        else:
            start = time.perf_counter()
            document = fill(program, work / "files", args.entries)
            print(f"filled {args.entries} history entries and threads through the commands in "
                  f"{time.perf_counter() - start:.0f} s")
        history = ("reader_history_list", {})
        threads = ("annotation_list", {"stableId": document})
        for command, arguments in (history, threads):
            timed(program, command, arguments, 1, args.entries)  # the first, read from disk

        zoom = [100]

        def own_history_write():
            zoom[0] = 201 - zoom[0]  # 100 and 101 in turn: the reply keeps its size
            program.call("update_reader_history_state", {"command": {
                "stableId": document, "pinned": True, "inRecent": True, "lastPage": 1,
                "scrollOffset": 0.5, "zoom": zoom[0]}})

        def own_thread_write():
            # The listing's first thread: its revision and author, then saved
            # with the other author (same length), so the reply keeps its size.
            listed = program.call("annotation_list", threads[1])[1]
            first = listed[0]
            at = int(first["annotationId"].removeprefix("thread-"))
            author = "bench" if first["author"] == "bencH" else "bencH"
            program.call("save_annotation_thread", {"command": thread_command(
                document, at, first["revision"], author, f"own-{at}-{first['revision']}")})

        other = sqlite3.connect(str(data / DATABASE), isolation_level=None, timeout=5)

        def other_write(sql):
            return lambda: other.execute(sql)

        rows = [
            ("reader_history_list", "repeated", history, None),
            ("reader_history_list", "after this program's write", history, own_history_write),
            ("reader_history_list", "after another connection's write", history, other_write(
                "UPDATE reader_history SET zoom=CASE zoom WHEN 100 THEN 101 ELSE 100 END "
                "WHERE rowid=2")),
            ("annotation_list", "repeated", threads, None),
            ("annotation_list", "after this program's write", threads, own_thread_write),
            ("annotation_list", "after another connection's write", threads, other_write(
                "UPDATE annotation_thread SET author=CASE author WHEN 'bench' THEN 'bencH' "
                "ELSE 'bench' END WHERE rowid=2")),
        ]
        # The round trip of a line alone: a command that reads one count.
        figures = {("reader_open_intent_count", "a line's round trip"): timed(
            program, "reader_open_intent_count", {}, args.runs, None)}
        for command, case, (name, arguments), before in rows:
            figures[(command, case)] = timed(program, name, arguments, args.runs, args.entries,
                                             before)
        other.close()
    finally:
        program.close()
    floor = json.loads(subprocess.run(
        [str(floor_exe), str(data / DATABASE), document, str(args.runs)], check=True,
        capture_output=True, text=True).stdout)
    sql_floors = {
        ("reader_history_list", False): floor["history_repeated_ms"] / 1000,
        ("reader_history_list", True): floor["history_after_other_write_ms"] / 1000,
        ("annotation_list", False): floor["threads_repeated_ms"] / 1000,
        ("annotation_list", True): floor["threads_after_other_write_ms"] / 1000,
    }
    pipe_floors = {size: pipe_floor(floor_exe, size, args.runs)
                   for size in sorted({size for _, size in figures.values()})}
    print(f"{args.entries} entries, median of {args.runs}, wall time from the line's write to "
          f"its reply; floors: the bare SQL of the same query, and the same reply bytes through "
          f"a pipe from a program that answers at once")
    print(f"{'command':24} {'case':33} {'bytes':>8} {'headless':>10} {'bare SQL':>10} "
          f"{'pipe':>10}")
    for (command, case), (seconds, size) in figures.items():
        sql = sql_floors.get((command, case.startswith("after another")))
        print(f"{command:24} {case:33} {size:>8} {ms(seconds):>10} "
              f"{ms(sql) if sql is not None else '-':>10} {ms(pipe_floors[size]):>10}")
    print(f"at the end: {load()}")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
