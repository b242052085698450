#!/usr/bin/env python3
"""Writes while the search index is open, measured from outside the program:
a vault made by ostrel-vault-gen (copied to a scratch folder on disk, not
tmpfs) becomes the Home vault of a fresh installation and
`ostrel-desktop --headless` answers, command by command.

  contexts/retrieval/bench/headless_mutations.py [--build build/default]
      [--notes 10000] [--count 40] [--vault DIR] [--scratch /work/bench-data]
      [--folder-notes 20000]

Figures, each as p50 / p99 / max over its commands:
- a process that opens the index built before it with one search, then
  renames `count` notes and saves `count` other notes, one command after
  another;
- the floor, afterwards: `count` renames of other notes in a process that
  never opens the index (its hooks only mark it for a rebuild);
- with --folder-notes N (a vault of N notes of its own): a search, the
  rename of the largest folder, then one save and one search.
The load average (1 min) is printed at the start and at the end."""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from headless_search import ROOT, Program, ms, pct  # noqa: E402


def figures(label, times):
    print(f"  {label}: p50 {ms(statistics.median(times))} / p99 {ms(pct(times, 0.99))}"
          f" / max {ms(max(times))} ms over {len(times)}"
          f" (largest at #{times.index(max(times)) + 1})")


def notes_by_folder(program, rid):
    """Every note's (relPath, stableId), folder by folder, and each folder's
    note count at any depth."""
    out, sizes, queue = [], {}, [None]
    while queue:
        folder = queue.pop(0)
        args = {"recentId": rid}
        if folder:
            args["subPath"] = folder
        rows, _ = program.call("knowledge_vault_list", args)
        for row in rows:
            if row["directory"]:
                queue.append(row["relPath"])
            elif row["name"].endswith(".md") and row["objectRef"]:
                out.append((row["relPath"], row["objectRef"]["stableId"]))
                parts = row["relPath"].split("/")[:-1]
                for i in range(1, len(parts) + 1):
                    key = "/".join(parts[:i])
                    sizes[key] = sizes.get(key, 0) + 1
    return out, sizes


def renamed(rel_path, tag):
    name = rel_path.rsplit("/", 1)[-1]
    return name[:-3] + f" {tag}.md"


class Run:
    def __init__(self, desktop, env):
        self.desktop, self.env = desktop, env

    def start(self):
        program = Program(self.desktop, self.env)
        home, _ = program.call("knowledge_resolve_home_vault", {})
        return program, home["vault"]["recentId"]


def prepare(bin_dir, scratch, name, notes, source):
    base = scratch / name
    data, home = base / "data", base / "home"
    data.mkdir(parents=True)
    vault = home / "Documents" / "Ostrel"
    vault.parent.mkdir(parents=True)
    if source:
        shutil.copytree(source, vault)
    else:
        subprocess.run([str(bin_dir / "ostrel-vault-gen"), str(vault), str(notes)], check=True,
                       stdout=subprocess.DEVNULL)
    env = dict(os.environ, OSTREL_APP_DATA_DIR=str(data), HOME=str(home))
    env.pop("DISPLAY", None)
    return env


