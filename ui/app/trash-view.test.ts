import type { TrashEntry } from "./wire/vault";
import { trashRows } from "./trash-view";

describe("trash list", () => {
  it("lists the trash newest first with its folder", () => {
    const e = (trashId: string, relPath: string, deletedAt: number): TrashEntry => ({ trashId, relPath, deletedAt, recoverable: true, directory: false });
    const rows = trashRows([e("1", "a.md", 10), e("2", "docs/b.md", 20)]);
    expect(rows.map((r) => r.name)).toEqual(["b.md", "a.md"]);
    expect(rows[0]!.meta.startsWith("docs · ")).toBe(true);
    expect(rows[1]!.meta.startsWith("根目录 · ")).toBe(true);
  });
});
