// The open local file's editable content properties, in the reader's
// right column. It talks to the core only through the IPC client and keeps
// no state beyond what it last read.
import "./records.css";
import { commands } from "../commands";
import { clear, h, notify } from "../dom";
import { readerSentence } from "./reader-errors";
import { editableProperties, propertyValue } from "./records-model";
import type { PropertySnapshot } from "../wire/reader";

export interface OpenLocalFile {
  stableId: string;
  sessionId: string;
}

export interface PropertiesPanel {
  element: HTMLElement;
  refresh(): Promise<void>;
}

export function mountLocalProperties(current: () => OpenLocalFile | null): PropertiesPanel {
  const element = h("div", { class: "reader-records-properties", "aria-label": "本机属性" });

  async function refresh(): Promise<void> {
    const doc = current();
    clear(element);
    if (!doc) {
      element.append(h("p", { class: "muted" }, "知识库里的资料在知识库的“属性”面板中编辑属性。"));
      return;
    }
    let snapshot: PropertySnapshot;
    try {
      snapshot = await commands.knowledge_local_properties_read({ stableId: doc.stableId, sessionId: doc.sessionId });
    } catch (error) {
      element.append(h("p", { class: "muted" }, readerSentence(error)));
      return;
    }
    const kinds = new Map(snapshot.fields.map((f) => [f.key, f.kind]));
    const rows = editableProperties(snapshot);
    if (rows.length === 0) element.append(h("p", { class: "muted" }, "这份资料没有可以编辑的属性。"));
    for (const row of rows) {
      const input = h("input", { type: "text", value: row.value, "data-key": row.key }) as HTMLInputElement;
      input.addEventListener("change", () =>
        void commands.knowledge_local_properties_patch({
          stableId: doc.stableId,
          sessionId: doc.sessionId,
          expectedRevision: snapshot.manifestRevision,
          expectedSource: snapshot.sourceHash,
          action: { action: "setValue", key: row.key, value: propertyValue(kinds.get(row.key) ?? "text", input.value) },
        })
          .catch((error: unknown) => notify(readerSentence(error), "error", "属性没有保存"))
          .then(() => refresh()),
      );
      element.append(h("label", {}, h("span", {}, row.label), input));
    }
  }

  return { element, refresh };
}
