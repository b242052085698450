"""Lock acquisitions of one editor save, counted from outside.

  save_locks.py <ostrel-desktop> [<ostrel-desktop> ...]

Each program is started `--headless` on a fresh one-note vault; after a
first save (which makes the search index) gdb attaches, counts every
pthread_mutex_lock on the way through `OpenVaults::write_document` during
a second save, and prints them by the code that took them. Give a baseline
program first to compare in the same run. Needs gdb."""
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from headless import Headless

PROBE = r'''
import gdb
hits = []
class Count(gdb.Breakpoint):
    def stop(self):
        names, frame = [], gdb.newest_frame().older()
        while frame is not None and len(names) < 40:
            names.append(frame.name() or "?")
            frame = frame.older()
        hits.append(names)
        return False
gdb.execute("set pagination off")
Count("pthread_mutex_lock")
print("PROBE-READY", flush=True)
try:
    gdb.execute("continue")
except gdb.error:
    pass
with open(OUT, "w") as out:
    for names in hits:
        out.write(" <- ".join(names) + "\n")
gdb.execute("detach")
'''

# Frames that only pass the lock on; the first other frame names its taker.
PASSING = ("__gthread", "std::", "ostrel::core::Guarded", "locked<", "operator()", "?")


def taker(frames):
    for name in frames:
        if not name.startswith(PASSING):
            return name.split("(")[0]
    return frames[0]


def count(exe, work):
    vault = os.path.join(work, "vault")
    home = os.path.join(work, "home")
    os.makedirs(vault)
    os.makedirs(home)
    with open(os.path.join(vault, "note.md"), "w") as out:
        out.write("hello\n")
    h = Headless(exe, os.path.join(work, "data"), home)
    h.send_control({"dialogAnswer": [vault]})
    rid = h.call("knowledge_pick_vault", {})[1]["recentId"]
    listed = h.call("knowledge_vault_list", {"recentId": rid})[1]
    sid = next(n for n in listed if n["name"] == "note.md")["objectRef"]["stableId"]
    before = h.call("knowledge_vault_read", {"stableId": sid, "recentId": rid})[1]["hash"]
    save = {"stableId": sid, "recentId": rid, "text": "first\n", "beforeHash": before}
    save["beforeHash"] = h.call("knowledge_vault_write", save)[1]["afterHash"]
    probe, hits = os.path.join(work, "probe.py"), os.path.join(work, "hits.txt")
    with open(probe, "w") as out:
        out.write(f"OUT = {hits!r}\n" + PROBE)
    gdb = subprocess.Popen(["gdb", "-q", "-batch", "-p", str(h.proc.pid), "-x", probe],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in gdb.stdout:
        if "PROBE-READY" in line:
            break
    save["text"] = "second\n"
    h.call("knowledge_vault_write", save)
    gdb.send_signal(signal.SIGINT)
    gdb.communicate(timeout=120)
    h.close()
    with open(hits) as lines:
        rows = [line.rstrip("\n").split(" <- ") for line in lines]
    return collections.Counter(taker(r) for r in rows
                               if any("OpenVaults::write_document" in f for f in r))


def main():
    for exe in sys.argv[1:]:
        work = tempfile.mkdtemp(prefix="save-locks-")
        try:
            takers = count(exe, work)
        finally:
            shutil.rmtree(work)
        print(f"{exe}: {sum(takers.values())} pthread_mutex_lock calls in one save")
        for name, n in takers.most_common():
            print(f"  {n:3d}  {name}")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
