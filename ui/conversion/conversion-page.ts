// The hidden conversion window's page: takes its job, lays the HTML (or the
// DOCX's paragraphs) out in this document, and tells the core it is ready to
// be printed. The document's own scripts never run: only its markup and
// styles are brought in.
import { commands } from "../app/commands";
import { decodeBase64, docxParagraphs } from "./docx-text";
import { imagesSettled } from "./image-settle";

const PAGE_LIMIT = 101;
// A4 minus 20 mm margins, in CSS pixels (96 per inch, 72 points per inch).
const PAGE_CONTENT_HEIGHT_PX = ((841.89 - 2 * 56.693) * 96) / 72;

function layOutHtml(bytes: Uint8Array): void {
  const source = new DOMParser().parseFromString(new TextDecoder().decode(bytes), "text/html");
  for (const node of Array.from(source.querySelectorAll("script"))) node.remove();
  for (const style of Array.from(source.head.querySelectorAll("style, link[rel=stylesheet]")))
    document.head.append(document.importNode(style, true));
  if (source.title) document.title = source.title;
  document.body.replaceChildren(
    ...Array.from(source.body.childNodes).map((n) => document.importNode(n, true)),
  );
}

async function layOutDocx(bytes: Uint8Array): Promise<void> {
  const paragraphs = await docxParagraphs(bytes);
  const main = document.createElement("main");
  main.style.padding = "20mm";
  main.style.fontFamily = "serif";
  for (const p of paragraphs) {
    const element = document.createElement(p.heading ? `h${p.heading}` : "p");
    element.textContent = p.text;
    main.append(element);
  }
  document.body.replaceChildren(main);
}

async function settle(): Promise<void> {
  await document.fonts.ready;
  await imagesSettled(Array.from(document.images));
}

async function run(): Promise<void> {
  const job = await commands.conversion_pdf_take();
  const docx = job.format === "docx";
  try {
    const bytes = decodeBase64(job.bytes);
    if (docx) await layOutDocx(bytes);
    else layOutHtml(bytes);
    await settle();
  } catch (error) {
    await commands.conversion_pdf_ready({ docx, error: String(error) });
    return;
  }
  const pages = Math.ceil(document.documentElement.scrollHeight / PAGE_CONTENT_HEIGHT_PX);
  if (!docx && pages > PAGE_LIMIT) {
    await commands.conversion_pdf_ready({ docx, error: "page_limit" });
    return;
  }
  await commands.conversion_pdf_ready({ docx });
}

void run();
