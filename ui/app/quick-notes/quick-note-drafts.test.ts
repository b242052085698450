import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DraftBinding, type Rpc } from "./quick-note-drafts";

// A runtime that keeps drafts as the host does: revisions checked.
function runtime(refuse: Record<string, string> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const notes = new Map<string, { text: string; revision: number }>();
  let n = 0;
  const rpc: Rpc = async <T>(method: string, input: Record<string, unknown>): Promise<T> => {
    calls.push([method, input]);
    if (refuse[method]) throw new Error(refuse[method]);
    const id = input.noteId as string;
    if (method === "note.open") {
      if (id) return { note: { noteId: id, recentId: null, ...notes.get(id)! } } as T;
      const noteId = `note-${++n}`;
      notes.set(noteId, { text: input.text as string, revision: 0 });
      return { note: { noteId, recentId: input.recentId ?? null, text: input.text, revision: 0 } } as T;
    }
    if (method === "note.update") {
      const note = notes.get(id)!;
      if (note.revision !== input.revision) throw new Error("note_revision_conflict");
      notes.set(id, { text: input.text as string, revision: note.revision + 1 });
      return { note: { noteId: id, recentId: null, ...notes.get(id)! } } as T;
    }
    if (method === "note.close") {
      notes.delete(id);
      return { closed: true } as T;
    }
    throw new Error("method_unknown");
  };
  return { rpc, calls, notes };
}

describe("the 随手记 box's runtime draft", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("opens at the first pause, sends each later text on the revision before it, and closes once saved", async () => {
    const r = runtime();
    const refused: unknown[] = [];
    const draft = new DraftBinding(() => "recent-1", (e) => refused.push(e), r.rpc, 50);
    draft.changed("潮");
    draft.changed("潮汐");
    await vi.advanceTimersByTimeAsync(60);
    expect(r.calls).toEqual([["note.open", { recentId: "recent-1", text: "潮汐" }]]);
    draft.changed("潮汐表");
    await vi.advanceTimersByTimeAsync(60);
    draft.changed("潮汐表和风");
    await draft.close("saved");
    expect(r.calls.slice(1).map(([m, i]) => [m, i.revision])).toEqual([["note.update", 0], ["note.update", 1], ["note.close", 2]]);
    expect(r.notes.size).toBe(0);
    expect(draft.noteId).toBeNull();
    expect(refused).toEqual([]);
  });

  it("opens nothing for blank text, and says what the runtime refused, starting afresh at the next key", async () => {
    const r = runtime({ "note.open": "note_too_large" });
    const refused: string[] = [];
    const draft = new DraftBinding(() => null, (e) => refused.push((e as Error).message), r.rpc, 50);
    draft.changed("   ");
    await draft.flush();
    expect(r.calls).toEqual([]);
    draft.changed("很长的内容");
    await draft.flush();
    expect(refused).toEqual(["note_too_large"]);
    expect(draft.noteId).toBeNull();
    draft.changed("再来");
    await draft.flush();
    expect(refused).toEqual(["note_too_large", "note_too_large"]);
    expect(r.calls.filter(([m]) => m === "note.open")).toHaveLength(2);
  });

  it("takes up a draft left earlier with its text and revision, discarding its own first", async () => {
    const r = runtime();
    const draft = new DraftBinding(() => null, () => {}, r.rpc, 50);
    r.notes.set("left", { text: "上次没写完", revision: 4 });
    draft.changed("这一份");
    await draft.flush();
    const own = draft.noteId;
    expect(await draft.resume("left")).toBe("上次没写完");
    expect(r.notes.has(own!)).toBe(false);
    draft.changed("上次没写完，现在写完");
    await draft.flush();
    expect(r.calls.at(-1)).toEqual(["note.update", { noteId: "left", revision: 4, text: "上次没写完，现在写完" }]);
  });
});
