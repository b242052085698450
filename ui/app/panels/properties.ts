// Properties as a form: the catalog's fields for the note's type and every
// field it already has, each edited by its kind; a change is one patch.
import { commands } from "../commands";
import { failureText } from "../app-common";
import { clear, dialog, h } from "../dom";
import { registerPanel, type PanelContext } from "../shell/workspaces";
import { parseFrontMatter, type FrontMatterValue as Value } from "../front-matter";
import { PROPERTIES_CHANGED } from "../property-filter-model";
import { forgetVaultTags, vaultTags } from "./vault-tags";
import { CUSTOM_KINDS, arranged, exported, hide, importAction, move, newField, togglePin, unhide } from "./property-actions";
import type { FieldDefinition, Presentation, PropertyAction } from "../wire/notes";
import type { PropertyField, PropertySnapshot } from "../wire/notes";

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
// One per installed panel; only its form reads and changes it.
class FormMemory {
  private readonly added = new Map<string, Set<string>>();
  private readonly notices = new Map<string, string>();

  addedFields(stableId: string): ReadonlySet<string> {
    return this.added.get(stableId) ?? new Set<string>();
  }

  addField(stableId: string, key: string): void {
    const set = this.added.get(stableId) ?? new Set<string>();
    set.add(key);
    this.added.set(stableId, set);
  }

  noteOutcome(stableId: string, text: string): void {
    this.notices.set(stableId, text);
  }

  // The outcome is shown once: the next redraw starts without it.
  takeOutcome(stableId: string): string {
    const text = this.notices.get(stableId) ?? "";
    this.notices.delete(stableId);
    return text;
  }
}

type Doc = { recentId: string; stableId: string };

// One action on the open note against the snapshot it was read from; the
// form is drawn again from what the core then holds.
async function patch(memory: FormMemory, ctx: PanelContext, doc: Doc, action: PropertyAction, done: string): Promise<string | null> {
  // A form left from a note that is no longer open (another vault, another
  // note) writes nothing.
  if (!sameDocument(ctx.document(), doc)) return "这张属性表属于已经关闭的笔记，没有保存。请重新打开要修改的笔记。";
  try {
    // Unsaved text first: the patch may rewrite the file's front matter.
    await ctx.flush();
    const fresh = await readSnapshot(doc.recentId, doc.stableId);
    await commands.knowledge_vault_properties_patch({ recentId: doc.recentId, stableId: doc.stableId, expectedRevision: fresh.manifestRevision, expectedSource: fresh.sourceHash, action });
  } catch (error) {
    return failureText(error);
  }
  memory.noteOutcome(doc.stableId, done);
  window.dispatchEvent(new Event(PROPERTIES_CHANGED));
  forgetVaultTags();
  await ctx.reload();
  return null;
}

function presentationOf(snap: PropertySnapshot): Presentation {
  const d = snap.document;
  return { hidden: d.hidden ?? [], shown: d.shown ?? [], pinned: d.pinned ?? [], order: d.order ?? [], summaryHidden: d.summaryHidden ?? false };
}

// The new-field form: key, name, kind and options; the field is made for
// the whole vault and shown on this note.
async function askNewField(snap: PropertySnapshot, send: (a: PropertyAction) => Promise<string | null>): Promise<void> {
  const key = h("input", { class: "text-input", id: "prop-new-key", placeholder: "例如 rating", autocomplete: "off" }) as HTMLInputElement;
  const label = h("input", { class: "text-input", id: "prop-new-label", placeholder: "例如 评分" }) as HTMLInputElement;
  const kind = h("select", { class: "text-input", id: "prop-new-kind" }, ...CUSTOM_KINDS.map((k) => h("option", { value: k.kind }, k.label))) as HTMLSelectElement;
  const options = h("input", { class: "text-input", id: "prop-new-options", placeholder: "单选、多选的选项，用逗号分隔" }) as HTMLInputElement;
  const problem = h("p", { class: "prop-status", id: "prop-new-problem", role: "alert" });
  const body = h("div", { class: "props prop-dialog" },
    h("label", { class: "prop-row" }, h("span", { class: "prop-label" }, "名称"), label),
    h("label", { class: "prop-row" }, h("span", { class: "prop-label" }, "键"), key),
    h("label", { class: "prop-row" }, h("span", { class: "prop-label" }, "类型"), kind),
    h("label", { class: "prop-row" }, h("span", { class: "prop-label" }, "选项"), options),
    h("p", { class: "muted prop-hint" }, "键写进笔记开头的属性区，只能用英文字母、数字、_ 和 -；新字段对整个知识库可用。"),
    problem);
  dialog("新建属性字段", body, [{ label: "取消", value: false }, { label: "创建", value: true, kind: "primary" }], {
    id: "prop-new-dialog",
    accept: async () => {
      const field = newField({ key: key.value, label: label.value, kind: kind.value, options: options.value }, snap.fields);
      if (typeof field === "string") {
        problem.textContent = field;
        return false;
      }
      const failed = await send({ action: "createField", field });
      problem.textContent = failed ?? "";
      return failed === null;
    },
  });
  label.focus();
}

