#!/usr/bin/env python3
"""Writes a minimal xlsx package described by a JSON spec, for the preview's
limit tests.

  make_xlsx.py SPEC.json OUT.xlsx

SPEC: {"sheets": [{"name": str, "data": str (the sheetData body XML),
                   "grid": {"rows": int, "cols": int, "v": str} (generated
                   numeric cells instead), "prolog": str (before <worksheet>),
                   "pad": int (bytes of comment after <sheetData>)}],
       "shared": [str] (shared strings), "styles": str (styles.xml body),
       "sheet_count": int (that many copies of the first sheet),
       "one_sheet_part": bool (every sheet's relationship targets sheet1.xml),
       "workbook_tail": str (XML after <sheets> in workbook.xml),
       "omit_workbook": bool}
"""
import json
import sys
import zipfile
from xml.sax.saxutils import escape

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def column(i):
    name = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        name = chr(65 + r) + name
    return name


def grid(g):
    rows = []
    for r in range(g["rows"]):
        cells = "".join('<c r="%s%d"><v>%s</v></c>' % (column(c), r + 1, g["v"])
                        for c in range(g["cols"]))
        rows.append('<row r="%d">%s</row>' % (r + 1, cells))
    return "".join(rows)


def main():
    spec = json.load(open(sys.argv[1]))
    sheets = spec["sheets"]
    if spec.get("sheet_count") is not None:
        sheets = [dict(sheets[0], name="S%d" % i) for i in range(spec["sheet_count"])] if sheets else []
    with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0"?><Relationships xmlns="%s"><Relationship Id="rId1" '
                   'Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % (PKG, REL))
        if not spec.get("omit_workbook"):
            entries = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (escape(s["name"], {'"': "&quot;"}), i + 1, i + 1)
                              for i, s in enumerate(sheets))
            z.writestr("xl/workbook.xml",
                       '<?xml version="1.0"?><workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets>%s</workbook>'
                       % (MAIN, REL, entries, spec.get("workbook_tail", "")))
        rels = "".join('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
                       % (i + 1, REL, 1 if spec.get("one_sheet_part") else i + 1)
                       for i in range(len(sheets)))
        rels += '<Relationship Id="rS" Type="%s/sharedStrings" Target="sharedStrings.xml"/>' % REL
        rels += '<Relationship Id="rY" Type="%s/styles" Target="styles.xml"/>' % REL
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0"?><Relationships xmlns="%s">%s</Relationships>' % (PKG, rels))
        for i, s in enumerate(sheets[:1] if spec.get("one_sheet_part") else sheets):
            data = grid(s["grid"]) if "grid" in s else s.get("data", "")
            pad = "<!--%s-->" % ("p" * s["pad"]) if s.get("pad") else ""
            z.writestr("xl/worksheets/sheet%d.xml" % (i + 1),
                       '%s<worksheet xmlns="%s"><sheetData>%s</sheetData>%s</worksheet>'
                       % (s.get("prolog", '<?xml version="1.0"?>'), MAIN, data, pad))
        shared = spec.get("shared", [])
        z.writestr("xl/sharedStrings.xml",
                   '<?xml version="1.0"?><sst xmlns="%s" count="%d" uniqueCount="%d">%s</sst>'
                   % (MAIN, len(shared), len(shared),
                      "".join("<si><t>%s</t></si>" % escape(t) for t in shared)))
        z.writestr("xl/styles.xml",
                   '<?xml version="1.0"?><styleSheet xmlns="%s">%s</styleSheet>'
                   % (MAIN, spec.get("styles", "")))


main()
