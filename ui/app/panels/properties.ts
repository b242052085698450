// Properties as a form: the catalog's fields for the note's type and every
// field it already has, each edited by its kind; a change is one patch.
import { commands } from "../commands";
import { failureText } from "../app-common";
import { clear, h } from "../dom";
import { registerPanel, type PanelContext } from "../shell/workspaces";

export interface PropertyField {
  id: string;
  key: string;
  label: string;
  kind: string;
  layer: string;
  readOnly: boolean;
  multi: boolean;
  options: string[];
  disabled: boolean;
}

export interface PropertySnapshot {
  manifestRevision: number;
  sourceHash: string;
  fileName: string;
  format: string;
  byteSize: number;
  modifiedMs: number;
  markdown?: string | null;
  document: { values: Record<string, unknown>; hidden: string[]; audit?: { createdAt?: number; updatedAt?: number; createdBy?: string; updatedBy?: string } };
  fields: PropertyField[];
  profiles: { id: string; label: string; fields: string[] }[];
}

type Scalar = string | number | boolean | null;
type Value = Scalar | Scalar[];

function scalar(raw: string): Scalar {
  const t = raw.trim();
  if (t === "") return null;
  if (/^(true|false)$/i.test(t)) return t.toLowerCase() === "true";
  if (/^-?\d+(\.\d+)?$/.test(t)) return Number(t);
  if ((t.startsWith('"') && t.endsWith('"')) || (t.startsWith("'") && t.endsWith("'"))) return t.slice(1, -1);
  return t;
}

// The simple YAML a note's front matter holds: key: value, inline [a, b]
// lists and "- item" lists. What it cannot read is left to the core.
export function parseFrontMatter(text: string): Record<string, Value> {
  const lines = text.split("\n");
  if (lines[0]?.trim() !== "---") return {};
  const out: Record<string, Value> = {};
  let listKey: string | null = null;
  for (let i = 1; i < lines.length; i++) {
    const l = lines[i]!;
    if (l.trim() === "---" || l.trim() === "...") return out;
    const item = /^\s+-\s+(.*)$/.exec(l);
    if (item && listKey) {
      (out[listKey] as Scalar[]).push(scalar(item[1]!));
      continue;
    }
    const kv = /^([A-Za-z_][\w-]*):\s*(.*)$/.exec(l);
    if (!kv) continue;
    const [, key, rest] = kv;
    listKey = null;
    if (rest === "") {
      out[key!] = [];
      listKey = key!;
    } else if (rest!.startsWith("[") && rest!.endsWith("]")) {
      out[key!] = rest!.slice(1, -1).split(",").map((s) => scalar(s)).filter((s) => s !== null);
    } else {
      out[key!] = scalar(rest!);
    }
  }
  return {};
}

const SYSTEM_VALUES: Record<string, (s: PropertySnapshot) => Value> = {
  file_name: (s) => s.fileName,
  format: (s) => s.format,
  byte_size: (s) => s.byteSize,
  updated_at: (s) => (s.modifiedMs ? new Date(s.modifiedMs).toLocaleString("zh-CN") : null),
  created_at: (s) => (s.document.audit?.createdAt ? new Date(s.document.audit.createdAt).toLocaleString("zh-CN") : null),
  created_by: (s) => s.document.audit?.createdBy ?? null,
  updated_by: (s) => s.document.audit?.updatedBy ?? null,
};

// The value a field edit sends, in the field's kind.
export function valueFromInput(field: Pick<PropertyField, "kind" | "multi">, raw: string): unknown {
  const t = raw.trim();
  if (field.kind === "list" || field.multi) return t === "" ? [] : t.split(/[,，]/).map((s) => s.trim()).filter(Boolean);
  if (field.kind === "number") return t === "" ? null : Number(t);
  if (field.kind === "boolean") return t === "true";
  return t === "" ? null : t;
}

