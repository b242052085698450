#!/usr/bin/env python3
"""Vault file work at scale, measured from outside through
`ostrel-desktop --headless`, each figure beside its C floor in the same run
(floors.c, bare.c), median of several rounds.

  bench.py <ostrel-desktop> <vault> [--rounds N] [--work DIR] [--only save|structure|start]
           [--index] [--listings-only] [--baseline <other ostrel-desktop>]
           (--baseline with --listings-only or --only structure|start)

<vault> is a generated vault (bench/vault_gen) on a disk, not tmpfs; it is
listed in place (its ".ostrel" folder is removed before each first listing)
and gains a scratch folder ".bench-floors" for the listing and save floors
while they run. The structure floors work where the program does: beside the
notes in their folder, in the vault's trash, its identity folder and its root.
Each row gives p50 / p99 / max of every sample of ours and of its floor's,
and the median (min-max) of the rounds' ratios of medians, each round of ours
beside a round of its floor measured right after it; the load average
beside each row.
Figures: start to first reply; first and repeat listing of every folder,
each level's folders asked for together as the window walks a vault (and the
program's peak resident memory, and the user and system time of a repeat
listing beside its floor's); rename, move and trash-and-restore, each of
a note not used before in the run (with --index once more with the search
index open), timed once the program's work after the walk and the index
build has ended, beside the time of a call that touches no vault (with the
index open also beside the durable floor plus the index's own change of the
same rows in a copy of the index: contexts/retrieval/bench/index_floor.c), and
each once more beside its floor plus the command's round trip alone
(apps/desktop/bench/roundtrip_floor.cc: the same request line, parsed, and
a reply of the program's size written back, through the same pipe, sample
by sample); a
10 KiB and a 16 MiB save (alone with --only save); the start
alone with --only start.
"""
import argparse
import json
import os
import resource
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


def children_cpu():
    """User and system time of the children that ended so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Session:
    def __init__(self, exe, work):
        self.dir = tempfile.mkdtemp(dir=work, prefix="session-")
        os.makedirs(os.path.join(self.dir, "home"))
        self.h = Headless(exe, os.path.join(self.dir, "data"), os.path.join(self.dir, "home"))

    def pick(self, vault):
        self.h.send_control({"dialogAnswer": [vault]})
        return self.h.call("knowledge_pick_vault", {})[1]["recentId"]

    def walk(self, rid):
        """Every folder listed as the window walks a vault: the folders of
        one level asked for together, the next level once all have
        answered. (seconds, folders)."""
        total, level, folders = 0.0, [None], 0
        while level:
            args = [{"recentId": rid} if sub is None else {"recentId": rid, "subPath": sub}
                    for sub in level]
            seconds, replies = self.h.call_many("knowledge_vault_list", args)
            total += seconds
            folders += len(level)
            level = []
            for reply in replies:
                doc = json.loads(reply)
                if "error" in doc:
                    raise RuntimeError(doc["error"])
                level.extend(n["relPath"] for n in doc["ok"] if n["directory"])
        return total, folders

    def close(self):
        if getattr(self, "roundtrip", None):
            self.roundtrip.close()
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
        floor_blocks.append(floor_ms(floors, "save", scratch, text_file, str(per_block)))
    os.remove(text_file)
    os.remove(os.path.join(vault, "bench-small-save.md"))
    ratio_row(f"save 10 KiB (load {load()})", [[x * 1e3 for x in saves[b:b + per_block]]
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
    ratio_row(f"save 16 MiB (load {load()})", saves, floor_saves)
    shutil.rmtree(scratch)


def listings(exes, vault, rounds, work, floors, scratch):
    """Rounds of each program in turn (a baseline first, when given), each
    round beside the floors measured right after it."""
    figures = {exe: ([], [], [], [], [], [], []) for exe in exes}
    folders = 0
    for _ in range(rounds):
        for exe in exes:
            firsts, first_floors, repeats, repeat_floors, peaks, cpus, floor_cpus = figures[exe]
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
            floor_before = children_cpu()
            repeat_floors.append(timed_floor(floors, "walk", vault)[0])
            floor_cpus.append(children_cpu() - floor_before)
            peaks.append(session.h.peak_rss_kib() / 1024)
            session.close()
    for exe in exes:
        firsts, first_floors, repeats, repeat_floors, peaks, cpus, floor_cpus = figures[exe]
        label = "" if len(exes) == 1 else f" ({'baseline' if exe == exes[0] else 'this build'})"
        ratio_row(f"first listing, {folders} folders{label}", [[x * 1e3] for x in firsts],
                  [x * 1e3 for x in first_floors])
        ratio_row(f"repeat listing, {folders} folders{label}", [[x * 1e3] for x in repeats],
                  [x * 1e3 for x in repeat_floors])
        print(f"(peak resident memory after the listings{label}: {spread(peaks)} MiB; "
              f"processor time of a repeat listing {spread([x * 1e3 for x in cpus])} ms, "
              f"the floor's {spread([x * 1e3 for x in floor_cpus])} ms, ratio of the rounds' "
              f"{spread([c / f for c, f in zip(cpus, floor_cpus) if f])})", flush=True)
    print(f"(load average: {load()})", flush=True)


def ratio_row(name, ours_blocks, floor_blocks):
    """Rounds of ours beside its floor measured right after, each a list of
    milliseconds: the p50 / p99 / max of every sample of each, and the
    median (min-max) of the rounds' ratios of medians."""
    floor_blocks = [b if isinstance(b, list) else [b] for b in floor_blocks]
    ratios = [median(o) / median(f) for o, f in zip(ours_blocks, floor_blocks) if median(f)]
    print(f"| {name} | {percentiles(ours_blocks)} ms | {percentiles(floor_blocks)} ms | "
          f"{median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f}) |", flush=True)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def percentiles(blocks):
    values = [x for block in blocks for x in block]
    return (f"{percentile(values, 0.5):.2f} / {percentile(values, 0.99):.2f} / "
            f"{max(values):.2f}")


