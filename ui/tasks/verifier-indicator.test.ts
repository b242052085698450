import { describe, expect, it } from "vitest";

import { VerifierIndicator, verifierStateOf, verifierText, type VerifierState } from "./verifier-indicator";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("the verifier indicator", () => {
  it("reads only the exact word as ready", () => {
    for (const [reply, state] of [
      [{ visualVerifier: "ready" }, "ready"],
      [{ visualVerifier: "Ready" }, "unavailable"],
      [{ visualVerifier: true }, "unavailable"],
      [{}, "unavailable"],
      [null, "unavailable"],
    ] as [unknown, VerifierState][])
      expect(verifierStateOf(reply)).toBe(state);
  });

  it("says it is asking until the first answer, then shows that answer", async () => {
    const shown: string[] = [];
    const indicator = new VerifierIndicator((s) => shown.push(verifierText(s)));
    const answer = deferred<unknown>();
    const asked = indicator.ask(() => answer.promise);
    expect(shown).toEqual(["核验窗口：正在确认…"]);
    expect(shown).not.toContain("核验窗口：未就绪");
    answer.resolve({ visualVerifier: "ready" });
    expect(await asked).toBe("ready");
    expect(shown).toEqual(["核验窗口：正在确认…", "核验窗口：就绪"]);
    // Asked again with a task: the last answer stays up meanwhile.
    const again = deferred<unknown>();
    const second = indicator.ask(() => again.promise);
    expect(shown.at(-1)).toBe("核验窗口：就绪");
    again.resolve({ visualVerifier: "unavailable" });
    expect(await second).toBe("unavailable");
    expect(shown.at(-1)).toBe("核验窗口：未就绪");
  });

  it("keeps the latest question's answer when an earlier one comes back last", async () => {
    const states: VerifierState[] = [];
    const indicator = new VerifierIndicator((s) => states.push(s));
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const a = indicator.ask(() => first.promise);
    const b = indicator.ask(() => second.promise);
    second.resolve({ visualVerifier: "ready" });
    await b;
    first.resolve({ visualVerifier: "unavailable" });
    await a;
    expect(indicator.state).toBe("ready");
    expect(states.at(-1)).toBe("ready");
    // An overtaken failure is dropped too.
    const late = deferred<unknown>();
    const c = indicator.ask(() => late.promise);
    await indicator.ask(async () => ({ visualVerifier: "ready" }));
    late.reject(new Error("host_unavailable"));
    await c;
    expect(indicator.state).toBe("ready");
  });

  it("empties the line and reports a question that failed", async () => {
    const errors: unknown[] = [];
    const indicator = new VerifierIndicator(() => {}, (e) => errors.push(e));
    await indicator.ask(async () => ({ visualVerifier: "ready" }));
    expect(await indicator.ask(async () => Promise.reject("source_unavailable"))).toBe("unknown");
    expect(verifierText(indicator.state)).toBe("");
    expect(errors).toEqual(["source_unavailable"]);
  });
});
