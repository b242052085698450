import { describe, expect, it } from "vitest";

import { eventLabel, foldEvents, initialProgress, isTerminal, progressText } from "./task-progress-model";

// The event kinds the agent host's task modules record, read from their sources.
function hostEventKinds(): string[] {
  const sources = import.meta.glob("../../hosts/agent-host/*.mjs", { query: "?raw", import: "default", eager: true }) as Record<string, string>;
  const kinds = new Set<string>();
  for (const text of Object.values(sources)) {
    for (const m of text.matchAll(/record\([^,]+, [`'"]([a-z]+\.[A-Za-z${}.]+)[`'"]/g)) kinds.add(m[1]);
  }
  return [...kinds];
}

describe("task progress", () => {
  it("folds events in sequence and ignores repeats", () => {
    let p = initialProgress("t1");
    p = foldEvents(p, {
      taskId: "t1",
      state: "running",
      events: [
        { sequence: 2, kind: "job.started", jobId: "j1" },
        { sequence: 1, kind: "task.started" },
        { sequence: 3, kind: "job.progress", jobId: "j1", payload: { length: 5 } },
      ],
    });
    expect(p.lastSequence).toBe(3);
    expect(p.jobId).toBe("j1");
    expect(progressText(p)).toBe("处理中… 已生成 5 字");
    // A page read again changes nothing but the state.
    const again = foldEvents(p, { taskId: "t1", state: "running", events: [{ sequence: 3, kind: "job.progress", payload: { length: 1 } }] });
    expect(again.length).toBe(5);
    expect(again.log).toEqual(["任务开始", "开始处理"]);
  });

  it("shows a failure's code and a resumed job starting afresh", () => {
    let p = foldEvents(initialProgress("t1"), {
      taskId: "t1",
      state: "failed",
      events: [{ sequence: 1, kind: "job.failed", jobId: "j1", payload: { code: "provider_unavailable" } }],
    });
    expect(isTerminal(p)).toBe(true);
    expect(progressText(p)).toBe("失败：provider_unavailable");
    p = foldEvents(p, {
      taskId: "t1",
      state: "running",
      events: [
        { sequence: 2, kind: "task.resumed" },
        { sequence: 3, kind: "job.started", jobId: "j2" },
      ],
    });
    expect(p.jobId).toBe("j2");
    expect(p.failure).toBeNull();
    expect(isTerminal(p)).toBe(false);
  });
  it("names every step the agent host records in words", () => {
    const kinds = hostEventKinds().flatMap((k) => (k.includes("${state}") ? ["completed", "failed", "cancelled"].map((s) => k.replace("${state}", s)) : [k]));
    expect(kinds).toContain("job.issued");
    for (const kind of kinds) expect(eventLabel({ sequence: 1, kind }), kind).not.toMatch(/[a-z]/);
  });
});
