#!/usr/bin/env python3
"""Vault file work at scale, measured from outside through
`ostrel-desktop --headless`, each figure beside its C floor in the same run
(floors.c, bare.c), median of several rounds.

  bench.py <ostrel-desktop> <vault> [--rounds N] [--work DIR] [--only save|structure|start]
           [--listings-only] [--baseline <other ostrel-desktop>]
           (--baseline with --listings-only or --only structure|start)

<vault> is a generated vault (bench/vault_gen); it is listed in place (its
".ostrel" folder is removed before each first listing) and gains a scratch
folder ".bench-floors" for the listing and save floors while they run. The
structure floors work where the program does: beside the note in its folder,
in the vault's trash, its identity folder and its root.
Each figure is printed as median (min-max), beside its floor's and the
median (min-max) of the rounds' ratios, each round of ours beside a round
of its floor measured right after it.
Figures: start to first reply; first and repeat listing of every folder (and
the program's peak resident memory); rename, move and trash-and-restore of
one note; a 10 KiB save and a 16 MiB save (alone with --only save); the
start alone with --only start.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SAVE_BYTES = 16 * 1024 * 1024


def build_floors(work, exe):
    floors = os.path.join(work, "floors")
    subprocess.run(["cc", "-O2", "-o", floors, os.path.join(HERE, "floors.c"), "-lcrypto"],
                   check=True)
    # The bare program needs every library ostrel-desktop names, loaded.
    needed = []
    out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    dynamic = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True,
                             check=True).stdout
    names = [row.split("[")[1].split("]")[0] for row in dynamic.splitlines() if "(NEEDED)" in row]
    paths = {row.split()[0]: row.split()[2] for row in out.splitlines() if "=>" in row
             and len(row.split()) > 2}
    for name in names:
        if name in paths:
            needed.append(paths[name])
    bare = os.path.join(work, "bare")
    subprocess.run(["cc", "-O2", "-o", bare, os.path.join(HERE, "bare.c"),
                    "-Wl,--no-as-needed"] + needed, check=True)
    return floors, bare


def median(values):
    return statistics.median(values)


def timed_floor(*cmd):
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, check=True)
    return time.perf_counter() - start, proc.stdout


class Session:
    def __init__(self, exe, work):
        self.dir = tempfile.mkdtemp(dir=work, prefix="session-")
        os.makedirs(os.path.join(self.dir, "home"))
        self.h = Headless(exe, os.path.join(self.dir, "data"), os.path.join(self.dir, "home"))

    def pick(self, vault):
        self.h.send_control({"dialogAnswer": [vault]})
        return self.h.call("knowledge_pick_vault", {})[1]["recentId"]

    def walk(self, rid):
        total, queue, folders = 0.0, [None], 0
        while queue:
            sub = queue.pop(0)
            args = {"recentId": rid}
            if sub is not None:
                args["subPath"] = sub
            seconds, reply = self.h.call_raw("knowledge_vault_list", args)
            total += seconds
            folders += 1
            doc = json.loads(reply)
            if "error" in doc:
                raise RuntimeError(doc["error"])
            queue.extend(n["relPath"] for n in doc["ok"] if n["directory"])
        return total, folders

    def close(self):
        self.h.close()


def start_once(exe, data, home, line):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "OSTREL_APP_DATA_DIR": data}
    start = time.perf_counter()
    proc = subprocess.Popen([exe, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env)
    proc.stdin.write(line)
    proc.stdin.flush()
    proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    return elapsed


def bare_once(bare, line):
    start = time.perf_counter()
    proc = subprocess.Popen([bare], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(line)
    proc.stdin.flush()
    proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.wait()
    return elapsed


SMALL_SAVE_BYTES = 10 * 1024


def scratch_note(session, rid, vault, name):
    """A note of one byte made at the vault's root: its stableId and hash."""
    with open(os.path.join(vault, name), "w") as out:
        out.write("x")
    _, listed = session.h.call("knowledge_vault_list", {"recentId": rid})
    sid = next(n for n in listed if n["name"] == name)["objectRef"]["stableId"]
    return sid, session.h.call("knowledge_vault_read", {"stableId": sid, "recentId": rid})[1]["hash"]


