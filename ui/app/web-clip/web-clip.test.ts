import { describe, expect, it } from "vitest";
import { clipAddress } from "./web-clip";

describe("the address a person pastes", () => {
  it.each([
    ["https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["  example.com/news  ", "https://example.com/news"],
    ["http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"],
    ["", null],
    ["ftp://example.com/file", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["http://", null],
  ])("%s", (typed, expected) => {
    expect(clipAddress(typed)).toBe(expected);
  });
});
