import { newOperationId } from "./cross-vault";

describe("cross-vault operation ids", () => {
  it("are version-4 UUIDs", () => {
    const id = newOperationId((b) => b.fill(0xff));
    expect(id).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(newOperationId((b) => b.fill(0))).toMatch(/^00000000-0000-4000-8000-000000000000$/);
  });
});

const steps: string[] = [];
vi.mock("./api", () => ({
  api: {
    read: async () => {
      steps.push("read source");
      return { text: "text", hash: "h1" };
    },
  },
}));
const move = vi.fn();
vi.mock("./commands", () => ({ commands: { knowledge_cross_vault_move: (...args: unknown[]) => move(...args) } }));
vi.mock("./dom", () => ({
  notify: (text: string, kind?: string) => void steps.push(`notify ${kind ?? "info"} ${text}`),
  withProgress: (_label: string, run: () => Promise<unknown>) => run(),
}));

describe("moving a note to another vault", () => {
  const node = { relPath: "a.md", name: "a.md", directory: false, symlink: false, objectRef: { stableId: "s" } };
  function host(openPath: string | null, tabOpen: boolean) {
    return {
      vaults: { current: { recentId: "src" }, list: [{ recentId: "dst", displayName: "目标" }] },
      session: { doc: openPath ? { relPath: openPath } : null, flush: async () => void steps.push("flush") },
      tabs: { has: () => tabOpen },
      closeTab: async (id: string) => void steps.push(`close tab ${id}`),
      reloadTree: async () => void steps.push("tree"),
    };
  }

  beforeEach(() => {
    steps.length = 0;
    move.mockReset().mockImplementation(async (a: { command: { action: string } }) => {
      steps.push(a.command.action);
      return { receipt: {} };
    });
  });

  it.each([
    // The open note's edits are written before its text is read for the move.
    ["a.md", true, ["flush", "read source", "prepare", "commit", "workspaceApplied", "close tab s", "tree", "notify info 已将“a.md”移到“目标”"]],
    ["b.md", false, ["read source", "prepare", "commit", "workspaceApplied", "tree", "notify info 已将“a.md”移到“目标”"]],
  ] as const)("with %j open (its tab open %s)", async (openPath, tabOpen, want) => {
    const { moveToVault } = await import("./cross-vault");
    await moveToVault(host(openPath, tabOpen) as never, node as never, "dst", "");
    expect(steps).toEqual(want);
  });

  it("keeps the note's tab and says why when the commit fails", async () => {
    const { moveToVault } = await import("./cross-vault");
    move.mockImplementation(async (a: { command: { action: string } }) => {
      steps.push(a.command.action);
      return a.command.action === "commit" ? { receipt: {}, recoveryError: "磁盘已满" } : { receipt: {} };
    });
    await moveToVault(host("a.md", true) as never, node as never, "dst", "");
    expect(steps.slice(0, 4)).toEqual(["flush", "read source", "prepare", "commit"]);
    expect(steps).not.toContain("close tab s");
    expect(steps).not.toContain("tree");
    expect(steps[steps.length - 1]).toMatch(/^notify error /);
  });
});
