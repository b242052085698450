// The editors of the cells that a one-line input does not fit: choices,
// several choices, rich text, relation links and attachments. Each opens as
// a panel over the grid beside its cell; a change is one operation of the
// dataset, and the panel shows the table as the snapshot after it has it.
import { clear, h } from "../../dom";
import { rpc, type DatasetRecord, type Snapshot } from "../dataset-api";
import {
  attachmentLimits,
  attachmentsOf,
  choicesOf,
  chosenValues,
  directoryMultiple,
  directoryObject,
  directoryValue,
  linkCandidates,
  linkedRefs,
  recordTitle,
  sizeText,
  storedAttachmentBytes,
  structuredParts,
  structuredTexts,
  structuredValue,
  uploadProblem,
  type CellField,
} from "./cell-values";
import { docToHtml, htmlToDoc, richLimitProblem, validHref } from "./rich-text";
import { valueSentence } from "./value-errors";
import "./cells.css";

export interface CellHost {
  snapshot(): Snapshot | null;
  datasetId(): string;
  objectId(): string;
  // Runs one operation; true once its snapshot is shown, false when refused
  // (the refusal already told the person why).
  act(action: Record<string, unknown>): Promise<boolean>;
  // Tells the person why nothing changed.
  refuse(sentence: string): void;
}

export interface Popup {
  element: HTMLElement;
  close(): void;
}

// A panel beside the cell; Escape or a press outside it closes it.
function popup(anchor: HTMLElement, className: string, title: string, onClose: () => void): Popup {
  const element = h("div", { class: `dsc-pop ${className}`, role: "dialog", "aria-label": title }, h("div", { class: "dsc-pop-title" }, title));
  const host = anchor.closest(".ds-layer") ?? document.body;
  let open = true;
  const onDown = (e: MouseEvent) => {
    if (!element.contains(e.target as Node)) close();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    close();
  };
  const close = () => {
    if (!open) return;
    open = false;
    element.remove();
    document.removeEventListener("mousedown", onDown, true);
    document.removeEventListener("keydown", onKey, true);
    onClose();
  };
  document.addEventListener("mousedown", onDown, true);
  document.addEventListener("keydown", onKey, true);
  host.append(element);
  // Beside the cell, within the window: below it, or above when below is short.
  const at = anchor.getBoundingClientRect();
  const placed = () => {
    const { width, height } = element.getBoundingClientRect();
    element.style.left = `${Math.max(8, Math.min(at.left, window.innerWidth - width - 8))}px`;
    const below = at.bottom + 2;
    element.style.top = `${Math.max(8, below + height <= window.innerHeight - 8 ? below : at.top - height - 2)}px`;
  };
  placed();
  requestAnimationFrame(placed);
  return { element, close };
}

// The record as the latest snapshot holds it (null once it is gone).
function current(host: CellHost, record: DatasetRecord): DatasetRecord | null {
  return host.snapshot()?.recordsByObject[host.objectId()]?.find((r) => r.id === record.id) ?? null;
}

// Up and down move between a panel's buttons.
function arrowKeys(list: HTMLElement): void {
  list.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const items = Array.from(list.querySelectorAll<HTMLElement>("button, input"));
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = items[Math.max(0, Math.min(items.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)))];
    e.preventDefault();
    next?.focus();
  });
}

export function choiceEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, commit: (value: unknown) => void, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-choice", field.label, onClose);
  const chosen = chosenValues(field, record)[0];
  const list = h("div", { class: "dsc-options", role: "listbox" });
  for (const o of choicesOf(field)) {
    list.append(h("button", { class: `dsc-option${o.value === chosen ? " active" : ""}`, "data-value": o.value, role: "option", "aria-selected": String(o.value === chosen), onclick: () => { pop.close(); commit(o.value); } },
      h("span", { class: `dsc-dot dsc-color-${o.color ?? (field.kind === "color" ? o.value : "neutral")}` }), o.label));
  }
  list.append(h("button", { class: "dsc-option dsc-clear", onclick: () => { pop.close(); commit(null); } }, "清空"));
  arrowKeys(list);
  pop.element.append(list);
  (list.querySelector<HTMLElement>(".active") ?? list.querySelector<HTMLElement>("button"))?.focus();
  return pop;
}

