#!/usr/bin/env python3
"""The workspace in the real window on a vault of 10,000 notes: the time from
asking to open a note to the frame that paints its text, and the web
process's memory while a person opens 1,000 notes one after another.

  ui/bench/shell_bench.py [--build build/ci] [--opens 1000]

Re-runs itself under the window tests' wrapper (Xvfb, private session bus).
Prints the open times (median, 95th percentile, max) and the web process's
resident memory after the first 50 opens and after all of them. The open
time is split at the moment the text is in the page (the read, the editor's
state and its DOM), the rest being the frame that paints it. What an open
does after that frame (the tree, the right panel, the frame that shows
them) is waited for before the next open, untimed. The floor
is measured in the same run, every tenth open: the same text put into the
page as a bare block, to the frame that paints it; under Xvfb's software
painting on a loaded machine that frame alone can take tens of ms."""
import argparse
import contextlib
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
FOLDERS = 100
PER_FOLDER = 100


def body_of(note_id: str) -> str:
    return f"# 笔记 {note_id}\n\n" + "".join(f"第 {i} 段：正文 {note_id} 的一行文字，用来填满编辑器。\n\n" for i in range(40))


def generate(vault: pathlib.Path):
    for f in range(FOLDERS):
        folder = vault / f"主题-{f:02d}"
        folder.mkdir(parents=True)
        for n in range(PER_FOLDER):
            note_id = f"{f:02d}{n:02d}"
            (folder / f"笔记-{note_id}.md").write_text(body_of(note_id))


class Driver:
    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.n = 0

    def step(self, step: dict, timeout=60):
        n = self.n
        self.n += 1
        tmp = self.folder / f"step-{n}.json.tmp"
        tmp.write_text(json.dumps(step))
        tmp.rename(self.folder / f"step-{n}.json")
        reply = self.folder / f"reply-{n}.json"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                doc = json.loads(reply.read_text())
            except (OSError, ValueError):
                time.sleep(0.002)
                continue
            if "error" in doc:
                raise RuntimeError(f"{step} -> {doc['error']}")
            return doc.get("ok")
        raise RuntimeError(f"no reply to {step}")


def children(pid: int):
    out = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid:
            out.append(int(entry.name))
    return out


def web_process(pid: int):
    """The WebKit web process among the program's descendants."""
    queue = [pid]
    while queue:
        p = queue.pop()
        for c in children(p):
            try:
                comm = pathlib.Path(f"/proc/{c}/comm").read_text().strip()
            except OSError:
                continue
            if comm.startswith("WebKitWebProces"):
                return c
            queue.append(c)
    return None


def rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def bench_arguments(parser: argparse.ArgumentParser, script: str):
    """The parsed arguments of a window bench; outside the window tests'
    wrapper (Xvfb, private session bus) the script is run again inside it,
    with the same arguments, and its exit status ends this process."""
    parser.add_argument("--build", default=str(ROOT / "build/ci"))
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = pathlib.Path(args.build).resolve()
    if not args.inside:
        wrapper = ROOT / "platform/webview/gtk/tests/run_gtk_tests.sh"
        again = [a for a in sys.argv[1:] if a != "--inside"]
        sys.exit(subprocess.call([str(wrapper), sys.executable, script, "--inside", *again]))
    return args


def end_program(child: subprocess.Popen):
    """Asks the program to end, and makes it if it does not within 10 s."""
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


@contextlib.contextmanager
def program_on_vault(build: pathlib.Path, prepare, first_row: str = "主题-00"):
    """The program, its page driven, on the Home vault that `prepare(vault)`
    wrote before the start, confirmed on the welcome page and opened from the
    vault list once the help centre showed, once `first_row` is in the tree; it ends (and its folders go) when the block
    does."""
    exe = build / "bin/ostrel-desktop"
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-window-bench-"))
    child = None
    try:
        data, home, folder = scratch / "data", scratch / "home", scratch / "driver"
        for d in (data, home, folder):
            d.mkdir()
        prepare(home / "Documents" / "Ostrel")
        env = dict(os.environ, OSTREL_APP_DATA_DIR=str(data), HOME=str(home), XDG_DATA_HOME=str(scratch / "xdg"),
                   OSTREL_TEST_COMMANDS="1", OSTREL_TEST_UI_DRIVER_DIR=str(folder))
        child = subprocess.Popen([str(exe)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page = Driver(folder)
        page.step({"action": "click", "selector": '#welcome [data-value="accept-proposal"]', "timeoutMs": 60000})
        # A first start shows the help centre; the Home vault is one switch away.
        page.step({"action": "wait", "selector": "#doc-path .crumb.current", "text": "从这里开始", "timeoutMs": 60000})
        page.step({"action": "click", "selector": "#vault-switch"})
        page.step({"action": "click", "selector": "#vaults .vault-item:not(.current) .vault-open"})
        page.step({"action": "wait", "selector": f'#tree .row[data-path="{first_row}"]', "timeoutMs": 60000})
        yield page, child
        page.step({"action": "frame"})
        (folder / "done").write_text("")
    finally:
        if child:
            end_program(child)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--opens", type=int, default=1000)
    args = bench_arguments(parser, __file__)
    with program_on_vault(args.build, generate) as (page, child):
        web = web_process(child.pid)
        idle = rss_kib(web) if web else 0
        times, in_page, floor, after50 = [], [], [], None
        for i in range(args.opens):
            f, n = (i // PER_FOLDER) % FOLDERS, i % PER_FOLDER
            note_id = f"{f:02d}{n:02d}"
            timed = page.step({"action": "open-timed", "value": f"主题-{f:02d}/笔记-{note_id}.md", "text": f"笔记 {note_id}"})
            times.append(timed["ms"])
            in_page.append(timed["inPage"])
            if i % 10 == 5:
                floor.append(page.step({"action": "paint-timed", "value": body_of(note_id)}))
            if i + 1 == 50:
                after50 = rss_kib(web)
        # Memory as it settles: the collector runs on its own clock.
        page.step({"action": "frame"})
        time.sleep(2)
        after_all = rss_kib(web)
        times_sorted = sorted(times)
        print(f"vault: {FOLDERS * PER_FOLDER} notes in {FOLDERS} folders")
        print(f"open to first painted text over {len(times)} opens: median {statistics.median(times):.1f} ms, "
              f"p95 {times_sorted[int(len(times) * 0.95) - 1]:.1f} ms, max {max(times):.1f} ms, first {times[0]:.1f} ms")
        in_page_sorted = sorted(in_page)
        print(f"of which until the text is in the page (the read, the editor's state and its DOM): median {statistics.median(in_page):.1f} ms, "
              f"p95 {in_page_sorted[int(len(in_page) * 0.95) - 1]:.1f} ms")
        if floor:
            floor_sorted = sorted(floor)
            print(f"floor, the same text as a bare block over {len(floor)} paints: median {statistics.median(floor):.1f} ms, "
                  f"p95 {floor_sorted[max(0, int(len(floor) * 0.95) - 1)]:.1f} ms")
        print(f"web process RSS: idle with the vault open {idle / 1024:.0f} MiB, after 50 opens {after50 / 1024:.0f} MiB, "
              f"after {len(times)} opens {after_all / 1024:.0f} MiB (ratio {after_all / after50:.2f})")
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
