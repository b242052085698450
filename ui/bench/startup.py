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
import statistics
import subprocess
import tempfile
import time

from shell_bench import bench_arguments, end_program


def frame_mark(timings: pathlib.Path):
    """The first frame's mark and the wall clock at process entry, once the
    file holds it. The file may be written well after the frame (start-up
    holds it until the agent host is launched), so the wall-clock figure is
    computed from the program's own entry time, not from when the file
    appears."""
    try:
        doc = json.loads(timings.read_text())
    except (OSError, ValueError):
        return None
    for mark in doc.get("marks", []):
        if mark.get("stage") == "first_current_shell_frame":
            return mark.get("elapsedMs"), doc.get("startedAtEpochMs")
    return None


def page_share(driver: pathlib.Path):
    """Asks the page, through the test driver, when it drew its first frame
    (milliseconds after its navigation started)."""
    reply = driver / "reply-0.json"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            value = json.loads(reply.read_text()).get("ok")
            return float(value) if value is not None else None
        except (OSError, ValueError):
            time.sleep(0.01)
    return None


def launch(exe: pathlib.Path, data: pathlib.Path, home: pathlib.Path, driver: pathlib.Path):
    timings = data / "startup-timings.json"
    if timings.exists():
        timings.unlink()
    shutil.rmtree(driver, ignore_errors=True)
    driver.mkdir()
    (driver / "step-0.json").write_text(
        json.dumps({"action": "attr", "selector": "html", "name": "data-first-frame-ms"}))
    env = dict(os.environ, OSTREL_APP_DATA_DIR=str(data), HOME=str(home),
               OSTREL_TEST_COMMANDS="1", OSTREL_TEST_UI_DRIVER_DIR=str(driver))
    started = time.monotonic()
    spawned_epoch_ms = time.time() * 1000
    child = subprocess.Popen([str(exe)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = started + 60
        while time.monotonic() < deadline:
            found = frame_mark(timings)
            if found is not None:
                mark, entry_epoch_ms = found
                wall = entry_epoch_ms + mark - spawned_epoch_ms
                page = page_share(driver)
                (driver / "done").write_text("")
                return wall, mark, page
            time.sleep(0.002)
        raise RuntimeError("no first frame within 60 s")
    finally:
        end_program(child)


def bundle_size(build: pathlib.Path):
    dist = build / "apps/desktop/assets/ui-dist"
    files = [p for p in dist.rglob("*") if p.is_file()]
    raw = sum(p.stat().st_size for p in files)
    blob = build / "apps/desktop/assets/generated/ui_assets.bin"
    compressed = blob.stat().st_size if blob.exists() else None
    return len(files), raw, compressed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    args = bench_arguments(parser, __file__)
    build = args.build

    exe = build / "bin/ostrel-desktop"
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-startup-"))
    try:
        data, home = scratch / "data", scratch / "home"
        data.mkdir()
        home.mkdir()
        driver = scratch / "driver"
        launch(exe, data, home, driver)  # first start: Home vault and caches made once
        walls, marks, pages = [], [], []
        for i in range(args.runs):
            wall, mark, page = launch(exe, data, home, driver)
            walls.append(wall)
            marks.append(mark)
            if page is not None:
                pages.append(page)
            print(f"launch {i + 1:2d}: {wall:7.1f} ms from spawn, {mark:7.1f} ms on the program's clock, "
                  f"page {page if page is not None else float('nan'):6.1f} ms from navigation to first frame")
        print(f"median from spawn: {statistics.median(walls):.1f} ms "
              f"(min {min(walls):.1f}, max {max(walls):.1f})")
        print(f"median on the program's clock: {statistics.median(marks):.1f} ms")
        if pages:
            print(f"median of the page's share (navigation to first frame): {statistics.median(pages):.1f} ms")
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        count, raw, compressed = bundle_size(build)
        print(f"UI bundle: {count} files, {raw} bytes built, {compressed} bytes Brotli-compressed in the asset table")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
