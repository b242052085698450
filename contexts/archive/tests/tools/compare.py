#!/usr/bin/env python3
"""Checks the preview's JSON of a workbook against openpyxl's reading of the
same file and against LibreOffice's CSV export of each sheet.

  compare.py BOOK.xlsx PREVIEW.json CSV_DIR

CSV_DIR holds LibreOffice's "<stem>-<sheet>.csv" files. Prints every
mismatch; exits 1 when there is one.
"""
import csv
import datetime
import json
import math
import os
import sys

import openpyxl

book_path, preview_path, csv_dir = sys.argv[1:4]
preview = json.load(open(preview_path, encoding="utf-8"))
book = openpyxl.load_workbook(book_path, data_only=True)
stem = os.path.splitext(os.path.basename(book_path))[0]
problems = []
EPOCH = datetime.datetime(1899, 12, 30)


def bad(sheet, r, c, what):
    problems.append("%s!%s%d: %s" % (sheet, openpyxl.utils.get_column_letter(c + 1), r + 1, what))


def as_datetime(value):
    if isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day)
    if isinstance(value, datetime.time):
        return datetime.datetime.combine(EPOCH.date(), value)
    if isinstance(value, datetime.timedelta):
        return EPOCH + value
    return None


names = [s["name"] for s in preview["sheets"]]
if names != book.sheetnames:
    problems.append("sheet names %r != %r" % (names, book.sheetnames))

for sheet in preview["sheets"]:
    if sheet["name"] not in book.sheetnames:
        continue
    ws = book[sheet["name"]]
    ours = {(c["rowIndex"], c["colIndex"]): c for c in sheet["cells"]}
    rows = cols = 0
    expected = {}
    for row in ws.iter_rows():
        for cell in row:
            if cell.value is None:
                continue
            r, c = cell.row - 1, cell.column - 1
            rows, cols = max(rows, r + 1), max(cols, c + 1)
            if r < 80 and c < 24:
                expected[(r, c)] = cell.value
    if (sheet["rowCount"], sheet["colCount"]) != (rows, cols):
        problems.append("%s: size %r != %r" % (sheet["name"], (sheet["rowCount"], sheet["colCount"]), (rows, cols)))
    if set(ours) != set(expected):
        problems.append("%s: cells %r != %r" % (sheet["name"], sorted(set(ours) ^ set(expected)), []))
    lo_path = os.path.join(csv_dir, "%s-%s.csv" % (stem, sheet["name"]))
    lo = list(csv.reader(open(lo_path, encoding="utf-8", newline=""))) if os.path.exists(lo_path) else None
    if lo is None:
        problems.append("%s: no LibreOffice CSV at %s" % (sheet["name"], lo_path))
    for (r, c), value in expected.items():
        cell = ours.get((r, c))
        if cell is None:
            continue
        shown, kind = cell["display"], cell["valueType"]
        lo_text = lo[r][c] if lo is not None and r < len(lo) and c < len(lo[r]) else ""
        if isinstance(value, bool):
            if (shown, kind) != (str(value).lower(), "boolean"):
                bad(sheet["name"], r, c, "%r %s != %r" % (shown, kind, value))
            if lo is not None and lo_text.upper() != shown.upper():
                bad(sheet["name"], r, c, "LibreOffice shows %r, we %r" % (lo_text, shown))
        elif isinstance(value, (int, float)):
            if kind != "number" or float(shown) != float(value) or "e" in shown.lower():
                bad(sheet["name"], r, c, "%r %s != %r" % (shown, kind, value))
            elif lo is not None:
                try:
                    same = math.isclose(float(lo_text), float(shown), rel_tol=1e-14)
                except ValueError:
                    same = False
                if not same:
                    bad(sheet["name"], r, c, "LibreOffice shows %r, we %r" % (lo_text, shown))
        elif as_datetime(value) is not None:
            moment = as_datetime(value)
            if kind != "date":
                bad(sheet["name"], r, c, "%r %s is no date" % (shown, kind))
            else:
                try:
                    got = EPOCH + datetime.timedelta(days=float(shown))
                except ValueError:  # stored as ISO 8601 text
                    got = datetime.datetime.fromisoformat(shown.rstrip("Z"))
                if abs((got - moment).total_seconds()) > 0.001:
                    bad(sheet["name"], r, c, "%r is %s, not %s" % (shown, got, moment))
        elif isinstance(value, str):
            error = value in ("#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A")
            want = "error" if error and kind == "error" else "string"
            if shown != value or kind != want:
                bad(sheet["name"], r, c, "%r %s != %r" % (shown, kind, value))
            if lo is not None and lo_text != shown:
                bad(sheet["name"], r, c, "LibreOffice shows %r, we %r" % (lo_text, shown))
        else:
            bad(sheet["name"], r, c, "unexpected openpyxl value %r" % (value,))

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
