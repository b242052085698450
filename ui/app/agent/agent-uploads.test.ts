import { describe, expect, it } from "vitest";
import { chunksOf } from "./agent-uploads";

describe("attachment upload chunks", () => {
  it.each([
    [0, 4, [[0, 0]]],
    [3, 4, [[0, 3]]],
    [8, 4, [[0, 4], [4, 4]]],
    [9, 4, [[0, 4], [4, 4], [8, 1]]],
  ])("%i bytes in chunks of %i", (size, chunk, expected) => {
    expect(chunksOf(size, chunk).map((c) => [c.offset, c.length])).toEqual(expected);
  });
});
