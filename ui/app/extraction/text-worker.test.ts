// The worker's side of a job it fetches itself: the page gets the job without
// its bytes, and a later request reads the bytes the worker kept.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { officeText, plainText } from "./office-text";
import type { TextReply } from "./text-worker";
import { XML_STEP } from "./xml-scan";
import { zip } from "./zip-fixture";

const posted: TextReply[] = [];
let answer: () => Response;
const requests: { url: string; body: unknown }[] = [];
let onmessage: (e: { data: unknown }) => Promise<void>;

beforeAll(async () => {
  const scope = globalThis as unknown as Record<string, unknown>;
  scope.postMessage = (reply: TextReply) => posted.push(reply);
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    requests.push({ url, body: JSON.parse(String(init.body)) });
    return answer();
  });
  await import("./text-worker");
  onmessage = scope.onmessage as typeof onmessage;
});

afterEach(() => {
  posted.length = 0;
  requests.length = 0;
});

function reply(kind: string, value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Ostrel-Reply": kind } });
}

describe("a job the worker fetches", () => {
  it("hands the page the job without its bytes and reads the kept bytes once", async () => {
    const bytes = Array.from(new TextEncoder().encode("first line\nsecond line"));
    answer = () => reply("json", { relPath: "a/notes.txt", stableId: "s1", sourceHash: "ab".repeat(32), bytes });
    await onmessage({ data: { id: 7, command: "knowledge_search_next_extraction", fetchJob: { recentId: "vault-1" } } });
    expect(requests).toEqual([{ url: "ipc://localhost/knowledge_search_next_extraction", body: { recentId: "vault-1" } }]);
    expect(posted).toEqual([{ id: 7, job: { relPath: "a/notes.txt", stableId: "s1", sourceHash: "ab".repeat(32) } }]);

    await onmessage({ data: { id: 8, kind: "txt", held: 7 } });
    expect(posted[1]).toEqual({ id: 8, result: plainText("first line\nsecond line") });

    await onmessage({ data: { id: 9, kind: "txt", held: 7 } });
    expect(posted[2]).toEqual({ id: 9, error: "the job's bytes are gone" });
  });

  it("keeps the text it read and hands it to the core itself, once", async () => {
    const bytes = Array.from(new TextEncoder().encode("kept line"));
    const head = { relPath: "a/kept.txt", stableId: "s2", sourceHash: "cd".repeat(32) };
    answer = () => reply("json", { ...head, bytes });
    await onmessage({ data: { id: 3, command: "knowledge_search_next_extraction", fetchJob: { recentId: "vault-1" } } });
    await onmessage({ data: { id: 4, kind: "txt", held: 3, keep: true } });
    expect(posted[1]).toEqual({ id: 4, kept: true });

    answer = () => reply("json", true);
    const complete = { recentId: "vault-1", ...head };
    await onmessage({ data: { id: 5, command: "knowledge_search_complete_extraction", complete, held: 3 } });
    expect(requests[1]).toEqual({ url: "ipc://localhost/knowledge_search_complete_extraction", body: { ...complete, result: plainText("kept line") } });
    expect(posted[2]).toEqual({ id: 5, stored: true });

    await onmessage({ data: { id: 6, command: "knowledge_search_complete_extraction", complete, held: 3 } });
    expect(posted[3]).toEqual({ id: 6, error: "the job's text is gone" });
    expect(requests).toHaveLength(2);
  });

  it.each([
    ["the core's refusal", () => reply("error", "unauthorized", 400), { id: 2, error: "unauthorized" }],
    ["a stored text", () => reply("json", false), { id: 2, stored: false }],
  ])("hands over the page's own text when it kept none, answering %s", async (_name, make, expected) => {
    answer = make;
    const result = { segments: [], warnings: [], error: "unreadable" };
    const complete = { recentId: "vault-1", relPath: "a/b.pdf", stableId: "s3", sourceHash: "ef".repeat(32) };
    await onmessage({ data: { id: 2, command: "knowledge_search_complete_extraction", complete, held: 99, result } });
    expect(requests).toEqual([{ url: "ipc://localhost/knowledge_search_complete_extraction", body: { ...complete, result } }]);
    expect(posted).toEqual([expected]);
  });

  it.each([
    ["no job left", () => reply("json", null), { id: 1, job: null }],
    ["a refusal", () => reply("error", "unauthorized", 400), { id: 1, error: "unauthorized" }],
    ["a store error", () => reply("error", '{"code":"not-found","message":"gone","path":null}', 400), { id: 1, error: '{"code":"not-found","message":"gone","path":null}' }],
    ["a reply that is not JSON", () => new Response("<html>", { headers: { "Ostrel-Reply": "json" } }), { id: 1, error: "invalid IPC reply" }],
  ])("answers %s as the page's bridge would", async (_name, make, expected) => {
    answer = make;
    await onmessage({ data: { id: 1, command: "knowledge_search_next_extraction", fetchJob: { recentId: "vault-1" } } });
    expect(posted).toEqual([expected]);
  });
});

describe("a large office file the worker reads", () => {
  const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
  const paragraphs = Array.from({ length: 3000 }, (_, i) => `<w:p><w:r><w:t>paragraph ${i} of the quarterly report</w:t></w:r></w:p>`).join("");
  const xml = `<w:document ${W}><w:body>${paragraphs}</w:body></w:document>`;

  // Each step is answered only once the worker has asked and said nothing
  // else: a reader that went on without the page's word would have posted
  // more than the one step by then.
  it("asks the page before each part and through a long scan, and goes on only when told", async () => {
    const bytes = await zip({ "word/document.xml": xml });
    const unpaused = await officeText("docx", bytes.slice());
    const reading = onmessage({ data: { id: 30, kind: "docx", bytes } });
    let steps = 0;
    for (;;) {
      await vi.waitFor(() => expect(posted.length).toBe(steps + 1), { timeout: 10_000 });
      const last = posted[steps]!;
      if (!("step" in last)) break;
      expect(last).toEqual({ id: 30, step: true });
      steps++;
      await onmessage({ data: { id: 30, goOn: true } });
    }
    await reading;
    expect(posted[steps]).toEqual({ id: 30, result: unpaused });
    expect(steps).toBeGreaterThanOrEqual(1 + Math.floor(xml.length / XML_STEP));
  });
});