function shown(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (Array.isArray(v)) return v.map((x) => String(x)).join(", ");
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

async function readSnapshot(recentId: string, stableId: string): Promise<PropertySnapshot> {
  return commands.knowledge_vault_properties_read({ recentId, stableId });
}

// The names the catalog's note types are shown by (the value written stays
// the catalog's own).
const OPTION_LABELS: Record<string, string> = {
  note: "笔记",
  article: "文章",
  academic: "学术文献",
  book: "书籍",
  meeting: "会议纪要",
  spec: "规范/方案",
  project: "项目资料",
  web: "网页",
};

// A select's choices: none, the catalog's options, and the note's own value
// when the options lack it, so the value it holds is what the form shows.
export function selectChoices(options: readonly string[], value: unknown): { value: string; label: string }[] {
  const choices = [{ value: "", label: "—" }, ...options.map((o) => ({ value: o, label: OPTION_LABELS[o] ?? o }))];
  if (typeof value === "string" && value !== "" && !options.includes(value)) choices.push({ value, label: `${value}（不在选项中）` });
  return choices;
}

export function sameDocument(open: { recentId: string; stableId: string } | null, shown: { recentId: string; stableId: string }): boolean {
  return !!open && open.recentId === shown.recentId && open.stableId === shown.stableId;
}

// A front-matter key the catalog does not define: shown as it is, changed
// only in the note's text, since the property commands take defined fields.
export function foreignField(key: string, value: unknown): PropertyField {
  return { id: key, key, label: key, kind: Array.isArray(value) ? "list" : "text", layer: "foreign", readOnly: true, multi: Array.isArray(value), options: [], disabled: false };
}

function editor(field: PropertyField, value: unknown, commit: (v: unknown) => void): HTMLElement {
  const id = `prop-${field.key}`;
  const kind = field.kind;
  if (field.readOnly || kind === "object") return h("span", { class: "prop-value readonly", id }, shown(value) || "—");
  if (kind === "select") {
    const sel = h("select", { class: "text-input prop-input", id, "data-key": field.key }, ...selectChoices(field.options, value).map((o) => h("option", { value: o.value }, o.label)));
    sel.value = typeof value === "string" ? value : "";
    sel.addEventListener("change", () => commit(sel.value === "" ? null : sel.value));
    return sel;
  }
  if (kind === "boolean") {
    const box = h("input", { type: "checkbox", id, class: "prop-check", "data-key": field.key });
    box.checked = value === true;
    box.addEventListener("change", () => commit(box.checked));
    return box;
  }
  if (kind === "longtext") {
    const area = h("textarea", { class: "text-input prop-input", id, rows: 3, "data-key": field.key });
    area.value = shown(value);
    area.addEventListener("change", () => commit(valueFromInput(field, area.value)));
    return area;
  }
  const type = kind === "number" ? "number" : kind === "date" ? "date" : kind === "url" ? "url" : "text";
  const input = h("input", { class: "text-input prop-input", id, type, "data-key": field.key, placeholder: field.kind === "list" || field.multi ? "用逗号分隔" : "" });
  input.value = shown(value);
  input.addEventListener("change", () => commit(valueFromInput(field, input.value)));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) input.blur();
  });
  return input;
}

// Per note: the fields the user added to the form before giving them a
// value, and the last save's outcome, shown again after the form redraws.
const added = new Map<string, Set<string>>();
const notices = new Map<string, string>();

