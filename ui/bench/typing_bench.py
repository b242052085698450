#!/usr/bin/env python3
"""Typing in a note while the page extracts the vault's PDFs and Word files
in the background, against typing once that work is done and typing into a
plain text area in the same window.

  ui/bench/typing_bench.py [--build build/ci] [--bursts 40] [--keys 20]
  ui/bench/typing_bench.py --build build/ci --against BASELINE --runs 3

Re-runs itself under the window tests' wrapper (Xvfb, private session bus).
The keys are real: the X server's test extension presses bursts of
letters, 70 ms apart, with a pause between bursts long enough for the
extraction to go on. The page holds
its own share of the extraction back while keys come, so in the first phase
each burst starts as soon as another file has been handed over: the next
file's fetch and reading, and the core's indexing, run while the keys come,
rather than whatever a fixed pause happened to leave running. An untimed
burst comes first: the first keys into a page meet its one-time set-up.
Each burst types a line of its own. The bursts
are spread over the whole extraction: half of them over the first files,
among which are the multi-MB ones, the other half over the small files
after them, each part printed on its own too. The time of a key runs from
the moment its press is sent to the frame painted after it, both stamped
since the epoch (the page's on its time origin plus its clock), so the
figures are absolute; the least time from a press to the page seeing it is
printed as a check on that. Prints the median and 95th
percentile of each phase, the 95th percentile's spread (a bootstrap over
the bursts: keys of one burst are not independent) and the ratio of typing
while extracting to typing after.

With --against, runs the bench --runs times on each build, alternating
(the baseline first, then the build, then the other way round), and prints
each build's median (min–max) over its runs."""
import argparse
import ctypes
import json
import os
import random
import pathlib
import re
import statistics
import subprocess
import sys
import time
import zipfile
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from shell_bench import Driver, bench_arguments, program_on_vault  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCX_FILES = 120
PDF_FILES = 40
PDF_PAGES = 30
# The multi-MB files among them: a long PDF or Word report with photographs.
LARGE_FILES = 12
LARGE_PDF_PAGES = 300
LARGE_DOCX_PARAGRAPHS = 6000
LARGE_PICTURES = 4 << 20
PICTURE = 512 << 10
# The first files, among which the multi-MB ones alternate with small ones.
HEAVY_FILES = 2 * LARGE_FILES
BURST = "typingtest"


def docx(path: pathlib.Path, n: int, paragraphs=1500, media=0):
    """A Word file of `paragraphs` paragraphs and `media` bytes of pictures,
    stored as taken, the way a camera's JPEGs sit in a real report."""
    body = "".join(
        f"<w:p><w:r><w:t>Report {n} paragraph {i}: the quarterly figures and the plan for the next quarter, "
        f"written out at length so the reader has something to read.</w:t></w:r></w:p>" for i in range(paragraphs))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Default Extension="jpeg" ContentType="image/jpeg"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                   f"<w:body>{body}</w:body></w:document>")
        for i in range(0, media, PICTURE):
            z.writestr(f"word/media/image{i // PICTURE + 1}.jpeg", random.randbytes(min(PICTURE, media - i)), zipfile.ZIP_STORED)