// The fields a type's notes offer, ticked in the order they are listed.
async function askTypeProfile(snap: PropertySnapshot, type: string, send: (a: PropertyAction) => Promise<string | null>): Promise<void> {
  const profile = snap.profiles.find((p) => p.id === type);
  if (!profile) return;
  const writable = snap.fields.filter((f) => !f.readOnly && !f.disabled && f.key !== "type");
  const listed = [...profile.fields.filter((k) => writable.some((f) => f.key === k)), ...writable.map((f) => f.key).filter((k) => !profile.fields.includes(k))];
  const boxes = listed.map((k) => {
    const box = h("input", { type: "checkbox", class: "prop-check", "data-key": k }) as HTMLInputElement;
    box.checked = profile.fields.includes(k);
    return { key: k, box, row: h("label", { class: "prop-profile-row" }, box, writable.find((f) => f.key === k)!.label) };
  });
  const problem = h("p", { class: "prop-status", role: "alert" });
  const body = h("div", { class: "prop-dialog" }, h("p", { class: "muted prop-hint" }, `类型为“${profile.label}”的笔记在属性面板里列出这些字段。`), h("div", { class: "prop-profile-list", id: "prop-profile-list" }, ...boxes.map((b) => b.row)), problem);
  dialog(`“${profile.label}”类型的字段`, body, [{ label: "取消", value: false }, { label: "保存", value: true, kind: "primary" }], {
    id: "prop-profile-dialog",
    wide: true,
    accept: async () => {
      const failed = await send({ action: "typeProfile", id: profile.id, fields: boxes.filter((b) => b.box.checked).map((b) => b.key) });
      problem.textContent = failed ?? "";
      return failed === null;
    },
  });
}

// A property package pasted from another note's export.
async function askImport(send: (a: PropertyAction) => Promise<string | null>): Promise<void> {
  const area = h("textarea", { class: "text-input prop-package", id: "prop-import-text", rows: 10, placeholder: "粘贴从其他笔记“导出属性”复制的内容" }) as HTMLTextAreaElement;
  const problem = h("p", { class: "prop-status", id: "prop-import-problem", role: "alert" });
  dialog("导入属性", h("div", { class: "prop-dialog" }, area, h("p", { class: "muted prop-hint" }, "没有的字段会先创建；已有的值会被替换。"), problem), [{ label: "取消", value: false }, { label: "导入", value: true, kind: "primary" }], {
    id: "prop-import-dialog",
    wide: true,
    accept: async () => {
      const action = importAction(area.value);
      if (typeof action === "string") {
        problem.textContent = action;
        return false;
      }
      const failed = await send(action);
      problem.textContent = failed ?? "";
      return failed === null;
    },
  });
  area.focus();
}

function showExport(values: Record<string, unknown>, snap: PropertySnapshot): void {
  const text = JSON.stringify(exported(values, snap.fields), null, 2);
  const area = h("textarea", { class: "text-input prop-package", id: "prop-export-text", rows: 10, readonly: true }) as HTMLTextAreaElement;
  area.value = text;
  const copied = h("p", { class: "prop-status", role: "status" });
  const copy = h("button", { class: "btn btn-plain", id: "prop-export-copy", onclick: async () => {
    try {
      await navigator.clipboard.writeText(text);
      copied.textContent = "已复制。打开另一篇笔记，在属性面板选择“导入属性”粘贴。";
    } catch {
      area.select();
      copied.textContent = "无法写入剪贴板：内容已选中，请按 Ctrl+C 复制。";
    }
  } }, "复制");
  dialog("导出属性", h("div", { class: "prop-dialog" }, area, copy, copied), [{ label: "关闭", value: false }], { id: "prop-export-dialog", wide: true });
  area.select();
}

