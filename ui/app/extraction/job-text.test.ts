// A job's reply read into its bytes gives what JSON.parse and a typed copy
// would, for the core's own form and for anything else.
import { describe, expect, it } from "vitest";
import { parseJob } from "./job-text";

const head = { relPath: 'a/"bytes":[1]/b.pdf', stableId: "s1", sourceHash: "ab".repeat(32) };

function viaJson(text: string) {
  const value = JSON.parse(text);
  return value === null ? null : { ...value, bytes: Uint8Array.from(value.bytes) };
}

describe("a job's reply", () => {
  it.each([
    ["the core's compact form", JSON.stringify({ ...head, bytes: [0, 7, 10, 99, 100, 255, 37, 80, 68, 70] })],
    ["an empty file", JSON.stringify({ ...head, bytes: [] })],
    ["one byte", JSON.stringify({ ...head, bytes: [0] })],
    ["no job", "null"],
    ["spaces in the array", '{"relPath":"a.pdf","stableId":"s","sourceHash":"h","bytes":[1, 2, 3]}'],
    ["members in another order", '{"bytes":[1,2,3],"relPath":"a.pdf","stableId":"s","sourceHash":"h"}'],
    ["zeros", '{"relPath":"a.pdf","stableId":"s","sourceHash":"h","bytes":[0,0,1,0]}'],
    ["a number over 255, wrapped as a typed copy wraps it", '{"relPath":"a","stableId":"s","sourceHash":"h","bytes":[1,256,300]}'],
  ])("reads %s as JSON.parse would", (_name, text) => {
    expect(parseJob(text)).toEqual(viaJson(text));
  });

  it("reads a multi-MB file's bytes exactly", () => {
    const bytes = Uint8Array.from({ length: 3 << 20 }, (_, i) => (i * 7919) % 256);
    const job = parseJob(JSON.stringify({ ...head, bytes: Array.from(bytes) }));
    expect(job?.relPath).toBe(head.relPath);
    expect(job?.bytes.length).toBe(bytes.length);
    expect(job?.bytes.every((b, i) => b === bytes[i])).toBe(true);
  });

  it.each([
    ["a missing number", '{"relPath":"a","stableId":"s","sourceHash":"h","bytes":[1,,2]}'],
    ["a trailing comma", '{"relPath":"a","stableId":"s","sourceHash":"h","bytes":[1,2,]}'],
    ["a cut reply", '{"relPath":"a","stableId":"s","sourceHash":"h","bytes":[1,2'],
    ["an integer with a leading zero", '{"relPath":"a","stableId":"s","sourceHash":"h","bytes":[01]}'],
  ])("refuses %s as JSON.parse does", (_name, text) => {
    expect(() => JSON.parse(text)).toThrow();
    expect(() => parseJob(text)).toThrow();
  });
});