def spread(values):
    return f"{median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def floor_ms(floors, *args):
    """The floor's samples, in milliseconds."""
    out = subprocess.run([floors, *args], capture_output=True, text=True, check=True).stdout
    return [float(x) / 1e3 for x in out.split()]


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


STRUCTURE_KEYS = ("rename", "rename-durable", "move", "move-durable", "trash", "restore",
                  "restore-durable")


def structure_session(exe, vault, work, index=False):
    """A session that has listed the whole vault (and, with `index`, built
    and opened its search index), and the notes its structure operations
    work on: (session, rid, folders, notes of the first folder as
    (stableId, name))."""
    session = Session(exe, work)
    rid = session.pick(vault)
    session.walk(rid)
    if index:
        session.h.call("knowledge_search", {"recentId": rid, "query": "index"})
        session.index_floor = build_index_floor(work)
    # What the walk wrote (the identity registry of every note) reaches the
    # disk before the timed work, so that no sync of theirs waits for it.
    os.sync()
    # The work the walk and the index build leave behind (the registry's
    # fold once identities rest; the index's segment merges and match
    # texts) ends before the timed work, as it has in a vault listed and
    # searched a while ago: the rows time the operations, not that work.
    settled = session.h.wait_settled()
    print(f"(settled {settled:.1f} s after the walk"
          f"{' and the index build' if index else ''})", flush=True)
    if index:
        # The index floor works on a copy of the index the program built and
        # settled, on the same disk.
        session.index_copy = os.path.join(session.dir, "index-floor.sqlite3")
        live = os.path.join(session.dir, "data", "retrieval-indexes", rid, "index.sqlite3")
        subprocess.run([session.index_floor, "copy", live, session.index_copy], check=True)
    os.sync()
    _, root = session.h.call("knowledge_vault_list", {"recentId": rid})
    dirs = [n["relPath"] for n in root if n["directory"]]
    # The first folder that holds notes of its own, and another beside it.
    for i, folder in enumerate(dirs):
        _, inner = session.h.call("knowledge_vault_list", {"recentId": rid, "subPath": folder})
        notes = [(n["objectRef"]["stableId"], n["name"]) for n in inner
                 if not n["directory"] and n["objectRef"] and n["name"].endswith(".md")]
        if len(notes) >= 10:
            return session, rid, [folder] + dirs[:i] + dirs[i + 1:], notes
    raise RuntimeError("no folder at the vault's root holds ten notes")


