import { serialDateText, zipTree } from "./archive-model";

describe("zip tree", () => {
  it("implies folders, lists folders first and keeps explicit empty folders", () => {
    const root = zipTree([
      { path: "z.txt", directory: false, size: 1 },
      { path: "a/b/c.txt", directory: false, size: 2 },
      { path: "empty", directory: true, size: 0 },
      { path: "a/x.txt", directory: false, size: 3 },
    ]);
    expect(root.children.map((n) => n.path)).toEqual(["a", "empty", "z.txt"]);
    expect(root.children[0].children.map((n) => n.path)).toEqual(["a/b", "a/x.txt"]);
    expect(root.children[0].children[0].children[0]).toMatchObject({ name: "c.txt", size: 2, directory: false });
  });
});

describe("date serials", () => {
  it.each([
    ["45292", "2024-01-01"],
    ["45292.5", "2024-01-01 12:00:00"],
    ["0.75", "1899-12-30 18:00:00"],
    ["2024-02-29T23:59:58", "2024-02-29T23:59:58"],
  ])("%s", (serial, text) => {
    expect(serialDateText(serial)).toBe(text);
  });
});