def pdf(path: pathlib.Path, n: int, pages=PDF_PAGES, pictures=0):
    """A PDF of `pages` pages of text in a standard font, its page contents
    deflated as writers do, with `pictures` bytes of photographs spread over
    its first pages."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    images = []
    for i in range(0, pictures, PICTURE):
        data = random.randbytes(min(PICTURE, pictures - i))
        head = (f"<< /Type /XObject /Subtype /Image /Width 1024 /Height 768 /ColorSpace /DeviceRGB "
                f"/BitsPerComponent 8 /Filter /DCTDecode /Length {len(data)} >>")
        objects.append((head.encode(), data))
        images.append(len(objects))
    kids = []
    for p in range(pages):
        lines = "".join(f"(Paper {n} page {p} line {i}: results and discussion of the measured values.) Tj T* " for i in range(45))
        picture = f"q 200 0 0 150 40 40 cm /Im{p} Do Q " if p < len(images) else ""
        stream = zlib.compress(f"{picture}BT /F1 10 Tf 14 TL 40 800 Td {lines}ET".encode("latin-1"))
        objects.append((f"<< /Length {len(stream)} /Filter /FlateDecode >>".encode(), stream))
        content = len(objects)
        xobjects = f"/XObject << /Im{p} {images[p]} 0 R >> " if p < len(images) else ""
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> {xobjects}>> /Contents {content} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {pages} >>"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        if isinstance(body, tuple):
            out += f"{i} 0 obj\n".encode() + body[0] + b"\nstream\n" + body[1] + b"\nendstream\nendobj\n"
        else:
            out += f"{i} 0 obj\n{body}\nendobj\n".encode("latin-1")
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for o in offsets:
        out += f"{o:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    path.write_bytes(bytes(out))


def generate(vault: pathlib.Path):
    """One file of four a PDF, the rest Word files, named so the walk hands
    them out in that mix; the first files alternate between multi-MB PDFs
    and Word files, so the typing while extracting meets them."""
    random.seed(75)
    vault.mkdir(parents=True)
    (vault / "草稿.md").write_text("# 草稿\n\n" + "".join(f"第 {i} 段正文。\n\n" for i in range(200)))
    material = vault / "资料"
    material.mkdir()
    for n in range(DOCX_FILES + PDF_FILES):
        large = n < 2 * LARGE_FILES and n % 2 == 0
        if n % 4 == 0:
            pdf(material / f"{n:03d}-paper.pdf", n, *((LARGE_PDF_PAGES, LARGE_PICTURES) if large else ()))
        else:
            docx(material / f"{n:03d}-report.docx", n, *((LARGE_DOCX_PARAGRAPHS, LARGE_PICTURES) if large else ()))
    global CORPUS
    CORPUS = corpus(material)


CORPUS = ""


def corpus(material: pathlib.Path) -> str:
    sizes = sorted(f.stat().st_size for f in material.iterdir())
    large = [s for s in sizes if s >= 1 << 20]
    return (f"{len(sizes)} files to extract ({sum(sizes) / (1 << 20):.0f} MiB), {len(large)} of them "
            f"{min(large) / (1 << 20):.1f}–{max(large) / (1 << 20):.1f} MiB, the rest {min(sizes) // 1024}–{max(s for s in sizes if s < 1 << 20) // 1024} KiB")


def xdo(*args: str):
    subprocess.run(["xdotool", *args], check=True)


class Keyboard:
    """Letters pressed through the X server's test extension, each stamped
    the moment its press is sent, since the epoch: the page stamps the frame
    after a key on that base too (its time origin plus its clock), so a
    key's time needs neither the event's own stamp, which the toolkit derives
    from the server's, nor a round trip to the page."""

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display to type into")

    def type(self, letters: str, delay_ms: int) -> list:
        """Presses and releases each letter, a press every `delay_ms`; the
        presses' moments in ms since the epoch."""
        sent = []
        due = time.monotonic()
        for letter in letters:
            code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(letter.encode()))
            if not code:
                raise RuntimeError(f"no key for “{letter}”")
            time.sleep(max(0.0, due - time.monotonic()))
            sent.append(time.time() * 1000)
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
            self.x.XFlush(self.display)
            time.sleep(delay_ms / 2000)
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
            self.x.XFlush(self.display)
            due += delay_ms / 1000
        return sent


def index_status(page: Driver) -> str:
    return page.step({"action": "text", "selector": "#index-status"}) or ""


def files_done(page: Driver):
    """Files the extraction has handed over so far, or None once it ended."""
    m = re.search(r"正在建立索引 (\d+)/", index_status(page))
    return int(m.group(1)) if m else None


def files_in_all(page: Driver) -> int:
    m = re.search(r"正在建立索引 \d+/(\d+)", index_status(page))
    if not m:
        raise RuntimeError(f"no extraction running: “{index_status(page)}”")
    return int(m.group(1))


def next_file_handed_over(page: Driver, last: int):
    """Waits until the extraction handed over a file after the `last` one
    (None once it has ended); the bound is only for a hang."""
    deadline = time.monotonic() + 120
    while True:
        done = files_done(page)
        if done is None or done > last:
            return done
        if time.monotonic() > deadline:
            raise RuntimeError(f"the extraction handed over no file after {last} within 120 s")
        time.sleep(0.1)


