#!/usr/bin/env python3
"""A large generated vault opened, listed, renamed, restarted and searched
through `ostrel-desktop --headless`, beside the C walks of floors.c in the
same run, and (with --baseline) another build's rounds alternating with
this one's on the same vault.

  scale.py <ostrel-desktop> <vault> [--baseline OTHER] [--rounds N] [--work DIR]
           [--search]

Each round of a program starts with no ".ostrel" in the vault, so the
first listing registers every note it can. A folder whose listing is refused
counts as refused, with the first refusal's message; the walk goes on with
the others, as the window does. Rows: the first listing of every folder
(each level's folders asked for together) beside `floors hashwalk`, the
repeat listing beside `floors walk` (wall and processor time), the peak
resident memory, five renames of listed notes, the listing after a restart
and whether it shows every identity the first listing showed, the registry
files on disk, and with --search the first search (the index build) and
the search of every typed prefix of a few phrases (p50 / p95 / max).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import build_floors, children_cpu, load, percentile, timed_floor  # noqa: E402
from headless import Headless  # noqa: E402

PHRASES = ["meeting notes", "quarterly revenue", "项目会议", "migration"]


def walk(h, rid):
    """Every folder listed as the window walks a vault: (seconds, folders,
    notes listed, identities by path, refused folders, first refusal)."""
    total, level, folders, notes, refused, first = 0.0, [None], 0, 0, 0, None
    ids = {}
    while level:
        args = [{"recentId": rid} if sub is None else {"recentId": rid, "subPath": sub}
                for sub in level]
        seconds, replies = h.call_many("knowledge_vault_list", args)
        total += seconds
        folders += len(level)
        level = []
        for reply in replies:
            doc = json.loads(reply)
            if "error" in doc:
                refused += 1
                first = first or doc["error"]
                continue
            for node in doc["ok"]:
                if node["directory"]:
                    level.append(node["relPath"])
                    continue
                notes += 1
                if node.get("objectRef"):
                    ids[node["relPath"]] = node["objectRef"]["stableId"]
    return total, folders, notes, ids, refused, first


def registry_files(vault):
    out = []
    for rel in (".ostrel/objectref-registry.json", ".ostrel/objectref-registry.json.bak",
                ".ostrel/object-identity/registry-journal"):
        path = os.path.join(vault, rel)
        if os.path.exists(path):
            out.append(f"{os.path.basename(rel)} {os.path.getsize(path) / 2**20:.1f} MiB")
    return ", ".join(out) or "none"


def fmt(values):
    return (f"{percentile(values, 0.5):.1f} / {percentile(values, 0.95):.1f} / "
            f"{max(values):.1f}")


class Rows(dict):
    """Each row printed as it is set: a long round shows its progress."""

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        print(f"- {key}: {value}", flush=True)


def one_round(exe, vault, work, floors, search):
    shutil.rmtree(os.path.join(vault, ".ostrel"), ignore_errors=True)
    for leftover in (".ostrel-properties.json",):
        if os.path.exists(os.path.join(vault, leftover)):
            os.remove(os.path.join(vault, leftover))
    session = tempfile.mkdtemp(dir=work, prefix="scale-")
    data, home = os.path.join(session, "data"), os.path.join(session, "home")
    os.makedirs(home)
    row = Rows()
    row["load start"] = load()
    h = Headless(exe, data, home)
    h.send_control({"dialogAnswer": [vault]})
    rid = h.call("knowledge_pick_vault", {})[1]["recentId"]
    seconds, folders, notes, ids, refused, first = walk(h, rid)
    row["first listing"] = f"{seconds * 1e3:.0f} ms"
    row["folders / notes / with identity / folders refused"] = (
        f"{folders} / {notes} / {len(ids)} / {refused}")
    if first:
        row["first refusal"] = json.dumps(first, ensure_ascii=False)
    scratch = os.path.join(vault, ".bench-floors")
    os.makedirs(scratch, exist_ok=True)
    row["floor hashwalk"] = f"{timed_floor(floors, 'hashwalk', vault, os.path.join(scratch, 'log'))[0] * 1e3:.0f} ms"
    shutil.rmtree(scratch)
    cpu = h.cpu_seconds()
    seconds, _, _, again, _, _ = walk(h, rid)
    row["repeat listing"] = f"{seconds * 1e3:.0f} ms, CPU {(h.cpu_seconds() - cpu) * 1e3:.0f} ms"
    before = children_cpu()
    floor_seconds = timed_floor(floors, "walk", vault)[0]
    row["floor walk"] = f"{floor_seconds * 1e3:.0f} ms, CPU {(children_cpu() - before) * 1e3:.0f} ms"
    row["repeat shows the same identities"] = str(again == ids)
    row["peak memory after the listings"] = f"{h.peak_rss_kib() / 1024:.1f} MiB"
    renames = []
    for rel, sid in list(sorted(ids.items()))[:5]:
        name = os.path.basename(rel)
        took, reply = h.call_raw("knowledge_vault_rename", {"command": {
            "stableId": sid, "recentId": rid, "newName": "R " + name}})
        doc = json.loads(reply)
        if "error" in doc:
            renames.append(f"refused {doc['error']}")
            continue
        renames.append(took * 1e3)
        ids[os.path.join(os.path.dirname(rel), "R " + name) if os.path.dirname(rel)
            else "R " + name] = ids.pop(rel)
    row["renames (ms)"] = ", ".join(f"{x:.1f}" if isinstance(x, float) else x for x in renames)
    start = time.perf_counter()
    h.close()
    row["close (fold)"] = f"{(time.perf_counter() - start) * 1e3:.0f} ms"
    row["registry files at rest"] = registry_files(vault)

    h = Headless(exe, data, home)
    h.call("knowledge_list_recent_vaults", {})
    seconds, _, _, after, refused_after, first_after = walk(h, rid)
    lost = sum(1 for rel, sid in ids.items() if after.get(rel) != sid)
    row["listing after a restart"] = (f"{seconds * 1e3:.0f} ms, {len(after)} identities, "
                                      f"{lost} shown before and now missing or changed, "
                                      f"{refused_after} folders refused")
    if search:
        took, reply = h.call_raw("knowledge_search", {"recentId": rid, "query": "meeting"})
        doc = json.loads(reply)
        row["first search (index build)"] = (f"{took:.1f} s" + (
            f", error {json.dumps(doc['error'], ensure_ascii=False)}" if "error" in doc else
            f", {len(doc['ok']['documents'])} documents"))
        if "error" not in doc:
            typed = []
            for phrase in PHRASES:
                for end in range(1, len(phrase) + 1):
                    took, _ = h.call_raw("knowledge_search", {"recentId": rid,
                                                              "query": phrase[:end]})
                    typed.append(took * 1e3)
            row["search per typed prefix p50 / p95 / max"] = f"{fmt(typed)} ms ({len(typed)})"
    row["peak memory after the restart"] = f"{h.peak_rss_kib() / 1024:.1f} MiB"
    h.close()
    row["load end"] = load()
    shutil.rmtree(session)
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("vault")
    parser.add_argument("--baseline", default=None)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--work", default=None)
    parser.add_argument("--search", action="store_true")
    args = parser.parse_args()
    exe, vault = os.path.abspath(args.exe), os.path.abspath(args.vault)
    work = tempfile.mkdtemp(prefix="ostrel-scale-", dir=args.work)
    floors, _ = build_floors(work, exe)
    exes = [os.path.abspath(args.baseline), exe] if args.baseline else [exe]
    for turn in range(args.rounds):
        for program in exes:
            label = "baseline" if args.baseline and program == exes[0] else "this build"
            print(f"## round {turn + 1}, {label}", flush=True)
            one_round(program, vault, work, floors, args.search)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
