import { describe, expect, it } from "vitest";

import {
  actionsFor, afterProgress, choiceFor, conversionSource, craftFiles, idleFlow, phaseText, readJob, readTemplates, templateName, verdictText, withJob, type Flow,
} from "./task-flow-model";

const job = { jobId: "j1", state: "completed", text: "# 新\n", revision: 1, kind: "revision", code: null, staged: false, format: "md" };

describe("the task flow", () => {
  it("reads the host's job record, with the review revision where either form puts it", () => {
    expect(readJob({ jobId: "j1", state: "completed", text: "t", revision: 3 })).toMatchObject({ revision: 3, text: "t" });
    expect(readJob({ jobId: "j1", phase: "review", review: { revision: 4 }, revision: 9, kind: "format" })).toMatchObject({ revision: 4, state: "review", kind: "format" });
    for (const bad of [null, "x", { jobId: "j1" }, { jobId: "j1", revision: 0 }, { revision: 2 }, { jobId: "j1", revision: 1.5 }])
      expect(readJob(bad)).toBeNull();
  });

  it("offers each step only where it makes sense", () => {
    const running: Flow = { ...idleFlow(), phase: "running", taskId: "t" };
    expect(actionsFor(running, false)).toMatchObject({ start: false, cancel: true, choose: false, save: false, resume: false });
    // A completed job is read before it is reviewed: nothing to choose yet.
    const reading = afterProgress(running, "completed", "j1", null);
    expect(reading.phase).toBe("reading");
    expect(actionsFor(reading, false)).toMatchObject({ start: false, cancel: false, choose: false, save: false, resume: false });
    expect(phaseText(reading, 0)).not.toBe(phaseText({ ...reading, phase: "review" }, 0));
    const review = withJob(reading, job);
    expect(review.phase).toBe("review");
    expect(actionsFor(review, false)).toMatchObject({ choose: true, save: false, deliverCraft: true, saveTemplate: true });
    // A busy panel takes no second click.
    expect(actionsFor(review, true).choose).toBe(false);
    const accepted: Flow = { ...review, phase: "accepted" };
    expect(actionsFor(accepted, false)).toMatchObject({ save: true, saveRevision: true, choose: false });
    // In-place revisions are for revision jobs only; a changed source saves nothing.
    expect(actionsFor({ ...accepted, job: { ...job, kind: "format" } }, false).saveRevision).toBe(false);
    expect(actionsFor({ ...accepted, sourceChanged: true }, false)).toMatchObject({ save: false, saveRevision: false });
    expect(actionsFor({ ...accepted, job: { ...job, text: "  " } }, false).save).toBe(false);
  });

  it("takes a result written into the document as spent, not as a change to warn of", () => {
    const accepted: Flow = { ...withJob(afterProgress({ ...idleFlow(), phase: "running", taskId: "t" }, "completed", "j1", null), job), phase: "accepted" };
    const written: Flow = { ...accepted, savedInPlace: true };
    expect(actionsFor(written, false)).toMatchObject({ save: false, saveRevision: false, choose: false, start: true });
    expect(phaseText(written, 0)).not.toBe(phaseText({ ...accepted, sourceChanged: true }, 0));
    expect(phaseText(written, 0)).not.toContain("改变");
    expect(phaseText({ ...accepted, sourceChanged: true }, 0)).toContain("改变");
  });

  it("lets a stopped task be resumed, but not an aborted one", () => {
    const running: Flow = { ...idleFlow(), phase: "running", taskId: "t" };
    const failed = afterProgress(running, "failed", "j1", "provider_unavailable");
    expect(failed).toMatchObject({ phase: "ended", failure: "provider_unavailable" });
    expect(actionsFor(failed, false).resume).toBe(true);
    expect(actionsFor(afterProgress(running, "aborted", null, null), false).resume).toBe(false);
    expect(actionsFor({ ...failed, taskId: null }, false).resume).toBe(false);
  });

  it("lists the host's templates of known kinds", () => {
    const listed = readTemplates({ templates: [
      { templateId: "abcdef0123", jobId: "j", kind: "format" },
      { templateId: "t2", kind: "revision", name: "周报", assignments: ["更短", 3] },
      { templateId: "t3", kind: "translation" },
      { kind: "format" },
    ] });
    expect(listed.map((t) => t.label)).toEqual(["整理格式模板 abcdef01", "周报（改写）"]);
    expect(listed[1]!.assignments).toEqual(["更短"]);
    expect(templateName("format", "  只 留\n标题 ", "简报.md")).toBe("整理格式：只 留 标题");
    expect(templateName("revision", "", "简报.md")).toBe("改写：简报.md");
    expect(readTemplates(null)).toEqual([]);
    expect(readTemplates({ templates: "x" })).toEqual([]);
  });

  it("bundles a craft with its entry page last and the text escaped", () => {
    const files = craftFiles("a<b>", "x & <y>");
    expect(files.map((f) => f.name)).toEqual(["result.md", "index.html"]);
    const page = new TextDecoder().decode(new Uint8Array(files[1]!.bytes));
    expect(page).toContain("<title>a&lt;b&gt;</title>");
    expect(page).toContain("x &amp; &lt;y&gt;");
    expect(new TextDecoder().decode(new Uint8Array(files[0]!.bytes))).toBe("x & <y>");
  });

  it("sends the text with only the kept changes, and nothing to replace when all are kept", () => {
    const applied = () => "kept";
    expect(choiceFor("a", "b", 2, 2, applied)).toEqual({ accept: true });
    expect(choiceFor(null, "b", 0, 0, applied)).toEqual({ accept: true });
    expect(choiceFor("a", "b", 1, 2, applied)).toEqual({ accept: true, text: "kept" });
    expect(choiceFor("a", "b", 0, 2, applied)).toEqual({ accept: true, text: "a" });
  });

  it("gives the conversion the result under review, else the document, and nothing it cannot read", () => {
    expect(conversionSource("简报.md", "md", "# 原", null, { text: "# 新", format: "md" })).toEqual({ name: "简报.md", format: "md", text: "# 新" });
    expect(conversionSource("简报.md", "md", "# 原", null, { text: " ", format: "md" })).toEqual({ name: "简报.md", format: "md", text: "# 原" });
    expect(conversionSource("报告.docx", "docx", null, "UEsD", { text: "段落", format: "docx" })).toEqual({ name: "报告.docx", format: "txt", text: "段落" });
    expect(conversionSource("报告.docx", "docx", null, "UEsD", null)).toEqual({ name: "报告.docx", format: "docx", base64: "UEsD" });
    expect(conversionSource("扫描.pdf", "pdf", null, "JVBE", null)).toBeNull();
  });

  it("names the verifier's verdict", () => {
    expect(verdictText({ status: "pass", verifier: "markdown-structure-v1" })).toBe("结构检查：通过");
    expect(verdictText({ status: "pass", verifier: "ostrel-docx-render-v1", pages: 3 })).toBe("版面核验：通过，共 3 页");
    expect(verdictText({ status: "fail", verifier: "ostrel-docx-render-v1" })).toBe("版面核验：未通过");
    expect(verdictText(null)).toBeNull();
  });
});