def mutations(run, count):
    # Identities first: a process that searches gives every note one.
    program, rid = run.start()
    _, build = program.call("knowledge_search", {"recentId": rid, "query": "index"})
    notes, _ = notes_by_folder(program, rid)
    program.close()
    if len(notes) < 3 * count:
        raise SystemExit(f"only {len(notes)} notes")
    step = len(notes) // (3 * count)
    picked = notes[::step][:3 * count]
    floor_set, rename_set, save_set = picked[:count], picked[count:2 * count], picked[2 * count:]
    print(f"vault: {len(notes)} notes; index build {ms(build)} ms")

    program, rid = run.start()
    _, first = program.call("knowledge_search", {"recentId": rid, "query": "latency"})
    renames = [program.call("knowledge_vault_rename",
                            {"command": {"stableId": sid, "recentId": rid,
                                         "newName": renamed(rel, "r")}})[1]
               for rel, sid in rename_set]
    saves = []
    for rel, sid in save_set:
        doc, _ = program.call("knowledge_vault_read", {"recentId": rid, "stableId": sid})
        saves.append(program.call("knowledge_vault_write",
                                  {"recentId": rid, "stableId": sid,
                                   "text": doc["text"] + "\nedited once\n",
                                   "beforeHash": doc["hash"]})[1])
    _, after = program.call("knowledge_search", {"recentId": rid, "query": "edited once"})
    program.close()

    # The floor: the same renames in a process that never opens the index.
    program, rid = run.start()
    floor = [program.call("knowledge_vault_rename",
                          {"command": {"stableId": sid, "recentId": rid,
                                       "newName": renamed(rel, "f")}})[1]
             for rel, sid in floor_set]
    program.close()
    print(f"first search {ms(first)} ms; search after the writes {ms(after)} ms")
    figures("rename, no index open (floor)", floor)
    figures("rename after a search", renames)
    figures("save after the renames", saves)
    print(f"  median rename / floor: {statistics.median(renames) / statistics.median(floor):.2f}x;"
          f" largest command {ms(max(renames + saves))} ms")


def folder_rename(run):
    program, rid = run.start()
    program.call("knowledge_search", {"recentId": rid, "query": "index"})
    notes, sizes = notes_by_folder(program, rid)
    program.close()
    # The folder nearest 500 notes, and a note outside it to save.
    folder = min(sizes, key=lambda f: abs(sizes[f] - 500))
    outside = next((rel, sid) for rel, sid in notes if not rel.startswith(folder + "/"))
    program, rid = run.start()
    program.call("knowledge_search", {"recentId": rid, "query": "latency"})
    new_name = folder.rsplit("/", 1)[-1] + " moved"
    _, took_rename = program.call("knowledge_vault_rename",
                                  {"command": {"recentId": rid, "relPath": folder,
                                               "newName": new_name}})
    doc, _ = program.call("knowledge_vault_read", {"recentId": rid, "stableId": outside[1]})
    _, took_save = program.call("knowledge_vault_write",
                                {"recentId": rid, "stableId": outside[1],
                                 "text": doc["text"] + "\nafter the folder\n",
                                 "beforeHash": doc["hash"]})
    _, took_search = program.call("knowledge_search", {"recentId": rid, "query": "after the"})
    program.close()
    print(f"vault: {len(notes)} notes; folder {folder!r} of {sizes[folder]} notes renamed:"
          f" rename {ms(took_rename)} ms, the save after it {ms(took_save)} ms,"
          f" the search after that {ms(took_search)} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build/default"))
    parser.add_argument("--notes", type=int, default=10000)
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--vault", help="a vault made by ostrel-vault-gen (made when absent)")
    parser.add_argument("--folder-notes", type=int, help="also rename a folder in such a vault")
    parser.add_argument("--folder-vault", help="that vault, made when absent")
    parser.add_argument("--scratch", default="/work/bench-data")
    parser.add_argument("--desktop", help="another ostrel-desktop to measure (such as main's)")
    args = parser.parse_args()
    bin_dir = pathlib.Path(args.build).resolve() / "bin"
    desktop = pathlib.Path(args.desktop) if args.desktop else bin_dir / "ostrel-desktop"
    pathlib.Path(args.scratch).mkdir(parents=True, exist_ok=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-mutation-bench-", dir=args.scratch))
    print(f"load average (1 min) at the start: {os.getloadavg()[0]:.1f}")
    try:
        if args.notes:
            env = prepare(bin_dir, scratch, "notes", args.notes, args.vault)
            mutations(Run(desktop, env), args.count)
        if args.folder_notes:
            env = prepare(bin_dir, scratch, "folder", args.folder_notes, args.folder_vault)
            folder_rename(Run(desktop, env))
    finally:
        print(f"load average (1 min) at the end: {os.getloadavg()[0]:.1f}")
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
