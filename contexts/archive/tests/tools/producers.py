#!/usr/bin/env python3
"""Writes the preview's producer fixtures into DIR with openpyxl and
XlsxWriter (LibreOffice's own is made from lo.csv by the test).

  producers.py DIR
"""
import datetime
import os
import sys

import openpyxl
import xlsxwriter

out = sys.argv[1]

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Values"
ws.append(["text", "<&> \"quoted\"", "ünïcødé 数据", "  padded  "])
ws.append([1, -42, 3.0, 0.5, 1e-7, 1 / 3, 12345678901234567890.0, 2.5e15])
ws.append([True, False, "#N/A", "#DIV/0!", "#REF!"])
ws["Z1"] = "outside the columns"
ws["A100"] = "outside the rows"
dates = wb.create_sheet("Dates")
dates["A1"] = datetime.datetime(2024, 1, 1, 12, 0)
dates["B1"] = datetime.date(2024, 1, 1)
dates["C1"] = datetime.datetime(2023, 7, 15, 8, 30)
dates["C1"].number_format = "d/m/yy h:mm"
dates["D1"] = 45292
dates["D1"].number_format = "yyyy-mm-dd"
dates["E1"] = 0.75
dates["E1"].number_format = "[h]:mm"
dates["F1"] = 1234.5
dates["F1"].number_format = '"Day" 0.00'
wide = wb.create_sheet("第二")
for r in range(1, 6):
    for c in range(1, 30):
        wide.cell(row=r, column=c, value=r * 100 + c)
wb.save(os.path.join(out, "openpyxl.xlsx"))

iso = openpyxl.Workbook(iso_dates=True)
iso.active.title = "Iso"
iso.active["A1"] = datetime.datetime(2024, 2, 29, 23, 59, 58)
iso.active["B1"] = "plain"
iso.save(os.path.join(out, "openpyxl-iso.xlsx"))

for name, options in (("xlsxwriter.xlsx", {}), ("xlsxwriter-inline.xlsx", {"constant_memory": True})):
    book = xlsxwriter.Workbook(os.path.join(out, name), options)
    sheet = book.add_worksheet("Mixed")
    date_format = book.add_format({"num_format": "dd/mm/yyyy"})
    sheet.write_string(0, 0, "shared or inline")
    sheet.write_number(0, 1, 3.25)
    sheet.write_boolean(0, 2, True)
    sheet.write_datetime(0, 3, datetime.datetime(2024, 3, 1), date_format)
    sheet.write_formula(0, 4, '="a"&"b"', None, "ab")
    sheet.write_formula(0, 5, "=1/0", None, "#DIV/0!")
    sheet.write_number(1, 0, -0.125)
    sheet.write_string(1, 1, "second row")
    sheet.write_boolean(1, 2, False)
    book.close()
