// A craft the agent made in a conversation (its "craft_page" tool output: an
// HTML entry page with Markdown and JSON companions) delivered into the
// craft library with one click, and the place it went shown.
import { h } from "../app/dom";
import { tasks } from "./task-commands";
import type { CraftFile } from "../app/wire/tasks";
import { taskSentence } from "./task-sentences";

export interface Craft {
  artifactId: string;
  revision: number;
  title: string;
  files: CraftFile[];
}

const NAME = /^[^/\\\u0000]+\.(html|md|json|png)$/;

// The craft in a tool's output text, its entry page last as the library
// wants it; null for anything else.
export function craftOfToolOutput(outputText: unknown): Craft | null {
  if (typeof outputText !== "string") return null;
  let output: unknown;
  try {
    output = JSON.parse(outputText);
  } catch {
    return null;
  }
  const craft = output && typeof output === "object" ? (output as Record<string, unknown>).craft : null;
  if (!craft || typeof craft !== "object") return null;
  const c = craft as Record<string, unknown>;
  if (typeof c.artifactId !== "string" || c.artifactId === "" || typeof c.title !== "string") return null;
  if (typeof c.revision !== "number" || !Number.isSafeInteger(c.revision) || c.revision < 1) return null;
  if (!Array.isArray(c.files) || c.files.length === 0) return null;
  const files: CraftFile[] = [];
  for (const f of c.files) {
    const file = f && typeof f === "object" ? (f as Record<string, unknown>) : null;
    if (!file || typeof file.name !== "string" || !NAME.test(file.name) || typeof file.text !== "string") return null;
    files.push({ name: file.name, bytes: Array.from(new TextEncoder().encode(file.text)) });
  }
  const entry = files.findIndex((f) => f.name.endsWith(".html"));
  if (entry < 0) return null;
  files.push(...files.splice(entry, 1));
  return { artifactId: c.artifactId, revision: c.revision, title: c.title, files };
}

// The delivery button under a conversation's tool step, or null when the
// step made no craft.
export function craftDelivery(outputText: unknown): HTMLElement | null {
  const craft = craftOfToolOutput(outputText);
  if (!craft) return null;
  const said = h("span", { class: "muted craft-delivery-status", role: "status" });
  const button = h("button", { class: "btn btn-ghost craft-delivery-save", onclick: () => void deliver() }, "存入作品库") as HTMLButtonElement;
  async function deliver(): Promise<void> {
    button.disabled = true;
    try {
      const receipt = await tasks.deliverCraft(craft!.artifactId, craft!.revision, craft!.title, craft!.files);
      said.textContent = `已存入作品库：${receipt.relPath}`;
      said.dataset.kind = "info";
    } catch (error) {
      said.textContent = taskSentence(error);
      said.dataset.kind = "error";
      button.disabled = false;
    }
  }
  return h("div", { class: "craft-delivery" }, h("span", {}, `作品：${craft.title}`), button, said);
}
