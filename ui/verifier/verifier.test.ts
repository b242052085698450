import { describe, expect, it } from "vitest";

import { sha256 } from "./sha256";
import { candidateResult, foldedText, verdictOf } from "./verdict";
import type { SourceMeasurement } from "../app/wire/tasks";

describe("sha256", () => {
  // The standard test vectors: empty, one block, a message whose padding
  // needs a second block, and a million bytes.
  it.each([
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    [
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    ],
    ["a".repeat(1_000_000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"],
  ])("digests the vector of %#", (text, hex) => {
    expect(sha256(new TextEncoder().encode(text))).toBe("sha256:" + hex);
  });
});

const source: SourceMeasurement = {
  pages: 2,
  overflowCount: 1,
  emptyPageCount: 0,
  invalidGeometry: false,
  textLength: 900,
  textKey: "sha256:" + "a".repeat(64),
  sourceDigest: "sha256:" + "b".repeat(64),
};

describe("verdict", () => {
  it.each([
    [{ pages: 3, overflowCount: 1, emptyPageCount: 0, invalidGeometry: false, textLength: 950 }, "pass"],
    [{ pages: 3, overflowCount: 2, emptyPageCount: 0, invalidGeometry: false, textLength: 950 }, "fail"],
    [{ pages: 3, overflowCount: 0, emptyPageCount: 1, invalidGeometry: false, textLength: 950 }, "fail"],
    [{ pages: 1, overflowCount: 0, emptyPageCount: 0, invalidGeometry: true, textLength: 950 }, "fail"],
    [{ pages: 1, overflowCount: 0, emptyPageCount: 0, invalidGeometry: false, textLength: 0 }, "fail"],
  ])("judges %o as %s", (candidate, expected) => {
    expect(verdictOf(source, candidate)).toBe(expected);
  });

  it("keeps the candidate's result within the desktop's ten keys", () => {
    const result = candidateResult(
      source,
      { pages: 2, overflowCount: 0, emptyPageCount: 0, invalidGeometry: false, textLength: 5 },
      "sha256:" + "c".repeat(64),
    );
    expect(Object.keys(result).length).toBeLessThanOrEqual(10);
    expect(result.verifier).toBe("ostrel-docx-render-v1");
    expect(JSON.stringify(result).length).toBeLessThan(8192);
  });

  it("folds white space but keeps paragraph breaks in the text key's text", () => {
    expect(foldedText(["  a \t b ", "", "c\n d"])).toBe("a b\nc d");
  });
});
