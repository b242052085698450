import { moveSummary, newOperationId, ownAttachments } from "./cross-vault";

describe("cross-vault operation ids", () => {
  it("are version-4 UUIDs", () => {
    const id = newOperationId((b) => b.fill(0xff));
    expect(id).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(newOperationId((b) => b.fill(0))).toMatch(/^00000000-0000-4000-8000-000000000000$/);
  });
});

describe("what a move carries", () => {
  it("takes the attachments of the note's own folder that its text links to, once each", () => {
    const text = "![](attachments/a-S/x.png) ![p](attachments/a-S/y%20z.jpg \"t\")\n[clip](attachments/a-S/c.mp4) ![](attachments/a-S/x.png)\n" +
      "![](attachments/other-T/o.png) ![](attachments/a-S/deep/d.png) ![](https://x/y.png) ![](attachments/notes-S2/q.png)";
    expect(ownAttachments(text, "S")).toEqual(["attachments/a-S/x.png", "attachments/a-S/y z.jpg", "attachments/a-S/c.mp4"]);
  });
  it("says what goes along and which links stop leading to it", () => {
    expect(moveSummary("计划.md", "工作", [], [])).toBe("“计划.md”会连同它的属性、版本和草稿一起移到“工作”。");
    expect(moveSummary("计划.md", "工作", ["attachments/a-S/x.png"], ["一.md", "d/二.md", "三.md", "四.md"])).toBe(
      "“计划.md”会连同它的属性、版本和草稿一起移到“工作”。它用到的 1 个附件也会一起移过去。本知识库有 4 篇笔记链接到它（一、二、三 等）；移动后这些链接不再指向它，笔记本身不会被改动。");
  });
});

const steps: string[] = [];
let confirmed = true;
vi.mock("./api", () => ({
  api: {
    read: async () => {
      steps.push("read source");
      return { text: "![](attachments/a-s/x.png)", hash: "h1" };
    },
    search: async () => {
      steps.push("search links");
      return { documents: [{ relPath: "b.md", objectRef: { stableId: "t" }, matches: [{ matchKind: "content", snippet: "见 [[a]]" }] }] };
    },
  },
}));
const move = vi.fn();
vi.mock("./commands", () => ({ commands: { knowledge_cross_vault_move: (...args: unknown[]) => move(...args) } }));
vi.mock("./dom", () => ({
  confirmDialog: async (_title: string, message: string) => {
    steps.push(`confirm ${message.includes("1 个附件") && message.includes("1 篇笔记") ? "attachment and link" : message}`);
    return confirmed;
  },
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
    confirmed = true;
    move.mockReset().mockImplementation(async (a: { command: { action: string } }) => {
      steps.push(a.command.action);
      return { receipt: {} };
    });
  });

  it.each([
    // The open note's edits are written before its text is read for the move.
    ["a.md", true, ["flush", "read source", "search links", "confirm attachment and link", "prepare", "commit", "workspaceApplied", "close tab s", "tree", "notify info 已将“a.md”移到“目标”"]],
    ["b.md", false, ["read source", "search links", "confirm attachment and link", "prepare", "commit", "workspaceApplied", "tree", "notify info 已将“a.md”移到“目标”"]],
  ] as const)("with %j open (its tab open %s)", async (openPath, tabOpen, want) => {
    const { moveToVault } = await import("./cross-vault");
    await moveToVault(host(openPath, tabOpen) as never, node as never, "dst", "");
    expect(steps).toEqual(want);
    const prepare = move.mock.calls[0]![0] as { command: { plan: { managedAttachments: string[]; referenceEdits: unknown[] } } };
    expect(prepare.command.plan.managedAttachments).toEqual(["attachments/a-s/x.png"]);
    expect(prepare.command.plan.referenceEdits).toEqual([]);
  });

  it("moves nothing when the person declines", async () => {
    const { moveToVault } = await import("./cross-vault");
    confirmed = false;
    await moveToVault(host(null, false) as never, node as never, "dst", "");
    expect(move).not.toHaveBeenCalled();
  });

  it("keeps the note's tab and says why when the commit fails", async () => {
    const { moveToVault } = await import("./cross-vault");
    move.mockImplementation(async (a: { command: { action: string } }) => {
      steps.push(a.command.action);
      return a.command.action === "commit" ? { receipt: {}, recoveryError: "磁盘已满" } : { receipt: {} };
    });
    await moveToVault(host("a.md", true) as never, node as never, "dst", "");
    expect(steps.slice(0, 6)).toEqual(["flush", "read source", "search links", "confirm attachment and link", "prepare", "commit"]);
    expect(steps).not.toContain("close tab s");
    expect(steps).not.toContain("tree");
    expect(steps[steps.length - 1]).toMatch(/^notify error /);
  });
});
