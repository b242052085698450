#!/usr/bin/env python3
"""A dataset of 50,000 records in the real window: the CSV import that makes
it (with the progress it shows), the frame times while its grid scrolls, and
the time from a cell edit to the row drawn again from the engine's answer.

  apps/desktop/datasets/bench/grid_bench.py [--build build/ci] [--edits 20]

Re-runs itself under the window tests' wrapper (Xvfb, private session bus).
The CSV file is chosen in the system's file dialog with real keys. The
scroll is 240 frames of 96 px each (three rows a frame); its floor, measured
in the same run, is a plain list of 2,000 rows laid out whole, scrolled the
same way over the grid. An edit's time runs from Return in the cell's editor
to the frame painted after the grid has the snapshot; the part until the
answer arrived (the engine's command over the whole state, its snapshot and
the IPC) is printed too, and the grid's own share of it; and the frames of
a scroll made while an edit is on its way. Data is written under --dir (default: a folder in
the build tree, on disk rather than tmpfs)."""
import argparse
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[4]
sys.path.insert(0, str(ROOT / "ui/bench"))
from shell_bench import bench_arguments, program_on_vault  # noqa: E402

RECORDS = 50000


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered)) - 1))]


def figures(values):
    return f"p50 {statistics.median(values):.1f} ms, p99 {pct(values, 99):.1f} ms, max {max(values):.1f} ms"