function rowMenu(field: PropertyField, value: { pinned: boolean; first: boolean; last: boolean; overridden: boolean }, run: (what: string) => void): HTMLElement {
  const menu = h("select", { class: "prop-row-menu", "data-key": field.key, "aria-label": `${field.label}的操作`, title: "更多操作" },
    h("option", { value: "" }, "⋯"),
    h("option", { value: "pin" }, value.pinned ? "取消置顶" : "置顶"),
    value.first ? null : h("option", { value: "up" }, "上移"),
    value.last ? null : h("option", { value: "down" }, "下移"),
    h("option", { value: "hide" }, "在这篇笔记隐藏"),
    value.overridden ? h("option", { value: "restore" }, "清除设置的值") : null,
    field.layer === "custom" ? h("option", { value: "disable" }, "停用这个字段") : null) as HTMLSelectElement;
  menu.addEventListener("change", () => {
    const what = menu.value;
    menu.value = "";
    if (what) run(what);
  });
  return menu;
}

const SUGGESTED_TAGS = 8;

// The vault's most used tags that the note lacks; a click adds one.
function tagSuggestions(recentId: string, value: unknown, commit: (tags: string[]) => void): HTMLElement {
  const own = Array.isArray(value) ? value.map(String) : typeof value === "string" && value !== "" ? [value] : [];
  const row = h("div", { class: "prop-aside prop-suggest", id: "prop-tag-suggestions", hidden: true });
  void vaultTags(recentId).then((tags) => {
    const offered = tags.filter((t) => !own.includes(t)).slice(0, SUGGESTED_TAGS);
    if (offered.length === 0) return;
    row.append(h("span", { class: "muted" }, "常用标签："), ...offered.map((t) => h("button", { class: "chip", "data-tag": t, title: "加到这篇笔记的标签", onclick: () => commit([...own, t]) }, t)));
    row.hidden = false;
  }, () => undefined); // without the catalog the form simply offers no tags
  return row;
}

