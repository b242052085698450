import { CommandError } from "../bridge";
import { jobFailureSentence, modeSentence } from "./mode-sentences";

const failed = (message: string) => new CommandError("tabra_begin", { code: null, message, path: null });

describe("what the edit and create modes say when refused", () => {
  it.each([
    ["reader_file_changed", "重新开始编辑"],
    ["reader_session_limit", "关闭阅读器中不用的文档"],
    ["tabra_save_in_progress", "等保存完成"],
    ["host_unavailable", "稍等片刻"],
    ["something_new", "再试一次"],
  ])("%s", (code, part) => {
    const sentence = modeSentence(failed(code));
    expect(sentence).toContain(part);
    expect(sentence).not.toContain(code === "something_new" ? "undefined" : code);
  });

  it("reads a failed job's code the same way", () => {
    expect(jobFailureSentence("provider_unavailable")).toContain("检测连接");
    expect(jobFailureSentence(null)).toContain("再试一次");
  });
});
