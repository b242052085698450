// The reviewed result of a job as a candidate the desktop saves: its bytes
// in the output format, their digests, and the visual report that
// qualifies it. A Markdown result is checked for its structure here; a
// Word result is measured against its source by the desktop's verifier
// page, whose verdict the report carries. A verdict is kept per job and
// review revision, so a repeated finalize does not measure again; a
// verification that gave no verdict is tried again.
import { randomUUID } from 'node:crypto';
import { nowDate } from './clock.mjs';
import { HostError } from './worker.mjs';
import { contentDigest, markdownStructure, outputFormatOf, resultBytes, sourceAsDocx, sourceText } from './task-sources.mjs';
import { VERIFIER } from './task-verifier.mjs';

// The verdict's figures the report carries on, when the page gave them.
const FIGURES = ['pages', 'sourcePages', 'overflowCount', 'emptyPageCount', 'textLength'];

export const planDigest = (task) => contentDigest(Buffer.from(JSON.stringify({ kind: task.kind, assignments: task.assignments })));

async function docxReport(verifier, task, job, bytes, sourceDigest, outputDigest) {
  const key = `${job.revision}:${outputDigest}`;
  if (job.verdict && job.verdict.key === key) return job.verdict.report;
  let report;
  let measured = true;
  try {
    const source = sourceAsDocx(task.source);
    const verdict = await verifier.verify({ kind: task.kind, source, candidate: bytes, signal: job.abort.signal });
    // The page measured what it was given: a verdict about other bytes is no pass.
    const same = verdict.outputDigest === undefined || verdict.outputDigest === outputDigest;
    report = { status: verdict.status === 'pass' && same ? 'pass' : 'fail', verifier: VERIFIER, format: 'docx',
      sourceDigest, outputDigest };
    for (const name of FIGURES) if (Number.isSafeInteger(verdict[name])) report[name] = verdict[name];
  } catch (error) {
    // No verdict came: shown, and asked for again at the next finalize.
    measured = false;
    report = { status: 'fail', verifier: VERIFIER, format: 'docx', sourceDigest, outputDigest,
      reason: error instanceof HostError ? error.code : 'visual_verification_failed' };
  }
  job.verdict = { key: measured ? key : null, report };
  return report;
}

// A result that makes no document (an empty answer, a source package that
// cannot carry it) is an invalid candidate.
function candidateBytes(task, job) {
  try {
    return resultBytes(task.source, job.text);
  } catch {
    throw new HostError('tabra_invalid_candidate');
  }
}

// The review draft a Markdown copy carries: the copy's text as its baseline
// and draft, and the task's change as a suggestion measured from the source
// text, so the copy opens with what the task changed still to be reviewed.
// One anchor spans the changed stretch between the common start and end
// (offsets in UTF-16 code units, as JavaScript strings count them).
export function reviewDraft(sourceTextOf, text, outputDigest, now = nowDate()) {
  const draft = { version: 1, mode: 'suggest', baseline: text, draft: text, baseHash: outputDigest };
  if (sourceTextOf === text) return { ...draft, revisionAnchors: [] };
  let start = 0;
  const limit = Math.min(sourceTextOf.length, text.length);
  while (start < limit && sourceTextOf.charCodeAt(start) === text.charCodeAt(start)) start++;
  let end = 0;
  while (end < limit - start
    && sourceTextOf.charCodeAt(sourceTextOf.length - 1 - end) === text.charCodeAt(text.length - 1 - end)) end++;
  return {
    ...draft,
    reviewedBaseline: sourceTextOf,
    revisionAnchors: [{ id: randomUUID(), baseFrom: start, baseTo: sourceTextOf.length - end, from: start,
      to: text.length - end, createdAt: now.toISOString() }],
  };
}

export async function candidateOf(verifier, task, job) {
  const bytes = candidateBytes(task, job);
  const sourceDigest = task.source.contentDigest;
  const outputDigest = contentDigest(bytes);
  const format = outputFormatOf(task.source);
  let visualReport;
  let markdownDraft = null;
  if (format === 'md') {
    markdownDraft = reviewDraft(sourceText(task.source), bytes.toString('utf8'), outputDigest);
    const structuralCheck = markdownStructure(job.text);
    visualReport = { status: structuralCheck, verifier: 'markdown-structure-v1', format: 'md', structuralCheck,
      sourceDigest, outputDigest };
    // Kept as a Word verdict is, so the job's record shows what the saved result passed.
    job.verdict = { key: `${job.revision}:${outputDigest}`, report: visualReport };
  } else {
    visualReport = await docxReport(verifier, task, job, bytes, sourceDigest, outputDigest);
  }
  job.outputDigest = outputDigest;
  if (visualReport.status === 'pass') job.phase = 'verified';
  return {
    kind: task.kind, copyPurpose: 'revision', format, sourceDigest, outputDigest, visualReport,
    markdownDraft, jobId: job.jobId, reviewRevision: job.revision, generation: job.generation,
    planDigest: planDigest(task), bytes: [...bytes],
  };
}
