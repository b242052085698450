import { documentOf, moveCommand, PRESETS, removeCommand } from "./quick-commands";

describe("the quick-command document", () => {
  it("starts from the presets and keeps a stored list as it is", () => {
    const fresh = documentOf(null);
    expect(fresh.commands.map((c) => c.title)).toEqual(PRESETS.map((p) => p.title));
    expect(fresh.presetsInitialized).toBe(true);
    const stored = documentOf({ version: 2, commands: [{ id: "a", title: "A", prompt: "p", iconRef: "x.png" }, { id: 3 }], deletedPresetIds: ["preset-summary"], presetsInitialized: true });
    expect(stored.commands).toEqual([{ id: "a", title: "A", prompt: "p", iconRef: "x.png", preset: false }]);
    expect(stored.deletedPresetIds).toEqual(["preset-summary"]);
    // Another version is not read as this one.
    expect(documentOf({ version: 3, commands: [], deletedPresetIds: [], presetsInitialized: true }).commands).toHaveLength(3);
  });
  it("remembers a deleted preset and moves within bounds", () => {
    let doc = documentOf(null);
    doc = removeCommand(doc, "preset-translate");
    expect(doc.deletedPresetIds).toEqual(["preset-translate"]);
    expect(moveCommand(doc, "preset-summary", -1)).toBe(doc);
    expect(moveCommand(doc, "preset-summary", 1).commands.map((c) => c.id)).toEqual(["preset-outline", "preset-summary"]);
  });
});
