import type { VaultEntry } from "./api";
import { startVault } from "./vault-list";

describe("vault at start", () => {
  const v = (recentId: string, availability: "ok" | "stale" = "ok"): VaultEntry => ({ recentId, displayName: recentId, displayLocation: "", availability, lastOpenedAt: 0, home: false });
  it("reopens the last vault while it is there, else Home, else the first", () => {
    const home = v("home");
    expect(startVault([v("a"), v("b")], "b", home)?.recentId).toBe("b");
    expect(startVault([v("a"), v("b", "stale")], "b", home)?.recentId).toBe("home");
    expect(startVault([v("a")], null, null)?.recentId).toBe("a");
    expect(startVault([], null, null)).toBeNull();
  });
});
