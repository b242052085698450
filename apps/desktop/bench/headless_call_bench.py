#!/usr/bin/env python3
"""One headless call's way through `ostrel-desktop --headless`, beside a
floor in the same run: headless_call_floor.cc, which reads the line,
parses it with the same JSON library, does the same store work through
SQLite's and the system's own APIs and writes the reply.

  headless_call_bench.py <ostrel-desktop> [--baseline <other ostrel-desktop>]
                         [--work DIR] [--rounds N] [--per N] [--gap MS]

Two calls, each timed from outside from the line's write to its reply's
arrival: one that touches no vault (the recent vaults, a registry query)
and a cheap vault call (a small note read by its identity, a different
note each time). Calls are spaced by --gap milliseconds, as a window's are,
so each one meets threads that have gone to sleep, after a burst of
listings such as a window's walk of a vault sends. Each round runs a block
of every side in turn (the order rotating), so the machine's load weighs on
all alike. Each row gives p50 / p99 / max of every sample, the processor
time per call (every thread's), and each side's p50 over the floor's.
The vaults (one per side, alike) and data folders go under --work, which
should be on a disk, not tmpfs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "bench", "vault_files"))
from headless import Headless  # noqa: E402

NOTES = 400
BURST = 32


def build_floor(work):
    floor = os.path.join(work, "headless-call-floor")
    subprocess.run(["c++", "-O2", "-std=c++20", "-o", floor,
                    os.path.join(HERE, "headless_call_floor.cc"), "-lsqlite3", "-lcrypto"],
                   check=True)
    return floor


def make_vault(root):
    os.makedirs(os.path.join(root, "notes"))
    for i in range(NOTES):
        with open(os.path.join(root, "notes", f"note-{i:04}.md"), "w") as note:
            note.write(f"# Note {i}\n\n" + "A line of a small note's text.\n" * 20)


class Side:
    """One program answering the bench's lines, with its own vault."""

    def __init__(self, name, work, exe=None, floor=None, registry=None):
        self.name = name
        base = tempfile.mkdtemp(prefix=name + "-", dir=work)
        self.vault = os.path.join(base, "vault")
        make_vault(self.vault)
        data, home = os.path.join(base, "data"), os.path.join(base, "home")
        os.makedirs(data)
        os.makedirs(home)
        argv = [floor, registry, self.vault] if floor else None
        self.h = Headless(exe, data, home, argv)
        self.data = data
        self.samples = {"recent": [], "read": []}
        self.cpu = {"recent": [], "read": []}
        if floor:
            self.rid = None
            self.notes = [(None, f"notes/note-{i:04}.md") for i in range(NOTES)]
            return
        self.h.send_control({"dialogAnswer": [self.vault]})
        self.rid = self.h.call("knowledge_pick_vault", {})[1]["recentId"]
        _, listed = self.h.call("knowledge_vault_list", {"recentId": self.rid, "subPath": "notes"})
        self.notes = [(n["objectRef"]["stableId"], n["relPath"]) for n in listed
                      if not n["directory"]]
        # As a window's session has by then: folders asked for together (as
        # a walk asks), so that the program's command pool holds the idle
        # threads such a burst leaves.
        self.h.call_many("knowledge_vault_list",
                         [{"recentId": self.rid, "subPath": "notes"}] * BURST)

    def read_args(self, turn):
        sid, rel = self.notes[turn % len(self.notes)]
        return {"relPath": rel} if self.rid is None else {"stableId": sid, "recentId": self.rid}

    def block(self, key, command, args_of, per, gap):
        before = self.h.cpu_ns()
        for i in range(per):
            time.sleep(gap)
            seconds, _ = self.h.call(command, args_of(i))
            self.samples[key].append(seconds * 1e3)
        self.cpu[key].append((self.h.cpu_ns() - before) / 1e6 / per)

    def close(self):
        self.h.close()


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--baseline")
    parser.add_argument("--work")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--per", type=int, default=20)
    parser.add_argument("--gap", type=float, default=2.0)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="headless-call-", dir=args.work)
    print(f"load at start: {load()}", flush=True)
    floor_exe = build_floor(work)
    sides = [Side("ours", work, exe=args.exe)]
    if args.baseline:
        sides.append(Side("old", work, exe=args.baseline))
    registry = os.path.join(sides[0].data, "knowledge-vault-registry.sqlite3")
    sides.append(Side("floor", work, floor=floor_exe, registry=registry))
    # What start-up and the first listing leave behind ends before timing.
    for side in sides:
        if side.rid is not None:
            side.h.wait_settled()
    gap = args.gap / 1e3
    for turn in range(args.rounds):
        order = sides[turn % len(sides):] + sides[:turn % len(sides)]
        for side in order:
            side.block("recent", "knowledge_list_recent_vaults", lambda i: {}, args.per, gap)
            side.block("read", "knowledge_vault_read",
                       lambda i, s=side: s.read_args(turn * args.per + i), args.per, gap)
    floor = sides[-1]
    for key, label in (("recent", "a call that touches no vault (recent vaults)"),
                       ("read", "a small note read by its identity")):
        print(f"\n{label}, {args.rounds} x {args.per} calls, {args.gap:g} ms apart")
        base = percentile(floor.samples[key], 0.5)
        for side in sides:
            xs = side.samples[key]
            cpu = sorted(side.cpu[key])[len(side.cpu[key]) // 2]
            print(f"  {side.name:6} p50 {percentile(xs, 0.5):7.3f}  p99 {percentile(xs, 0.99):7.3f}"
                  f"  max {max(xs):7.3f} ms   cpu/call {cpu:6.3f} ms"
                  f"   p50 {percentile(xs, 0.5) / base:5.2f}x floor"
                  f"  (+{percentile(xs, 0.5) - base:.3f} ms)")
    print(f"\nload at end: {load()}")
    for side in sides:
        side.close()
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
