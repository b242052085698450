import { describe, expect, it } from "vitest";
import { NO_ACCOUNTS, offers, surfaceOf } from "./account-surface";

describe("the account-management surface", () => {
  it("offers what it lists, and nothing when accounts are not available", () => {
    const full = surfaceOf({ surfaceId: "account-management", environment: "production", available: true, operations: ["sign-in", "profile", "sign-out"] });
    expect(["sign-in", "profile", "sign-out"].map((o) => offers(full, o as "sign-in"))).toEqual([true, true, true]);
    const none = surfaceOf({ surfaceId: "account-management", environment: null, available: false, operations: [] });
    expect(offers(none, "sign-in")).toBe(false);
  });

  it("reads a malformed answer as offering nothing, and drops operations it does not know", () => {
    for (const answer of [null, "yes", { available: "true", operations: ["sign-in"] }, { available: true }]) {
      expect(surfaceOf(answer)).toEqual(NO_ACCOUNTS);
    }
    const some = surfaceOf({ available: true, operations: ["sign-in", "delete-everything", 7] });
    expect(some.operations).toEqual(["sign-in"]);
    expect(offers(some, "sign-out")).toBe(false);
  });
});
