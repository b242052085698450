import { beforeEach, describe, expect, it, vi } from "vitest";

// The tab's elements as plain records: the bar's text and data are what the
// person is told.
type Node = { tag: string; children: (Node | string)[]; dataset: Record<string, string>; hidden?: boolean; textContent?: string; append: (...c: (Node | string)[]) => void; remove: () => void };
function node(tag: string, attrs: Record<string, unknown> = {}, ...children: (Node | string)[]): Node {
  const n: Node = {
    tag,
    children: [...children],
    dataset: {},
    hidden: attrs.hidden === true,
    append: (...c) => void n.children.push(...c),
    remove: () => undefined,
  };
  return n;
}
const text = (n: Node | string): string => (typeof n === "string" ? n : (n.textContent ?? "") + n.children.map(text).join(""));

const confirmed: string[] = [];
let confirmAnswer = false;
vi.mock("../dom", () => ({
  h: node,
  clear: (n: Node) => void (n.children = []),
  notify: () => undefined,
  confirmDialog: async (title: string) => {
    confirmed.push(title);
    return confirmAnswer;
  },
}));

const calls: string[] = [];
const fullDisk = { code: "persist-failed", message: "磁盘空间不足，这次更改没有保存，原来的文件保持不变。请释放一些磁盘空间后再试一次。", path: "板.canvas" };
let preserveFails = false;
vi.mock("../commands", () => ({
  commands: {
    knowledge_file_editor_open: async () => ({ sessionRef: "s1", tupleDigest: "t", contentHash: "sha256:old", document: { relPath: "板.canvas", bytes: [] } }),
    knowledge_file_editor_ack: async () => null,
    knowledge_file_editor_read_recovery: async () => null,
    knowledge_file_editor_preserve_recovery: async () => {
      calls.push("preserve");
      if (preserveFails) throw new Error(JSON.stringify(fullDisk));
      return { recoveryRef: "sha256:aside", state: {} };
    },
    knowledge_file_editor_save: async () => {
      calls.push("save");
      return { error: fullDisk };
    },
    knowledge_file_editor_dismiss_recovery: async () => null,
    knowledge_file_editor_close: async () => void calls.push("close"),
  },
}));

const { EditorTab } = await import("./editor-tab");

// A board with one unsaved edit whose saves the full disk refuses.
async function editedTab() {
  let dirty = false;
  const surface = {
    element: node("div"),
    dirty: () => dirty,
    candidate: () => ({ bytes: [1] }),
    saved: () => void (dirty = false),
    snapshot: () => "{}",
    restore: () => undefined,
    reload: async () => undefined,
    setReadOnly: () => undefined,
    focus: () => undefined,
    destroy: () => undefined,
  };
  const tab = new EditorTab("rv", "id", "板.canvas", { id: "canvas-edit", label: "白板", surface: "canvas", access: "readWrite" });
  await tab.open(async () => surface as never, { recentId: "rv", openPath: () => undefined });
  dirty = true;
  tab.changed();
  return tab;
}
const bar = (tab: InstanceType<typeof EditorTab>) => (tab.element as unknown as Node).children[0] as Node;

describe("a save refused by a full disk", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    calls.length = 0;
    confirmed.length = 0;
  });

  it.each([
    ["the snapshot was kept aside", false, "也已另存一份", "true"],
    ["the snapshot failed too", true, "没能另存一份", "false"],
  ])("the bar when %s", async (_name, fails, says, kept) => {
    preserveFails = fails;
    const tab = await editedTab();
    await tab.save();
    const note = text(bar(tab));
    expect(note).toContain("磁盘空间");
    expect(note).toContain(says);
    if (fails) expect(note).not.toContain("也已另存");
    expect(bar(tab).dataset.keptAside).toBe(kept);
    expect(tab.state).toBe("refused");
    vi.clearAllTimers();
  });

  it.each([
    ["edits kept aside close without a question", false, false, true, []],
    ["edits only on screen are asked about, and stay when the person keeps them", true, false, false, ["关闭会丢失更改"]],
    ["edits only on screen close when the person confirms", true, true, true, ["关闭会丢失更改"]],
  ])("%s", async (_name, fails, answer, closes, asked) => {
    preserveFails = fails;
    confirmAnswer = answer;
    const tab = await editedTab();
    expect(await tab.mayClose()).toBe(closes);
    expect(confirmed).toEqual(asked);
    expect(calls).not.toContain("close");
    vi.clearAllTimers();
  });
});
