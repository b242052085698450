// The dataset commands of the desktop core: dataset_rpc and the activation
// of the worktable application that admits them.
import { commands } from "../commands";
import { snapshotRequest } from "./snapshot-channel";
import type { Snapshot } from "../wire/datasets";
export type { DatasetField, DatasetRecord, DatasetObject, DatasetView, Snapshot } from "../wire/datasets";

export function rpc<T>(request: Record<string, unknown>): Promise<T> {
  return commands.dataset_rpc<T>({ request });
}

// The requests answering a whole snapshot are read off the page's thread.
export function command(id: string, action: Record<string, unknown>): Promise<Snapshot> {
  return snapshotRequest({ method: "command", id, action });
}

export function snapshot(id: string): Promise<Snapshot> {
  return snapshotRequest({ method: "snapshot", id });
}

// The worktable application holds the activation under which dataset
// commands run; enabling it again renews its lease.
export async function activate(): Promise<void> {
  await commands.vesko_rpc_v1({
    method: "action",
    input: { action: { type: "enable", extensionId: "ostrel.worktable", idempotencyKey: crypto.randomUUID() } },
  });
}

// The view modes a dataset object can show.
export const VIEW_MODES: { mode: string; label: string }[] = [
  { mode: "table", label: "表格" },
  { mode: "kanban", label: "看板" },
  { mode: "gallery", label: "画廊" },
];

// The kinds offered when a field is added.
// The kinds a field can be added as, in the engine's order; the rest come
// only from presets and imports.
export const FIELD_KINDS: { kind: string; label: string }[] = [
  { kind: "text", label: "文本" },
  { kind: "long-text", label: "长文本" },
  { kind: "rich-text", label: "富文本" },
  { kind: "number", label: "数字" },
  { kind: "currency", label: "货币" },
  { kind: "percent", label: "百分比" },
  { kind: "rating", label: "评分" },
  { kind: "boolean", label: "勾选" },
  { kind: "date", label: "日期" },
  { kind: "date-range", label: "日期范围" },
  { kind: "select", label: "单选" },
  { kind: "multi-select", label: "多选" },
  { kind: "status", label: "状态" },
  { kind: "member", label: "成员" },
  { kind: "department", label: "部门" },
  { kind: "location", label: "位置" },
  { kind: "address", label: "地址" },
  { kind: "barcode", label: "条码" },
  { kind: "color", label: "颜色" },
  { kind: "file", label: "文件" },
  { kind: "image", label: "图片" },
  { kind: "relation", label: "关联" },
];

// Kinds whose values are chosen from the field's options.
export const OPTION_KINDS = new Set(["select", "multi-select", "status"]);
