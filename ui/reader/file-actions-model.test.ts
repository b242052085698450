import { afterEach, describe, expect, it } from "vitest";
import { useBridge } from "../app/bridge";
import { actionItems, answerPrompt, messageFor, runFileAction } from "./file-actions-model";

function recording(answers: Record<string, unknown> = {}) {
  const calls: { name: string; args: unknown }[] = [];
  useBridge({
    invoke: async (name, args) => {
      calls.push({ name, args });
      if (name in answers) return answers[name];
      return null;
    },
    listen: () => () => {},
  });
  return calls;
}

afterEach(() => useBridge(null));

describe("file actions", () => {
  it("offers the vault path only where there is one", () => {
    expect(actionItems(false).find((i) => i.action === "copy-relative")?.enabled).toBe(false);
    expect(actionItems(true).every((i) => i.enabled)).toBe(true);
    expect(actionItems(true).map((i) => i.action)).toEqual(["open", "reveal", "copy-absolute", "copy-relative", "rename"]);
  });

  it("sends the request with a null session and stem when none is given", async () => {
    const calls = recording({ reader_file_action: { stableId: "s" } });
    await runFileAction({ stableId: "s", revisionHint: "1:2" }, "open");
    await runFileAction({ stableId: "s", revisionHint: "1:2", sessionId: "a".repeat(32) }, "rename", "new");
    expect(calls).toEqual([
      { name: "reader_file_action", args: { request: { stableId: "s", revisionHint: "1:2", sessionId: null }, action: "open", stem: null } },
      {
        name: "reader_file_action",
        args: { request: { stableId: "s", revisionHint: "1:2", sessionId: "a".repeat(32) }, action: "rename", stem: "new" },
      },
    ]);
  });

  it("answers the prompt with a change or a decision", async () => {
    const calls = recording();
    await answerPrompt({ promptId: "p", typeKey: "pdf" }, "set");
    await answerPrompt({ promptId: "p", typeKey: "pdf" }, "never");
    expect(calls).toEqual([
      { name: "reader_default_handler_set", args: { typeKey: "pdf" } },
      { name: "reader_default_handler_decide", args: { typeKey: "pdf", decision: "never" } },
    ]);
  });

  it("says what a code means, and what its area means for a code it does not know", () => {
    expect(messageFor("reader_name_conflict")).toBe("已有同名文件。");
    expect(messageFor("reader_something_else")).toContain("请重新打开文档");
  });
});
