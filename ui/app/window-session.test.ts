import { describe, expect, it } from "vitest";
import { readRecord, WindowSession, type WindowSessionRecord } from "./window-session";

describe("the window's session record", () => {
  it.each([
    ["nothing", null, { workspace: null, vault: null, vaults: {} }],
    ["a list", [1], { workspace: null, vault: null, vaults: {} }],
    [
      "bad parts left out",
      { workspace: 5, vault: "rv", vaults: { rv: { tabs: [{ stableId: "a", relPath: "a.md", kept: true }, { stableId: 3 }, null], active: "gone", scroll: { a: 120.4, x: 9, b: -1 } }, "": { tabs: [] }, rw: "no" } },
      { workspace: null, vault: "rv", vaults: { rv: { tabs: [{ stableId: "a", relPath: "a.md", kept: true }], active: null, scroll: { a: 120 } } } },
    ],
  ])("%s", (_name, raw, want) => {
    expect(readRecord(raw)).toEqual(want);
  });

  it("writes once the changes pause, keeps the shown note while its tab stays, and gives a remembered scroll back once", async () => {
    const written: WindowSessionRecord[] = [];
    const keeper = new WindowSession(async (r) => void written.push(r));
    await keeper.load(async () => ({ vaults: { rv: { tabs: [{ stableId: "a", relPath: "a.md" }], active: "a", scroll: { a: 300 } } } }));
    // The scroll of a freshly loaded text does not replace the remembered one.
    keeper.opening("rv", "a");
    keeper.scrolled("rv", "a", 0);
    expect(keeper.current.vaults.rv!.scroll).toEqual({ a: 300 });
    expect(keeper.takeScroll("rv", "a")).toBe(300);
    expect(keeper.takeScroll("rv", "a")).toBeNull();
    // Opened again in this window: from the top, as before.
    keeper.opening("rv", "a");
    expect(keeper.takeScroll("rv", "a")).toBeNull();
    keeper.tabsOf("rv", [{ stableId: "a", relPath: "a.md" }, { stableId: "b", relPath: "b.md", kept: true }], null);
    keeper.scrolled("rv", "b", 80.6);
    expect(written).toEqual([]);
    keeper.flush();
    expect(written).toEqual([{ workspace: null, vault: null, vaults: { rv: { tabs: [{ stableId: "a", relPath: "a.md" }, { stableId: "b", relPath: "b.md", kept: true }], active: "a", scroll: { a: 300, b: 81 } } } }]);
    // Nothing changed: nothing written again; a closed tab takes its scroll along.
    keeper.flush();
    expect(written.length).toBe(1);
    keeper.tabsOf("rv", [{ stableId: "b", relPath: "b.md", kept: true }], "b");
    keeper.flush();
    expect(written[1]!.vaults.rv).toEqual({ tabs: [{ stableId: "b", relPath: "b.md", kept: true }], active: "b", scroll: { b: 81 } });
    // A switch of workspace or vault is written at once.
    keeper.workspaceShown("reader");
    expect(written[2]!.workspace).toBe("reader");
    keeper.vaultShown("rw");
    expect(written[3]!.vault).toBe("rw");
  });

  it("writes nothing before the last record was read", async () => {
    const written: WindowSessionRecord[] = [];
    const keeper = new WindowSession(async (r) => void written.push(r));
    keeper.workspaceShown("reader");
    keeper.flush();
    expect(written).toEqual([]);
    await keeper.load(async () => ({ workspace: "notes" }));
    expect(keeper.current.workspace).toBe("notes");
  });

  it("starts fresh when the record cannot be read", async () => {
    const keeper = new WindowSession(async () => null);
    expect(await keeper.load(async () => Promise.reject(new Error("gone")))).toEqual({ workspace: null, vault: null, vaults: {} });
  });
});
