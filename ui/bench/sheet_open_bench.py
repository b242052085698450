#!/usr/bin/env python3
"""A 5 MB workbook of 50,000 cells (written by LibreOffice) opened in the real
window, on a vault of 10,000 notes: the time from asking to open it to the
frame that paints its first grid cells, beside LibreOffice headless opening
and saving the same workbook (`soffice --convert-to xlsx`), the round trip a
person would otherwise make.

  ui/bench/sheet_open_bench.py [--build build/ci] [--runs 5]

Re-runs itself under the window tests' wrapper (Xvfb, private session bus).
The two are measured alternately in the same run; each prints its median
(min-max) and the ratio of the medians; the first open, which also loads
the editors' code, is printed on its own as well. Between opens the editor's tab is
closed (untimed), so every open reads, unpacks and draws the workbook anew.
The workbook is made once and kept in /tmp/ostrel_sheet_open_bench."""
import argparse
import os
import pathlib
import random
import shutil
import statistics
import string
import subprocess
import sys
import time

from shell_bench import FOLDERS, PER_FOLDER, bench_arguments, generate, program_on_vault

CACHE = pathlib.Path("/tmp/ostrel_sheet_open_bench")
ROWS = 10000  # five columns: 50,000 cells


def soffice(profile: pathlib.Path):
    return ["soffice", f"-env:UserInstallation=file://{profile}", "--headless"]


def write_flat_ods(path: pathlib.Path):
    rng = random.Random(5)
    letters = string.ascii_letters + "     "
    with path.open("w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                  'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                  'office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
                  '<office:body><office:spreadsheet><table:table table:name="Data">')
        for r in range(ROWS):
            out.write("<table:table-row>")
            out.write(f'<table:table-cell office:value-type="float" office:value="{r}"/>')
            out.write(f'<table:table-cell office:value-type="float" office:value="{rng.random() * 1e6:.4f}"/>')
            for _ in range(3):
                text = "".join(rng.choice(letters) for _ in range(210))
                out.write(f'<table:table-cell office:value-type="string"><text:p>{text}</text:p></table:table-cell>')
            out.write("</table:table-row>")
        out.write("</table:table></office:spreadsheet></office:body></office:document>")


def workbook() -> pathlib.Path:
    book = CACHE / "book.xlsx"
    if not book.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        fods = CACHE / "book.fods"
        write_flat_ods(fods)
        subprocess.run(soffice(CACHE / "profile") + ["--convert-to", "xlsx", "--outdir", str(CACHE), str(fods)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fods.unlink()
    return book


def libreoffice_round_trip(book: pathlib.Path) -> float:
    out = CACHE / "round-trip"
    out.mkdir(exist_ok=True)
    start = time.monotonic()
    subprocess.run(soffice(CACHE / "profile") + ["--convert-to", "xlsx", "--outdir", str(out), str(book)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - start) * 1000


def summary(values):
    return f"median {statistics.median(values):.0f} ms ({min(values):.0f}-{max(values):.0f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    if "--inside" not in sys.argv:
        # Made outside the wrapper (LibreOffice needs no display), its profile
        # too, before anything is timed.
        libreoffice_round_trip(workbook())
    args = bench_arguments(parser, __file__)
    book = workbook()

    def prepare(vault: pathlib.Path):
        generate(vault)
        shutil.copyfile(book, vault / "book.xlsx")

    with program_on_vault(args.build, prepare) as (page, _):
        ours, theirs = [], []
        for _ in range(args.runs):
            timed = page.step({"action": "open-timed", "value": "book.xlsx", "selector": '.grid-cell[data-ref="A1"]',
                               "text": "0", "timeoutMs": 120000}, timeout=180)
            ours.append(timed["ms"])
            page.step({"action": "click", "selector": "#tabs .tab.active .tab-close"})
            page.step({"action": "wait", "selector": "#empty:not([hidden])", "timeoutMs": 60000})
            theirs.append(libreoffice_round_trip(book))
        size = book.stat().st_size / 1e6
        print(f"vault: {FOLDERS * PER_FOLDER} notes; workbook {size:.2f} MB, {ROWS * 5} cells")
        print(f"open to the first drawn grid, in the window: {summary(ours)}; the first open {ours[0]:.0f} ms")
        print(f"LibreOffice headless open and save (soffice --convert-to xlsx): {summary(theirs)}")
        print(f"ratio of the medians: {statistics.median(ours) / statistics.median(theirs):.2f}x")
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
