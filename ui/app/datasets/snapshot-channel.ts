// The page's side of the snapshot worker: each request that answers a
// whole snapshot goes to the worker, and the snapshot is built from the
// last one and what the worker says changed, in the order the worker
// answers. Without workers (tests) the request goes the usual way.
import { commands, nameOf } from "../commands";
import { CommandError, parseFailure } from "../bridge";
import type { Snapshot } from "../wire/datasets";
import { applyDelta } from "./snapshot-lines";
import type { SnapshotAnswer, SnapshotAsk } from "./snapshot-worker";

// Where the last answer's time went, for the benchmark.
export interface SnapshotTimings {
  fetchMs: number; // the worker's request until the text was in it
  readMs: number; // the worker's reading of the text
  applyMs: number; // the page building the snapshot
}

interface Waiting {
  resolve(snapshot: Snapshot): void;
  reject(error: unknown): void;
}

let worker: Worker | null = null;
let last: Snapshot | null = null;
let nextId = 0;
const waiting = new Map<number, Waiting>();
export let lastTimings: SnapshotTimings | null = null;

function stop(why: string): void {
  for (const w of waiting.values()) w.reject(new CommandError(nameOf(commands.dataset_rpc), { code: null, message: why, path: null }));
  waiting.clear();
  worker?.terminate();
  worker = null;
  last = null;
}

function snapshotWorker(): Worker {
  if (worker) return worker;
  worker = new Worker(new URL("./snapshot-worker.ts", import.meta.url), { type: "module" });
  worker.onmessage = (e: MessageEvent<SnapshotAnswer>) => {
    const answer = e.data;
    const w = waiting.get(answer.id);
    waiting.delete(answer.id);
    if ("failure" in answer) {
      w?.reject(new CommandError(nameOf(commands.dataset_rpc), parseFailure(answer.failure)));
      return;
    }
    const started = performance.now();
    let built: Snapshot;
    try {
      built = applyDelta(last, answer.delta);
    } catch {
      // The worker and the page no longer agree on the last snapshot: both start afresh.
      return stop("数据集的内容没有读完，请关闭数据集后重新打开。");
    }
    last = built;
    lastTimings = { fetchMs: answer.fetchMs, readMs: answer.readMs, applyMs: performance.now() - started };
    w?.resolve(built);
  };
  worker.onerror = () => stop("数据集的读取中断了，请关闭数据集后重新打开。");
  return worker;
}

// `request` is a dataset_rpc request whose answer is a Snapshot.
export function snapshotRequest(request: Record<string, unknown>): Promise<Snapshot> {
  if (typeof Worker === "undefined") return commands.dataset_rpc<Snapshot>({ request });
  const at = snapshotWorker();
  const id = ++nextId;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    at.postMessage({ id, command: nameOf(commands.dataset_rpc), request } satisfies SnapshotAsk);
  });
}