def structure_round(session, rid, dirs, notes, turn, floors, vault, figures, per=10):
    """One block of each operation, each on `per` notes not used by the
    round before, followed by a block of its floor's in the same folders
    (the floor too on notes of its own): the disk's other load weighs on
    both alike. Each note is put back untimed after its block."""

    cpu = figures.setdefault("cpu", {})
    picked = [notes[(turn * per + i) % len(notes)] for i in range(per)]
    if not getattr(session, "roundtrip", None):
        session.roundtrip = RoundTripFloor(session.dir)
    # Each timed call's request line and reply line, for the round-trip floor.
    trips = []

    def timed(key, command, args):
        """The call's time from outside, and the program's processor time
        for it (every thread's)."""
        before = session.h.cpu_ns()
        seconds, raw = session.h.call_raw(command, args)
        cpu.setdefault(key, []).append((session.h.cpu_ns() - before) / 1e6)
        doc = json.loads(raw)
        if "error" in doc:
            raise RuntimeError(f"{command}: {doc['error']}")
        trips.append((session.h.request_line(str(session.h.next_id), command, args), raw))
        return seconds * 1e3, doc.get("ok")

    def rename(sid, name):
        return {"command": {"stableId": sid, "recentId": rid, "newName": name}}

    def move(sid, folder):
        return {"command": {"stableId": sid, "recentId": rid, "destinationPath": folder}}

    # The command path alone, timed the same way: a call that touches no
    # vault, a block of them before the operations'.
    figures.setdefault("call", []).append(
        [session.h.call("knowledge_list_recent_vaults", {})[0] * 1e3 for _ in range(per)])
    ours = [timed("rename", "knowledge_vault_rename",
                  rename(sid, name[:-3] + "-renamed.md"))[0] for sid, name in picked]
    for sid, name in picked:
        session.h.call("knowledge_vault_rename", rename(sid, name))
    for key in ("rename", "rename-durable"):
        figures[key][0].append(ours)
        figures[key][1].append(floor_ms(floors, key, vault, dirs[0], str(per)))
    index_floor_round(session, figures, "rename", ours, [dirs[0]], turn, per, len(notes))
    roundtrip_round(session, figures, "rename", ours, trips)
    ours = [timed("move", "knowledge_vault_move", move(sid, dirs[1]))[0] for sid, _ in picked]
    for sid, _ in picked:
        session.h.call("knowledge_vault_move", move(sid, dirs[0]))
    for key in ("move", "move-durable"):
        figures[key][0].append(ours)
        figures[key][1].append(floor_ms(floors, key, vault, dirs[0], dirs[1], str(per)))
    index_floor_round(session, figures, "move", ours, dirs[:2], turn, per, len(notes))
    roundtrip_round(session, figures, "move", ours, trips)
    trashed, restored, restore_trips = [], [], []
    for sid, _ in picked:
        ms, receipt = timed("trash", "knowledge_vault_remove", {"command": {
            "stableId": sid, "recentId": rid}})
        trashed.append(ms)
        restored.append(timed("restore", "knowledge_vault_restore",
                              {"recentId": rid, "trashId": receipt["trashId"]})[0])
        restore_trips.append(trips.pop())
    figures["trash"][0].append(trashed)
    figures["trash"][1].append(floor_ms(floors, "trash", vault, dirs[0], str(per)))
    for key in ("restore", "restore-durable"):
        figures[key][0].append(restored)
        figures[key][1].append(floor_ms(floors, key, vault, dirs[0], str(per)))
    index_trash_round(session, figures, trashed, restored, dirs[0], turn, per, len(notes))
    roundtrip_round(session, figures, "trash", trashed, trips)
    roundtrip_round(session, figures, "restore", restored, restore_trips)


def build_roundtrip_floor(work):
    """The command's round trip alone (apps/desktop/bench/roundtrip_floor.cc,
    beside the floor of one headless call), built into the work folder."""
    exe = os.path.join(work, "roundtrip_floor")
    if not os.path.exists(exe):
        source = os.path.join(HERE, "..", "..", "apps", "desktop", "bench", "roundtrip_floor.cc")
        subprocess.run(["c++", "-O2", "-std=c++20", "-o", exe, source], check=True)
    return exe


