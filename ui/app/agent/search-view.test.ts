import { describe, expect, it } from "vitest";
import { searchProbeSentence, searchStageInput } from "./search-view";

describe("the web-search settings", () => {
  it("stages a first key as a new configuration and a later one onto the configured one", () => {
    expect(searchStageInput(null)).toEqual({
      kind: "search-service",
      target: { kind: "create", providerId: "tavily", endpointPolicyRef: "tavily-search-v1", expectedAbsent: true },
    });
    expect(searchStageInput({ searchConfigId: "s1", providerId: "tavily", searchRevision: "3", enabled: false })).toEqual({
      kind: "search-service", target: { kind: "existing", searchConfigId: "s1", expectedSearchRevision: "3" },
    });
  });

  it.each([
    [{ status: "passed", reason: null }, "连接正常"],
    [{ status: "failed", reason: "authentication_failed" }, "更换密钥"],
    [{ status: "failed", reason: "endpoint_rejected" }, "拒绝"],
    [{ status: "failed", reason: "response_invalid" }, "无法识别"],
    [null, "请检查"],
  ])("says what the probe found: %j", (probe, part) => {
    expect(searchProbeSentence(probe)).toContain(part);
  });
});
