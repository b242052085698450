import type { VaultEntry } from "./wire/vault";
import { startVault } from "./vault-list";

describe("vault at start", () => {
  const v = (recentId: string, availability: "ok" | "stale" = "ok"): VaultEntry => ({ recentId, displayName: recentId, displayLocation: "", availability, lastOpenedAt: 0, home: false });
  it("reopens the last vault while it is there, else Home, else the first", () => {
    const home = v("home");
    expect(startVault([v("a"), v("b")], "b", home)?.recentId).toBe("b");
    expect(startVault([v("a"), v("b", "stale")], "b", home)?.recentId).toBe("home");
    expect(startVault([v("a")], null, null)?.recentId).toBe("a");
    expect(startVault([], null, null)).toBeNull();
  });
});

// The disk as another program changes it: a note written just after the
// listing of the vault's top folder read it. Only a vault being watched
// hears of it, and the change heard takes the tree again.
const disk = { files: ["a.md"], watching: false, written: false, onChange: () => {} };
vi.mock("./api", () => ({
  api: {
    watchStart: async () => void (disk.watching = true),
    watchStop: async () => null,
    readOrder: async () => ({ version: 1, revision: "", folders: {} }),
    list: async () => {
      const listed = disk.files.map((name) => ({ name, relPath: name, directory: false }));
      if (!disk.written) {
        disk.written = true;
        disk.files.push("b.md");
        if (disk.watching) disk.onChange();
      }
      return listed;
    },
  },
}));
vi.mock("./dom", () => ({ notify: () => {}, withProgress: (_: string, run: () => Promise<unknown>) => run() }));
vi.mock("./extraction/extraction-runner", () => ({ extractionRunner: () => ({ start: () => {}, stop: () => {} }) }));
vi.mock("./moves/pending-moves", () => ({ offerPendingMoves: async () => {} }));
vi.mock("../tasks/task-progress", () => ({ mountTaskConsents: () => {} }));
vi.mock("../tasks/task-save-host", () => ({ mountTaskSaveHost: () => {} }));

describe("a vault opened", () => {
  it("shows a note written while it was listed", async () => {
    const { openVault } = await import("./vault-list");
    const { TreeState } = await import("./file-tree");
    let current: VaultEntry | null = null;
    const reloads: Promise<void>[] = [];
    const vaults = { get current() { return current; }, show: (v: VaultEntry) => void (current = v) };
    // Read back as the listing the page keeps, whatever the folder.
    const tree: { children: Map<string, any>; loadFolder(folder: string): Promise<void> } = new TreeState(vaults) as never;
    const host = {
      vaults,
      tree,
      tabs: { park: () => {}, unpark: () => {} },
      session: { closed: () => {}, doc: null },
      storage: null,
      panel: { refresh: () => {} },
      windowSession: { current: { workspace: null, vault: null, vaults: {} }, vaultShown: () => {} },
      root: { querySelector: () => null },
      leaveDocument: async () => true,
      clearSearch: () => {},
      renderDocument: () => {},
      renderTree: () => {},
      reloadTree: () => tree.loadFolder(""),
    };
    // Heard a moment later, as the watcher's events come.
    disk.onChange = () => void reloads.push(new Promise((done) => setTimeout(() => void host.reloadTree().then(done), 0)));
    await openVault(host as never, { recentId: "rv", displayName: "rv", displayLocation: "", availability: "ok", lastOpenedAt: 0, home: false });
    await Promise.all(reloads);
    expect(tree.children.get("").map((n: { name: string }) => n.name)).toEqual(["a.md", "b.md"]);
  });
});
