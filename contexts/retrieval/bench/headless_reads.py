#!/usr/bin/env python3
"""Which files of the vault the program opens after its index is open, seen
from outside with strace: a folder rename, a folder duplicate, a note's
duplicate, a note's and a folder's trash and restore, then a search. The
index is brought up to date from what each operation handed on, so no note
the rename moved or the duplicate copied is opened after the operation;
a restore reads what came back once, itself.

  contexts/retrieval/bench/headless_reads.py [--build build/default]
      [--scratch /work/bench-data]

Prints every open of a note from the rename to the search's answer (by
strace's clock), and a verdict for the moved and copied notes."""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from headless_search import ROOT, Program  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build/default"))
    parser.add_argument("--scratch", default="/work/bench-data")
    args = parser.parse_args()
    exe = pathlib.Path(args.build).resolve() / "bin" / "ostrel-desktop"
    pathlib.Path(args.scratch).mkdir(parents=True, exist_ok=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-reads-", dir=args.scratch))
    try:
        data, home = scratch / "data", scratch / "home"
        vault = home / "Documents" / "Ostrel"
        for i in range(5):
            (vault / "f" / "sub").mkdir(parents=True, exist_ok=True)
            (vault / "f" / f"n{i}.md").write_text(f"moved words {i}\n")
            (vault / "f" / "sub" / f"m{i}.md").write_text(f"deep moved words {i}\n")
            (vault / "c" / f"k{i}.md").parent.mkdir(parents=True, exist_ok=True)
            (vault / "c" / f"k{i}.md").write_text(f"copied words {i}\n")
        (vault / "d.md").write_text("duplicated words\n")
        (vault / "t.md").write_text("trashed words\n")
        (vault / "tf").mkdir()
        (vault / "tf" / "x.md").write_text("trashed folder words\n")
        data.mkdir()
        env = dict(os.environ, OSTREL_APP_DATA_DIR=str(data), HOME=str(home))
        env.pop("DISPLAY", None)
        trace = scratch / "trace.txt"
        wrapper = scratch / "traced.sh"
        wrapper.write_text(f"#!/bin/sh\nexec strace -f -qq -y -ttt -e trace=openat -o {trace} {exe} \"$@\"\n")
        wrapper.chmod(0o755)
        program = Program(wrapper, env)
        home_vault, _ = program.call("knowledge_resolve_home_vault", {})
        rid = home_vault["vault"]["recentId"]
        program.call("knowledge_search", {"recentId": rid, "query": "words"})
        rows, _ = program.call("knowledge_vault_list", {"recentId": rid})
        ids = {r["relPath"]: r["objectRef"]["stableId"] for r in rows if r.get("objectRef")}
        began = time.time()
        program.call("knowledge_vault_rename",
                     {"command": {"recentId": rid, "relPath": "f", "newName": "g"}})
        program.call("knowledge_vault_duplicate", {"command": {"recentId": rid, "relPath": "c"}})
        program.call("knowledge_vault_duplicate",
                     {"command": {"recentId": rid, "stableId": ids["d.md"]}})
        trashed, _ = program.call("knowledge_vault_remove",
                                  {"command": {"recentId": rid, "stableId": ids["t.md"]}})
        program.call("knowledge_vault_restore", {"recentId": rid, "trashId": trashed["trashId"]})
        trashed, _ = program.call("knowledge_vault_remove",
                                  {"command": {"recentId": rid, "relPath": "tf"}})
        program.call("knowledge_vault_restore", {"recentId": rid, "trashId": trashed["trashId"]})
        found, _ = program.call("knowledge_search", {"recentId": rid, "query": "words"})
        ended = time.time()
        program.close()
        hits = sorted(d["relPath"] for d in found["documents"])
        print(f"search after: {len(hits)} documents: {', '.join(hits)}")
        lines = trace.read_text(errors="replace").splitlines()
        opened = []
        for line in lines:
            stamp = re.match(r"\d+ (\d+\.\d+) ", line)
            if not stamp or not began <= float(stamp.group(1)) <= ended:
                continue
            # -y names the descriptor's file: the returned one is the path opened.
            m = re.search(r'openat\((\d+<[^>]*>|AT_FDCWD[^,]*), "([^"]*)", ([^)]*)\) = (-?\d+)(?:<([^>]*)>)?', line)
            if not m:
                continue
            dirfd = re.search(r"<([^>]*)>", m.group(1))
            full = m.group(5) or ((dirfd.group(1) + "/") if dirfd else "") + m.group(2)
            if not full.startswith(str(vault) + "/") or not full.endswith(".md"):
                continue
            opened.append(f"{full[len(str(vault)) + 1:]} [{m.group(3)}]")
        print("opens of notes (.md) from the rename to the search's answer:")
        for o in opened:
            print("  " + o)
        # A copy is created and read back once by the store's exclusive
        # creation (its check that the file holds what it wrote); any
        # further read of it, or any read of a moved note, would be the
        # index or another listener reading it back.
        reads = {}
        for o in opened:
            path = o.split(" [", 1)[0]
            if "O_RDONLY" in o and re.match(r"(g/|c copy/|d copy\.md)", path):
                reads[path] = reads.get(path, 0) + 1
        moved = {p: n for p, n in reads.items() if p.startswith("g/")}
        again = {p: n for p, n in reads.items() if not p.startswith("g/") and n > 1}
        print(f"reads of moved notes: {moved or 'none'}; copies read more than by their"
              f" creation's check: {again or 'none'}")
    finally:
        if not os.environ.get("KEEP"): shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
