// Fuzzes the sheet editor's workbook reader (app/editors/xlsx-package.ts,
// the module the editor calls) with the seeded hostile packages of
// app/editors/workbook-fuzz-cases.ts, for a given time.
//
//   cd ui && [XLSX_FUZZ_MINUTES=10] [XLSX_FUZZ_SEED=1] npx vite-node bench/xlsx_fuzz.ts
//
// The cases are made here and read in a child process of their own, so the
// child's peak resident size is the reader's alone; the child reports that
// peak (which only grows) and the case's time after every case. Every
// outcome other than a workbook or a refusal of the editor's bounds is a
// fault and is printed with its seed. Prints the outcomes, the read times
// (p50, p99, max) and the peak size, beside the floor: the child's peak
// before its first case.
import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";
import { fuzzCase } from "../app/editors/workbook-fuzz-cases";
import { readWorkbook } from "../app/editors/xlsx-package";
import { WorkbookRefusal } from "../app/editors/workbook-limits";

interface Reply {
  ms: number;
  outcome: string;
  maxRssMiB: number;
}

const RSS_BOUND_MIB = 512;
const TIME_BOUND_MS = 10_000;

async function child(): Promise<void> {
  process.send!({ ready: true, maxRssMiB: process.resourceUsage().maxRSS / 1024 });
  process.on("message", async (m: { bytes: Uint8Array }) => {
    const bytes = new Uint8Array(m.bytes);
    const start = performance.now();
    let outcome: string;
    try {
      const book = await readWorkbook(bytes);
      outcome = `read ${book.sheets.length} sheets`;
    } catch (error) {
      outcome = error instanceof WorkbookRefusal ? error.code : `FAULT ${error instanceof Error ? `${error.name}: ${error.message}` : String(error)}`;
    }
    const ms = performance.now() - start;
    process.send!({ ms, outcome, maxRssMiB: process.resourceUsage().maxRSS / 1024 } satisfies Reply);
  });
}

const setting = (name: string, fallback: number) => Number(process.env[name] ?? fallback);

async function parent(): Promise<void> {
  const minutes = setting("XLSX_FUZZ_MINUTES", 10);
  const firstSeed = setting("XLSX_FUZZ_SEED", 1);
  // The child is this file again under the same TypeScript runner.
  const worker = fork(process.argv[1]!, [fileURLToPath(import.meta.url)], {
    env: { ...process.env, XLSX_FUZZ_CHILD: "1" },
    serialization: "advanced",
  });
  const replies: ((r: Reply & { ready?: boolean }) => void)[] = [];
  worker.on("message", (m: Reply & { ready?: boolean }) => replies.shift()?.(m));
  const next = () => new Promise<Reply & { ready?: boolean }>((resolve) => replies.push(resolve));
  const floor = (await next()).maxRssMiB;
  const deadline = Date.now() + minutes * 60_000;
  const outcomes = new Map<string, number>();
  const times: number[] = [];
  const faults: string[] = [];
  let peak = floor;
  let seed = firstSeed;
  for (; Date.now() < deadline; seed++) {
    const made = await fuzzCase(seed);
    const answer = next();
    worker.send({ bytes: made.bytes });
    const reply = await answer;
    times.push(reply.ms);
    const kind = reply.outcome.startsWith("read") ? "read" : reply.outcome;
    outcomes.set(kind, (outcomes.get(kind) ?? 0) + 1);
    if (reply.outcome.startsWith("FAULT")) faults.push(`seed ${seed} (${made.label}): ${reply.outcome}`);
    if (reply.ms > TIME_BOUND_MS) faults.push(`seed ${seed} (${made.label}): ${reply.ms.toFixed(0)} ms`);
    if (reply.maxRssMiB > RSS_BOUND_MIB && peak <= RSS_BOUND_MIB) faults.push(`seed ${seed} (${made.label}): peak ${reply.maxRssMiB.toFixed(0)} MiB`);
    if (reply.maxRssMiB > peak) console.log(`seed ${seed}: peak ${reply.maxRssMiB.toFixed(0)} MiB (${made.label}, ${reply.outcome}, ${reply.ms.toFixed(0)} ms)`);
    peak = Math.max(peak, reply.maxRssMiB);
  }
  worker.kill();
  times.sort((a, b) => a - b);
  const q = (p: number) => times[Math.min(times.length - 1, Math.floor(p * times.length))]!.toFixed(1);
  console.log(`${times.length} cases, seeds ${firstSeed}..${seed - 1}, ${minutes} min`);
  console.log(`outcomes: ${[...outcomes].map(([k, n]) => `${k} ${n}`).join(", ")}`);
  console.log(`read time ms: p50 ${q(0.5)}, p99 ${q(0.99)}, max ${times[times.length - 1]!.toFixed(1)}`);
  console.log(`peak RSS of the reading process: ${peak.toFixed(0)} MiB (floor before the first case ${floor.toFixed(0)} MiB; bound ${RSS_BOUND_MIB} MiB)`);
  console.log(faults.length ? `FAULTS:\n${faults.join("\n")}` : "no faults");
  process.exitCode = faults.length ? 1 : 0;
}

if (process.env.XLSX_FUZZ_CHILD) void child();
else void parent();
