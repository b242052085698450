import { describe, expect, it } from "vitest";

import { reviewTarget } from "./task-save-host";

describe("task review announcements", () => {
  const good = { sessionId: "a".repeat(32), jobId: "j-1", reviewRevision: 3 };
  it("takes a well-formed review as the save target", () => {
    expect(reviewTarget(good)).toEqual(good);
    expect(reviewTarget({ ...good, extra: true })).toEqual(good);
  });
  it("ignores anything a save would refuse", () => {
    for (const bad of [
      null,
      "x",
      { ...good, sessionId: "a".repeat(31) },
      { ...good, sessionId: "g".repeat(32) },
      { ...good, jobId: "" },
      { ...good, reviewRevision: 0 },
      { ...good, reviewRevision: 1.5 },
      { ...good, reviewRevision: "3" },
    ])
      expect(reviewTarget(bad)).toBeNull();
  });
});