class RoundTripFloor:
    """A program that only reads the request line, parses it and writes a
    reply of the program's own size (roundtrip_floor.cc), timed from this
    client as the program's calls are: the same request line through a pipe,
    until the reply line has arrived."""

    def __init__(self, work):
        exe = build_roundtrip_floor(os.path.dirname(work))
        self.h = Headless(None, work, work, [exe])

    def ms(self, request, reply):
        # The program's reply, handed over untimed.
        self.h.proc.stdin.write(b'{"nextReply":' + reply + b"}\n")
        self.h._line()
        start = time.perf_counter()
        self.h.proc.stdin.write(request)
        answer = self.h._line()
        seconds = time.perf_counter() - start
        return seconds * 1e3, len(answer) == len(reply)

    def close(self):
        self.h.close()


def roundtrip_round(session, figures, key, ours, trips):
    """The round-trip floor's samples of the block just timed (the same
    requests, replies of the same size), measured right after, added note by
    note to the block's durable floor (and with the index open, to the
    durable floor plus the index's change)."""
    timed = [session.roundtrip.ms(request, reply) for request, reply in trips]
    trips.clear()
    samples = [ms for ms, _ in timed]
    figures["roundtrip-mismatched"] = (figures.get("roundtrip-mismatched", 0)
                                       + sum(1 for _, same in timed if not same))
    figures.setdefault("roundtrip", []).append(samples)
    bases = [("trash" if key == "trash" else f"{key}-durable", f"{key}-roundtrip")]
    if figures.get(f"{key}-index"):
        bases.append((f"{key}-index", f"{key}-index-roundtrip"))
    for base, row in bases:
        blocks = figures.setdefault(row, ([], []))
        blocks[0].append(ours)
        blocks[1].append([b + r for b, r in zip(figures[base][1][-1], samples)])


def build_index_floor(work):
    """The search index's share of a rename or move in C
    (contexts/retrieval/bench/index_floor.c), built into the work folder."""
    exe = os.path.join(work, "index_floor")
    if not os.path.exists(exe):
        source = os.path.join(HERE, "..", "..", "contexts", "retrieval", "bench", "index_floor.c")
        subprocess.run(["cc", "-O2", "-o", exe, source, "-lsqlite3", "-licuuc"], check=True)
    return exe


def index_floor_round(session, figures, key, ours, folders, turn, per, notes):
    """With the index open: the durable floor's samples of this round plus,
    note by note, the index floor's change of other notes of the same folder
    in the copy of the index, measured right after."""
    if not getattr(session, "index_copy", None):
        return
    first = str((turn * per) % max(1, notes - per - 1))
    index_ms = floor_ms(session.index_floor, key, session.index_copy, *folders, first, str(per))
    durable = figures[f"{key}-durable"][1][-1]
    blocks = figures.setdefault(f"{key}-index", ([], []))
    blocks[0].append(ours)
    blocks[1].append([d + i for d, i in zip(durable, index_ms)])


