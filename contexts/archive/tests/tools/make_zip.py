#!/usr/bin/env python3
"""Writes a ZIP archive described by a JSON spec, for the archive tests.

  make_zip.py SPEC.json OUT.zip

SPEC: {"entries": [{"name": str, "data": str (default ""), "repeat": int
(data repeated), "method": "stored"|"deflated", "external_attr": int,
"create_system": int, "utf8_flag": bool, "raw_name_hex": str (name bytes
as written), "declare_size": int (uncompressed size written into both
headers after the fact)}], "comment_length": int, "force_zip64": bool,
"prepend": int (bytes of stub before the archive), "append": int}
"""
import json
import struct
import sys
import zipfile


def main():
    spec = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    overrides = []
    with zipfile.ZipFile(out, "w") as z:
        for e in spec["entries"]:
            info = zipfile.ZipInfo(e["name"], date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = (zipfile.ZIP_DEFLATED if e.get("method", "deflated") == "deflated"
                                  else zipfile.ZIP_STORED)
            if "external_attr" in e:
                info.external_attr = e["external_attr"]
            if "create_system" in e:
                info.create_system = e["create_system"]
            data = e.get("data", "").encode() * e.get("repeat", 1)
            if e["name"].endswith("/"):
                z.writestr(info, b"")
            else:
                with z.open(info, "w", force_zip64=spec.get("force_zip64", False)) as f:
                    f.write(data)
            overrides.append(e)
        if spec.get("comment_length"):
            z.comment = b"c" * spec["comment_length"]
    blob = bytearray(open(out, "rb").read())
    # Post-hoc edits of the written headers.
    central = blob.find(b"PK\x01\x02")
    pos = central
    for e in overrides:
        assert blob[pos:pos + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", blob, pos + 28)
        local = struct.unpack_from("<I", blob, pos + 42)[0]
        if "declare_size" in e:
            struct.pack_into("<I", blob, pos + 24, e["declare_size"])
            struct.pack_into("<I", blob, local + 22, e["declare_size"])
        if e.get("utf8_flag") is False:
            for at in (pos + 8, local + 6):
                flags = struct.unpack_from("<H", blob, at)[0] & ~0x800
                struct.pack_into("<H", blob, at, flags)
        if "raw_name_hex" in e:
            raw = bytes.fromhex(e["raw_name_hex"])
            assert len(raw) == name_len, "raw name must keep the length"
            blob[pos + 46:pos + 46 + name_len] = raw
            blob[local + 30:local + 30 + name_len] = raw
        pos += 46 + name_len + extra_len + comment_len
    blob = b"\x7fELF" + b"\0" * (spec.get("prepend", 0) - 4) + bytes(blob) if spec.get("prepend") else bytes(blob)
    blob += b"\0" * spec.get("append", 0)
    open(out, "wb").write(blob)


main()