async function render(memory: FormMemory, container: HTMLElement, ctx: PanelContext): Promise<void> {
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
  const extra = memory.addedFields(doc.stableId);
  const look = presentationOf(snap);
  const listed = ["type", ...(profile?.fields ?? []), ...Object.keys(values), ...look.shown, ...extra].filter((k, i, a) => a.indexOf(k) === i);
  const keys = arranged(listed.filter((k) => !look.hidden.includes(k) && !byKey.get(k)?.disabled && byKey.get(k)?.layer !== "system"), look);
  const status = h("p", { class: "prop-status muted", id: "properties-status", role: "status" }, memory.takeOutcome(doc.stableId));
  const send = async (action: PropertyAction, done = "已保存"): Promise<string | null> => {
    status.textContent = "正在保存…";
    const failed = await patch(memory, ctx, doc, action, done);
    if (failed !== null) status.textContent = failed;
    return failed;
  };
  const form = h("div", { class: "props", id: "properties-form" });
  const movable = keys.filter((k) => byKey.has(k) && !byKey.get(k)!.readOnly);
  let foreign = 0;
  for (const key of keys) {
    const field = byKey.get(key) ?? foreignField(key, values[key]);
    if (field.layer === "foreign") foreign++;
    const title = field.layer === "foreign" ? `${key}：不在属性目录中，请在笔记开头的属性区修改` : key;
    const at = movable.indexOf(key);
    const menu = field.layer === "foreign" || field.readOnly ? null : rowMenu(field, { pinned: look.pinned.includes(key), first: at <= 0, last: at === movable.length - 1, overridden: (snap.document.overrides ?? []).includes(key) && values[key] !== undefined }, (what) => {
      if (what === "pin") void send(togglePin(look, key));
      else if (what === "hide") void send(hide(look, key), `已隐藏“${field.label}”`);
      else if (what === "restore") void send({ action: "restoreExtracted", key }, `已清除“${field.label}”的值`);
      else if (what === "disable") void send({ action: "disableField", key, disabled: true }, `已停用“${field.label}”`);
      else {
        const action = move(look, movable, key, what === "up" ? -1 : 1);
        if (action) void send(action);
      }
    });
    const pinned = look.pinned.includes(key) ? h("span", { class: "prop-pin", title: "已置顶" }, "📌") : null;
    form.append(h("label", { class: `prop-row${field.layer === "foreign" ? " prop-foreign" : ""}${menu ? " prop-row-actions" : ""}`, "data-key": key }, h("span", { class: "prop-label", title }, pinned, field.label), editor(field, values[key], (v) => void send({ action: "setValue", key, value: v })), menu));
    if (key === "tags" && !field.readOnly && field.layer !== "foreign") form.append(tagSuggestions(doc.recentId, values[key], (tags) => void send({ action: "setValue", key, value: tags })));
  }
  if (foreign > 0) form.append(h("p", { class: "muted prop-hint", id: "properties-foreign-hint" }, "灰色的属性不在属性目录中，只能在笔记开头的属性区（--- 之间）修改。"));
  const addable = snap.fields.filter((f) => f.layer !== "system" && !f.disabled && !keys.includes(f.key) && !look.hidden.includes(f.key));
  if (addable.length > 0) {
    const pick = h("select", { class: "text-input prop-input", id: "prop-add", "aria-label": "添加属性" }, h("option", { value: "" }, "添加属性…"), ...addable.map((f) => h("option", { value: f.key }, f.label)));
    pick.addEventListener("change", () => {
      if (!pick.value) return;
      memory.addField(doc.stableId, pick.value);
      clear(container);
      void render(memory, container, ctx);
    });
    form.append(pick);
  }
  const hidden = look.hidden.filter((k) => byKey.has(k));
  const disabled = snap.fields.filter((f) => f.layer === "custom" && f.disabled);
  const more = h("div", { class: "prop-more" });
  if (hidden.length > 0) {
    more.append(h("div", { class: "prop-aside", id: "properties-hidden" }, h("span", { class: "muted" }, "已隐藏："),
      ...hidden.map((k) => h("button", { class: "chip", "data-key": k, title: "在这篇笔记重新显示", onclick: () => void send(unhide(look, k), `已显示“${byKey.get(k)!.label}”`) }, byKey.get(k)!.label))));
  }
  if (disabled.length > 0) {
    more.append(h("div", { class: "prop-aside", id: "properties-disabled" }, h("span", { class: "muted" }, "已停用："),
      ...disabled.map((f) => h("button", { class: "chip", "data-key": f.key, title: "在整个知识库重新启用", onclick: () => void send({ action: "disableField", key: f.key, disabled: false }, `已启用“${f.label}”`) }, f.label))));
  }
  const tools = h("div", { class: "prop-tools" },
    h("button", { class: "btn btn-plain", id: "prop-new-field", onclick: () => void askNewField(snap, (a) => send(a, "已创建字段")) }, "新建字段"),
    profile ? h("button", { class: "btn btn-plain", id: "prop-edit-profile", onclick: () => void askTypeProfile(snap, type, (a) => send(a, `已保存“${profile.label}”类型的字段`)) }, "类型字段") : null,
    h("button", { class: "btn btn-plain", id: "prop-import", onclick: () => void askImport((a) => send(a, "已导入属性")) }, "导入"),
    h("button", { class: "btn btn-plain", id: "prop-export", onclick: () => showExport(values, snap) }, "导出"));
  const system = h("div", { class: "props props-system" });
  for (const f of snap.fields.filter((x) => x.layer === "system")) {
    const get = SYSTEM_VALUES[f.key];
    const v = get ? get(snap) : null;
    if (v === null || v === undefined || v === "") continue;
    system.append(h("div", { class: "prop-row" }, h("span", { class: "prop-label" }, f.label), h("span", { class: "prop-value readonly" }, shown(v))));
  }
  container.append(form, more, tools, status, h("h4", { class: "panel-sub" }, "文件"), system);
}

export function installProperties(): void {
  const memory = new FormMemory();
  registerPanel({ id: "properties", label: "属性", render: (container, ctx) => render(memory, container, ctx) });
}
