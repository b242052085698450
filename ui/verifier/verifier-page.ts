// The hidden verifier window's page: takes its job, lays the Word document
// of its phase out on A4-sized pages, measures the layout (pages, overflow,
// empty pages, geometry, text), reports each stage, and completes with the
// source's measurement or with the candidate's verdict against it. A probe
// only shows that the page runs.
import { commands } from "../app/commands";
import { decodeBase64, docxParagraphs, type DocxParagraph } from "../conversion/docx-text";
import { sha256 } from "./sha256";
import { VERIFIER, candidateResult, foldedText } from "./verdict";
import type { Facts, SourceMeasurement } from "../app/wire/tasks";

// A4 at 96 CSS pixels per inch, less 25.4 mm margins on every side.
const PAGE_WIDTH_PX = ((210 - 2 * 25.4) * 96) / 25.4;
const PAGE_HEIGHT_PX = ((297 - 2 * 25.4) * 96) / 25.4;

const progress = (stage: string, facts?: Facts) =>
  commands.tabra_verifier_progress(facts ? { stage, facts } : { stage });

function layOut(paragraphs: DocxParagraph[]): HTMLElement {
  const column = document.createElement("article");
  column.style.cssText = `width:${PAGE_WIDTH_PX}px;margin:0;padding:0;font:12pt/1.4 serif;`;
  for (const p of paragraphs) {
    const element = document.createElement(p.heading ? `h${p.heading}` : "p");
    element.style.margin = "0 0 8pt 0";
    element.style.whiteSpace = "pre-wrap";
    element.textContent = p.text;
    column.append(element);
  }
  document.body.style.margin = "0";
  document.body.replaceChildren(column);
  return column;
}

function measure(column: HTMLElement): Facts {
  const top = column.getBoundingClientRect().top;
  const height = column.scrollHeight;
  const pages = Math.max(1, Math.ceil(height / PAGE_HEIGHT_PX));
  const filled = new Array<boolean>(pages).fill(false);
  let overflowCount = 0;
  let invalidGeometry = false;
  let textLength = 0;
  for (const element of Array.from(column.children) as HTMLElement[]) {
    const rect = element.getBoundingClientRect();
    const values = [rect.top, rect.left, rect.width, rect.height];
    if (values.some((v) => !Number.isFinite(v)) || rect.width < 0 || rect.height < 0) {
      invalidGeometry = true;
      continue;
    }
    if (element.scrollWidth > element.clientWidth + 1) overflowCount++;
    const text = element.textContent ?? "";
    textLength += text.length;
    if (text.trim() === "") continue;
    const first = Math.floor((rect.top - top) / PAGE_HEIGHT_PX);
    const last = Math.floor((rect.bottom - top - 1) / PAGE_HEIGHT_PX);
    for (let page = Math.max(0, first); page <= Math.min(pages - 1, last); page++) filled[page] = true;
  }
  const emptyPageCount = textLength === 0 ? 0 : filled.filter((f) => !f).length;
  return { pages, overflowCount, emptyPageCount, invalidGeometry, textLength };
}

async function measureSide(side: "source" | "candidate", document64: string) {
  const bytes = decodeBase64(document64);
  await progress(`${side}_render`);
  const paragraphs = await docxParagraphs(bytes);
  const column = layOut(paragraphs);
  await progress(`${side}_fonts`);
  await document.fonts.ready;
  await progress(`${side}_geometry`);
  const facts = measure(column);
  await progress(`${side}_done`, facts);
  const textKey = sha256(new TextEncoder().encode(foldedText(paragraphs.map((p) => p.text))));
  return { facts, textKey, digest: sha256(bytes) };
}

async function run(): Promise<void> {
  const job = await commands.tabra_verifier_take();
  if (!job.measurementSide) {
    await commands.tabra_verifier_complete({ result: { verifier: VERIFIER, status: "ready" } });
    return;
  }
  try {
    if (job.measurementSide === "source") {
      // Stages only grow across both phases: the candidate starts past them.
      await progress("runtime_import");
      const { facts, textKey, digest } = await measureSide("source", job.source ?? "");
      const sourceMeasurement: SourceMeasurement = { ...facts, textKey, sourceDigest: digest };
      await commands.tabra_verifier_complete({
        result: { status: "measured", verifier: VERIFIER, sourceMeasurement },
      });
      return;
    }
    const measured = job.sourceMeasurement;
    if (!measured) throw new Error("no source measurement");
    const { facts, digest } = await measureSide("candidate", job.candidate ?? "");
    await progress("compare");
    const result = candidateResult(measured, facts, digest);
    await progress("digests");
    await commands.tabra_verifier_complete({ result });
  } catch {
    await commands.tabra_verifier_complete({
      result: { error: "visual_verification_failed", verifier: VERIFIER },
    });
  }
}

void run();
