#!/usr/bin/env python3
"""One vault open in two programs at once: the cost of a move in one of them
right after the other made N moves (each a record appended to the identity
registry's log), beside the same move when nobody else wrote, measured from
outside through `ostrel-desktop --headless`.

  shared_vault.py <ostrel-desktop> <vault> [--work DIR] [--appends 1,10,100]
                  [--rounds N] [--baseline <other ostrel-desktop>]

<vault> is a generated vault (bench/vault_gen) on a disk, not tmpfs. The
first program lists the whole vault and settles; the second lists the two
folders it moves notes between. Each round, for each N, the second program
makes N moves and the first one move right after ("after N"); then the first
makes one more move ("alone"). Notes are never moved twice in a row by the
same side, and each side moves notes of its own folders. With --baseline the
whole run is made once with each program, alternating, and the rows of both
are printed. p50 / p99 / max in ms, with the load average at start and end.
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def notes_of(session, rid, folder):
    _, inner = session.h.call("knowledge_vault_list", {"recentId": rid, "subPath": folder})
    return [n["objectRef"]["stableId"] for n in inner
            if not n["directory"] and n["objectRef"] and n["name"].endswith(".md")]


class Mover:
    """Moves notes of one folder to another and back, a different note each
    time."""

    def __init__(self, session, rid, here, there):
        self.session, self.rid = session, rid
        self.at = {sid: here for sid in notes_of(session, rid, here)}
        self.other = {here: there, there: here}
        self.order = list(self.at)
        self.next = 0

    def move(self):
        sid = self.order[self.next % len(self.order)]
        self.next += 1
        to = self.other[self.at[sid]]
        seconds, _ = self.session.h.call(
            "knowledge_vault_move",
            {"command": {"stableId": sid, "recentId": self.rid, "destinationPath": to}})
        self.at[sid] = to
        return seconds


def run(exe, vault, work, appends, rounds):
    first = bench.Session(exe, work)
    rid = first.pick(vault)
    first.walk(rid)
    os.sync()
    first.h.wait_settled()
    _, root = first.h.call("knowledge_vault_list", {"recentId": rid})
    # Four folders at the root that hold notes of their own.
    dirs = [n["relPath"] for n in root if n["directory"]]
    dirs = [d for d in dirs if len(notes_of(first, rid, d)) >= 10][:4]
    second = bench.Session(exe, work)
    rid2 = second.pick(vault)
    ours = Mover(first, rid, dirs[0], dirs[1])
    theirs = Mover(second, rid2, dirs[2], dirs[3])
    # Both programs have read the registry once and written to its log.
    theirs.move()
    ours.move()
    samples = {n: [] for n in appends}
    alone = []
    for _ in range(rounds):
        for n in appends:
            for _ in range(n):
                theirs.move()
            samples[n].append(ours.move() * 1e3)
            alone.append(ours.move() * 1e3)
    first.close()
    second.close()
    return samples, alone


def row(name, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]
    return f"{name:>14}: p50 {statistics.median(values):8.2f}  p99 {p99:8.2f}  max {values[-1]:8.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("vault")
    parser.add_argument("--work", default=None)
    parser.add_argument("--appends", default="1,10,100")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--baseline", default=None)
    args = parser.parse_args()
    appends = [int(n) for n in args.appends.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="shared-vault-")
    print(f"load at start {os.getloadavg()[0]:.1f}")
    programs = [("ours", args.exe)] + ([("baseline", args.baseline)] if args.baseline else [])
    for name, exe in programs:
        samples, alone = run(exe, args.vault, work, appends, args.rounds)
        print(f"{name} ({exe})")
        for n in appends:
            print(row(f"after {n}", samples[n]))
        print(row("alone", alone))
    print(f"load at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
