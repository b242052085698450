// Typed wrappers of the file-editor, table-layout, editor-catalog and
// canvas-reference commands.
import { commands } from "../commands";
import type { ObjectRef, WriteConflict } from "../wire/vault";
import type { CanvasReference } from "../wire/file-editors";
import type { TableLayoutSnapshot } from "../wire/file-editors";
import type { CellPatch } from "../wire/file-editors";
import type { EditorKind } from "../wire/file-editors";
import type { SaveAnswer, SaveInput } from "../wire/file-editors";

export const editorApi = {
  open: (recentId: string, stableId: string, editorId: EditorKind, modelId: string, access: "read" | "readWrite") =>
    commands.knowledge_file_editor_open({ input: { recentId, stableId, editorId, modelId, access } }),
  ack: (sessionRef: string) => commands.knowledge_file_editor_ack({ sessionRef }),
  read: (sessionRef: string) => commands.knowledge_file_editor_read({ sessionRef }),
  save: (input: SaveInput) => commands.knowledge_file_editor_save({ input }),
  create: (recentId: string, relPath: string, editorId: EditorKind, operationId: string, copySessionRef: string | null = null, bytes: number[] | null = null) =>
    commands.knowledge_file_editor_create({ input: { recentId, relPath, editorId, operationId, copySessionRef, bytes } }),
  close: (sessionRef: string) => commands.knowledge_file_editor_close({ sessionRef }),
  preserve: (sessionRef: string, baseHash: string, snapshot: string) =>
    commands.knowledge_file_editor_preserve_recovery({ sessionRef, baseHash, snapshot }),
  readRecovery: (sessionRef: string) => commands.knowledge_file_editor_read_recovery({ sessionRef }),
  dismissRecovery: (sessionRef: string, recoveryRef: string) =>
    commands.knowledge_file_editor_dismiss_recovery({ sessionRef, recoveryRef }),

  readLayout: (recentId: string, stableId: string) => commands.knowledge_vault_read_table_layout({ recentId, stableId }),
  writeLayout: (recentId: string, stableId: string, snapshot: TableLayoutSnapshot) =>
    commands.knowledge_vault_write_table_layout({ recentId, stableId, snapshot }),

  catalog: (recentId: string, includeReading: boolean) =>
    commands.knowledge_editor_catalog({ recentId, mdOnly: false, includeReading }),
  readPath: (recentId: string, relPath: string) =>
    commands.knowledge_editor_read_path({ recentId, relPath }),
  observeTargets: (recentId: string, paths: string[]) => commands.knowledge_editor_observe_targets({ recentId, paths }),
  relationDocuments: (recentId: string) =>
    commands.knowledge_editor_relation_documents({ recentId }),

  issueReference: (recentId: string, relPath: string) => commands.knowledge_canvas_issue_reference({ recentId, relPath }),
  resolveReference: (recentId: string, reference: CanvasReference) =>
    commands.knowledge_canvas_resolve_reference({ recentId, reference }),
};

// The save's answer, whether it comes bare or inside the commit's record.
export function saveAnswer(raw: SaveAnswer | { result: SaveAnswer }): SaveAnswer {
  return raw && typeof raw === "object" && "result" in raw ? raw.result : raw;
}