def xdo(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def answer_dialog(title: str, path: str):
    window = xdo("search", "--sync", "--onlyvisible", "--name", title).split()[-1]
    xdo("windowfocus", "--sync", window)
    xdo("key", "--window", window, "ctrl+l")
    xdo("type", "--window", window, "--delay", "10", path)
    time.sleep(0.3)
    xdo("key", "--window", window, "Return")


def wait_attr(page, selector, name, unlike, limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = page.step({"action": "attr", "selector": selector, "name": name})
        if value is not None and value != unlike:
            return value
        time.sleep(0.01)
    raise RuntimeError(f"{selector} [{name}] stayed {unlike}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edits", type=int, default=20)
    parser.add_argument("--dir", default=None)
    args = bench_arguments(parser, __file__)
    work = pathlib.Path(args.dir or tempfile.mkdtemp(prefix="grid-bench-", dir=args.build))
    work.mkdir(parents=True, exist_ok=True)
    try:
        run(args, work)
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work: pathlib.Path):
    csv = work / "rows.csv"
    with csv.open("w", encoding="utf-8") as out:
        out.write("名称,数量,备注,类别\n")
        for i in range(RECORDS):
            out.write(f"第{i + 1}行,{i * 0.5},备注 {i} 一段说明文字,类{i % 7}\n")

    def prepare(vault: pathlib.Path):
        vault.mkdir(parents=True, exist_ok=True)
        (vault / "说明.md").write_text("# 说明\n")

    with program_on_vault(args.build, prepare, first_row="说明.md") as (page, _child):
        page.step({"action": "click", "selector": "#open-datasets"})
        page.step({"action": "wait", "selector": "#datasets .ds-empty", "timeoutMs": 60000})
        started = time.monotonic()
        page.step({"action": "choose", "selector": "#dataset-import", "value": "csv"})
        answer_dialog("导入 CSV", str(csv))
        progress = []
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            status = page.step({"action": "text", "selector": "#dataset-status"})
            if status and status not in progress:
                progress.append(status)
            if page.step({"action": "count", "selector": ".progress.active"}):
                bar = "progress bar: " + page.step({"action": "text", "selector": ".progress.active .progress-label"})
                if bar not in progress:
                    progress.append(bar)
            if page.step({"action": "count", "selector": f'#datasets[data-records="{RECORDS}"] .dsg-row'}):
                break
            time.sleep(0.05)
        imported = time.monotonic() - started
        print(f"records: {RECORDS}, 4 columns, imported from CSV in {imported:.1f} s (from the dialog's choice to the first rows shown)")
        print("import progress shown: " + " → ".join(progress))

        page.step({"action": "frame"})
        grid = page.step({"action": "scroll-frames", "selector": ".dsg-viewport", "value": "96"})
        floor = page.step({"action": "scroll-frames", "selector": ".dsg-viewport", "value": "96", "name": "probe"})
        print(f"scroll, frame to frame over {len(grid)} frames: {figures(grid)}")
        print(f"floor, a plain 2,000-row list scrolled the same way: {figures(floor)}")

        page.step({"action": "scroll", "selector": ".dsg-viewport", "value": "0"})
        totals, answers, draws = [], [], []
        fetches, reads, applies = [], [], []
        for i in range(args.edits):
            row = i % 10
            cell = f'.dsg-row[data-index="{row}"] .dsg-cell:nth-child(2)'
            before = page.step({"action": "attr", "selector": ".dsg", "name": "data-edits"})
            page.step({"action": "click", "selector": cell})
            page.step({"action": "key", "key": "Enter", "selector": ".dsg-viewport"})
            page.step({"action": "fill", "selector": ".dsg-input", "value": f"改过 {i}"})
            page.step({"action": "key", "key": "Enter", "selector": ".dsg-input"})
            wait_attr(page, ".dsg", "data-edits", before)
            totals.append(float(page.step({"action": "attr", "selector": ".dsg", "name": "data-last-edit-ms"})))
            answers.append(float(page.step({"action": "attr", "selector": ".dsg", "name": "data-last-answer-ms"})))
            draws.append(float(page.step({"action": "attr", "selector": ".dsg", "name": "data-set-data-ms"})))
            for name, into in (("data-last-fetch-ms", fetches), ("data-last-read-ms", reads), ("data-last-apply-ms", applies)):
                into.append(float(page.step({"action": "attr", "selector": "#datasets", "name": name})))
        # Scrolling while an edit is on its way: the page is not held up.
        before = page.step({"action": "attr", "selector": ".dsg", "name": "data-edits"})
        page.step({"action": "click", "selector": '.dsg-row[data-index="3"] .dsg-cell:nth-child(2)'})
        page.step({"action": "key", "key": "Enter", "selector": ".dsg-viewport"})
        page.step({"action": "fill", "selector": ".dsg-input", "value": "滚动时保存"})
        page.step({"action": "key", "key": "Enter", "selector": ".dsg-input"})
        during = page.step({"action": "scroll-frames", "selector": ".dsg-viewport", "value": "96", "text": "60"})
        wait_attr(page, ".dsg", "data-edits", before)
        print(f"scroll while an edit is saved, over {len(during)} frames: {figures(during)}")
        print(f"cell edit to the redrawn row over {len(totals)} edits: median {statistics.median(totals):.0f} ms, "
              f"p99 {pct(totals, 99):.0f} ms, max {max(totals):.0f} ms")
        print(f"of which until the engine's snapshot was in the page and drawn: median {statistics.median(answers):.0f} ms, max {max(answers):.0f} ms")
        print(f"of which the worker's request until the text was in it (engine, snapshot, IPC): median {statistics.median(fetches):.0f} ms, max {max(fetches):.0f} ms")
        print(f"of which the worker reading the text (changed lines only): median {statistics.median(reads):.1f} ms, max {max(reads):.1f} ms")
        print(f"of which the page building the snapshot and drawing it: median {statistics.median(applies):.1f} ms, max {max(applies):.1f} ms")
        print(f"of which the grid taking the 50,000 records: median {statistics.median(draws):.1f} ms, max {max(draws):.1f} ms")
        write_floor()


def write_floor(rounds=5):
    """The floor of an edit: the dataset file's state written again as it is,
    in SQLite's rollback journal as the program writes it, on the same disk."""
    files = sorted(pathlib.Path(tempfile.gettempdir()).glob("ostrel-window-bench-*/data/datasets-v1/*.sqlite"),
                   key=lambda f: f.stat().st_mtime)
    if not files:
        return print("floor of the file write: no dataset file found")
    con = sqlite3.connect(str(files[-1]), timeout=5, isolation_level=None)
    size = con.execute("SELECT length(data) FROM state WHERE id=1").fetchone()[0]
    times = []
    for _ in range(rounds):
        started = time.monotonic()
        con.execute("BEGIN IMMEDIATE")
        con.execute("UPDATE state SET data=data||'' WHERE id=1")
        con.execute("COMMIT")
        times.append((time.monotonic() - started) * 1000)
    con.close()
    print(f"floor, the stored state ({size / 1e6:.1f} MB) written once more by sqlite3 over {rounds} writes: "
          f"median {statistics.median(times):.0f} ms, max {max(times):.0f} ms")


if __name__ == "__main__":
    main()
