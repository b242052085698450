#!/usr/bin/env python3
"""Search as a person types, measured from outside the program: a vault made
by ostrel-vault-gen becomes the Home vault of a fresh installation, and
`ostrel-desktop --headless` answers every prefix of a few phrases. Beside
each figure, in the same run, its baseline: a SQLite FTS5 trigram table over
the same texts through SQLite's C interface (fts5_floor.c: its build, a
trigram phrase match per prefix, a LIKE scan below three characters, every
row stepped) and `rg -c -i -F`. The vault, the program's data and the table
live under --scratch, on a disk (the build folder unless told).

  contexts/retrieval/bench/headless_search.py [--build build/ci] [--notes 10000]
      [--runs 5] [--vault DIR] [--scratch DIR]

Figures: the index build (the first search of a fresh installation), the
first search after a restart (a new process on the same data), and the
median and 95th percentile over every typed prefix, each the median of
--runs passes, which take turns with the FTS5 table's (median (min-max) of
the passes' medians printed too); p50, p95, p99 and the maximum over every
prefix of every pass, and the peak resident memory of each typing pass.

  headless_search.py --restarts 7 [--beside OTHER_DESKTOP] ...

times only restarts on one built index instead: the first few searches of
each new process, alternating with OTHER_DESKTOP (such as main's) on the
same data when given; each figure is the median over the restarts. Beside
them, the first search counted from the program's start (the Home vault's
resolution included) and its baseline: a fresh `sqlite3` process opening an
FTS5 trigram table of the same notes and answering the same query, and the
time to the answer of the Home vault's resolution, the first command, beside
a plain read of the Home vault's registry file, and the processor time
each restarted program took from its start to its end, and its own threads'
up to the first search's answer."""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[3]
HERE = pathlib.Path(__file__).resolve().parent


