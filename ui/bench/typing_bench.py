#!/usr/bin/env python3
"""Typing in a note while the page extracts the vault's PDFs and Word files
in the background, against typing once that work is done and typing into a
plain text area in the same window.

  ui/bench/typing_bench.py [--build build/ci] [--bursts 12]

Re-runs itself under the window tests' wrapper (Xvfb, private session bus).
The keys are real: xdotool types bursts of ten letters, 70 ms apart, with a
pause between bursts long enough for the extraction to go on. The page holds
its own share of the extraction back while keys come, so in the first phase
each burst starts as soon as another file has been handed over: the next
file's fetch and reading, and the core's indexing, run while the keys come,
rather than whatever a fixed pause happened to leave running. The time of a
key runs from the key event to the frame painted after it. Prints the
median and 95th percentile of each phase, and how far the extraction got
while the first phase typed."""
import argparse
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


def index_status(page: Driver) -> str:
    return page.step({"action": "text", "selector": "#index-status"}) or ""


def files_done(page: Driver):
    """Files the extraction has handed over so far, or None once it ended."""
    m = re.search(r"正在建立索引 (\d+)/", index_status(page))
    return int(m.group(1)) if m else None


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


def bursts(page: Driver, count: int, into_note=True, while_extracting=False) -> list:
    """Key times of `count` bursts; typing into the note, every letter must
    land there, or the phase measured keys that reached nothing. While
    extracting, each burst waits for the next file to be handed over, and
    the phase fails if the extraction ends before its last burst."""
    times = []
    start = typed_length(page, into_note)
    handed = files_done(page)
    for n in range(count):
        if while_extracting:
            handed = None if handed is None else next_file_handed_over(page, handed)
            if handed is None:
                raise RuntimeError(f"the extraction ended before burst {n + 1}: the phase would not measure what it names")
        page.step({"action": "key-latency", "value": "start"})
        xdo("type", "--delay", "70", BURST)
        taken(page, into_note, start + (n + 1) * len(BURST))
        times += page.step({"action": "key-latency", "value": "stop"})
        # Long enough for the background work to go on between bursts.
        time.sleep(1.2)
    if into_note:
        typed = len(page.step({"action": "editor-text"}) or "") - start
        if typed != count * len(BURST):
            raise RuntimeError(f"{typed} of {count * len(BURST)} letters reached the note: the editor lost the focus")
    return times


def summary(name: str, times: list) -> str:
    if not times:
        return f"{name}: no keys measured"
    s = sorted(times)
    return f"{name}: {len(times)} keys, median {statistics.median(s):.1f} ms, p95 {s[max(0, int(len(s) * 0.95) - 1)]:.1f} ms, max {s[-1]:.1f} ms"


def click_into_editor(page: Driver):
    # The scroller is the editor's visible pane: once the note is scrolled to
    # its end, the content's own top lies above the window.
    r = page.step({"action": "rect", "selector": "#editor .cm-scroller"})
    xdo("mousemove", str(int(r["left"] + 40)), str(int(r["top"] + 20)), "click", "1")
    xdo("key", "ctrl+End")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bursts", type=int, default=12)
    args = bench_arguments(parser, __file__)
    with program_on_vault(args.build, generate, "草稿.md") as (page, child):
        # The window at the screen's corner, so the page's coordinates are the pointer's.
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(child.pid), "--name", ".*"],
                                 capture_output=True, text=True).stdout.split()
        for w in windows:
            xdo("windowmove", w, "0", "0")
        page.step({"action": "open-timed", "value": "草稿.md", "text": "草稿"})
        page.step({"action": "wait", "selector": "#index-status", "text": "正在建立索引", "timeoutMs": 60000})
        extraction_start = time.monotonic()
        click_into_editor(page)

        before = index_status(page)
        during = bursts(page, args.bursts, while_extracting=True)
        after = index_status(page)

        # Then once every file is in the index.
        page.step({"action": "wait", "selector": "#index-status", "text": "索引已更新", "timeoutMs": 900000}, timeout=960)
        extraction_time = time.monotonic() - extraction_start
        click_into_editor(page)
        quiet = bursts(page, args.bursts)

        page.step({"action": "textarea-probe", "value": "add"})
        plain = bursts(page, args.bursts, into_note=False)
        page.step({"action": "textarea-probe", "value": "remove"})

        print(f"vault: 1 note, {DOCX_FILES} Word files and {PDF_FILES} PDFs; {CORPUS}")
        print(f"extraction while typing: from “{before}” to “{after}”; all of it took {extraction_time:.1f} s")
        print(summary("typing in the note while extracting", during))
        print(summary("typing in the note after extraction", quiet))
        print(summary("typing in a plain text area", plain))
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
