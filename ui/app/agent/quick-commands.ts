// The "/" quick commands: one revisioned document in the application data
// ("version" 2, the commands, the presets deleted by the person and whether
// the presets were ever written), edited in the settings and read by the
// agent input. A picture picked for a command is stored by the desktop and
// named by its reference.
import { commands } from "../commands";
import type { QuickDocument } from "../wire/agent";

export interface QuickCommand {
  id: string;
  title: string;
  prompt: string;
  iconRef: string | null;
  iconUrl?: string;
}

export const PRESETS: QuickCommand[] = [
  { id: "preset-summary", title: "总结", prompt: "请总结上下文中的内容，列出要点。", iconRef: null },
  { id: "preset-translate", title: "翻译", prompt: "请把上下文中的内容翻译成英文，保留原有的格式。", iconRef: null },
  { id: "preset-outline", title: "整理为提纲", prompt: "请把上下文中的内容整理为层次清楚的提纲。", iconRef: null },
];

// The stored document, or one holding the presets when nothing is stored.
export function documentOf(value: unknown): QuickDocument {
  const v = value as Partial<QuickDocument> | null;
  if (v && v.version === 2 && Array.isArray(v.commands) && Array.isArray(v.deletedPresetIds) && typeof v.presetsInitialized === "boolean") {
    const commands = v.commands.filter((c) => c && typeof c.id === "string" && typeof c.title === "string" && typeof c.prompt === "string")
      .map((c) => ({ id: c.id, title: c.title, prompt: c.prompt, iconRef: typeof c.iconRef === "string" ? c.iconRef : null, preset: c.preset === true }));
    return { version: 2, commands, deletedPresetIds: v.deletedPresetIds.filter((d) => typeof d === "string"), presetsInitialized: v.presetsInitialized };
  }
  return { version: 2, commands: PRESETS.map((p) => ({ ...p, preset: true })), deletedPresetIds: [], presetsInitialized: true };
}

export function removeCommand(doc: QuickDocument, id: string): QuickDocument {
  const gone = doc.commands.find((c) => c.id === id);
  return {
    ...doc,
    commands: doc.commands.filter((c) => c.id !== id),
    deletedPresetIds: gone?.preset && !doc.deletedPresetIds.includes(id) ? [...doc.deletedPresetIds, id] : doc.deletedPresetIds,
  };
}

export function moveCommand(doc: QuickDocument, id: string, by: -1 | 1): QuickDocument {
  const at = doc.commands.findIndex((c) => c.id === id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= doc.commands.length) return doc;
  const commands = doc.commands.slice();
  [commands[at], commands[to]] = [commands[to]!, commands[at]!];
  return { ...doc, commands };
}

export async function readQuickDocument(): Promise<{ revision: string; doc: QuickDocument }> {
  const stored = await commands.quick_command_configuration_read();
  return { revision: stored.revision, doc: documentOf(stored.value) };
}

export function writeQuickDocument(doc: QuickDocument, expectedRevision: string): Promise<string> {
  return commands.quick_command_configuration_write({ value: doc, expectedRevision });
}

// Module-local: a cache of the icons' object URLs, read only by iconUrl.
const iconUrls = new Map<string, string>();

export async function iconUrl(ref: string): Promise<string> {
  const known = iconUrls.get(ref);
  if (known) return known;
  const asset = await commands.quick_command_icon_read({ reference: ref });
  const url = URL.createObjectURL(new Blob([new Uint8Array(asset.bytes)], { type: asset.mimeType }));
  iconUrls.set(ref, url);
  return url;
}

export async function loadQuickCommands(): Promise<QuickCommand[]> {
  const { doc } = await readQuickDocument();
  // An icon that cannot be read leaves the command without one.
  return Promise.all(doc.commands.map(async (c) => ({ ...c, iconUrl: c.iconRef ? await iconUrl(c.iconRef).catch(() => undefined) : undefined })));
}
