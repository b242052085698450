// Fetches the dataset requests that answer a whole snapshot and reads each
// off the page's thread: the text of a 50,000-record table is megabytes,
// whose decoding and parse would hold up the page's frames for hundreds of
// milliseconds. The page gets what changed since the last answer
// (snapshot-lines.ts), posted in the order the answers were read, which is
// the order the page builds them in.
import { workerInvoke } from "../extraction/worker-ipc";
import { SnapshotLines, type SnapshotDelta } from "./snapshot-lines";

export interface SnapshotAsk {
  id: number;
  // The wire name of the dataset command, as the page's table names it.
  command: string;
  request: Record<string, unknown>;
}

export type SnapshotAnswer =
  | { id: number; delta: SnapshotDelta; fetchMs: number; readMs: number }
  | { id: number; failure: string };

const lines = new SnapshotLines();
const post = (answer: SnapshotAnswer) => (self as unknown as Worker).postMessage(answer);

self.onmessage = async (e: MessageEvent<SnapshotAsk>) => {
  const { id, command, request } = e.data;
  const started = performance.now();
  let read = false;
  try {
    await workerInvoke(command, { request }, (text) => {
      const fetched = performance.now();
      const delta = lines.read(text);
      read = true;
      // Posted here, not after an await: another answer read meanwhile
      // must not overtake this one.
      post({ id, delta, fetchMs: fetched - started, readMs: performance.now() - fetched });
      return null;
    }, { gzip: true });
  } catch (error) {
    if (read) return;
    // A text that could not be read leaves no lines to compare with.
    lines.reset();
    post({ id, failure: typeof error === "string" ? error : String(error) });
  }
};
