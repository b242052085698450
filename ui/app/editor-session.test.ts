import type { OpenDocument } from "./app-common";
import { EditorSession, type EditorElements, type RevisionSession } from "./editor-session";
import type { KeyValueStore } from "./drafts";

function memoryStore(): KeyValueStore & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
}

function session(vault: { id: string | null } = { id: "v1" }, storage: KeyValueStore | null = memoryStore()): EditorSession {
  return new EditorSession({} as EditorElements, storage, () => vault.id, () => Promise.reject(new Error("no editor here")), () => Promise.resolve());
}

const doc = (stableId: string): OpenDocument => ({ stableId, relPath: `${stableId}.md`, baseHash: "h", state: "clean" });
const draft = (recentId: string, stableId: string): RevisionSession => ({ recentId, stableId, noteText: "", state: { version: 1, mode: "source", baseline: "", draft: "", baseHash: "h" }, token: "t", status: "saved", timer: null });

describe("the editor session", () => {
  it("holds a revision draft only over the note and vault it was started in", () => {
    const vault = { id: "v1" as string | null };
    const s = session(vault);
    s.opened(doc("a"));
    s.setRevision(draft("v1", "a"));
    expect(s.inRevision()?.stableId).toBe("a");
    s.opened(doc("b"));
    expect(s.inRevision()).toBeNull();
    s.opened(doc("a"));
    vault.id = "v2";
    expect(s.inRevision()).toBeNull();
    s.closed();
    vault.id = "v1";
    expect(s.inRevision()).toBeNull();
  });

  it("lets only the latest open show its note", () => {
    const s = session();
    const first = s.beginOpen();
    const second = s.beginOpen();
    expect(s.isLatestOpen(first)).toBe(false);
    expect(s.isLatestOpen(second)).toBe(true);
  });

  it("keeps one autosave pending, the latest", () => {
    vi.useFakeTimers();
    try {
      const s = session();
      const runs: string[] = [];
      s.scheduleSave(() => runs.push("first"), 100);
      s.scheduleSave(() => runs.push("second"), 100);
      vi.runAllTimers();
      expect(runs).toEqual(["second"]);
      s.scheduleSave(() => runs.push("third"), 100);
      s.cancelSave();
      vi.runAllTimers();
      expect(runs).toEqual(["second"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the preview choice in storage and starts from it", () => {
    const storage = memoryStore();
    const s = session({ id: "v1" }, storage);
    expect(s.preview).toBe(false);
    s.togglePreview();
    expect(s.preview).toBe(true);
    expect(session({ id: "v1" }, storage).preview).toBe(true);
  });

  it("moves the open note's path with a rename and tells its listeners of changes", () => {
    const s = session();
    const heard: string[] = [];
    s.subscribe(() => heard.push(s.doc?.relPath ?? ""));
    s.opened(doc("a"));
    s.moved((p) => p.replace(/^a/, "docs/a"));
    s.changed();
    expect(heard).toEqual(["docs/a.md"]);
  });

  it("tells its listeners when the open note starts or stops holding unsaved text", () => {
    const s = session();
    const heard: string[] = [];
    s.subscribe(() => heard.push(`${s.doc?.state} ${s.doc?.baseHash}`));
    const note = doc("a");
    s.opened(note);
    // [change, whether it is told later by its caller]
    const steps: [Partial<Pick<OpenDocument, "state" | "baseHash">>, boolean][] = [
      [{ state: "dirty" }, true],
      [{ state: "saving" }, false],
      [{ baseHash: "h2", state: "clean" }, false],
      [{ baseHash: "h3" }, false],
      [{ state: "conflict" }, false],
      [{ state: "dirty" }, false],
      [{ state: "clean" }, false],
    ];
    for (const [patch, later] of steps) s.update(note, patch, later);
    expect(heard).toEqual(["clean h2", "conflict h3", "clean h3"]);
    expect(s.doc).toEqual({ stableId: "a", relPath: "a.md", baseHash: "h3", state: "clean" });
  });

  it("tells its listeners when a revision draft starts, ends or changes its save state", () => {
    const s = session();
    const heard: string[] = [];
    s.subscribe(() => heard.push(s.revision?.status ?? "none"));
    s.opened(doc("a"));
    const current = draft("v1", "a");
    const old = draft("v1", "a");
    s.setRevision(current);
    s.setRevision(current);
    s.revisionStatus(current, "saving");
    s.revisionStatus(old, "unsaved");
    s.revisionStatus(current, "saved");
    s.setRevision(null);
    s.setRevision(null);
    // A draft no longer edited changes its own state untold.
    expect(heard).toEqual(["saved", "saving", "saved", "none"]);
    expect(old.status).toBe("unsaved");
  });

  it("renders Markdown as plain text until the editor has loaded", () => {
    expect(session().renderMarkdown("# x")).toBe("# x");
  });
});