export function multiEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, commit: (value: unknown) => void, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-multi", field.label, onClose);
  const chosen = new Set(chosenValues(field, record));
  const boxes: [HTMLInputElement, string][] = [];
  const list = h("div", { class: "dsc-options" });
  for (const o of choicesOf(field)) {
    const box = h("input", { type: "checkbox", "data-value": o.value, checked: chosen.has(o.value) }) as HTMLInputElement;
    boxes.push([box, o.value]);
    list.append(h("label", { class: "dsc-check" }, box, h("span", { class: `dsc-dot dsc-color-${o.color ?? "neutral"}` }), o.label));
  }
  const save = () => {
    pop.close();
    commit(boxes.filter(([b]) => b.checked).map(([, v]) => v));
  };
  arrowKeys(list);
  pop.element.append(list, h("div", { class: "dsc-actions" },
    h("button", { class: "btn btn-primary dsc-save", onclick: save }, "保存"),
    h("button", { class: "btn btn-ghost", onclick: () => pop.close() }, "取消")));
  list.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    }
  });
  boxes[0]?.[0].focus();
  return pop;
}

const SHOWN_CANDIDATES = 200;

// A date range, an address or a location: one input per part, saved together.
export function structuredEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, commit: (value: unknown) => void, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-structured", field.label, onClose);
  const texts = structuredTexts(field, record);
  const inputs: [string, HTMLInputElement][] = [];
  const form = h("div", { class: "dsc-parts" });
  for (const part of structuredParts(field)) {
    const input = h("input", { class: "ds-input dsc-part", "data-part": part.key, value: texts[part.key], placeholder: part.hint, "aria-label": part.label }) as HTMLInputElement;
    inputs.push([part.key, input]);
    form.append(h("label", { class: "dsc-part-row" }, h("span", { class: "muted" }, part.label), input));
  }
  const problem = h("p", { class: "dsc-problem", hidden: true });
  const save = () => {
    const shaped = structuredValue(field, Object.fromEntries(inputs.map(([k, i]) => [k, i.value])));
    if ("problem" in shaped) {
      problem.textContent = shaped.problem;
      problem.hidden = false;
      return;
    }
    pop.close();
    commit(shaped.value);
  };
  form.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    }
  });
  pop.element.append(form, problem, h("div", { class: "dsc-actions" },
    h("button", { class: "btn btn-primary dsc-save", onclick: save }, "保存"),
    h("button", { class: "btn btn-ghost", onclick: () => pop.close() }, "取消")));
  inputs[0]?.[1].focus();
  return pop;
}

// A member or a department: the records of the object of that role, by
// their title; a cell that takes one saves at a click, one that takes
// several saves the ticked ones.
export function directoryEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, host: CellHost, commit: (value: unknown) => void, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-directory", field.label, onClose);
  const snapshot = host.snapshot();
  const target = snapshot ? directoryObject(snapshot, field) : null;
  if (!snapshot || !target) {
    pop.element.append(h("p", { class: "muted dsc-note" }, field.kind === "member" ? "这个数据集没有成员表。请先从预设创建成员表。" : "这个数据集没有部门表。请先从预设创建部门表。"));
    return pop;
  }
  const many = directoryMultiple(field);
  const chosen = new Set(linkedRefs(field, record).filter((r) => r.objectId === target.id).map((r) => r.recordId));
  const search = h("input", { class: "ds-input dsc-search", type: "search", placeholder: `搜索${target.name}…`, "aria-label": "搜索记录" }) as HTMLInputElement;
  const list = h("div", { class: "dsc-options dsc-candidates", role: "listbox" });
  const records = (snapshot.recordsByObject[target.id] ?? []).map((r) => ({ id: r.id, title: recordTitle(snapshot, target.id, r) }));
  const save = () => {
    pop.close();
    commit(directoryValue(field, target.id, records.filter((r) => chosen.has(r.id)).map((r) => r.id)));
  };
  const render = () => {
    const needle = search.value.trim().toLocaleLowerCase();
    const shown = records.filter((r) => !needle || r.title.toLocaleLowerCase().includes(needle));
    clear(list);
    for (const r of shown.slice(0, SHOWN_CANDIDATES)) {
      if (many) {
        const box = h("input", { type: "checkbox", "data-record-id": r.id, checked: chosen.has(r.id), onchange: () => (box.checked ? chosen.add(r.id) : chosen.delete(r.id)) }) as HTMLInputElement;
        list.append(h("label", { class: "dsc-check", "data-record-id": r.id }, box, r.title));
      } else {
        list.append(h("button", { class: `dsc-option${chosen.has(r.id) ? " active" : ""}`, "data-record-id": r.id, role: "option", "aria-selected": String(chosen.has(r.id)), onclick: () => { chosen.clear(); chosen.add(r.id); save(); } }, r.title));
      }
    }
    if (shown.length > SHOWN_CANDIDATES) list.append(h("p", { class: "muted dsc-note" }, `还有 ${shown.length - SHOWN_CANDIDATES} 条，请输入文字缩小范围。`));
    if (!shown.length) list.append(h("p", { class: "muted dsc-note" }, records.length ? "没有相符的记录。" : `“${target.name}”里还没有记录。`));
  };
  search.addEventListener("input", render);
  arrowKeys(list);
  const actions = many
    ? h("div", { class: "dsc-actions" },
      h("button", { class: "btn btn-primary dsc-save", onclick: save }, "保存"),
      h("button", { class: "btn btn-ghost dsc-clear", onclick: () => { chosen.clear(); save(); } }, "清空"),
      h("button", { class: "btn btn-ghost", onclick: () => pop.close() }, "取消"))
    : h("div", { class: "dsc-actions" }, h("button", { class: "btn btn-ghost dsc-clear", onclick: () => { chosen.clear(); save(); } }, "清空"));
  pop.element.append(h("div", { class: "muted dsc-sub" }, `从“${target.name}”中选择${many ? "（可选多个）" : ""}`), search, list, actions);
  render();
  search.focus();
  return pop;
}

