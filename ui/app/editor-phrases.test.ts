import source from "../node_modules/@codemirror/search/dist/index.js?raw";
import { EDITOR_PHRASES } from "./editor-phrases";

describe("the editor's panels in Chinese", () => {
  it("translates every phrase the find panel asks for", () => {
    const asked = new Set(Array.from(source.matchAll(/phrase\((?:[\w.]+, *)?"([^"]+)"/g), (m) => m[1]!));
    for (const m of source.matchAll(/"(replaced [^"]*\$[^"]*)"/g)) asked.add(m[1]!);
    expect(asked.size).toBeGreaterThan(8);
    expect([...asked].filter((p) => !(p in EDITOR_PHRASES))).toEqual([]);
  });
});
