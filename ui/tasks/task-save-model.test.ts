import { describe, expect, it } from "vitest";

import { failureText, needsStatus, savedText, statusText } from "./task-save-model";

describe("task save text", () => {
  it("names where a committed copy went and what became of others", () => {
    const receipt = { operationId: "o", status: "committed", displayName: "Note（修订）.md", outputStableId: "s" };
    expect(savedText(receipt)).toBe("已保存为 Note（修订）.md");
    expect(savedText({ ...receipt, status: "conflict" })).toBe("Note（修订）.md 已被其他内容占用");
    expect(savedText({ ...receipt, status: "failed" })).toBe("保存失败（failed）");
    expect(statusText({ receipt: null, status: "active" })).toBe("正在保存，请稍候");
    expect(statusText({ receipt: null, status: "not_started" })).toBe("尚未保存");
    expect(statusText({ receipt, status: "committed" })).toBe("已保存为 Note（修订）.md");
  });

  it("asks again only when the answer left the outcome open", () => {
    expect(needsStatus("derived_result_unknown")).toBe(true);
    expect(needsStatus("derived_target_exists")).toBe(false);
    expect(failureText("derived_target_exists")).toBe("目标文件已存在，未保存");
    expect(failureText("odd_code")).toBe("保存失败：odd_code");
  });
});
