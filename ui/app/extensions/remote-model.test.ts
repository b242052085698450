import { describe, expect, it } from "vitest";
import { failureText, offerRows, progressFraction, progressText } from "./remote-model";

describe("remote package model", () => {
  it("turns offers into rows with the next version and the rollback state", () => {
    const rows = offerRows({
      mirror: "overseas",
      packages: [
        { packageId: "ostrel.sample", title: "示例", versions: [{ version: "1.0.0" }, { version: "1.1.0" }], installed: { current: "1.0.0", previous: null, staged: null } },
        { packageId: "ostrel.press", versions: [{ version: "2.0.0" }], installed: { current: "2.0.0", previous: "1.9.0", staged: null } },
        { title: "no id" },
        { packageId: "ostrel.craft", versions: "bad", installed: null },
      ],
    });
    expect(rows).toEqual([
      { packageId: "ostrel.sample", title: "示例", current: "1.0.0", candidate: "1.1.0", versions: ["1.0.0", "1.1.0"], canRollBack: false },
      { packageId: "ostrel.press", title: "发布排版", current: "2.0.0", candidate: null, versions: ["2.0.0"], canRollBack: true },
      { packageId: "ostrel.craft", title: "创作模板", current: null, candidate: null, versions: [], canRollBack: false },
    ]);
    expect(offerRows(null)).toEqual([]);
    expect(offerRows({ packages: 3 })).toEqual([]);
  });

  it("describes progress and failures", () => {
    expect(progressText({ packageId: "p", phase: "catalog" })).toBe("读取目录");
    expect(progressText({ packageId: "p", phase: "downloading", received: 512, total: 2048 })).toBe("下载中 25%（512 B / 2.0 KB）");
    expect(progressFraction({ packageId: "p", phase: "downloading", received: 3, total: 4 })).toBe(0.75);
    expect(progressFraction({ packageId: "p", phase: "verifying" })).toBeNull();
    expect(failureText("REMOTE_CANCELLED")).toBe("安装已取消");
    expect(failureText("SOMETHING_NEW")).toBe("操作失败（SOMETHING_NEW）");
  });
});