def index_trash_round(session, figures, trashed, restored, folder, turn, per, notes):
    """With the index open: the trash floor's and the restore floor's (with
    the identity log's sync) samples of this round plus, note by note, the
    index floor's removal and addition of other notes of the same folder in
    the copy of the index, trashed and restored in turn as ours were,
    measured right after."""
    if not getattr(session, "index_copy", None):
        return
    first = str((turn * per) % max(1, notes - per - 1))
    out = subprocess.run([session.index_floor, "trash", session.index_copy, folder, first,
                          str(per)], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    for key, base, ours, line in (("trash-index", "trash", trashed, lines[0]),
                                  ("restore-index", "restore-durable", restored, lines[1])):
        index_ms = [float(x) / 1e3 for x in line.split()]
        blocks = figures.setdefault(key, ([], []))
        blocks[0].append(ours)
        blocks[1].append([d + i for d, i in zip(figures[base][1][-1], index_ms)])


def structure_ratio_rows(figures, label=""):
    label = f"{label} (load {load()})"
    ratio_row(f"rename one note{label}", *figures["rename"])
    # The same rename against every sync the durability rules ask of it.
    ratio_row(f"rename one note (floor with its durable syncs){label}", *figures["rename-durable"])
    ratio_row(f"move one note to another folder{label}", *figures["move"])
    ratio_row(f"move one note (floor with its durable syncs){label}", *figures["move-durable"])
    for key in ("rename", "move"):
        if figures.get(f"{key}-index"):
            ratio_row(f"{key} one note (floor with its durable syncs and the index's change){label}",
                      *figures[f"{key}-index"])
    ratio_row(f"move one note to the trash{label}", *figures["trash"])
    ratio_row(f"restore one note from the trash{label}", *figures["restore"])
    # The same restore against a floor that also writes the identity's
    # return to the log and syncs it, as ours must after a removal let the
    # identity go.
    ratio_row(f"restore one note (floor with the identity log's sync){label}",
              *figures["restore-durable"])
    if figures.get("trash-index"):
        ratio_row(f"move one note to the trash (floor with its steps and the index's change)"
                  f"{label}", *figures["trash-index"])
        ratio_row(f"restore one note (floor with the identity log's sync and the index's "
                  f"change){label}", *figures["restore-index"])
    # The same against the floors plus the command's round trip alone: the
    # same request line and a reply of the same size through the same pipe.
    for key, work in (("rename", "rename one note"), ("move", "move one note"),
                      ("trash", "move one note to the trash"),
                      ("restore", "restore one note from the trash")):
        if figures.get(f"{key}-roundtrip"):
            floor = {"trash": "its steps", "restore": "the identity log's sync"}.get(
                key, "its durable syncs")
            ratio_row(f"{work} (floor with {floor} and the command's round trip){label}",
                      *figures[f"{key}-roundtrip"])
        if figures.get(f"{key}-index-roundtrip"):
            ratio_row(f"{work} (floor with its durable syncs, the index's change and the "
                      f"command's round trip){label}", *figures[f"{key}-index-roundtrip"])
    if figures.get("call"):
        print(f"(the command path alone, a call that touches no vault{label}: "
              f"{percentiles(figures['call'])} ms)", flush=True)
    if figures.get("roundtrip"):
        print(f"(the round-trip floor alone, the structure calls' requests and replies{label}: "
              f"{percentiles(figures['roundtrip'])} ms; replies of another size than the "
              f"program's: {figures.get('roundtrip-mismatched', 0)})", flush=True)
    cpu = figures.get("cpu", {})
    print(f"(processor time per operation{label}, median: " + ", ".join(
        f"{key} {median(values):.3f} ms" for key, values in cpu.items()) + ")", flush=True)


def structure_rows(exe, vault, work, floors, scratch, rounds, index=False):
    """Rename, move, trash and restore of a note at a time, in rounds (see
    structure_round), with the search index closed and, with `index`, then
    open; returns a session (without the index) and the vault's reference
    for the save that follows."""
    for with_index in ([False, True] if index else [False]):
        session, rid, dirs, notes = structure_session(exe, vault, work, with_index)
        figures = {key: ([], []) for key in STRUCTURE_KEYS}
        for turn in range(max(rounds, 5)):
            structure_round(session, rid, dirs, notes, turn, floors, vault, figures)
        structure_ratio_rows(figures, ", the search index open" if with_index else "")
        if with_index:
            session.close()
        else:
            kept = (session, rid)
    return kept


def structure_compare(exes, vault, work, floors, scratch, rounds, index=False):
    """The structure rows of a baseline build and this one: each round runs
    one session of each in turn, one program at a time on the vault."""
    figures = {exe: {key: ([], []) for key in STRUCTURE_KEYS} for exe in exes}
    for turn in range(max(rounds, 5)):
        for exe in exes:
            session, rid, dirs, notes = structure_session(exe, vault, work, index)
            structure_round(session, rid, dirs, notes, turn, floors, vault, figures[exe])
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
    parser.add_argument("--index", action="store_true",
                        help="the structure rows once more with the search index open")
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
                              rounds, args.index)
        else:
            session, _ = structure_rows(exe, vault, work, floors, scratch, rounds, args.index)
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
    ratio_row(f"headless start to first reply (load {load()})", [[x * 1e3] for x in ours],
              [x * 1e3 for x in base])
    print(f"(first start, nothing remembered: {first_start * 1e3:.0f} ms)", flush=True)
    if args.only == "start":
        shutil.rmtree(work)
        return

    listings([exe], vault, rounds, work, floors, scratch)

    # Rename, move, trash and restore of one note, then a 10 KiB and a 16 MiB save.
    session, rid = structure_rows(exe, vault, work, floors, scratch, rounds, args.index)
    small_save_row(session, rid, vault, scratch, floors, rounds)
    save_row(session, rid, vault, scratch, floors, rounds)
    shutil.rmtree(work)



if __name__ == "__main__":
    main()
