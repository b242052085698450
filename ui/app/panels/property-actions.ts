// The seven changes a note's properties take, each one patch of the core,
// and the checks a form makes before sending one, so a person reads what is
// wrong in their own words before the core refuses it.
import type { FieldDefinition, Presentation, PropertyAction } from "../wire/notes";

// The kinds a field made here may take, with the words the form shows.
export const CUSTOM_KINDS: readonly { kind: string; label: string }[] = [
  { kind: "text", label: "文本" },
  { kind: "longtext", label: "长文本" },
  { kind: "number", label: "数字" },
  { kind: "boolean", label: "是/否" },
  { kind: "date", label: "日期" },
  { kind: "instant", label: "时间" },
  { kind: "url", label: "链接" },
  { kind: "list", label: "列表" },
  { kind: "select", label: "单选" },
  { kind: "multiselect", label: "多选" },
];

const RESERVED_KEYS = new Set(["__proto__", "prototype", "constructor", "capture_id", "captured_at", "source_kind"]);
export const MAX_PINNED = 2;
const MAX_LABEL_BYTES = 120;
const MAX_OPTIONS = 100;
const MAX_OPTION_BYTES = 200;
const MAX_IMPORT_FIELDS = 500;
const MAX_IMPORT_VALUES = 600;

const bytes = (s: string) => new TextEncoder().encode(s).length;

// A field as typed into the new-field form, or the sentence saying what to mend.
export function newField(input: { key: string; label: string; kind: string; options: string }, defined: readonly FieldDefinition[]): FieldDefinition | string {
  const key = input.key.trim();
  const label = input.label.trim();
  if (!/^[A-Za-z][A-Za-z0-9_-]{0,79}$/.test(key)) return "字段键只能用英文字母开头，由字母、数字、_ 或 - 组成，最长 80 个字符。请换一个键。";
  if (RESERVED_KEYS.has(key) || key.startsWith("ostrel_")) return `“${key}”是保留的键，请换一个。`;
  if (label === "") return "请填写字段的名称。";
  if (bytes(label) > MAX_LABEL_BYTES) return "字段名称太长，请缩短到 40 个汉字以内。";
  if (!CUSTOM_KINDS.some((k) => k.kind === input.kind)) return "请选择字段的类型。";
  const clash = defined.find((f) => f.key === key || f.label === label);
  if (clash) return clash.key === key ? `已有键为“${key}”的字段，请换一个键。` : `已有名为“${label}”的字段，请换一个名称。`;
  const options = input.options.split(/[,，\n]/).map((o) => o.trim()).filter(Boolean);
  if (new Set(options).size !== options.length) return "选项有重复，请删去重复的选项。";
  if (options.length > MAX_OPTIONS) return `选项最多 ${MAX_OPTIONS} 个，请删减一些。`;
  if (options.some((o) => bytes(o) > MAX_OPTION_BYTES)) return "有选项太长，请缩短后再试。";
  if ((input.kind === "select" || input.kind === "multiselect") && options.length === 0) return "单选和多选字段需要至少一个选项，请用逗号分隔填写。";
  return { id: key, key, label, kind: input.kind, layer: "custom", readOnly: false, multi: input.kind === "multiselect" || input.kind === "list", options, disabled: false };
}

function present(p: Presentation): PropertyAction {
  return { action: "present", hidden: p.hidden, shown: p.shown, pinned: p.pinned, order: p.order, summaryHidden: p.summaryHidden };
}

export function hide(p: Presentation, key: string): PropertyAction {
  return present({ ...p, hidden: [...new Set([...p.hidden, key])], shown: p.shown.filter((k) => k !== key), pinned: p.pinned.filter((k) => k !== key) });
}

export function unhide(p: Presentation, key: string): PropertyAction {
  return present({ ...p, hidden: p.hidden.filter((k) => k !== key), shown: [...new Set([...p.shown, key])] });
}

