import { draftOf } from "./draft-keeper";

describe("drafts left by an open note", () => {
  it("leaves a draft only for unsaved text", () => {
    const doc = { stableId: "s", relPath: "a.md", baseHash: "h", state: "dirty" as const };
    expect(draftOf("rv", doc, "t")).toEqual({ recentId: "rv", stableId: "s", relPath: "a.md", text: "t", baseHash: "h" });
    expect(draftOf("rv", { ...doc, state: "clean" }, "t")).toBeNull();
  });
});

describe("leaving a note", () => {
  // The host records each step in order; a note with edits keeps them as a
  // draft before the save is tried, so a failed save loses nothing.
  function host(state: "clean" | "dirty" | "conflict" | null, editorCloses = true) {
    const steps: string[] = [];
    const doc = state === null ? null : { stableId: "s", relPath: "a.md", baseHash: "h", state };
    return {
      steps,
      host: {
        vaults: { current: { recentId: "rv" } },
        session: {
          doc,
          revision: null,
          inRevision: () => null,
          setRevision: () => undefined,
          editor: { text: () => "typed" },
          drafts: { put: (d: { text: string; baseHash: string }) => void steps.push(`draft ${d.text} ${d.baseHash}`) },
          cancelSave: () => void steps.push("cancel autosave"),
        },
        renderSaveState: () => undefined,
        save: async (quiet?: boolean) => void steps.push(`save quiet=${quiet}`),
        closeFileEditor: async () => {
          steps.push("close file editor");
          return editorCloses;
        },
      },
    };
  }

  it.each([
    [null, ["close file editor"]],
    ["clean", ["close file editor", "cancel autosave"]],
    ["dirty", ["close file editor", "draft typed h", "save quiet=true", "cancel autosave"]],
    // A conflict is settled in its dialog, not on the way out: the draft keeps the text.
    ["conflict", ["close file editor", "draft typed h", "cancel autosave"]],
  ] as const)("a %s note: %j", async (state, want) => {
    const { leaveDocument } = await import("./draft-keeper");
    const { host: h, steps } = host(state);
    expect(await leaveDocument(h as never)).toBe(true);
    expect(steps).toEqual(want);
  });
  it("stops when the file editor's tab stays open, the note untouched", async () => {
    const { leaveDocument } = await import("./draft-keeper");
    const { host: h, steps } = host("dirty", false);
    expect(await leaveDocument(h as never)).toBe(false);
    expect(steps).toEqual(["close file editor"]);
  });
});
