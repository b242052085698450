import type { HostEvent } from "./agent-api";
import { subscribe } from "./agent-api";

let emit: (event: HostEvent) => void = () => undefined;
const rpc = vi.fn();
vi.mock("../bridge", () => ({
  CommandError: class extends Error {},
  on: (_name: string, handler: (event: HostEvent) => void) => {
    emit = handler;
    return () => undefined;
  },
}));
vi.mock("../commands", () => ({ commands: { agent_rpc: (args: { method: string; input: unknown }) => rpc(args) } }));
vi.mock("./attachment-segments", () => ({ attachmentSegments: () => [] }));

const live = (subscriptionId: string, revision: number): HostEvent => ({ subscriptionId, kind: "live", frame: { revision: String(revision) } });

describe("the host's events handed to the views that subscribed", () => {
  it("keeps every event that came before the subscribe reply, however long the answer so far, and drops those of no view", async () => {
    let reply: (value: unknown) => void = () => undefined;
    rpc.mockImplementation(({ method }: { method: string }) => (method === "subscribe" ? new Promise((resolve) => { reply = resolve; }) : Promise.resolve({})));
    const seen: HostEvent[] = [];
    const opening = subscribe("c1", (event) => seen.push(event));
    // The snapshot and a long answer's frames so far, then a view let go on the page before.
    emit({ subscriptionId: "s1", kind: "snapshot" });
    for (let revision = 1; revision <= 3000; revision++) emit(live("s1", revision));
    emit(live("gone", 7));
    reply({ subscriptionId: "s1" });
    const release = await opening;
    emit(live("s1", 3001));
    expect(seen.map((e) => e.kind)).toEqual(["snapshot", ...Array<string>(3001).fill("live")]);
    expect(seen.slice(1).map((e) => Number((e.frame as { revision: string }).revision))).toEqual(Array.from({ length: 3001 }, (_, i) => i + 1));

    // Once no subscribe is under way, events nobody claims are not kept for a later one.
    emit(live("later", 1));
    const more: HostEvent[] = [];
    const next = subscribe("c2", (event) => more.push(event));
    emit({ subscriptionId: "later", kind: "snapshot" });
    reply({ subscriptionId: "later" });
    await next;
    expect(more.map((e) => e.kind)).toEqual(["snapshot"]);
    release();
    expect(rpc).toHaveBeenCalledWith({ method: "unsubscribe", input: { subscriptionId: "s1" } });
  });
});
