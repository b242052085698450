import { describe, expect, it } from "vitest";
import type { TreeNode, VaultEntry } from "../wire/vault";
import { entryOf, libraryOf, libraryVault } from "./craft-library-model";

const digest = "a".repeat(64);
const dir = (name: string, modifiedMs = 0): TreeNode => ({ relPath: name, name, directory: true, symlink: false, modifiedMs });
const file = (name: string, stableId: string | null = "s-" + name): TreeNode =>
  ({ relPath: `f/${name}`, name, directory: false, symlink: false, objectRef: stableId ? { stableId } : null });

describe("the craft library", () => {
  it("lists bundle folders newest first, and nothing of another shape", () => {
    const crafts = libraryOf([
      dir(`冬天的酸面包-${digest}-r2`, 20),
      dir(`Build-in-public-${digest}-r1`, 30),
      dir("notes", 40),
      dir(`short-${"a".repeat(63)}-r1`, 50),
      dir(`no-revision-${digest}-r0`, 60),
      { ...dir(`linked-${digest}-r1`, 70), symlink: true },
      { ...file(`file-${digest}-r1`), directory: false },
    ]);
    expect(crafts.map((c) => [c.title, c.revision])).toEqual([["Build-in-public", 1], ["冬天的酸面包", 2]]);
  });

  it("finds the library by its own folder, never another vault", () => {
    const vault = (displayLocation: string, availability: "ok" | "stale" = "ok"): VaultEntry =>
      ({ recentId: displayLocation, displayName: "x", displayLocation, availability, lastOpenedAt: 0, home: false });
    expect(libraryVault([vault("~/Documents/Notes"), vault("~/Documents/Craft 作品库/")])?.recentId).toBe("~/Documents/Craft 作品库/");
    expect(libraryVault([vault("~/Documents/Craft 作品库 old"), vault("~/Documents/Craft 作品库", "stale")])).toBeNull();
  });

  it("opens the one page of a bundle, or its index.html among several", () => {
    expect(entryOf([file("data.json"), file("page.html"), file("cover.png")])?.name).toBe("page.html");
    expect(entryOf([file("a.html"), file("index.html")])?.name).toBe("index.html");
    expect(entryOf([file("a.html"), file("b.html")])).toBeNull();
    expect(entryOf([file("index.html", null)])).toBeNull();
  });
});
