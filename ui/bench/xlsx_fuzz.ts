// Fuzzes the sheet editor's workbook reader (app/editors/xlsx-package.ts,
// the module the editor calls) with the seeded hostile packages of
// app/editors/workbook-fuzz-cases.ts, for a given time.
//
//   cd ui && [XLSX_FUZZ_MINUTES=10] [XLSX_FUZZ_SEED=1] npx vite-node bench/xlsx_fuzz.ts
//
// The cases are made here and each is read by a fresh Node process of its
// own (the reader bundled once with esbuild), so a process's peak resident
// size is that one case's reading: Node itself, the package's bytes read
// from a file (as the editor gets them) and what the reader spends. Every
// outcome other than a workbook or a refusal of the editor's bounds is a
// fault and is printed with its seed. Prints the outcomes, the read times
// (p50, p99, max) and peak sizes (p50, p99, max), beside the floor: the
// same process reading an empty package.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { fuzzCase } from "../app/editors/workbook-fuzz-cases";

interface Reply {
  ms: number;
  outcome: string;
  maxRssMiB: number;
}

const RSS_BOUND_MIB = 512;
const TIME_BOUND_MS = 10_000;

// The reading process: one package, one line of JSON.
const CHILD = `
import { readFileSync } from "node:fs";
import { readWorkbook } from "./app/editors/xlsx-package";
import { WorkbookRefusal } from "./app/editors/workbook-limits";
const bytes = new Uint8Array(readFileSync(process.argv[2]));
const start = performance.now();
let outcome;
try {
  const book = await readWorkbook(bytes);
  outcome = "read " + book.sheets.length + " sheets";
} catch (error) {
  outcome = error instanceof WorkbookRefusal ? error.code : "FAULT " + (error instanceof Error ? error.name + ": " + error.message : String(error));
}
const ms = performance.now() - start;
console.log(JSON.stringify({ ms, outcome, maxRssMiB: process.resourceUsage().maxRSS / 1024 }));
`;

const setting = (name: string, fallback: number) => Number(process.env[name] ?? fallback);

function readIn(script: string, file: string): Reply {
  try {
    return JSON.parse(execFileSync(process.execPath, [script, file], { encoding: "utf8", timeout: 120_000, maxBuffer: 1 << 20 })) as Reply;
  } catch (error) {
    return { ms: NaN, outcome: `FAULT process: ${error instanceof Error ? error.message.split("\n")[0] : String(error)}`, maxRssMiB: NaN };
  }
}

async function main(): Promise<void> {
  const minutes = setting("XLSX_FUZZ_MINUTES", 10);
  const firstSeed = setting("XLSX_FUZZ_SEED", 1);
  // Cases on the disk, not on tmpfs: set TMPDIR to move them.
  const work = mkdtempSync(join(tmpdir(), "xlsx-fuzz-"));
  const script = join(work, "read.mjs");
  await build({
    stdin: { contents: CHILD, resolveDir: fileURLToPath(new URL("..", import.meta.url)), loader: "ts" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outfile: script,
    logLevel: "error",
  });
  const empty = join(work, "empty.xlsx");
  writeFileSync(empty, new Uint8Array(0));
  const floor = readIn(script, empty).maxRssMiB;
  const file = join(work, "case.xlsx");
  const deadline = Date.now() + minutes * 60_000;
  const outcomes = new Map<string, number>();
  const times: number[] = [];
  const sizes: number[] = [];
  const faults: string[] = [];
  let seed = firstSeed;
  for (; Date.now() < deadline; seed++) {
    const made = await fuzzCase(seed);
    writeFileSync(file, made.bytes);
    const reply = readIn(script, file);
    times.push(reply.ms);
    sizes.push(reply.maxRssMiB);
    const kind = reply.outcome.startsWith("read") ? "read" : reply.outcome.startsWith("FAULT") ? "FAULT" : reply.outcome;
    outcomes.set(kind, (outcomes.get(kind) ?? 0) + 1);
    const where = `seed ${seed} (${made.label}, ${made.bytes.length} B)`;
    if (reply.outcome.startsWith("FAULT")) faults.push(`${where}: ${reply.outcome}`);
    if (!(reply.ms <= TIME_BOUND_MS)) faults.push(`${where}: ${reply.ms.toFixed(0)} ms`);
    if (!(reply.maxRssMiB <= RSS_BOUND_MIB)) faults.push(`${where}: peak ${reply.maxRssMiB.toFixed(0)} MiB`);
  }
  const q = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))]!.toFixed(1);
  const worst = sizes.indexOf(Math.max(...sizes.filter(Number.isFinite)));
  const slowest = times.indexOf(Math.max(...times.filter(Number.isFinite)));
  console.log(`${times.length} cases, seeds ${firstSeed}..${seed - 1}, ${minutes} min`);
  console.log(`outcomes: ${[...outcomes].map(([k, n]) => `${k} ${n}`).join(", ")}`);
  console.log(`read time ms: p50 ${q(times, 0.5)}, p99 ${q(times, 0.99)}, max ${q(times, 1)} (seed ${firstSeed + slowest})`);
  console.log(`peak RSS MiB: p50 ${q(sizes, 0.5)}, p99 ${q(sizes, 0.99)}, max ${q(sizes, 1)} (seed ${firstSeed + worst}); floor (an empty package) ${floor.toFixed(1)}; bound ${RSS_BOUND_MIB}`);
  console.log(faults.length ? `FAULTS:\n${faults.join("\n")}` : "no faults");
  process.exitCode = faults.length ? 1 : 0;
}

void main();
