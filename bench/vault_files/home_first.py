#!/usr/bin/env python3
"""The Home vault's resolution as the first command of a start, measured from
outside through `ostrel-desktop --headless`, beside a plain read of the Home
vault's identity registry file and the start to a reply that touches no
vault, alternating, median (min-max) of several starts.

  home_first.py <ostrel-desktop> <vault> [--rounds N] [--work DIR]

<vault> is a generated vault (bench/vault_gen); it is confirmed as the Home
vault of a scratch profile and, when its registry does not already hold its
notes, every folder is listed once so that it does (the registry of 100,000
notes is about 25 MB).
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Session, start_once  # noqa: E402

REGISTRY = os.path.join(".ostrel", "objectref-registry.json")


def line(command):
    return ('{"id":"1","command":"%s","args":{},"window":"main"}\n' % command).encode()


def read_file(path):
    start = time.perf_counter()
    with open(path, "rb") as f:
        f.read()
    return time.perf_counter() - start


def spread(values):
    ms = [v * 1e3 for v in values]
    return f"{statistics.median(ms):.1f} ms ({min(ms):.1f}-{max(ms):.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("vault")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    exe, vault = os.path.abspath(args.exe), os.path.abspath(args.vault)
    work = tempfile.mkdtemp(prefix="ostrel-home-bench-", dir=args.work)
    session = Session(exe, work)
    session.h.send_control({"dialogAnswer": [vault]})
    session.h.call("knowledge_confirm_home_vault", {"disposition": "pick"})
    registry = os.path.join(vault, REGISTRY)
    if not os.path.exists(registry) or os.path.getsize(registry) < 1 << 20:
        rid = session.h.call("knowledge_resolve_home_vault", {})[1]["vault"]["recentId"]
        session.walk(rid)
    session.close()
    data, home = os.path.join(session.dir, "data"), os.path.join(session.dir, "home")
    resolve, untouched, plain = [], [], []
    for _ in range(args.rounds):
        resolve.append(start_once(exe, data, home, line("knowledge_resolve_home_vault")))
        untouched.append(start_once(exe, data, home, line("bench_no_such_command")))
        plain.append(read_file(registry))
    size = os.path.getsize(registry) / 1e6
    print(f"| work | figure |\n|---|---|")
    print(f"| start to the reply of knowledge_resolve_home_vault ({size:.1f} MB registry) "
          f"| {spread(resolve)} |")
    print(f"| start to the reply of an unknown command (no vault work) | {spread(untouched)} |")
    print(f"| the resolution's own share (paired difference) "
          f"| {spread([a - b for a, b in zip(resolve, untouched)])} |")
    print(f"| plain read of the registry file | {spread(plain)} |")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