// The toolbar's commands: the browser's editing commands on the selection.
const RICH_TOOLS: [string, string, string, () => void][] = [
  ["bold", "B", "粗体", () => document.execCommand("bold")],
  ["italic", "I", "斜体", () => document.execCommand("italic")],
  ["underline", "U", "下划线", () => document.execCommand("underline")],
  ["strike", "S", "删除线", () => document.execCommand("strikeThrough")],
  ["code", "</>", "代码", () => {
    const text = window.getSelection()?.toString() ?? "";
    if (text) document.execCommand("insertHTML", false, `<code>${text.replace(/&/g, "&amp;").replace(/</g, "&lt;")}</code>`);
  }],
  ["heading", "H", "标题", () => document.execCommand("formatBlock", false, "h2")],
  ["paragraph", "¶", "正文", () => document.execCommand("formatBlock", false, "p")],
  ["bullet", "•", "无序列表", () => document.execCommand("insertUnorderedList")],
  ["ordered", "1.", "有序列表", () => document.execCommand("insertOrderedList")],
  ["rule", "—", "分隔线", () => document.execCommand("insertHorizontalRule")],
];

export function richEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, commit: (value: unknown) => void, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-rich", field.label, onClose);
  const area = h("div", { class: "dsc-rich-area", contenteditable: "true", role: "textbox", "aria-multiline": "true", "aria-label": field.label });
  area.innerHTML = docToHtml(record.rawValues[field.id]);
  const problem = h("p", { class: "dsc-problem", hidden: true });
  const tools = h("div", { class: "dsc-rich-tools" });
  for (const [name, glyph, label, run] of RICH_TOOLS) {
    // Pressing a tool keeps the selection in the text it acts on.
    const b = h("button", { class: "btn btn-ghost dsc-tool", "data-tool": name, title: label, "aria-label": label, onmousedown: (e: Event) => e.preventDefault(), onclick: () => { area.focus(); run(); } }, glyph);
    tools.append(b);
  }
  const link = h("input", { class: "ds-input dsc-link-href", placeholder: "https://", "aria-label": "链接地址" }) as HTMLInputElement;
  let kept: Range | null = null;
  link.addEventListener("focus", () => (kept = window.getSelection()?.rangeCount ? window.getSelection()!.getRangeAt(0).cloneRange() : null));
  const addLink = () => {
    const href = link.value.trim();
    if (!validHref(href)) return show("链接要以 https://、http:// 或 mailto: 开头，不能有空格。请改正后再添加。");
    area.focus();
    if (kept) {
      const sel = window.getSelection();
      sel?.removeAllRanges();
      sel?.addRange(kept);
    }
    document.execCommand("createLink", false, href);
    link.value = "";
    problem.hidden = true;
  };
  tools.append(link, h("button", { class: "btn btn-ghost dsc-tool", "data-tool": "link", onmousedown: (e: Event) => e.preventDefault(), onclick: addLink }, "链接"));
  const show = (sentence: string) => {
    problem.textContent = sentence;
    problem.hidden = false;
  };
  const save = () => {
    const doc = htmlToDoc(area);
    const limit = doc ? richLimitProblem(doc) : null;
    if (limit) return show(limit);
    pop.close();
    commit(doc);
  };
  area.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      save();
    }
  });
  pop.element.append(tools, area, problem, h("div", { class: "dsc-actions" },
    h("span", { class: "muted dsc-hint" }, "Ctrl+Enter 保存"),
    h("button", { class: "btn btn-primary dsc-save", onclick: save }, "保存"),
    h("button", { class: "btn btn-ghost", onclick: () => pop.close() }, "取消")));
  area.focus();
  return pop;
}

