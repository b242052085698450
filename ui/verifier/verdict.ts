// What the verifier page concludes from its measurements: a source is
// measured, a candidate is measured and judged against the source's
// measurement. A candidate passes when it lays out with real text and
// valid geometry and brings no overflow or empty page the source did not
// have.
import type { Facts, SourceMeasurement } from "../app/wire/tasks";

export const VERIFIER = "ostrel-docx-render-v1";

// The text a layout shows, with white space folded, as the text key reads it.
export function foldedText(paragraphs: readonly string[]): string {
  return paragraphs
    .map((p) => p.replace(/\s+/g, " ").trim())
    .filter((p) => p !== "")
    .join("\n");
}

export function verdictOf(source: SourceMeasurement, candidate: Facts): "pass" | "fail" {
  if (candidate.invalidGeometry || candidate.textLength === 0 || candidate.pages === 0) return "fail";
  if (candidate.overflowCount > source.overflowCount) return "fail";
  if (candidate.emptyPageCount > source.emptyPageCount) return "fail";
  return "pass";
}

// The candidate phase's result: at most ten keys, as the desktop takes it.
export function candidateResult(
  source: SourceMeasurement,
  candidate: Facts,
  outputDigest: string,
): Record<string, unknown> {
  return {
    verifier: VERIFIER,
    status: verdictOf(source, candidate),
    pages: candidate.pages,
    sourcePages: source.pages,
    overflowCount: candidate.overflowCount,
    emptyPageCount: candidate.emptyPageCount,
    invalidGeometry: candidate.invalidGeometry,
    textLength: candidate.textLength,
    outputDigest,
  };
}