async function render(container: HTMLElement, ctx: PanelContext): Promise<void> {
  const doc = ctx.document();
  if (!doc) {
    container.append(h("p", { class: "muted panel-empty" }, "打开一篇笔记后，这里显示它的属性。"));
    return;
  }
  let snap: PropertySnapshot;
  try {
    snap = await readSnapshot(doc.recentId, doc.stableId);
  } catch (error) {
    container.append(h("p", { class: "muted panel-empty" }, failureText(error)));
    return;
  }
  if (!sameDocument(ctx.document(), doc)) return;
  const front = snap.markdown ? parseFrontMatter(snap.markdown) : {};
  const values: Record<string, unknown> = { ...front, ...snap.document.values };
  const type = typeof values.type === "string" ? values.type : "note";
  const profile = snap.profiles.find((p) => p.id === type);
  const byKey = new Map(snap.fields.map((f) => [f.key, f]));
  const extra = added.get(doc.stableId) ?? new Set<string>();
  const keys = ["type", ...(profile?.fields ?? []), ...Object.keys(values), ...extra].filter((k, i, a) => a.indexOf(k) === i && !snap.document.hidden.includes(k));
  const status = h("p", { class: "prop-status muted", id: "properties-status", role: "status" }, notices.get(doc.stableId) ?? "");
  notices.delete(doc.stableId);
  const form = h("div", { class: "props", id: "properties-form" });
  const commit = async (key: string, value: unknown) => {
    // A form left from a note that is no longer open (another vault, another
    // note) writes nothing.
    if (!sameDocument(ctx.document(), doc)) {
      status.textContent = "这张属性表属于已经关闭的笔记，没有保存。请重新打开要修改的笔记。";
      return;
    }
    status.textContent = "正在保存…";
    try {
      // Unsaved text first: the patch rewrites the file's front matter.
      await ctx.flush();
      const fresh = await readSnapshot(doc.recentId, doc.stableId);
      await commands.knowledge_vault_properties_patch({
        recentId: doc.recentId,
        stableId: doc.stableId,
        expectedRevision: fresh.manifestRevision,
        expectedSource: fresh.sourceHash,
        action: { action: "setValue", key, value },
      });
      status.textContent = "已保存";
      notices.set(doc.stableId, "已保存");
      await ctx.reload();
    } catch (error) {
      status.textContent = failureText(error);
    }
  };
  let foreign = 0;
  for (const key of keys) {
    const field = byKey.get(key) ?? foreignField(key, values[key]);
    if (field.disabled || field.layer === "system") continue;
    if (field.layer === "foreign") foreign++;
    const title = field.layer === "foreign" ? `${key}：不在属性目录中，请在笔记开头的属性区修改` : key;
    form.append(h("label", { class: `prop-row${field.layer === "foreign" ? " prop-foreign" : ""}`, "data-key": key }, h("span", { class: "prop-label", title }, field.label), editor(field, values[key], (v) => void commit(key, v))));
  }
  if (foreign > 0) form.append(h("p", { class: "muted prop-hint", id: "properties-foreign-hint" }, "灰色的属性不在属性目录中，只能在笔记开头的属性区（--- 之间）修改。"));
  const addable = snap.fields.filter((f) => f.layer !== "system" && !f.disabled && !keys.includes(f.key));
  if (addable.length > 0) {
    const pick = h("select", { class: "text-input prop-input", id: "prop-add", "aria-label": "添加属性" }, h("option", { value: "" }, "添加属性…"), ...addable.map((f) => h("option", { value: f.key }, f.label)));
    pick.addEventListener("change", () => {
      if (!pick.value) return;
      const set = added.get(doc.stableId) ?? new Set<string>();
      set.add(pick.value);
      added.set(doc.stableId, set);
      clear(container);
      void render(container, ctx);
    });
    form.append(pick);
  }
  const system = h("div", { class: "props props-system" });
  for (const f of snap.fields.filter((x) => x.layer === "system")) {
    const get = SYSTEM_VALUES[f.key];
    const v = get ? get(snap) : null;
    if (v === null || v === undefined || v === "") continue;
    system.append(h("div", { class: "prop-row" }, h("span", { class: "prop-label" }, f.label), h("span", { class: "prop-value readonly" }, shown(v))));
  }
  container.append(form, status, h("h4", { class: "panel-sub" }, "文件"), system);
}

export function installProperties(): void {
  registerPanel({ id: "properties", label: "属性", render });
}
