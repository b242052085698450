// The reader's viewers for documents that are not paged: Word text, a
// workbook's sheets, a web page with its local assets, plain text, images
// and media. Each shows the document in `host` and answers the elements
// whose text find may mark.
import { commands } from "../commands";
import { clear, h } from "../dom";
import { sheetTable } from "../archive-view";
import { docxParagraphs } from "../../conversion/docx-text";
import { mediaUrl } from "../../knowledge/media";
import type { DrawnPage } from "./pdf-view";

function drawnOf(elements: HTMLElement[]): DrawnPage {
  return { page: 1, items: elements.map((e) => e.textContent ?? ""), elements };
}

export async function showDocx(host: HTMLElement, bytes: ArrayBuffer): Promise<DrawnPage> {
  const paragraphs = await docxParagraphs(new Uint8Array(bytes));
  const elements = paragraphs
    .filter((p) => p.text.trim())
    .map((p) => (p.heading ? h(`h${Math.min(p.heading + 1, 6)}` as "h2", { class: "reader-flat-block" }, p.text) : h("p", { class: "reader-flat-block" }, p.text)));
  clear(host);
  host.append(h("article", { class: "reader-flat reader-docx" }, ...(elements.length ? elements : [h("p", { class: "muted" }, "这份文档没有可以显示的文字。")])));
  return drawnOf(elements);
}

export async function showWorkbook(host: HTMLElement, bytes: ArrayBuffer): Promise<DrawnPage> {
  const { sheets } = await commands.decode_readonly_workbook({ bytes: Array.from(new Uint8Array(bytes)) });
  const content = h("div", { class: "sheet-content" });
  const tabs = h("div", { class: "sheet-tabs", role: "tablist" });
  const wrap = h("div", { class: "reader-flat reader-workbook" }, tabs, content);
  const drawn = drawnOf([]);
  const select = (i: number) => {
    clear(content);
    content.append(sheetTable(sheets[i]!));
    tabs.querySelectorAll("button").forEach((b, j) => b.setAttribute("aria-selected", String(i === j)));
    const cells = [...content.querySelectorAll<HTMLElement>("td")];
    drawn.elements.splice(0, drawn.elements.length, ...cells);
    drawn.items.splice(0, drawn.items.length, ...cells.map((c) => c.textContent ?? ""));
  };
  sheets.forEach((s, i) => tabs.append(h("button", { role: "tab", class: "btn btn-ghost", onclick: () => select(i) }, s.name)));
  clear(host);
  host.append(wrap);
  if (sheets.length) select(0);
  return drawn;
}

// A web page from disk, shown inside a shadow root so its styles stay
// its own; scripts, handlers and frames are left out. The images and style
// sheets it names beside it come through the reader session.
// Module-local: the object URLs of the one web page shown, revoked here when the next is drawn.
let htmlUrls: string[] = [];

// Where a page's own images and sheets come from: the reader session of a
// local file, or the vault document at the version shown.
export type HtmlAssets =
  | { kind: "local"; sessionId: string }
  | { kind: "vault"; recentId: string; stableId: string; sourceVersion: string };

export async function showHtml(host: HTMLElement, bytes: ArrayBuffer, assets: HtmlAssets | null): Promise<DrawnPage> {
  htmlUrls.forEach((u) => URL.revokeObjectURL(u));
  htmlUrls = [];
  const page = new DOMParser().parseFromString(new TextDecoder().decode(bytes), "text/html");
  page.querySelectorAll("script, iframe, frame, object, embed, base, meta, noscript").forEach((e) => e.remove());
  for (const element of page.querySelectorAll("*")) {
    for (const attribute of [...element.attributes]) {
      if (attribute.name.startsWith("on") || /^\s*javascript:/i.test(attribute.value)) element.removeAttribute(attribute.name);
    }
  }
  const local = (locator: string) => !!assets && !!locator && !/^[a-z][a-z0-9+.-]*:/i.test(locator) && !locator.startsWith("/") && !locator.startsWith("#");
  const asset = (relativeLocator: string) =>
    assets?.kind === "vault"
      ? commands.knowledge_read_preview_asset({ recentId: assets.recentId, stableId: assets.stableId, sourceVersion: assets.sourceVersion, relativeLocator })
      : commands.reader_read_preview_asset({ sessionId: assets?.kind === "local" ? assets.sessionId : "", relativeLocator });
  const styles: string[] = [...page.querySelectorAll("style")].map((e) => e.textContent ?? "");
  for (const link of page.querySelectorAll("link")) {
    const href = link.getAttribute("href") ?? "";
    if (/stylesheet/i.test(link.getAttribute("rel") ?? "") && local(href)) {
      // A sheet the session may not read stays out; the page still shows.
      const sheet = await asset(href).catch(() => null);
      if (sheet) styles.push(new TextDecoder().decode(new Uint8Array(sheet.bytes)));
    }
    link.remove();
  }
  page.querySelectorAll("style").forEach((e) => e.remove());
  for (const image of page.querySelectorAll("img[src], source[src]")) {
    const src = image.getAttribute("src") ?? "";
    if (/^(data|blob):/i.test(src)) continue;
    image.removeAttribute("src");
    image.removeAttribute("srcset");
    if (!local(src)) continue;
    // An image the session may not read stays out, as a sheet does; the page still shows.
    const found = await asset(src).catch(() => null);
    if (!found) continue;
    const url = URL.createObjectURL(new Blob([new Uint8Array(found.bytes)], { type: found.mime }));
    htmlUrls.push(url);
    image.setAttribute("src", url);
  }
  const frame = h("div", { class: "reader-flat reader-html" });
  const root = frame.attachShadow({ mode: "open" });
  const sheet = document.createElement("style");
  sheet.textContent = styles.join("\n");
  const body = document.createElement("div");
  body.append(...[...page.body.childNodes].map((n) => document.importNode(n, true)));
  root.append(sheet, body);
  clear(host);
  host.append(frame);
  return drawnOf([...body.querySelectorAll<HTMLElement>("p, li, h1, h2, h3, h4, h5, h6, td, th, pre, blockquote")]);
}

export function showText(host: HTMLElement, bytes: ArrayBuffer): DrawnPage {
  const lines = new TextDecoder().decode(bytes).split(/\r?\n/);
  const elements = lines.map((line) => h("div", { class: "reader-text-line" }, line || "\u00a0"));
  clear(host);
  host.append(h("pre", { class: "reader-flat reader-plain" }, ...elements));
  return drawnOf(elements);
}

export function showImage(host: HTMLElement, bytes: ArrayBuffer, name: string): DrawnPage {
  const type = name.toLowerCase().endsWith(".svg") ? "image/svg+xml" : "";
  const url = URL.createObjectURL(new Blob([bytes], type ? { type } : {}));
  const image = h("img", { class: "reader-image", alt: name, src: url });
  image.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
  clear(host);
  host.append(image);
  return drawnOf([]);
}

// Audio and video stream from the session's file through a media lease.
export async function showMedia(host: HTMLElement, sessionId: string, name: string): Promise<{ drawn: DrawnPage; leaseId: string }> {
  const receipt = await commands.reader_open_media({ sessionId });
  const audio = receipt.mimeType.startsWith("audio/");
  const player = h(audio ? "audio" : "video", { class: "reader-media", controls: true, "data-lease-id": receipt.leaseId, title: name }) as HTMLMediaElement;
  player.src = mediaUrl(receipt.leaseId, "player");
  clear(host);
  host.append(player);
  return { drawn: drawnOf([]), leaseId: receipt.leaseId };
}
