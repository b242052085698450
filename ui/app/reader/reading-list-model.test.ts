import { describe, expect, it } from "vitest";
import type { ReadingQueueEntry } from "../wire/reader";
import { afterFailure, RETRY_PAUSES_MS } from "./activation-model";
import { historyEntryFor, readingLists, rowsOf, visit } from "./reading-list-model";
import type { ClipHistoryState } from "../wire/reader";

function local(id: string, pinned: boolean, inRecent: boolean, at: number, availability = "available"): ReadingQueueEntry {
  return { stableId: id, title: `本地 ${id}`, displayPath: `/d/${id}.pdf`, pinned, inRecent, lastOpenedAt: at, lastPage: 3, scrollOffset: 0, zoom: 100, pageCount: 9, availability };
}

function clip(id: string, pinned: boolean, inRecent: boolean, at: number): ClipHistoryState {
  return { stableId: id, pinned, inRecent, visitedAt: at, lastPage: 2, scrollOffset: 0, zoom: 100 };
}

describe("the reading queue and recent files", () => {
  const names = { v1: { recentId: "r", relPath: "资料/v1.pdf", title: "v1" }, v2: { recentId: "r", relPath: "v2.pdf", title: "v2" } };
  const rows = rowsOf(
    [local("a", true, true, 10), local("b", false, true, 30, "missing"), local("c", false, false, 50)],
    [clip("v1", true, true, 40), clip("v2", false, true, 20), clip("unknown", true, true, 99)],
    names,
  );

  it("puts pinned files of both kinds in the queue, newest first", () => {
    expect(readingLists(rows).queue.map((r) => r.key)).toEqual(["vault:v1", "local:a"]);
  });

  it("lists the other recent files, newest first, and leaves out removed ones", () => {
    expect(readingLists(rows).recent.map((r) => r.key)).toEqual(["local:b", "vault:v2"]);
  });

  it("says where reading stopped and which files are gone", () => {
    const byKey = new Map(rows.map((r) => [r.key, r]));
    expect(byKey.get("local:a")!.detail).toBe("读到第 3/9 页");
    expect(byKey.get("local:b")!.detail).toBe("读到第 3/9 页 · 文件不在原处");
    expect(byKey.get("local:b")!.missing).toBe(true);
    expect(byKey.get("vault:v1")!.detail).toBe("读到第 2 页 · 知识库");
    expect(byKey.has("vault:unknown")).toBe(false);
  });
});

describe("a vault document's visit", () => {
  it("keeps the previous state and bounds what the store refuses", () => {
    const before = clip("v", true, true, 1);
    expect(visit("v", before, { lastPage: 0, zoom: 400, scrollOffset: Number.NaN }, 5)).toEqual({
      stableId: "v", pinned: true, inRecent: true, visitedAt: 5, lastPage: 1, scrollOffset: 0, zoom: 200,
    });
    expect(visit("n", undefined, { lastPage: 4 }, 7)).toMatchObject({ pinned: false, inRecent: true, lastPage: 4, zoom: 100 });
  });
});

describe("waiting for the reader's activation", () => {
  it("retries an inactive reader a few times with growing pauses, then gives up", () => {
    const pauses = RETRY_PAUSES_MS.map((_, i) => afterFailure("reader_not_active", i)?.pauseMs);
    expect(pauses).toEqual(RETRY_PAUSES_MS);
    expect(pauses.every((p, i) => i === 0 || p! > pauses[i - 1]!)).toBe(true);
    expect(afterFailure("reader_not_active", RETRY_PAUSES_MS.length)).toBeNull();
  });

  it("answers other failures at once", () => {
    expect(afterFailure("reader_file_unavailable", 0)).toBeNull();
    expect(afterFailure("reader_generation_retired", 0)).not.toBeNull();
  });
});

describe("the history file a link names", () => {
  const at = (id: string, displayPath: string): ReadingQueueEntry => ({ ...local(id, false, true, 1), displayPath });
  const history = [at("a", "old downloads (2)/tide report.pdf"), at("b", "论文/报告.pdf"), at("c", "x/同名.pdf"), at("d", "x/同名.pdf")];
  it.each([
    ["/home/me/old downloads (2)/tide report.pdf", "a"],
    ["/mnt/usb/论文/报告.pdf", "b"],
    ["/home/me/other/tide report.pdf", null],
    ["/somewhere/x/同名.pdf", null],
    ["", null],
  ])("%j is %j", (path, id) => {
    expect(historyEntryFor(history, path)?.stableId ?? null).toBe(id);
  });
});