export function relationEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, host: CellHost, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-relation", field.label, onClose);
  const relation = field.relation!;
  const search = h("input", { class: "ds-input dsc-search", type: "search", placeholder: "搜索要链接的记录…", "aria-label": "搜索记录" }) as HTMLInputElement;
  const linkedList = h("div", { class: "dsc-linked" });
  const list = h("div", { class: "dsc-candidates" });
  const note = h("p", { class: "muted dsc-note" });
  let busy = false;
  const change = async (type: "relation.link" | "relation.unlink", targetRecordId: string) => {
    const snapshot = host.snapshot();
    if (busy || !snapshot) return;
    busy = true;
    pop.element.classList.add("busy");
    await host.act({ type, expectedRevision: snapshot.revision, fieldId: field.id, relationId: relation.id, objectId: host.objectId(), recordId: record.id, targetRecordId });
    busy = false;
    pop.element.classList.remove("busy");
    render();
  };
  const render = () => {
    const snapshot = host.snapshot();
    const now = current(host, record);
    if (!snapshot || !now) return pop.close();
    const live = (snapshot.fieldsByObject[host.objectId()] ?? []).find((f) => f.id === field.id) as CellField | undefined;
    if (!live?.relation) return pop.close();
    const candidates = linkCandidates(snapshot, live, now);
    clear(linkedList);
    const linked = linkedRefs(live, now);
    if (!linked.length) linkedList.append(h("p", { class: "muted" }, "还没有链接任何记录。"));
    for (const ref of linked) {
      const target = snapshot.recordsByObject[ref.objectId]?.find((r) => r.id === ref.recordId);
      linkedList.append(h("div", { class: "dsc-row dsc-linked-row", "data-record-id": ref.recordId },
        h("span", { class: "dsc-row-title" }, target ? recordTitle(snapshot, ref.objectId, target) : ref.recordId),
        h("button", { class: "btn btn-ghost dsc-unlink", onclick: () => void change("relation.unlink", ref.recordId) }, "解除")));
    }
    const needle = search.value.trim().toLocaleLowerCase();
    const shown = candidates.filter((c) => !c.linked && (!needle || c.title.toLocaleLowerCase().includes(needle)));
    clear(list);
    for (const c of shown.slice(0, SHOWN_CANDIDATES)) {
      list.append(h("div", { class: `dsc-row dsc-candidate${c.blocked ? " blocked" : ""}`, "data-record-id": c.record.id },
        h("span", { class: "dsc-row-title", title: c.blocked ?? "" }, c.title),
        h("button", { class: "btn btn-ghost dsc-link", disabled: !!c.blocked, title: c.blocked ?? "链接这条记录", onclick: () => void change("relation.link", c.record.id) }, "链接")));
    }
    const blocked = shown.find((c) => c.blocked)?.blocked;
    note.textContent = shown.length > SHOWN_CANDIDATES ? `还有 ${shown.length - SHOWN_CANDIDATES} 条，请输入文字缩小范围。` : blocked ?? "";
  };
  search.addEventListener("input", render);
  arrowKeys(list);
  const targetName = host.snapshot()?.objects.find((o) => o.id === relation.targetObjectId)?.name ?? "";
  pop.element.append(h("div", { class: "muted dsc-sub" }, `已链接（${relation.multiple ? "可链接多条" : "只能链接一条"}）`), linkedList,
    h("div", { class: "muted dsc-sub" }, `从“${targetName}”中选择`), search, list, note);
  render();
  search.focus();
  return pop;
}

function bytesOf(file: File): Promise<number[]> {
  return file.arrayBuffer().then((b) => Array.from(new Uint8Array(b)));
}

