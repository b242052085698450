import { newOperationId } from "./cross-vault";

describe("cross-vault operation ids", () => {
  it("are version-4 UUIDs", () => {
    const id = newOperationId((b) => b.fill(0xff));
    expect(id).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(newOperationId((b) => b.fill(0))).toMatch(/^00000000-0000-4000-8000-000000000000$/);
  });
});