def small_save_row(session, rid, vault, scratch, floors, rounds):
    """A 10 KiB save beside the floor of the same durable sequence, in
    alternating blocks: the disk's other load moves both alike."""
    os.makedirs(scratch, exist_ok=True)
    sid, before = scratch_note(session, rid, vault, "bench-small-save.md")
    words = ["meeting", "notes", "会议", "记录", "the", "quarterly", "line\n"]
    text = " ".join(words[i % len(words)] for i in range(SMALL_SAVE_BYTES // 5))
    text = text.encode()[:SMALL_SAVE_BYTES].decode("utf-8", "ignore")
    text_file = os.path.join(scratch, "small-save-text")
    with open(text_file, "wb") as out:
        out.write(text.encode())
    saves, floor_blocks, per_block = [], [], 5
    for block in range(max(rounds, 7)):
        for i in range(per_block):
            seconds, outcome = session.h.call("knowledge_vault_write", {
                "stableId": sid, "recentId": rid, "text": text[:-1] + str((block + i) % 10),
                "beforeHash": before})
            before = outcome["afterHash"]
            saves.append(seconds)
        floor_blocks.append(float(subprocess.run(
            [floors, "save", scratch, text_file, str(per_block)], capture_output=True, text=True,
            check=True).stdout) / 1e3)
    os.remove(text_file)
    os.remove(os.path.join(vault, "bench-small-save.md"))
    ratio_row("save 10 KiB", [[x * 1e3 for x in saves[b:b + per_block]]
                              for b in range(0, len(saves), per_block)], floor_blocks)


def save_row(session, rid, vault, scratch, floors, rounds):
    """A 16 MiB save that changes the note's text, each beside one save of
    the floor's same durable sequence, alternating; the session is closed
    afterwards."""
    os.makedirs(scratch, exist_ok=True)
    big, before = scratch_note(session, rid, vault, "bench-save.md")
    words = ["meeting", "notes", "会议", "记录", "项目", "the", "quarterly", '"quoted"', "tab\t",
             "line\n"]
    text = " ".join(words[i % len(words)] for i in range(SAVE_BYTES // 6))
    text = text.encode()[:SAVE_BYTES].decode("utf-8", "ignore")
    # The floor saves the same text over itself, each round changing its
    # last character as the program's rounds do.
    text_file = os.path.join(scratch, "save-text")
    with open(text_file, "wb") as out:
        out.write(text.encode())
    saves, floor_saves = [], []
    for i in range(max(rounds, 7)):
        seconds, outcome = session.h.call("knowledge_vault_write", {
            "stableId": big, "recentId": rid, "text": text[:-1] + str(i % 10),
            "beforeHash": before})
        before = outcome["afterHash"]
        saves.append([seconds * 1e3])
        floor_saves.append(floor_ms(floors, "save", scratch, text_file, "1"))
    session.close()
    os.remove(os.path.join(vault, "bench-save.md"))
    os.remove(text_file)
    ratio_row("save 16 MiB", saves, floor_saves)
    shutil.rmtree(scratch)


def listings(exes, vault, rounds, work, floors, scratch):
    """Rounds of each program in turn (a baseline first, when given), each
    round beside the floors measured right after it."""
    figures = {exe: ([], [], [], [], [], []) for exe in exes}
    folders = 0
    for _ in range(rounds):
        for exe in exes:
            firsts, first_floors, repeats, repeat_floors, peaks, cpus = figures[exe]
            # First listing: a vault the program has never seen, every folder.
            shutil.rmtree(os.path.join(vault, ".ostrel"), ignore_errors=True)
            if os.path.exists(os.path.join(vault, ".ostrel-properties.json")):
                os.remove(os.path.join(vault, ".ostrel-properties.json"))
            session = Session(exe, work)
            rid = session.pick(vault)
            seconds, folders = session.walk(rid)
            firsts.append(seconds)
            os.makedirs(scratch, exist_ok=True)
            first_floors.append(timed_floor(floors, "hashwalk", vault,
                                            os.path.join(scratch, "log"))[0])
            shutil.rmtree(scratch)
            cpu_before = session.h.cpu_seconds()
            seconds, _ = session.walk(rid)
            repeats.append(seconds)
            cpus.append(session.h.cpu_seconds() - cpu_before)
            repeat_floors.append(timed_floor(floors, "walk", vault)[0])
            peaks.append(session.h.peak_rss_kib() / 1024)
            session.close()
    for exe in exes:
        firsts, first_floors, repeats, repeat_floors, peaks, cpus = figures[exe]
        label = "" if len(exes) == 1 else f" ({'baseline' if exe == exes[0] else 'this build'})"
        ratio_row(f"first listing, {folders} folders{label}", [[x * 1e3] for x in firsts],
                  [x * 1e3 for x in first_floors])
        ratio_row(f"repeat listing, {folders} folders{label}", [[x * 1e3] for x in repeats],
                  [x * 1e3 for x in repeat_floors])
        print(f"(peak resident memory after the listings{label}: {spread(peaks)} MiB; "
              f"processor time of a repeat listing {spread([x * 1e3 for x in cpus])} ms)",
              flush=True)
    print(f"(load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())})", flush=True)


def ratio_row(name, ours_blocks, floor_blocks):
    """Rounds of ours beside its floor measured right after: each figure's
    median, and the median (min-max) of the rounds' ratios."""
    ours = [x for block in ours_blocks for x in block]
    ratios = [median(block) / f for block, f in zip(ours_blocks, floor_blocks) if f]
    print(f"| {name} | {spread(ours)} ms | {spread(floor_blocks)} ms | {median(ratios):.2f}x "
          f"({min(ratios):.2f}-{max(ratios):.2f}) |", flush=True)


def spread(values):
    return f"{median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def floor_ms(floors, *args):
    return float(subprocess.run([floors, *args], capture_output=True, text=True,
                                check=True).stdout) / 1e3


STRUCTURE_KEYS = ("rename", "rename-durable", "move", "move-durable", "trash")


def structure_session(exe, vault, work):
    """A session that has listed the whole vault, and the note its
    structure operations work on: (session, rid, folders, stableId, name)."""
    session = Session(exe, work)
    rid = session.pick(vault)
    session.walk(rid)
    _, root = session.h.call("knowledge_vault_list", {"recentId": rid})
    dirs = [n["relPath"] for n in root if n["directory"]]
    _, inner = session.h.call("knowledge_vault_list", {"recentId": rid, "subPath": dirs[0]})
    note = next(n for n in inner if not n["directory"])
    return session, rid, dirs, note["objectRef"]["stableId"], note["name"]


def structure_round(session, rid, dirs, sid, name, floors, vault, figures, per=10):
    """One block of each operation, each followed by a block of its floor's
    in the same folders: the disk's other load weighs on both alike. An even
    block leaves the note where it started."""

    cpu = figures.setdefault("cpu", {})

    def timed(key, command, args):
        """The call's time from outside, and the program's processor time
        for it (every thread's, so a quiet-period fold that lands in it
        counts too: the medians leave such calls out)."""
        before = session.h.cpu_ns()
        seconds, reply = session.h.call(command, args)
        cpu.setdefault(key, []).append((session.h.cpu_ns() - before) / 1e6)
        return seconds * 1e3, reply

    def block(key, make):
        return [timed(key, *make(i))[0] for i in range(per)]

    def rename(i):
        return "knowledge_vault_rename", {"command": {
            "stableId": sid, "recentId": rid, "newName": "bench-renamed.md" if i % 2 == 0 else name}}

    def move(i):
        return "knowledge_vault_move", {"command": {
            "stableId": sid, "recentId": rid, "destinationPath": dirs[1] if i % 2 == 0 else dirs[0]}}

    def trash_block():
        samples = []
        for _ in range(per):
            ms, receipt = timed("trash", "knowledge_vault_remove", {"command": {
                "stableId": sid, "recentId": rid}})
            samples.append(ms)
            session.h.call("knowledge_vault_restore",
                           {"recentId": rid, "trashId": receipt["trashId"]})
        return samples

    ours = block("rename", rename)
    for key in ("rename", "rename-durable"):
        figures[key][0].append(ours)
        figures[key][1].append(floor_ms(floors, key, vault, dirs[0], str(per)))
    ours = block("move", move)
    for key in ("move", "move-durable"):
        figures[key][0].append(ours)
        figures[key][1].append(floor_ms(floors, key, vault, dirs[0], dirs[1], str(per)))
    figures["trash"][0].append(trash_block())
    figures["trash"][1].append(floor_ms(floors, "trash", vault, dirs[0], str(per)))


def structure_ratio_rows(figures, label=""):
    ratio_row(f"rename one note{label}", *figures["rename"])
    # The same rename against every sync the durability rules ask of it.
    ratio_row(f"rename one note (floor with its durable syncs){label}", *figures["rename-durable"])
    ratio_row(f"move one note to another folder{label}", *figures["move"])
    ratio_row(f"move one note (floor with its durable syncs){label}", *figures["move-durable"])
    ratio_row(f"move one note to the trash{label}", *figures["trash"])
    cpu = figures.get("cpu", {})
    print(f"(processor time per operation{label}, median: " + ", ".join(
        f"{key} {median(values):.3f} ms" for key, values in cpu.items()) + ")", flush=True)


def structure_rows(exe, vault, work, floors, scratch, rounds):
    """Rename, move, trash and restore of one note, in rounds (see
    structure_round); returns the session and the vault's reference for the
    save that follows."""
    session, rid, dirs, sid, name = structure_session(exe, vault, work)
    figures = {key: ([], []) for key in STRUCTURE_KEYS}
    for _ in range(max(rounds, 5)):
        structure_round(session, rid, dirs, sid, name, floors, vault, figures)
    structure_ratio_rows(figures)
    return session, rid


def structure_compare(exes, vault, work, floors, scratch, rounds):
    """The structure rows of a baseline build and this one: each round runs
    one session of each in turn, one program at a time on the vault."""
    figures = {exe: {key: ([], []) for key in STRUCTURE_KEYS} for exe in exes}
    for _ in range(max(rounds, 5)):
        for exe in exes:
            session, rid, dirs, sid, name = structure_session(exe, vault, work)
            structure_round(session, rid, dirs, sid, name, floors, vault, figures[exe])
            session.close()
    for exe in exes:
        structure_ratio_rows(figures[exe],
                             f" ({'baseline' if exe == exes[0] else 'this build'})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("vault")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default=None)
    parser.add_argument("--only", choices=["save", "structure", "start"], default=None)
    parser.add_argument("--listings-only", action="store_true",
                        help="only the first and repeat listings and the peak memory")
    parser.add_argument("--baseline", default=None,
                        help="with --listings-only or --only structure|start: another build's "
                        "ostrel-desktop, its rounds alternating with this one's")
    args = parser.parse_args()
    exe, vault, rounds = os.path.abspath(args.exe), os.path.abspath(args.vault), args.rounds
    work = tempfile.mkdtemp(prefix="ostrel-vault-bench-", dir=args.work)
    floors, bare = build_floors(work, exe)
    scratch = os.path.join(vault, ".bench-floors")
    print("| work | ostrel | floor | ratio |\n|---|---|---|---|", flush=True)
    if args.only == "save":
        session = Session(exe, work)
        rid = session.pick(vault)
        small_save_row(session, rid, vault, scratch, floors, rounds)
        save_row(session, rid, vault, scratch, floors, rounds)
        shutil.rmtree(work)
        return
    if args.only == "structure":
        if args.baseline:
            structure_compare([os.path.abspath(args.baseline), exe], vault, work, floors, scratch,
                              rounds)
        else:
            session, _ = structure_rows(exe, vault, work, floors, scratch, rounds)
            session.close()
        shutil.rmtree(work)
        return
    if args.listings_only:
        exes = [os.path.abspath(args.baseline), exe] if args.baseline else [exe]
        listings(exes, vault, rounds, work, floors, scratch)
        shutil.rmtree(work)
        return

    # Start to first reply, the application-data folder kept between starts.
    line = b'{"id":"1","command":"knowledge_list_recent_vaults","args":{},"window":"main"}\n'
    data, home = os.path.join(work, "start-data"), os.path.join(work, "start-home")
    os.makedirs(home)
    first_start = start_once(exe, data, home, line)
    # With a baseline its starts alternate with ours and the bare program's,
    # each build with its own application-data folder.
    other = os.path.abspath(args.baseline) if args.baseline and args.only == "start" else None
    if other:
        other_data, other_home = os.path.join(work, "base-data"), os.path.join(work, "base-home")
        os.makedirs(other_home)
        start_once(other, other_data, other_home, line)
    ours, base, theirs = [], [], []
    for _ in range(max(rounds, 7)):
        if other:
            theirs.append(start_once(other, other_data, other_home, line))
        ours.append(start_once(exe, data, home, line))
        base.append(bare_once(bare, line))
    if other:
        ratio_row("baseline: headless start to first reply", [[x * 1e3] for x in theirs],
                  [x * 1e3 for x in base])
    ratio_row("headless start to first reply", [[x * 1e3] for x in ours], [x * 1e3 for x in base])
    print(f"(first start, nothing remembered: {first_start * 1e3:.0f} ms)", flush=True)
    if args.only == "start":
        shutil.rmtree(work)
        return

    listings([exe], vault, rounds, work, floors, scratch)

    # Rename, move, trash and restore of one note, then a 10 KiB and a 16 MiB save.
    session, rid = structure_rows(exe, vault, work, floors, scratch, rounds)
    small_save_row(session, rid, vault, scratch, floors, rounds)
    save_row(session, rid, vault, scratch, floors, rounds)
    shutil.rmtree(work)



if __name__ == "__main__":
    main()