class Program:
    def __init__(self, exe, env):
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([str(exe), "--headless"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.n = 0

    def call(self, command, args):
        self.n += 1
        ident = str(self.n)
        line = json.dumps({"id": ident, "command": command, "args": args, "window": "main"})
        start = time.perf_counter()
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            if not out:
                raise RuntimeError(f"the program ended before answering {command}")
            reply = json.loads(out)
            if reply.get("id") == ident:
                break
        took = time.perf_counter() - start
        if "error" in reply:
            raise RuntimeError(f"{command} {args} -> {reply['error']}")
        return reply["ok"], took

    def processor_time(self):
        """Seconds of processor time the program's own threads took so far
        (not its children's), or None where /proc does not tell."""
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return None

    def peak_memory(self):
        """The most memory the program held resident so far, in MiB, or None
        where /proc does not tell."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) / 1024
        except (OSError, ValueError):
            pass
        return None

    def close(self):
        """Seconds of processor time the program took in all (its own
        threads and the children it waited for)."""
        self.proc.stdin.close()
        self.proc.stdout.close()
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        return usage.ru_utime + usage.ru_stime


def prefixes(phrases):
    out = []
    for p in phrases:
        for i in range(1, len(p) + 1):
            if p[:i].strip():
                out.append(p[:i])
    return out


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def notes_of(vault):
    for path in sorted(vault.rglob("*.md")):
        yield path.relative_to(vault).as_posix(), path


def fts5_floor_exe(scratch):
    """The C floor (fts5_floor.c), built into the scratch folder."""
    exe = scratch / "fts5_floor"
    subprocess.run(["cc", "-O2", "-o", str(exe), str(HERE / "fts5_floor.c"), "-lsqlite3"],
                   check=True)
    return exe


def fts5_build(floor, vault, db_path):
    """The FTS5 trigram table of the vault's notes, built by the C floor:
    seconds."""
    listing = db_path.with_suffix(".list")
    listing.write_text("".join(rel + "\n" for rel, _ in notes_of(vault)))
    out = subprocess.run([str(floor), "build", str(db_path), str(vault), str(listing)],
                         check=True, capture_output=True, text=True).stdout
    return float(out) / 1e3


def fts5_pass(floor, db_path, queries_path):
    """Seconds of each query, as the C floor's table answers a person typing
    them (every row stepped)."""
    out = subprocess.run([str(floor), "query", str(db_path), str(queries_path)], check=True,
                         capture_output=True, text=True).stdout
    return [float(x) / 1e6 for x in out.split()]


def sqlite_process_query(db_path, query):
    """Seconds from the start of a `sqlite3` process to the end of its
    answer to the trigram phrase query."""
    phrase = '"' + query.replace('"', '""') + '"'
    sql = ("SELECT rowid, name, path FROM notes WHERE notes MATCH '" +
           phrase.replace("'", "''") + "';\n")
    start = time.perf_counter()
    subprocess.run(["sqlite3", str(db_path)], input=sql.encode(), stdout=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def read_whole(path):
    """Seconds to read a file whole, as the resolution's floor."""
    start = time.perf_counter()
    with open(path, "rb") as f:
        f.read()
    return time.perf_counter() - start


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def spread(values):
    return f"{ms(statistics.median(values))} ({ms(min(values))}-{ms(max(values))})"


def spread_plain(values):
    return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"


def rg_baseline(vault, queries, runs):
    if not shutil.which("rg"):
        return None
    passes = []
    for _ in range(runs):
        times = []
        for q in queries:
            t = time.perf_counter()
            subprocess.run(["rg", "-c", "-i", "-F", "--", q, str(vault)], stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - t)
        passes.append(times)
    return passes


def summary(passes):
    medians = [statistics.median(p) for p in passes]
    p95s = [pct(p, 0.95) for p in passes]
    return statistics.median(medians), statistics.median(p95s)


# The first searches of a new process: a phrase, then a person typing another.
RESTART_QUERIES = ["latency", "s", "se", "sea", "search"]


def restarts(args, desktop, env, data):
    programs = {"this": (desktop, env)}
    program = Program(desktop, env)
    home_vault, _ = program.call("knowledge_resolve_home_vault", {})
    rid = home_vault["vault"]["recentId"]
    answer, took = program.call("knowledge_search", {"recentId": rid, "query": "index"})
    program.close()
    print(f"vault: {answer['indexedDocuments']} notes; index build {ms(took)} ms")
    if args.beside:
        # A copy of the built data of its own: neither program sees what the
        # other leaves beside the index.
        beside_data = data.parent / "data-beside"
        shutil.copytree(data, beside_data)
        programs["beside"] = (pathlib.Path(args.beside), dict(env, OSTREL_APP_DATA_DIR=str(beside_data)))
    # Two searches after one restart of each, not timed: what a first run
    # leaves beside the index is then in place for every timed restart.
    for exe, program_env in programs.values():
        program = Program(exe, program_env)
        program.call("knowledge_resolve_home_vault", {})
        program.call("knowledge_search", {"recentId": rid, "query": "warm"})
        program.call("knowledge_search", {"recentId": rid, "query": "up"})
        program.close()
    fts_db = data.parent / "fts5-restart.db"
    if shutil.which("sqlite3"):
        fts5_build(fts5_floor_exe(data.parent), data.parent / "home" / "Documents" / "Ostrel",
                   fts_db)
    else:
        fts_db = None
    times = {name: [] for name in programs}
    from_start = {name: [] for name in programs}
    resolved = {name: [] for name in programs}
    cpu = {name: [] for name in programs}
    cpu_first = {name: [] for name in programs}
    loads = [os.getloadavg()[0]]
    fresh_sqlite = []
    registry = data.parent / "home" / "Documents" / "Ostrel" / ".ostrel" / "objectref-registry.json"
    registry_reads = []
    for _ in range(args.restarts):
        for name, (exe, program_env) in programs.items():
            program = Program(exe, program_env)
            program.call("knowledge_resolve_home_vault", {})
            resolved[name].append(time.perf_counter() - program.started)
            row = [program.call("knowledge_search", {"recentId": rid, "query": RESTART_QUERIES[0]})[1]]
            from_start[name].append(time.perf_counter() - program.started)
            at_first = program.processor_time()
            if at_first is not None:
                cpu_first[name].append(at_first)
            row += [program.call("knowledge_search", {"recentId": rid, "query": q})[1]
                    for q in RESTART_QUERIES[1:]]
            cpu[name].append(program.close())
            times[name].append(row)
        if fts_db:
            fresh_sqlite.append(sqlite_process_query(fts_db, RESTART_QUERIES[0]))
        if registry.exists():
            registry_reads.append(read_whole(registry))
        loads.append(os.getloadavg()[0])
    print(f"searches after a restart ({', '.join(repr(q) for q in RESTART_QUERIES)}),"
          f" median of {args.restarts}, ms:")
    for name, rows in times.items():
        columns = [statistics.median(column) for column in zip(*rows)]
        print(f"  {name} ({programs[name][0]}): " + " / ".join(ms(c) for c in columns))
    print(f"load average (1 min) over the run: {spread_plain(loads)}")
    print(f"the Home vault's resolution (the first command) answered, counted from the program's"
          f" start, median (min-max) of {args.restarts}:")
    for name, values in resolved.items():
        print(f"  {name}: {spread(values)} ms")
    if registry_reads:
        size = registry.stat().st_size / 1e6
        print(f"  a read of the Home vault's registry file ({size:.1f} MB): {spread(registry_reads)} ms")
    print(f"first search counted from the program's start, median (min-max) of {args.restarts}:")
    for name, values in from_start.items():
        print(f"  {name}: {spread(values)} ms")
    print(f"processor time of each restarted program, start to end, median (min-max):")
    for name, values in cpu.items():
        print(f"  {name}: {spread(values)} ms")
    if any(cpu_first.values()):
        print(f"processor time of the program's own threads from its start to the first search's"
              f" answer, median (min-max):")
        for name, values in cpu_first.items():
            if values:
                print(f"  {name}: {spread(values)} ms")
    if fresh_sqlite:
        baseline = statistics.median(fresh_sqlite)
        print(f"  a fresh sqlite3 opening the FTS5 table and querying it: {spread(fresh_sqlite)} ms")
        for name, values in from_start.items():
            print(f"  ratio {name}: {statistics.median(values) / baseline:.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build/ci"))
    parser.add_argument("--notes", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build-runs", type=int, help="index builds to time (default: --runs)")
    parser.add_argument("--desktop", help="another ostrel-desktop to measure (such as main's)")
    parser.add_argument("--vault", help="a vault made by ostrel-vault-gen (made when absent)")
    parser.add_argument("--scratch", default=str(ROOT / "build"),
                        help="where the vault and the data go: a disk, not tmpfs")
    parser.add_argument("--restarts", type=int, help="time only this many restarts of each program")
    parser.add_argument("--beside", help="another ostrel-desktop to restart in turn (--restarts)")
    args = parser.parse_args()
    bin_dir = pathlib.Path(args.build).resolve() / "bin"
    phrases = subprocess.run([str(bin_dir / "ostrel-vault-gen"), "--phrases"], check=True,
                             capture_output=True, text=True).stdout.splitlines()
    queries = prefixes(phrases)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-search-bench-", dir=args.scratch))
    try:
        data, home = scratch / "data", scratch / "home"
        data.mkdir()
        vault = home / "Documents" / "Ostrel"
        vault.parent.mkdir(parents=True)
        if args.vault:
            shutil.copytree(args.vault, vault)
        else:
            subprocess.run([str(bin_dir / "ostrel-vault-gen"), str(vault), str(args.notes)],
                           check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, OSTREL_APP_DATA_DIR=str(data), HOME=str(home))
        env.pop("DISPLAY", None)

        desktop = pathlib.Path(args.desktop) if args.desktop else bin_dir / "ostrel-desktop"
        if args.restarts:
            restarts(args, desktop, env, data)
            return
        # The FTS5 table is built first, so that its passes can take turns
        # with the program's in the same run.
        floor = fts5_floor_exe(scratch)
        fts_db = scratch / "fts5.db"
        fts_build = fts5_build(floor, vault, fts_db)
        queries_path = scratch / "queries"
        queries_path.write_text("".join(q + "\n" for q in queries))
        builds, firsts, passes, fts_passes, peaks = [], [], [], [], []
        build_runs = args.build_runs or args.runs
        for run in range(args.runs):
            if run < build_runs:
                shutil.rmtree(data / "retrieval-indexes", ignore_errors=True)
            program = Program(desktop, env)
            home_vault, _ = program.call("knowledge_resolve_home_vault", {})
            rid = home_vault["vault"]["recentId"]
            answer, took = program.call("knowledge_search", {"recentId": rid, "query": "index"})
            if run < build_runs:
                builds.append(took)
            program.close()
            if run % 2:
                fts_passes.append(fts5_pass(floor, fts_db, queries_path))
            program = Program(desktop, env)
            program.call("knowledge_resolve_home_vault", {})
            _, took = program.call("knowledge_search", {"recentId": rid, "query": "latency"})
            firsts.append(took)
            times = []
            for q in queries:
                _, took = program.call("knowledge_search", {"recentId": rid, "query": q})
                times.append(took)
            passes.append(times)
            peaks.append(program.peak_memory())
            program.close()
            if run % 2 == 0:
                fts_passes.append(fts5_pass(floor, fts_db, queries_path))
        indexed = answer["indexedDocuments"]
        rg_passes = rg_baseline(vault, queries, args.runs)

        med, p95 = summary(passes)
        fmed, fp95 = summary(fts_passes)
        fs = subprocess.run(["stat", "-f", "-c", "%T", str(scratch)], capture_output=True,
                            text=True).stdout.strip()
        print(f"vault: {indexed} notes; {len(queries)} typed prefixes; {args.runs} runs;"
              f" vault and data on {fs} ({scratch}); load {load()}")
        print(f"search per prefix, median / p95: {ms(med)} / {ms(p95)} ms;"
              f" FTS5 trigram (C) {ms(fmed)} / {ms(fp95)} ms; ratio {med / fmed:.2f}x / {p95 / fp95:.2f}x")
        ratios = [statistics.median(a) / statistics.median(b) for a, b in zip(passes, fts_passes)]
        print(f"  each pass's median (the runs alternate with FTS5's): "
              f"{spread([statistics.median(p) for p in passes])} ms;"
              f" FTS5 {spread([statistics.median(p) for p in fts_passes])} ms;"
              f" ratio {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})")
        every, fts_every = sum(passes, []), sum(fts_passes, [])
        print("  every prefix of every pass, p50 / p95 / p99 / max: " +
              " / ".join(ms(pct(every, q)) for q in (0.5, 0.95, 0.99, 1.0)) + " ms; FTS5 " +
              " / ".join(ms(pct(fts_every, q)) for q in (0.5, 0.95, 0.99, 1.0)) + " ms")
        if all(p is not None for p in peaks):
            print(f"  peak resident memory of each typing pass: "
                  f"{spread_plain(peaks)} MiB")
        if rg_passes:
            rmed, rp95 = summary(rg_passes)
            print(f"  rg -c -i -F per prefix, median / p95: {ms(rmed)} / {ms(rp95)} ms")
        b = statistics.median(builds)
        print(f"index build (first search): {ms(b)} ms; FTS5 trigram build (C) {ms(fts_build)} ms;"
              f" ratio {b / fts_build:.2f}x")
        print(f"first search after a restart: {ms(statistics.median(firsts))} ms; load {load()}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