def typed_length(page: Driver, into_note: bool) -> int:
    if into_note:
        return len(page.step({"action": "editor-text"}) or "")
    return len(page.step({"action": "prop", "selector": ".textarea-probe", "name": "value"}) or "")


def taken(page: Driver, into_note: bool, length: int):
    """Waits until the page took every key typed so far: xdotool is done
    long before a slow page, and the keys still on their way are the
    slowest ones of the burst. The bound is only for a hang."""
    deadline = time.monotonic() + 120
    while typed_length(page, into_note) < length:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the page took {typed_length(page, into_note)} of {length} letters within 120 s")
        # Seldom: each look is work for the page too.
        time.sleep(0.1)


def burst_target(n: int, count: int, total: int) -> int:
    """The files handed over before burst `n` of `count` starts: half of the
    bursts over the first HEAVY_FILES, the rest over the files after them,
    ending short of the last file so the extraction still runs then."""
    half = count // 2
    if n < half:
        return (n * HEAVY_FILES) // half
    return HEAVY_FILES + ((n - half) * (total * 9 // 10 - HEAVY_FILES)) // (count - half)


def key_times(sent: list, moments: dict) -> list:
    """Each key's time, from its press to the frame painted after it."""
    painted = moments["painted"]
    if len(painted) != len(sent):
        raise RuntimeError(f"{len(painted)} of {len(sent)} keys sent reached the page")
    return [p - s for p, s in zip(painted, sent)]


def bursts(page: Driver, keyboard: Keyboard, count: int, letters: str, into_note=True, while_extracting=False,
           starts=None, handed_at=None, lead=None) -> list:
    """Key times of `count` bursts, a list per burst; typing into the note,
    every letter must land there, or the phase measured keys that reached
    nothing. While extracting, each burst waits until its share of the
    files was handed over (and at least one file after the last burst's),
    `handed_at` gets the count it started at, and the phase fails if the
    extraction ends before its last burst. `starts` gets each burst's
    presses in ms since the epoch, `lead` each key's time from its press to
    the page's script seeing it (never below zero when the two stamps share
    a base)."""
    times = []
    start = typed_length(page, into_note)
    handed = files_done(page)
    total = files_in_all(page) if while_extracting else 0
    for n in range(count):
        if while_extracting:
            target = max(handed + 1, burst_target(n, count, total)) if handed is not None else None
            while handed is not None and handed < target:
                handed = next_file_handed_over(page, handed)
            if handed is None:
                raise RuntimeError(f"the extraction ended before burst {n + 1}: the phase would not measure what it names")
            if handed_at is not None:
                handed_at.append(handed)
        page.step({"action": "key-latency", "value": "start"})
        sent = keyboard.type(letters, 70)
        taken(page, into_note, start + n * (len(letters) + 1) + len(letters))
        moments = page.step({"action": "key-latency", "value": "stop"})
        times.append(key_times(sent, moments))
        if starts is not None:
            starts.append(sent)
        if lead is not None:
            lead.extend(s - t for s, t in zip(moments["seen"], sent))
        # Each burst on a line of its own, untimed: a line that grew over
        # every burst would make each phase's keys dearer than the last's.
        xdo("key", "Return")
        taken(page, into_note, start + (n + 1) * (len(letters) + 1))
        # Long enough for the background work to go on between bursts.
        time.sleep(1.2)
    if into_note:
        typed = len(page.step({"action": "editor-text"}) or "") - start
        if typed != count * (len(letters) + 1):
            raise RuntimeError(f"{typed} of {count * (len(letters) + 1)} keys reached the note: the editor lost the focus")
    return times


def warm_up(page: Driver, keyboard: Keyboard, letters: str, into_note=True):
    """One untimed burst first: the first keys typed into a page set up and
    compile its paths for input, work no later key meets again, which would
    count in whichever phase came first."""
    start = typed_length(page, into_note)
    keyboard.type(letters, 70)
    xdo("key", "Return")
    taken(page, into_note, start + len(letters) + 1)
    time.sleep(1.2)


def p95(times: list) -> float:
    s = sorted(times)
    return s[max(0, int(len(s) * 0.95) - 1)]


RESAMPLES = 2000


def resampled_p95(per_burst: list, rng: random.Random) -> list:
    """The p95 of the phase's keys over bursts drawn again with replacement."""
    out = []
    for _ in range(RESAMPLES):
        drawn = [rng.choice(per_burst) for _ in per_burst]
        out.append(p95([t for burst in drawn for t in burst]))
    return out


def spread(values: list) -> tuple:
    """The 5th and 95th percentiles of values."""
    s = sorted(values)
    return s[int(len(s) * 0.05)], s[min(len(s) - 1, int(len(s) * 0.95))]


def summary(name: str, per_burst: list, rng: random.Random) -> str:
    times = [t for burst in per_burst for t in burst]
    if not times:
        return f"{name}: no keys measured"
    low, high = spread(resampled_p95(per_burst, rng))
    return (f"{name}: {len(times)} keys in {len(per_burst)} bursts, median {statistics.median(times):.1f} ms, "
            f"p95 {p95(times):.1f} ms (90% of resamples {low:.1f}–{high:.1f}), max {max(times):.1f} ms")


def ratio_spread(during: list, after: list, rng: random.Random) -> tuple:
    ratios = [a / b for a, b in zip(resampled_p95(during, rng), resampled_p95(after, rng))]
    return spread(ratios)


def click_into_editor(page: Driver):
    # The scroller is the editor's visible pane: once the note is scrolled to
    # its end, the content's own top lies above the window.
    r = page.step({"action": "rect", "selector": "#editor .cm-scroller"})
    xdo("mousemove", str(int(r["left"] + 40)), str(int(r["top"] + 20)), "click", "1")
    xdo("key", "ctrl+End")


def alternate(args):
    """Runs the bench on the baseline and the build in turn; prints each
    build's figures as median (min–max) over its runs."""
    here = pathlib.Path(__file__).resolve()
    passed = [a for a in sys.argv[1:]]
    for flag in ("--against", "--runs", "--build"):
        while flag in passed:
            i = passed.index(flag)
            del passed[i:i + 2]
    builds = {"baseline": pathlib.Path(args.against).resolve(), "build": args.build}
    results = {name: [] for name in builds}
    for run in range(args.runs):
        order = ["baseline", "build"] if run % 2 == 0 else ["build", "baseline"]
        for name in order:
            out = subprocess.run([sys.executable, str(here), "--build", str(builds[name]), *passed],
                                 capture_output=True, text=True)
            sys.stdout.write(f"--- run {run + 1}, {name} ({builds[name]})\n{out.stdout}")
            if out.returncode != 0:
                sys.stdout.write(out.stderr[-2000:])
                continue
            line = [l for l in out.stdout.splitlines() if l.startswith("result: ")][-1]
            results[name].append(json.loads(line[len("result: "):]))
            sys.stdout.flush()

    def figure(name, key, unit):
        values = [r[key] for r in results[name] if r.get(key) is not None]
        if not values:
            return "–"
        return f"{statistics.median(values):.2f}{unit} ({min(values):.2f}–{max(values):.2f})"

    print("\n| build | runs | p95 while extracting | p95 after | while ÷ after | first files ÷ after "
          "| small files ÷ after | whole extraction |")
    print("|---|---|---|---|---|---|---|---|")
    for name in builds:
        print(f"| {name} | {len(results[name])} | {figure(name, 'during_p95', ' ms')} | {figure(name, 'after_p95', ' ms')} "
              f"| {figure(name, 'ratio', '')} | {figure(name, 'heavy_ratio', '')} | {figure(name, 'light_ratio', '')} "
              f"| {figure(name, 'extraction_s', ' s')} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bursts", type=int, default=40, help="bursts while extracting and after")
    parser.add_argument("--plain-bursts", type=int, default=8, help="bursts into the plain text area")
    parser.add_argument("--keys", type=int, default=20, help="letters a burst")
    parser.add_argument("--against", help="a baseline build folder (its bin/ and lib/) to alternate with")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--trace", help="record the scheduler on this process's cores into this perf file "
                        "for the first --trace-seconds of typing while extracting, and print each key's start "
                        "in CLOCK_MONOTONIC seconds, to match with `perf sched timehist`")
    parser.add_argument("--trace-seconds", type=int, default=120)
    if "--against" in sys.argv and "--inside" not in sys.argv:
        parser.add_argument("--build", default=str(ROOT / "build/ci"))
        args = parser.parse_args()
        args.build = pathlib.Path(args.build).resolve()
        return alternate(args)
    args = bench_arguments(parser, __file__)
    letters = (BURST * (args.keys // len(BURST) + 1))[:args.keys]
    rng = random.Random(95)
    with program_on_vault(args.build, generate, "草稿.md") as (page, child):
        # The window at the screen's corner, so the page's coordinates are the pointer's.
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(child.pid), "--name", ".*"],
                                 capture_output=True, text=True).stdout.split()
        for w in windows:
            xdo("windowmove", w, "0", "0")
        page.step({"action": "open-timed", "value": "草稿.md", "text": "草稿"})
        page.step({"action": "wait", "selector": "#index-status", "text": "正在建立索引", "timeoutMs": 60000})
        extraction_start = time.monotonic()
        keyboard = Keyboard()
        click_into_editor(page)
        warm_up(page, keyboard, letters)

        before = index_status(page)
        tracer, starts = None, None
        if args.trace:
            cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
            tracer = subprocess.Popen(["perf", "sched", "record", "-k", "CLOCK_MONOTONIC", "-C", cpus, "-o", args.trace,
                                       "--", "sleep", str(args.trace_seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            starts = []
        handed_at, lead = [], []
        during = bursts(page, keyboard, args.bursts, letters, while_extracting=True, starts=starts,
                        handed_at=handed_at, lead=lead)
        heavy = [b for b, h in zip(during, handed_at) if h < HEAVY_FILES]
        light = [b for b, h in zip(during, handed_at) if h >= HEAVY_FILES]
        after = index_status(page)
        if tracer:
            tracer.wait()
            # The presses are stamped since the epoch; the trace's times are monotonic.
            offset = time.time() - time.monotonic()
            keys = [[at / 1000 - offset, ms] for burst_starts, burst in zip(starts, during)
                    for at, ms in zip(burst_starts, burst)]
            print("keys: " + json.dumps(keys))

        # Then once every file is in the index.
        page.step({"action": "wait", "selector": "#index-status", "text": "索引已更新", "timeoutMs": 900000}, timeout=960)
        extraction_time = time.monotonic() - extraction_start
        click_into_editor(page)
        quiet = bursts(page, keyboard, args.bursts, letters, lead=lead)

        page.step({"action": "textarea-probe", "value": "add"})
        warm_up(page, keyboard, letters, into_note=False)
        plain = bursts(page, keyboard, args.plain_bursts, letters, into_note=False, lead=lead)
        page.step({"action": "textarea-probe", "value": "remove"})

        print(f"vault: 1 note, {DOCX_FILES} Word files and {PDF_FILES} PDFs; {CORPUS}")
        print(f"extraction while typing: from “{before}” to “{after}”; all of it took {extraction_time:.1f} s")
        print(summary("typing in the note while extracting", during, rng))
        print(summary(f"  of which while the first {HEAVY_FILES} files (the multi-MB ones among them) were extracted", heavy, rng))
        print(summary("  of which while the small files after them were extracted", light, rng))
        print(summary("typing in the note after extraction", quiet, rng))
        print(summary("typing in a plain text area", plain, rng))
        flat = lambda per_burst: [t for burst in per_burst for t in burst]  # noqa: E731
        ratios = {}
        for name, part in (("while extracting", during), ("while the first files", heavy), ("while the small files", light)):
            if not part:
                continue
            ratios[name] = p95(flat(part)) / p95(flat(quiet))
            low, high = ratio_spread(part, quiet, rng)
            print(f"p95 {name} ÷ p95 after: {ratios[name]:.2f} (90% of resamples {low:.2f}–{high:.2f})")
        print(f"from a press to the page's script seeing it: median {statistics.median(lead):.1f} ms, "
              f"least {min(lead):.1f} ms (on one base, so below zero only by the clocks' sub-ms disagreement)")
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print("result: " + json.dumps({"during_p95": p95(flat(during)), "after_p95": p95(flat(quiet)),
                                      "ratio": ratios["while extracting"],
                                      "heavy_p95": p95(flat(heavy)) if heavy else None,
                                      "heavy_ratio": ratios.get("while the first files"),
                                      "light_ratio": ratios.get("while the small files"),
                                      "extraction_s": extraction_time, "during": during, "handed_at": handed_at,
                                      "after": quiet}))


if __name__ == "__main__":
    main()
