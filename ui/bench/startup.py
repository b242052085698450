#!/usr/bin/env python3
"""Start-up of the desktop program with the web UI: launch to the UI's first
drawn frame ("first_current_shell_frame", marked when the page calls
desktop_startup_frame_ready), over repeated launches under a virtual display.

  ui/bench/startup.py [--build build/ci] [--runs 20]

Re-runs itself under the window tests' wrapper (Xvfb, private session bus).
Prints each launch, the median and the UI bundle's size."""
import argparse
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


def frame_mark(timings: pathlib.Path):
    try:
        doc = json.loads(timings.read_text())
    except (OSError, ValueError):
        return None
    for mark in doc.get("marks", []):
        if mark.get("stage") == "first_current_shell_frame":
            return mark.get("elapsedMs")
    return None


def launch(exe: pathlib.Path, data: pathlib.Path, home: pathlib.Path):
    timings = data / "startup-timings.json"
    if timings.exists():
        timings.unlink()
    env = dict(os.environ, OSTREL_APP_DATA_DIR=str(data), HOME=str(home))
    started = time.monotonic()
    child = subprocess.Popen([str(exe)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = started + 60
        while time.monotonic() < deadline:
            mark = frame_mark(timings)
            if mark is not None:
                return (time.monotonic() - started) * 1000, mark
            time.sleep(0.002)
        raise RuntimeError("no first frame within 60 s")
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def bundle_size(build: pathlib.Path):
    dist = build / "apps/desktop/assets/ui-dist"
    files = [p for p in dist.rglob("*") if p.is_file()]
    raw = sum(p.stat().st_size for p in files)
    blob = build / "apps/desktop/assets/generated/ui_assets.bin"
    compressed = blob.stat().st_size if blob.exists() else None
    return len(files), raw, compressed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build/ci"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if not args.inside:
        wrapper = ROOT / "platform/webview/gtk/tests/run_gtk_tests.sh"
        cmd = [str(wrapper), sys.executable, __file__, "--inside", "--build", str(build), "--runs", str(args.runs)]
        sys.exit(subprocess.call(cmd))

    exe = build / "apps/desktop/ostrel-desktop"
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-startup-"))
    try:
        data, home = scratch / "data", scratch / "home"
        data.mkdir()
        home.mkdir()
        launch(exe, data, home)  # first start: Home vault and caches made once
        walls, marks = [], []
        for i in range(args.runs):
            wall, mark = launch(exe, data, home)
            walls.append(wall)
            marks.append(mark)
            print(f"launch {i + 1:2d}: {wall:7.1f} ms from spawn, {mark:7.1f} ms on the program's clock")
        print(f"median from spawn: {statistics.median(walls):.1f} ms "
              f"(min {min(walls):.1f}, max {max(walls):.1f})")
        print(f"median on the program's clock: {statistics.median(marks):.1f} ms")
        count, raw, compressed = bundle_size(build)
        print(f"UI bundle: {count} files, {raw} bytes built, {compressed} bytes Brotli-compressed in the asset table")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