export function attachmentsEditor(anchor: HTMLElement, field: CellField, record: DatasetRecord, host: CellHost, onClose: () => void): Popup {
  const pop = popup(anchor, "dsc-files", field.label, onClose);
  const limits = attachmentLimits(field);
  const list = h("div", { class: "dsc-file-list" });
  const preview = h("div", { class: "dsc-preview", hidden: true });
  const input = h("input", { type: "file", class: "dsc-file-input", multiple: true, accept: limits.fileTypes === "images" ? "image/png,image/jpeg,image/gif,image/webp" : undefined }) as HTMLInputElement;
  const problem = h("p", { class: "dsc-problem", hidden: true });
  const say = (text: string) => {
    problem.textContent = text;
    problem.hidden = !text;
  };
  let busy = false;
  const write = async (refs: unknown[]) => {
    busy = true;
    pop.element.classList.add("busy");
    const ok = await host.act({ type: "record.update", objectId: host.objectId(), id: record.id, values: { [field.id]: refs.length ? refs : null } });
    busy = false;
    pop.element.classList.remove("busy");
    if (ok) say("");
    render();
  };
  const open = async (ref: { id: string; name: string; mime: string }) => {
    clear(preview);
    preview.hidden = false;
    preview.append(h("p", { class: "muted" }, `正在读取“${ref.name}”…`));
    try {
      const got = await rpc<{ bytes: number[]; mime: string; name: string }>({ method: "attachment_read", id: host.datasetId(), objectId: host.objectId(), fieldId: field.id, assetId: ref.id });
      const bytes = new Uint8Array(got.bytes);
      clear(preview);
      preview.dataset.assetId = ref.id;
      preview.dataset.bytes = String(bytes.length);
      if (got.mime.startsWith("image/")) {
        const url = URL.createObjectURL(new Blob([bytes], { type: got.mime }));
        preview.append(h("img", { class: "dsc-image", src: url, alt: got.name }));
      } else if (/^text\/|json|csv|markdown/.test(got.mime) || /\.(txt|md|csv|json)$/i.test(got.name)) {
        preview.append(h("pre", { class: "dsc-text" }, new TextDecoder().decode(bytes.slice(0, 65536))));
      } else {
        preview.append(h("p", { class: "muted" }, `“${got.name}”（${got.mime}，${sizeText(bytes.length)}）不能在这里预览。`));
      }
    } catch (error) {
      clear(preview);
      preview.hidden = true;
      host.refuse(valueSentence(error));
    }
  };
  const render = () => {
    const now = current(host, record);
    if (!now) return pop.close();
    const refs = attachmentsOf(field, now);
    clear(list);
    if (!refs.length) list.append(h("p", { class: "muted" }, "还没有附件。"));
    for (const ref of refs) {
      list.append(h("div", { class: "dsc-row dsc-file", "data-asset-id": ref.id },
        h("span", { class: "dsc-row-title" }, ref.name), h("span", { class: "muted" }, sizeText(ref.size)),
        h("button", { class: "btn btn-ghost dsc-open", onclick: () => void open(ref) }, "打开"),
        h("button", { class: "btn btn-ghost dsc-remove", onclick: () => !busy && void write(refs.filter((r) => r.id !== ref.id)) }, "移除")));
    }
  };
  input.addEventListener("change", async () => {
    const files = Array.from(input.files ?? []);
    input.value = "";
    const now = current(host, record);
    const snapshot = host.snapshot();
    if (!files.length || !now || !snapshot || busy) return;
    const existing = attachmentsOf(field, now);
    const problemText = uploadProblem(field, existing, files, storedAttachmentBytes(snapshot));
    if (problemText) return say(problemText);
    say(`正在上传 ${files.length} 个文件…`);
    const uploads = await Promise.all(files.map(async (f) => ({ upload: { name: f.name, mime: f.type, bytes: await bytesOf(f) } })));
    await write([...existing, ...uploads]);
  });
  const rules = `最多 ${limits.maxCount} 个，每个不超过 ${sizeText(limits.maxBytes)}${limits.fileTypes === "images" ? "，只收图片" : limits.fileTypes === "documents" ? "，只收文档" : ""}`;
  pop.element.append(list, h("div", { class: "dsc-actions" },
    h("label", { class: "btn btn-ghost dsc-upload" }, "上传文件…", input), h("span", { class: "muted" }, rules)), problem, preview);
  render();
  return pop;
}
