import { describe, expect, it } from "vitest";

import { CommandError } from "../app/bridge";
import { jobFailureText, taskSentence } from "./task-sentences";

const failed = (message: string, code: string | null = null) => new CommandError("tabra_save", { code, message, path: null });

describe("task failures as sentences", () => {
  it.each([
    "derived_target_exists", "tabra_verification_failed", "CONVERSION_TARGET_EXISTS", "craft_invalid_delivery",
    "not_found", "reader_format_unsupported", "unsupported_operation", "job_unavailable",
  ])("%s says what to do next", (code) => {
    const sentence = taskSentence(failed(code));
    expect(sentence).not.toContain(code);
    expect(sentence).toMatch(/请|可以/);
  });

  it("falls back to the shared table, never to the bare code", () => {
    expect(taskSentence(failed("provider_unavailable"))).toContain("模型服务");
    // A reader code no sentence is written for gets its area's sentence.
    expect(taskSentence(failed("reader_unheard_of"))).toContain("阅读器");
    // A store error is read by its code.
    expect(taskSentence(failed("cannot write", "permission-denied"))).toContain("权限");
  });

  it("reads a job's own failure code", () => {
    expect(jobFailureText(null)).toContain("再试");
    expect(jobFailureText("cancelled")).toContain("取消");
    expect(jobFailureText("rate_limit_exceeded")).toContain("稍等");
  });
});
