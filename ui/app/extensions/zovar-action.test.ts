import { describe, expect, it } from "vitest";
import { ZOVAR_SENTENCES, zovarState } from "./zovar-action";

describe("用 Zovar 预览", () => {
  it.each([
    [{}, "missing"],
    [{ extensions: [{ id: "ostrel.feed", desiredState: "enabled" }] }, "missing"],
    [{ extensions: [{ id: "ostrel.zovar", desiredState: "disabled" }] }, "disabled"],
    [{ extensions: [{ id: "c-9", desiredState: "disabled" }], applications: [{ packageId: "ostrel.zovar", contributionId: "c-9" }] }, "disabled"],
    [{ extensions: [{ id: "ostrel.zovar", desiredState: "enabled" }] }, "unserved"],
    [{ extensions: [{ id: "ostrel.zovar.surface.site", desiredState: "enabled" }] }, "unserved"],
    [{ extensions: [{ id: "ostrel.zovarx", desiredState: "enabled" }] }, "missing"],
  ])("reads %j as %s", (snapshot, state) => {
    expect(zovarState(snapshot)).toBe(state);
  });

  it("names the next step in every sentence", () => {
    for (const sentence of Object.values(ZOVAR_SENTENCES)) {
      expect(sentence).toContain("设置 › 扩展");
      expect(sentence).toMatch(/。$/);
    }
  });
});
