// Reading a dataset snapshot whose records stand one to a line (the native
// writer breaks the line before each record of recordsByObject, each
// object's key and each closing bracket there). The reader keeps the last
// snapshot's record lines per object and parses only the lines that
// changed; what it hands on says, per object, which records are the last
// snapshot's own (by index) and which are new. `applyDelta` builds the
// snapshot from that and the last one, so an edit of one record of 50,000
// parses one line and the page keeps 49,999 record objects as they were.
// Text of any other shape is parsed whole.
import type { DatasetRecord, Snapshot } from "../wire/datasets";

export type RecordsDelta =
  | { same: true } // the last snapshot's array as it was
  | { length: number; changed: [number, DatasetRecord][] } // same ids in place, these records new
  | { order: (number | DatasetRecord)[] } // an index into the last array, or a new record
  | { all: DatasetRecord[] };

export type SnapshotDelta =
  | { full: Snapshot }
  | { head: Omit<Snapshot, "recordsByObject">; records: Record<string, RecordsDelta> };

const HEAD_END = '"recordsByObject":{';

// Lines of a record list, each as the record's JSON text without the comma.
type Lines = string[];

export class SnapshotLines {
  private objects = new Map<string, Lines>();

  reset(): void {
    this.objects.clear();
  }

  read(text: string): SnapshotDelta {
    const split = splitLines(text);
    if (!split) {
      this.objects.clear();
      return { full: JSON.parse(text) as Snapshot };
    }
    const head = JSON.parse(split.head + "}}") as Snapshot;
    const tail = JSON.parse(`{${HEAD_END}${split.tail}`) as Snapshot;
    const merged = { ...head, ...tail } as Partial<Snapshot>;
    delete merged.recordsByObject;
    const records: Record<string, RecordsDelta> = {};
    const next = new Map<string, Lines>();
    for (const [key, lines] of split.objects) {
      records[key] = delta(this.objects.get(key), lines);
      next.set(key, lines);
    }
    this.objects = next;
    return { head: merged as Omit<Snapshot, "recordsByObject">, records };
  }
}

function delta(old: Lines | undefined, lines: Lines): RecordsDelta {
  const whole = (): RecordsDelta => ({ all: JSON.parse(`[${lines.join(",")}]`) as DatasetRecord[] });
  if (!old || !old.length) return whole();
  const limit = Math.max(16, lines.length >> 2);
  if (old.length === lines.length) {
    const changed: [number, DatasetRecord][] = [];
    for (let i = 0; i < lines.length; i++) {
      if (lines[i] === old[i]) continue;
      if (changed.length >= limit) return whole();
      changed.push([i, JSON.parse(lines[i]!) as DatasetRecord]);
    }
    return changed.length ? { length: lines.length, changed } : { same: true };
  }
  const at = new Map<string, number>();
  old.forEach((line, i) => at.set(line, i));
  const order: (number | DatasetRecord)[] = [];
  let parsed = 0;
  for (const line of lines) {
    const index = at.get(line);
    if (index !== undefined) {
      order.push(index);
      continue;
    }
    if (++parsed > limit) return whole();
    order.push(JSON.parse(line) as DatasetRecord);
  }
  return { order };
}

// The head (up to and with `"recordsByObject":{`), each object's record
// lines and the tail (from the closing `}`); null for text of another shape.
function splitLines(text: string): { head: string; objects: [string, Lines][]; tail: string } | null {
  const lines = text.split("\n");
  if (lines.length < 2) return null;
  const head = lines[0]!;
  const tail = lines[lines.length - 1]!;
  if (!head.endsWith(HEAD_END) || !tail.startsWith("}")) return null;
  const objects: [string, Lines][] = [];
  let current: Lines | null = null;
  for (let i = 1; i < lines.length - 1; i++) {
    const line = lines[i]!;
    if (current) {
      if (line === "]") current = null;
      else if (line.startsWith("{") && current.length === 0) current.push(line);
      else if (line.startsWith(",{") && current.length > 0) current.push(line.slice(1));
      else return null;
      continue;
    }
    const start = objects.length ? 1 : 0;
    if (!line.endsWith('":[') || line[start] !== '"' || (start && line[0] !== ",")) return null;
    const key = JSON.parse(line.slice(start, -2)) as unknown;
    if (typeof key !== "string") return null;
    current = [];
    objects.push([key, current]);
  }
  return current ? null : { head, objects, tail };
}

// The snapshot a delta describes, over the one the last delta made.
export function applyDelta(last: Snapshot | null, delta: SnapshotDelta): Snapshot {
  if ("full" in delta) return delta.full;
  const recordsByObject: Record<string, DatasetRecord[]> = {};
  for (const [key, d] of Object.entries(delta.records)) {
    if ("all" in d) {
      recordsByObject[key] = d.all;
      continue;
    }
    const before = last?.recordsByObject[key];
    if (!before) throw new Error("snapshot delta without the snapshot it follows");
    if ("same" in d) recordsByObject[key] = before;
    else if ("changed" in d) {
      if (before.length !== d.length) throw new Error("snapshot delta without the snapshot it follows");
      const out = before.slice();
      for (const [i, record] of d.changed) out[i] = record;
      recordsByObject[key] = out;
    } else {
      recordsByObject[key] = d.order.map((x) => {
        if (typeof x !== "number") return x;
        const record = before[x];
        if (!record) throw new Error("snapshot delta without the snapshot it follows");
        return record;
      });
    }
  }
  return { ...delta.head, recordsByObject } as Snapshot;
}
