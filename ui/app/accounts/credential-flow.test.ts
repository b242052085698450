import { describe, expect, it } from "vitest";
import { flowSpent, forgetFlow, keepFlow, outcomeUnknown, pendingFlow, statusOf, type FlowStorage, type PendingFlow } from "./credential-flow";

function memory(): FlowStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v), removeItem: (k) => void data.delete(k) };
}

const email: PendingFlow = { kind: "email_update", flowHandle: "9b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a", email: "n@example.test", expiresAt: null, stage: "verified" };
const reset: PendingFlow = { kind: "password_reset", flowHandle: "1b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a", email: "a@example.test", expiresAt: Date.now() / 1000 + 600, stage: "unknown" };

describe("pending credential flows", () => {
  it("are kept per kind across readers, replaced, and forgotten one at a time", () => {
    const store = memory();
    keepFlow(email, store);
    keepFlow(reset, store);
    expect(pendingFlow("email_update", store)).toEqual(email);
    expect(pendingFlow("password_reset", store)).toEqual(reset);
    keepFlow({ ...email, stage: "unknown" }, store);
    expect(pendingFlow("email_update", store)?.stage).toBe("unknown");
    forgetFlow("email_update", store);
    expect(pendingFlow("email_update", store)).toBeNull();
    expect(pendingFlow("password_reset", store)).toEqual(reset);
    forgetFlow("password_reset", store);
    expect(store.data.size).toBe(0);
  });

  it("drop a flow past its time and ignore damaged records", () => {
    const store = memory();
    keepFlow({ ...reset, expiresAt: Date.now() / 1000 - 1 }, store);
    expect(pendingFlow("password_reset", store)).toBeNull();
    store.setItem("ostrel.account.pending-flows.v1", "{not json");
    expect(pendingFlow("email_update", store)).toBeNull();
    store.setItem("ostrel.account.pending-flows.v1", JSON.stringify({ email_update: { ...email, stage: "later" }, password_reset: { kind: "email_update" } }));
    expect(pendingFlow("email_update", store)).toBeNull();
    expect(pendingFlow("password_reset", store)).toBeNull();
  });

  it("tell an unknown outcome from a refusal, and a spent flow from one to try again", () => {
    const cases: [string, boolean, boolean][] = [
      ["account_service_unavailable", true, false],
      ["invalid_account_response", true, false],
      ["http_502", true, false],
      ["http_409", false, false],
      ["account_network_unavailable", false, false],
      ["verification_required", false, true],
      ["invalid_proof", false, true],
      ["session_required", false, false],
    ];
    for (const [code, unknown, spent] of cases) {
      expect(outcomeUnknown(code), code).toBe(unknown);
      expect(flowSpent(code), code).toBe(spent);
    }
  });

  it("read the service's status of the operation", () => {
    expect(statusOf({ status: "completed" })).toBe("completed");
    expect(statusOf({ status: "expired" })).toBe("failed");
    expect(statusOf({ status: "pending" })).toBe("pending");
    expect(statusOf(null)).toBe("pending");
  });
});
