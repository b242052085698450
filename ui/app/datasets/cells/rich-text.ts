// The rich-text value of a dataset cell: a "doc" tree of paragraphs,
// headings, lists and rules whose text runs carry marks. The editor is a
// contenteditable element; these functions turn a stored document into its
// HTML and the edited DOM back into a document the engine accepts (only the
// node and mark types it knows, links of http, https and mailto only).

export interface RichMark {
  type: string;
  attrs?: { href: string };
}

export interface RichNode {
  type: string;
  text?: string;
  marks?: RichMark[];
  attrs?: Record<string, number>;
  content?: RichNode[];
  children?: RichNode[];
}

// The engine's limits on one value; checked before sending so the person
// hears which limit was met.
export const RICH_MAX_NODES = 5000;
export const RICH_MAX_DEPTH = 16;
export const RICH_MAX_BYTES = 1048576;

const escapeHtml = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

export function validHref(href: string): boolean {
  return /^(https?:\/\/|mailto:)/.test(href) && !/[\s\u0000-\u001f\u007f-\u009f]/.test(href);
}

const MARK_TAGS: Record<string, string> = { bold: "strong", italic: "em", underline: "u", strike: "s", code: "code" };

function kids(node: RichNode): RichNode[] {
  return node.content ?? node.children ?? [];
}

function runHtml(node: RichNode): string {
  if (node.type === "hardBreak") return "<br>";
  let html = escapeHtml(node.text ?? "");
  for (const mark of node.marks ?? []) {
    if (mark.type === "link" && mark.attrs?.href) html = `<a href="${escapeHtml(mark.attrs.href)}">${html}</a>`;
    else if (MARK_TAGS[mark.type]) html = `<${MARK_TAGS[mark.type]}>${html}</${MARK_TAGS[mark.type]}>`;
  }
  return html;
}

function blockHtml(node: RichNode): string {
  const inner = () => kids(node).map(blockHtml).join("");
  switch (node.type) {
    case "paragraph":
      return `<p>${kids(node).map(runHtml).join("") || "<br>"}</p>`;
    case "heading": {
      const level = Math.min(6, Math.max(1, Number(node.attrs?.level) || 1));
      return `<h${level}>${kids(node).map(runHtml).join("") || "<br>"}</h${level}>`;
    }
    case "bulletList":
      return `<ul>${inner()}</ul>`;
    case "orderedList":
      return node.attrs?.start && node.attrs.start !== 1 ? `<ol start="${node.attrs.start}">${inner()}</ol>` : `<ol>${inner()}</ol>`;
    case "listItem":
      return `<li>${inner()}</li>`;
    case "horizontalRule":
      return "<hr>";
    case "text":
    case "hardBreak":
      return runHtml(node);
    default:
      return inner();
  }
}

// The HTML an editor starts from; a value that is not a document starts empty.
export function docToHtml(doc: unknown): string {
  if (!doc || typeof doc !== "object" || (doc as RichNode).type !== "doc") return "<p><br></p>";
  return kids(doc as RichNode).map(blockHtml).join("") || "<p><br></p>";
}

// The part of a DOM node these functions read, so they run without a page.
export interface DomLike {
  nodeType: number;
  nodeName: string;
  textContent: string | null;
  childNodes: ArrayLike<DomLike>;
  getAttribute?(name: string): string | null;
}

const INLINE_MARKS: Record<string, string> = { B: "bold", STRONG: "bold", I: "italic", EM: "italic", U: "underline", S: "strike", STRIKE: "strike", DEL: "strike", CODE: "code" };
const HEADINGS: Record<string, number> = { H1: 1, H2: 2, H3: 3, H4: 4, H5: 5, H6: 6 };
const BLOCKS = new Set(["P", "DIV", "UL", "OL", "LI", "HR", "BLOCKQUOTE", "PRE", ...Object.keys(HEADINGS)]);

function sameMarks(a: RichMark[] | undefined, b: RichMark[] | undefined): boolean {
  return JSON.stringify(a ?? []) === JSON.stringify(b ?? []);
}

// Text runs and breaks of an inline subtree, marks from the elements around them.
function inlineRuns(node: DomLike, marks: RichMark[], out: RichNode[]): void {
  if (node.nodeType === 3) {
    const text = (node.textContent ?? "").replace(/\u00a0/g, " ").replace(/\u200b/g, "");
    if (!text) return;
    const last = out[out.length - 1];
    if (last && last.type === "text" && sameMarks(last.marks, marks.length ? marks : undefined)) last.text += text;
    else out.push(marks.length ? { type: "text", text, marks: marks.map((m) => ({ ...m })) } : { type: "text", text });
    return;
  }
  if (node.nodeType !== 1) return;
  if (node.nodeName === "BR") {
    out.push({ type: "hardBreak" });
    return;
  }
  let next = marks;
  const mark = INLINE_MARKS[node.nodeName];
  if (mark && !marks.some((m) => m.type === mark)) next = [...marks, { type: mark }];
  if (node.nodeName === "A") {
    const href = node.getAttribute?.("href") ?? "";
    if (validHref(href) && !marks.some((m) => m.type === "link")) next = [...next, { type: "link", attrs: { href } }];
  }
  for (const child of Array.from(node.childNodes)) inlineRuns(child, next, out);
}

