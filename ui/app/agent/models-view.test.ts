import { probePassed, probeSentence } from "./models-view";

describe("the connection check's answer", () => {
  it.each([
    [{ status: "passed", reason: null }, "连接正常"],
    [{ status: "failed", reason: "authentication_failed" }, "密钥无效"],
    [{ status: "failed", reason: "endpoint_rejected" }, "额度"],
    [{ status: "unavailable", reason: "transport_unavailable" }, "网络"],
    [{ status: "failed", reason: "something_new" }, "检查网络和密钥"],
    [null, "检查网络和密钥"],
  ])("%j", (probe, part) => {
    expect(probeSentence(probe)).toContain(part);
  });
});

describe("a passed connection check", () => {
  it.each([
    [{ status: "passed", reason: null }, true],
    [{ status: "failed", reason: "response_invalid" }, false],
    [{}, false],
    [null, false],
  ])("%j", (probe, passed) => {
    expect(probePassed(probe)).toBe(passed);
  });
});
