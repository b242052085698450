import { describe, expect, it } from "vitest";

import { actionsFor, afterProgress, craftFiles, idleFlow, readJob, readTemplates, withJob, type Flow } from "./task-flow-model";

const job = { jobId: "j1", state: "completed", text: "# 新\n", revision: 1, kind: "revision", code: null, staged: false };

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
    const review = withJob(afterProgress(running, "completed", "j1", null), job);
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
      { templateId: "t2", kind: "revision", name: "周报" },
      { templateId: "t3", kind: "translation" },
      { kind: "format" },
    ] });
    expect(listed.map((t) => t.label)).toEqual(["整理格式模板 abcdef01", "周报（改写）"]);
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
});