// A paragraph's runs without the break an editor leaves at the end of a line.
function trimmedRuns(runs: RichNode[]): RichNode[] {
  while (runs.length && runs[runs.length - 1]!.type === "hardBreak") runs.pop();
  return runs;
}

function listItems(list: DomLike): RichNode[] {
  const items: RichNode[] = [];
  for (const child of Array.from(list.childNodes)) {
    if (child.nodeType === 1 && child.nodeName === "LI") items.push({ type: "listItem", content: blocksOf(child) });
    else if (child.nodeType === 1 && (child.nodeName === "UL" || child.nodeName === "OL")) {
      // A list nested straight in a list (as execCommand makes it) belongs to the item before it.
      const nested = listNode(child);
      if (items.length) items[items.length - 1]!.content!.push(nested);
      else items.push({ type: "listItem", content: [nested] });
    }
  }
  return items;
}

function listNode(el: DomLike): RichNode {
  if (el.nodeName === "UL") return { type: "bulletList", content: listItems(el) };
  const start = Number(el.getAttribute?.("start") ?? "1");
  const node: RichNode = { type: "orderedList", content: listItems(el) };
  if (Number.isInteger(start) && start > 1) node.attrs = { start };
  return node;
}

// The blocks of a container: loose inline content between blocks becomes a paragraph.
function blocksOf(container: DomLike): RichNode[] {
  const blocks: RichNode[] = [];
  let loose: RichNode[] = [];
  const flush = () => {
    const runs = trimmedRuns(loose);
    if (runs.length) blocks.push({ type: "paragraph", content: runs });
    loose = [];
  };
  for (const child of Array.from(container.childNodes)) {
    const name = child.nodeName;
    if (child.nodeType !== 1 || !BLOCKS.has(name)) {
      inlineRuns(child, [], loose);
      continue;
    }
    flush();
    if (name === "HR") blocks.push({ type: "horizontalRule" });
    else if (name === "UL" || name === "OL") blocks.push(listNode(child));
    else if (HEADINGS[name]) blocks.push({ type: "heading", attrs: { level: HEADINGS[name]! }, content: trimmedRuns(inlineOf(child)) });
    else if (name === "LI") blocks.push({ type: "bulletList", content: [{ type: "listItem", content: blocksOf(child) }] });
    else if (Array.from(child.childNodes).some((c) => c.nodeType === 1 && BLOCKS.has(c.nodeName))) blocks.push(...blocksOf(child));
    else blocks.push({ type: "paragraph", content: trimmedRuns(inlineOf(child)) });
  }
  flush();
  return blocks;
}

function inlineOf(el: DomLike): RichNode[] {
  const out: RichNode[] = [];
  for (const child of Array.from(el.childNodes)) inlineRuns(child, [], out);
  return out;
}

// The document of an edited element; an editor holding nothing gives null,
// which clears the cell.
export function htmlToDoc(root: DomLike): RichNode | null {
  const content = blocksOf(root).filter((b, i, all) => !(b.type === "paragraph" && !b.content?.length && i === all.length - 1 && all.length > 1));
  const doc: RichNode = { type: "doc", content };
  return richIsEmpty(doc) ? null : doc;
}

export function richPlainText(node: RichNode): string {
  if (typeof node.text === "string") return node.text;
  const parts = [...(node.content ?? []), ...(node.children ?? [])].map(richPlainText);
  return parts.join(node.type === "doc" ? "\n" : "");
}

function hasRule(node: RichNode): boolean {
  return node.type === "horizontalRule" || kids(node).some(hasRule);
}

export function richIsEmpty(doc: RichNode): boolean {
  return richPlainText(doc).trim() === "" && !hasRule(doc);
}

// Which of the engine's limits a document breaks, as a sentence; null when none.
export function richLimitProblem(doc: RichNode): string | null {
  let nodes = 0;
  let deepest = 0;
  const walk = (n: RichNode, depth: number) => {
    nodes++;
    deepest = Math.max(deepest, depth);
    for (const c of kids(n)) walk(c, depth + 1);
  };
  walk(doc, 0);
  if (nodes > RICH_MAX_NODES) return `内容有 ${nodes} 个段落和文字片段，超过了 ${RICH_MAX_NODES} 个的上限。请删去一部分或分成几条记录。`;
  if (deepest > RICH_MAX_DEPTH) return `列表嵌套超过了 ${RICH_MAX_DEPTH} 层。请减少嵌套的层数后再保存。`;
  if (new TextEncoder().encode(JSON.stringify(doc)).length > RICH_MAX_BYTES) return "内容超过了 1 MB。请删去一部分或分成几条记录。";
  return null;
}