// Pinning a third key lets go of the oldest pin: two are kept.
export function togglePin(p: Presentation, key: string): PropertyAction {
  const pinned = p.pinned.includes(key) ? p.pinned.filter((k) => k !== key) : [...p.pinned, key].slice(-MAX_PINNED);
  return present({ ...p, pinned });
}

// `shownKeys` in the order the form draws them; the key moves one place.
export function move(p: Presentation, shownKeys: readonly string[], key: string, by: -1 | 1): PropertyAction | null {
  const order = [...shownKeys];
  const at = order.indexOf(key);
  const to = at + by;
  if (at < 0 || to < 0 || to >= order.length) return null;
  [order[at], order[to]] = [order[to]!, order[at]!];
  return present({ ...p, order });
}

// The keys in the form's order: pinned first, then the document's own
// order, then the rest as they came.
export function arranged(keys: readonly string[], p: Pick<Presentation, "pinned" | "order">): string[] {
  const rank = (k: string) => {
    const pin = p.pinned.indexOf(k);
    if (pin >= 0) return pin;
    const at = p.order.indexOf(k);
    return at >= 0 ? MAX_PINNED + at : MAX_PINNED + p.order.length + keys.indexOf(k);
  };
  return [...keys].sort((a, b) => rank(a) - rank(b));
}

export interface PropertyPackage {
  fields: FieldDefinition[];
  values: Record<string, unknown>;
  unknownFrontmatter: Record<string, unknown>;
}

// What a note's properties are, in the form an import takes: its custom
// fields, its values of defined fields, the rest of its front matter.
export function exported(values: Record<string, unknown>, defined: readonly FieldDefinition[]): PropertyPackage {
  const byKey = new Map(defined.map((f) => [f.key, f]));
  const out: PropertyPackage = { fields: [], values: {}, unknownFrontmatter: {} };
  for (const [key, value] of Object.entries(values).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    const field = byKey.get(key);
    if (!field) out.unknownFrontmatter[key] = value;
    else if (!field.readOnly) {
      out.values[key] = value;
      if (field.layer === "custom") out.fields.push(field);
    }
  }
  return out;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// A pasted package, or the sentence saying why it cannot be imported.
export function importAction(text: string): PropertyAction | string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return "粘贴的内容不是有效的 JSON。请粘贴从“导出属性”复制的内容。";
  }
  if (!isObject(parsed) || !Array.isArray(parsed.fields) || !isObject(parsed.values)) return "属性包需要包含 fields（字段列表）和 values（值）。请粘贴从“导出属性”复制的内容。";
  const unknownFrontmatter = parsed.unknownFrontmatter ?? {};
  if (!isObject(unknownFrontmatter)) return "unknownFrontmatter 必须是对象。请检查粘贴的内容。";
  if (parsed.fields.length > MAX_IMPORT_FIELDS || Object.keys(parsed.values).length > MAX_IMPORT_VALUES) return `属性包最多 ${MAX_IMPORT_FIELDS} 个字段、${MAX_IMPORT_VALUES} 个值，请拆成几次导入。`;
  const fields: FieldDefinition[] = [];
  for (const f of parsed.fields) {
    if (!isObject(f) || typeof f.key !== "string" || typeof f.label !== "string" || typeof f.kind !== "string") return "属性包里有字段缺少 key、label 或 kind。请检查粘贴的内容。";
    fields.push({
      id: typeof f.id === "string" ? f.id : f.key,
      key: f.key,
      label: f.label,
      kind: f.kind,
      layer: typeof f.layer === "string" ? f.layer : "custom",
      readOnly: f.readOnly === true,
      multi: f.multi === true,
      options: Array.isArray(f.options) ? f.options.filter((o): o is string => typeof o === "string") : [],
      disabled: f.disabled === true,
    });
  }
  return { action: "import", fields, values: parsed.values, unknownFrontmatter };
}
