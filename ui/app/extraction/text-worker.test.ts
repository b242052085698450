// The worker's side of a job it fetches itself: the page gets the job without
// its bytes, and a later request reads the bytes the worker kept.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { plainText } from "./office-text";
import type { TextReply } from "./text-worker";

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
