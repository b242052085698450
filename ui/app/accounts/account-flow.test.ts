import { SignInFlow } from "./account-flow";

const account = { id: "u1", email: "a@example.test", display_name: "", version: 1 };

describe("the sign-in flow", () => {
  it("ends signed in when the answer comes to a running attempt", () => {
    const flow = new SignInFlow();
    const attempt = flow.begin();
    expect(flow.settle(attempt, { account })).toBe("shown");
    expect(flow.state).toEqual({ kind: "signed-in", account });
  });
  it("undoes a session that arrives after cancel and ignores a late refusal", () => {
    const flow = new SignInFlow();
    const first = flow.begin();
    expect(flow.cancel()).toBe(first);
    expect(flow.state.kind).toBe("signed-out");
    expect(flow.settle(first, { account })).toBe("undo");
    expect(flow.state.kind).toBe("signed-out");
    const second = flow.begin();
    flow.cancel();
    expect(flow.settle(second, { error: "invalid_credentials" })).toBe("ignored");
    expect(flow.state).toEqual({ kind: "signed-out", error: null });
  });
  it("lets only the newest attempt decide", () => {
    const flow = new SignInFlow();
    const old = flow.begin();
    const latest = flow.begin();
    expect(flow.settle(old, { error: "x" })).toBe("ignored");
    expect(flow.settle(latest, { error: "invalid_credentials" })).toBe("shown");
    expect(flow.state).toEqual({ kind: "signed-out", error: "invalid_credentials" });
    expect(flow.cancel()).toBeNull();
  });
});
