// Every command the UI sends to the desktop core, with what it takes and
// what it answers, in one table. Screens call `commands.<name>(args)` and never
// spell a command's name, so one search finds every caller and a wrong
// argument is a type error. The desktop tests read the rows below and fail
// when one is not called from a screen.
import { call } from "./bridge";
import type { ConversionJob } from "./wire/tasks";
import type { ImportedImage, MediaReceipt } from "./wire/notes";
import type { FileAction, PromptOffer, ReaderFileMetadata, ReaderFileRef } from "./wire/reader";
import type { RevisionPersistence, SaveReceipt } from "./wire/tasks";
import type { ConversionResult, CraftReceipt, InspectReply, TaskRecord } from "./wire/tasks";
import type { CraftFile } from "./wire/tasks";
import type { Consent } from "./wire/tasks";
import type { TaskEventsReply } from "./wire/tasks";
import type { SaveStatusReply } from "./wire/tasks";
import type { Facts } from "./wire/tasks";
import type { VerifierJob } from "./wire/tasks";
import type { AttachmentStage, DirectoryGrant, RecentDirectory } from "./wire/agent";
import type { JobRecord } from "./wire/agent";
import type { QuickDocument } from "./wire/agent";
import type { DocumentContent, MoveFolder, NavigationOrder, ObjectRef, SearchResponse, TrashEntry, TreeNode, VaultEntry, WriteOutcome } from "./wire/vault";
import type { Opened, Sheet } from "./wire/vault";
import type { LibraryRef } from "./wire/datasets";
import type { ExternalPreview, SourceSelection } from "./wire/datasets";
import type { BinaryContent, CatalogProjection, CreateReceipt, FileEditorOpened, ObservedTarget, RecoveryReceipt, ReferenceReceipt, SaveAnswer, SaveInput } from "./wire/file-editors";
import type { CanvasReference } from "./wire/file-editors";
import type { EditorKind } from "./wire/file-editors";
import type { TableLayoutSnapshot } from "./wire/file-editors";
import type { Mirror } from "./wire/extensions";
import type { ExtractionJob, IndexIssue } from "./wire/extraction";
import type { ExtractionResult } from "./wire/extraction";
import type { PropertySnapshot } from "./wire/notes";
import type { PropertyAction } from "./wire/notes";
import type { DocumentVersion, RevisionDraftReceipt, RevisionDraftState } from "./wire/notes";
import type { Snapshot as PropertyListing } from "./wire/vault";
import type { DrainResult, ReaderPdfSelection } from "./wire/reader";
import type { AnnotationDeleteCommand, AnnotationRecord, AnnotationSaveCommand, PropertySnapshot as LocalPropertySnapshot, ReadingQueueEntry } from "./wire/reader";
import type { ClipHistoryState } from "./wire/reader";
import type { Step, StepResult } from "./wire/test-driver";

// A row's types only; the name is its key.
interface Row<A, R> {
  readonly args: A;
  readonly result: R;
}
// A command that routes to a method named in its arguments: the reply's type
// depends on the method, so the caller names it.
interface Routed<A> {
  readonly routed: A;
}
const row = <A, R>() => ({}) as Row<A, R>;
const routed = <A>() => ({}) as Routed<A>;

type Invoke<T> =
  T extends Routed<infer A>
    ? <R = unknown>(args: A) => Promise<R>
    : T extends Row<infer A, infer R>
      ? [A] extends [void]
        ? () => Promise<R>
        : (args: A) => Promise<R>
      : never;

// Module-local: each command function's name, written once when the table is built and read by nameOf.
const names = new WeakMap<object, string>();

function table<T extends Record<string, Row<unknown, unknown> | Routed<unknown>>>(rows: T): { readonly [K in keyof T]: Invoke<T[K]> } {
  const bound: Record<string, (args?: Record<string, unknown>) => Promise<unknown>> = {};
  for (const name of Object.keys(rows)) {
    bound[name] = (args) => call(name, args);
    names.set(bound[name], name);
  }
  return bound as { readonly [K in keyof T]: Invoke<T[K]> };
}

// The wire name of a row, for a failure raised before the command is sent.
export function nameOf(command: object): string {
  return names.get(command) ?? "";
}

export const commands = table({
  accept_dropped_reader_pdf: row<{ path: string }, ReaderPdfSelection>(),
  account_api: routed<{ request: { operation: string; params: Record<string, unknown> }; expectedEnvironment: string }>(),
  account_auth_cancel_sign_in: row<void, unknown>(),
  account_auth_open_profile: row<void, unknown>(),
  account_auth_sign_in: row<{ expectedEnvironment: string }, unknown>(),
  account_auth_sign_out: row<void, unknown>(),
  account_avatar_pick: row<void, { data: string; media_type: string } | null>(),
  account_native_auth: routed<{ request: { operation: string; params: Record<string, unknown> }; expectedEnvironment: string }>(),
  account_runtime_enabled: row<{ expectedEnvironment: string }, boolean>(),
  agent_attachment_original: row<{ conversationId: string; sourceRef: string }, string | null>(),
  agent_rpc: routed<{ method: string; input: Record<string, unknown> }>(),
  annotation_list: row<{ stableId: string }, AnnotationRecord[]>(),
  approve_agent_directory: row<{ conversationId: string; path: string; mode: "read" | "readWrite" }, DirectoryGrant>(),
  approve_agent_vault_directory: row<{ conversationId: string; rootRef: string }, unknown>(),
  cancel_zip_operations: row<{ sessionId: string; close: boolean }, unknown>(),
  commit_agent_attachment: row<{ conversationId: string; sourceRef: string; segments: { text: string }[] }, unknown>(),
  complete_reader_open_intent: row<{ intentItemId: string }, unknown>(),
  conversion_export: row<{ source: unknown; target: string }, ConversionResult>(),
  conversion_pdf_ready: row<{ docx: boolean; error?: string }, unknown>(),
  conversion_pdf_take: row<void, ConversionJob>(),
  craft_save_delivery: row<{ command: { artifactId: string; revision: number; title: string; files: CraftFile[] } }, CraftReceipt>(),
  credential_previews: row<void, Record<string, string>>(),
  dataset_csv_pick: row<void, { name: string; text: string } | null>(),
  dataset_csv_save: row<{ text: string }, boolean>(),
  dataset_external_pick: row<void, ExternalPreview | null>(),
  dataset_pick: row<void, LibraryRef | null>(),
  dataset_rpc: routed<{ request: Record<string, unknown> }>(),
  dataset_source_pick: row<{ tableOnly: boolean }, SourceSelection | null>(),
  decode_readonly_workbook: row<{ bytes: number[] }, { sheets: Sheet[] }>(),
  delete_annotation_thread: row<{ command: AnnotationDeleteCommand }, unknown>(),
  desktop_startup_frame_ready: row<void, unknown>(),
  desktop_window_session_read: row<void, unknown>(),
  desktop_window_session_write: row<{ session: unknown }, null>(),
  discard_agent_attachment: row<{ conversationId: string; sourceRef: string }, unknown>(),
  drain_reader_open_intents: row<void, DrainResult[]>(),
  editor_copy_rich_text: row<{ html: string; text: string }, boolean>(),
  editor_export_document: row<{ format: string; name: string; bytes: number[] }, boolean>(),
  editor_print_document: row<{ title: string; html: string }, unknown>(),
  export_zip_view: row<{ sessionId: string; folderName: string; path?: string }, boolean>(),
  fail_reader_open_intent: row<{ intentItemId: string; errorCode: string }, unknown>(),
  feed_rpc: routed<{ method: string; input: unknown }>(),
  forget_recent_agent_directory: row<{ path: string }, unknown>(),
  knowledge_canvas_issue_reference: row<{ recentId: string; relPath: string }, ReferenceReceipt>(),
  knowledge_canvas_resolve_reference: row<{ recentId: string; reference: CanvasReference }, ReferenceReceipt>(),
  knowledge_confirm_home_vault: row<{ disposition: "accept-proposal" | "create-fresh" | "pick" }, { vault: VaultEntry; created: boolean } | null>(),
  knowledge_cross_vault_move: routed<{ command: { action: string; request: Record<string, unknown>; plan: Record<string, unknown> } } | { command: { action: string; sourceRecentId: string; operationId: string } }>(),
  knowledge_editor_catalog: row<{ recentId: string; mdOnly: boolean; includeReading: boolean }, CatalogProjection>(),
  knowledge_editor_observe_targets: row<{ recentId: string; paths: string[] }, ObservedTarget[]>(),
  knowledge_editor_read_path: row<{ recentId: string; relPath: string }, { relPath: string; text: string; hash: string; objectRef?: ObjectRef | undefined }>(),
  knowledge_editor_relation_documents: row<{ recentId: string }, { documents: { relPath: string; text: string; objectRef: ObjectRef | null; sourceHash: string }[]; complete: boolean; unreadableDocuments: number }>(),
  knowledge_file_editor_ack: row<{ sessionRef: string }, null>(),
  knowledge_file_editor_close: row<{ sessionRef: string }, null>(),
  knowledge_file_editor_create: row<{ input: { recentId: string; relPath: string; editorId: EditorKind; operationId: string; copySessionRef: string | null; bytes: number[] | null } }, CreateReceipt>(),
  knowledge_file_editor_dismiss_recovery: row<{ sessionRef: string; recoveryRef: string }, null>(),
  knowledge_file_editor_open: row<{ input: { recentId: string; stableId: string; editorId: EditorKind; modelId: string; access: "read" | "readWrite" } }, FileEditorOpened>(),
  knowledge_file_editor_preserve_recovery: row<{ sessionRef: string; baseHash: string; snapshot: string }, RecoveryReceipt>(),
  knowledge_file_editor_read: row<{ sessionRef: string }, { contentHash: string; document: BinaryContent }>(),
  knowledge_file_editor_read_recovery: row<{ sessionRef: string }, RecoveryReceipt | null>(),
  knowledge_file_editor_save: row<{ input: SaveInput }, SaveAnswer | { result: SaveAnswer }>(),
  knowledge_forget_vault: row<{ recentId: string }, null>(),
  knowledge_initial_vault: row<void, { vault: VaultEntry; documentPath: string } | null>(),
  knowledge_help_center_listed: row<void, boolean>(),
  knowledge_add_help_center: row<void, { vault: VaultEntry; documentPath: string }>(),
  knowledge_list_recent_vaults: row<void, VaultEntry[]>(),
  knowledge_local_properties_patch: row<{ stableId: string; sessionId: string; expectedRevision: number; expectedSource: string; action: { action: string; key: string; value: unknown } }, unknown>(),
  knowledge_local_properties_read: row<{ stableId: string; sessionId: string }, LocalPropertySnapshot>(),
  knowledge_local_properties_retained: row<void, { documents?: Record<string, unknown> | undefined; customDefinitions?: unknown[] | undefined }>(),
  knowledge_pending_vault_moves: row<void, unknown>(),
  knowledge_pick_vault: row<void, VaultEntry | null>(),
  knowledge_read_preview_asset: row<{ recentId: string; stableId: string; sourceVersion: string; relativeLocator: string }, { bytes: number[]; mime: string }>(),
  knowledge_rename_recent_vault: row<{ recentId: string; displayName: string }, VaultEntry | null>(),
  knowledge_resolve_home_vault: row<void, { state: string; vault: VaultEntry }>(),
  knowledge_reveal_vault: row<{ recentId: string; relPath: string }, unknown>(),
  knowledge_search: row<{ recentId: string; query: string; lane: string; limit?: number }, (SearchResponse & { indexIssues?: IndexIssue[] }) | null>(),
  knowledge_search_complete_extraction: row<{ recentId: string; relPath: string; stableId: string; sourceHash: string; result: ExtractionResult }, boolean>(),
  knowledge_search_next_extraction: row<{ recentId: string }, ExtractionJob | null>(),
  knowledge_vault_checkpoint_version: row<{ recentId: string; stableId: string; expectedHash: string; source: "manual" | "external" }, DocumentVersion | null>(),
  knowledge_vault_copy_path: row<{ recentId: string; relPath: string; absolute: boolean }, unknown>(),
  knowledge_vault_create: row<{ command: { recentId: string; relPath: string; text: string; exclusive: boolean } }, { relPath: string; objectRef: ObjectRef; hash: string }>(),
  knowledge_vault_create_folder: row<{ command: { recentId: string; parentPath: string | null; name: string } }, { relPath: string }>(),
  knowledge_vault_duplicate: row<{ command: { stableId: string; recentId: string } | { recentId: string; relPath: string } }, { relPath: string }>(),
  knowledge_vault_import_image_attachments: row<{ command: { recentId: string; stableId: string; attachments: { fileName: string; mimeType: string; bytesBase64: string }[] } }, { outcome: string; attachments: ImportedImage[] }>(),
  knowledge_vault_list: row<{ recentId: string; subPath: string | null }, TreeNode[]>(),
  knowledge_vault_list_move_folders: row<{ recentId: string; subPath: string | null; excludeSubtree: string | null }, MoveFolder[]>(),
  knowledge_vault_list_trash: row<{ recentId: string }, TrashEntry[]>(),
  knowledge_vault_list_versions: row<{ recentId: string; stableId: string }, { versions: DocumentVersion[]; warning: string | null }>(),
  knowledge_vault_move: row<{ command: { stableId: string; recentId: string; destinationPath: string } | { recentId: string; relPath: string; destinationPath: string } }, { relPath: string; previousRelPath: string }>(),
  knowledge_vault_open_tabra: row<{ recentId: string; stableId: string; sourceVersion: string; contentDigest: string }, { sessionId: string }>(),
  knowledge_vault_open_video: row<{ command: { recentId: string; stableId: string; relPath: string } }, MediaReceipt>(),
  knowledge_vault_open_video_external: row<{ leaseId: string }, unknown>(),
  knowledge_vault_pick_video: row<{ recentId: string; stableId: string; mediaKind?: "video" | "audio" }, { relPath: string; posterPath: string | null; title: string } | null>(),
  knowledge_vault_pin_version: row<{ recentId: string; stableId: string; versionId: string; pinned: boolean }, unknown>(),
  knowledge_vault_properties_list: row<{ recentId: string }, PropertyListing[]>(),
  knowledge_vault_properties_patch: row<{ recentId: string; stableId: string; expectedRevision: number; expectedSource: string; action: PropertyAction }, PropertySnapshot>(),
  knowledge_vault_properties_read: row<{ recentId: string; stableId: string }, PropertySnapshot>(),
  knowledge_vault_purge: row<{ recentId: string; trashId: string; force: boolean }, { outcome: string }>(),
  knowledge_vault_read: row<{ recentId: string; stableId: string }, DocumentContent>(),
  knowledge_vault_read_bytes: row<{ recentId: string; stableId: string | null }, { bytes: number[]; revisionHint: string; relPath: string }>(),
  knowledge_vault_read_image_attachment: row<{ command: { recentId: string; stableId: string; relPath: string } }, { mimeType: string; bytesBase64: string }>(),
  knowledge_vault_read_navigation_order: row<{ recentId: string }, NavigationOrder>(),
  knowledge_vault_read_revision_draft: row<{ recentId: string; stableId: string }, RevisionDraftReceipt | null>(),
  knowledge_vault_read_table_layout: row<{ recentId: string; stableId: string }, TableLayoutSnapshot | null>(),
  knowledge_vault_read_trash: row<{ recentId: string; trashId: string }, { [key: string]: unknown; bytes: number[] }>(),
  knowledge_vault_read_version: row<{ recentId: string; stableId: string; versionId: string }, { version: DocumentVersion; text: string }>(),
  knowledge_vault_read_version_bytes: row<{ recentId: string; stableId: string; versionId: string }, { bytes: number[] }>(),
  knowledge_vault_reconcile: row<{ recentId: string }, unknown>(),
  knowledge_vault_release_video: row<{ leaseId: string }, unknown>(),
  knowledge_vault_remove: row<{ command: { stableId: string; recentId: string } | { recentId: string; relPath: string } }, { relPath: string; trashId: string }>(),
  knowledge_vault_rename: row<{ command: { stableId: string; recentId: string; newName: string } | { recentId: string; relPath: string; newName: string } }, { relPath: string; previousRelPath: string }>(),
  knowledge_vault_restore: row<{ recentId: string; trashId: string }, { outcome: string; relPath: string }>(),
  knowledge_vault_restore_version: row<{ recentId: string; stableId: string; versionId: string; beforeHash: string }, { write: { outcome: string } }>(),
  knowledge_vault_set_show_hidden: row<{ recentId: string; showHidden: boolean }, { recentId: string; showHidden: boolean }>(),
  knowledge_vault_system_open: row<{ recentId: string; relPath: string }, unknown>(),
  knowledge_vault_watch_start: row<{ recentId: string }, null>(),
  knowledge_vault_watch_stop: row<{ recentId: string }, boolean>(),
  knowledge_vault_write: row<{ recentId: string; stableId: string; text: string; beforeHash: string }, WriteOutcome>(),
  knowledge_vault_write_navigation_order: row<{ recentId: string; folder: string; children: string[]; expectedRevision: string }, NavigationOrder>(),
  knowledge_vault_write_revision_draft: row<{ recentId: string; stableId: string; snapshot: RevisionDraftState; expectedToken?: string }, RevisionDraftReceipt>(),
  knowledge_vault_write_table_layout: row<{ recentId: string; stableId: string; snapshot: TableLayoutSnapshot }, null>(),
  list_recent_agent_directories: row<void, RecentDirectory[]>(),
  open_external_url: row<{ url: string }, unknown>(),
  open_reader_pdf_by_id: row<{ stableId: string }, ReaderPdfSelection>(),
  open_zip_view: row<{ bytes: number[] }, Opened>(),
  quick_command_configuration_read: row<void, { revision: string; value: unknown }>(),
  quick_command_configuration_write: row<{ value: QuickDocument; expectedRevision: string }, string>(),
  quick_command_icon_pick: row<void, { ref: string } | null>(),
  quick_command_icon_read: row<{ reference: string }, { ref: string; mimeType: string; bytes: number[] }>(),
  read_agent_attachment_chunk: row<{ conversationId: string; sourceRef: string; offset: number }, number[]>(),
  read_zip_entry: row<{ sessionId: string; path: string }, ArrayBuffer>(),
  reader_clip_history_list: row<void, ClipHistoryState[]>(),
  reader_clip_history_save: row<{ command: ClipHistoryState }, unknown>(),
  reader_clip_recent_remove: row<{ stableId: string }, unknown>(),
  reader_default_handler_acknowledge: row<{ promptId: string }, boolean>(),
  reader_default_handler_decide: row<{ typeKey: string; decision: "dismiss" | "remind-later" | "never" }, unknown>(),
  reader_default_handler_prepare: row<{ intentId: string }, PromptOffer | null>(),
  reader_default_handler_set: row<{ typeKey: string }, unknown>(),
  reader_default_handler_status: row<{ typeKey: string }, { canSet: boolean; defaultStatus: string }>(),
  reader_file_action: row<{ request: ReaderFileRef; action: FileAction; stem: string | null }, ReaderFileMetadata>(),
  reader_file_capabilities: row<{ request: ReaderFileRef }, { relativePathAvailable: boolean; fileUrl?: string }>(),
  reader_history_list: row<void, ReadingQueueEntry[]>(),
  reader_open_intent_count: row<void, number>(),
  reader_open_media: row<{ sessionId: string }, { leaseId: string; mimeType: string }>(),
  reader_pdf_bytes: row<{ sessionId: string }, ArrayBuffer>(),
  reader_pdf_status: row<{ sessionId: string }, unknown>(),
  reader_read_preview_asset: row<{ sessionId: string; relativeLocator: string }, { bytes: number[]; mime: string }>(),
  reconnect_reader_pdf: row<{ stableId: string }, ReaderPdfSelection | null>(),
  release_reader_pdf: row<{ sessionId: string }, unknown>(),
  remove_reader_recent: row<{ stableId: string }, unknown>(),
  reveal_agent_message_directory: row<{ conversationId: string; messageId: string; locatorRef: string }, unknown>(),
  save_annotation_thread: row<{ command: AnnotationSaveCommand }, unknown>(),
  save_reader_history: row<{ command: { stableId: string; title: string; displayPath: string; byteSize: number; modifiedMs: number; revisionHint: string; pageCount: number; pinned: boolean; inRecent: boolean; lastPage: number; scrollOffset: number; zoom: number; intentItemId: string } }, unknown>(),
  select_agent_attachment: row<{ conversationId: string }, AttachmentStage | null>(),
  select_agent_directory: row<{ conversationId: string; mode: "read" | "readWrite" }, DirectoryGrant | null>(),
  select_reader_pdf: row<void, ReaderPdfSelection | null>(),
  stage_credential: routed<{ secret: string; input: { kind: string; target: Record<string, unknown> } }>(),
  tabra_abort: row<{ requestId: string }, unknown>(),
  tabra_active_task: row<{ sessionId: string; runId: string }, { task: TaskRecord | null }>(),
  tabra_answer_consent: row<{ consentId: string; approved: boolean }, unknown>(),
  tabra_begin: row<{ sessionId: string; kind: string; assignments: unknown[]; requestId: string; retryOfJobId?: string }, TaskRecord>(),
  tabra_cancel: row<{ jobId: string }, unknown>(),
  tabra_choose: row<{ jobId: string; revision: number; choice: unknown }, unknown>(),
  tabra_events: row<{ taskId: string; afterSequence: number }, TaskEventsReply>(),
  tabra_inspect: row<{ sessionId: string }, InspectReply>(),
  tabra_pending_consents: row<void, Consent[]>(),
  tabra_persist_revision: row<{ sessionId: string; jobId: string; reviewRevision: number; operationId: string }, RevisionPersistence | null>(),
  tabra_query_revision_persistence: row<{ sessionId: string; jobId: string; operationId: string }, RevisionPersistence | null>(),
  tabra_query_save: row<{ openResult?: "opened" | "failed" | undefined; jobId: string; operationId: string }, SaveReceipt | null>(),
  tabra_read: row<{ jobId: string }, JobRecord>(),
  tabra_resume: row<{ sessionId: string; taskId: string }, TaskRecord>(),
  tabra_save: row<{ sessionId: string; jobId: string; reviewRevision: number; operationId: string }, SaveReceipt | null>(),
  tabra_save_status: row<{ jobId: string; reviewRevision: number; operationId: string }, SaveStatusReply>(),
  tabra_stage: row<{ sessionId: string; jobId: string }, unknown>(),
  tabra_task: row<{ sessionId: string; taskId: string }, TaskRecord>(),
  tabra_templates: row<{ action: "list" } | { action: "query"; jobId: string } | { action: "review"; jobId: string; revision: number; review: unknown } | { action: "save"; sessionId: string; jobId: string; revision: number }, unknown>(),
  tabra_verifier_complete: row<{ result: Record<string, unknown> }, unknown>(),
  tabra_verifier_progress: row<{ stage: string; facts: Facts } | { stage: string }, unknown>(),
  tabra_verifier_take: row<void, VerifierJob>(),
  test_loopback_origin: row<{}, unknown>(),
  test_ui_driver_next: row<{ step: number }, Step | { pending: true } | null>(),
  test_ui_driver_reply: row<{ step: number; result: StepResult }, unknown>(),
  update_reader_history_state: row<{ command: { stableId: string; pinned: boolean; inRecent: boolean; lastPage: number; scrollOffset: number; zoom: number } }, unknown>(),
  upload_agent_attachment: row<{ conversationId: string; name: string; size: number; sourceRef: string | null; offset: number; bytes: number[] }, AttachmentStage>(),
  vault_annotation_delete: row<{ recentId: string; stableId: string; sourceVersion: string; command: AnnotationDeleteCommand }, unknown>(),
  vault_annotation_list: row<{ recentId: string; stableId: string; sourceVersion: string }, AnnotationRecord[]>(),
  vault_annotation_save: row<{ recentId: string; stableId: string; sourceVersion: string; command: AnnotationSaveCommand }, unknown>(),
  vesko_remote_cancel: row<void, unknown>(),
  vesko_remote_install: row<{ packageId: string; version: string; mirror: Mirror }, { version?: unknown }>(),
  vesko_remote_offers: row<void, unknown>(),
  vesko_remote_rollback: row<{ packageId: string }, { version?: unknown }>(),
  vesko_rpc_v1: routed<{ method: string; input: unknown }>(),
  vesko_user_mcp_command: row<{ operation: string; input: Record<string, unknown> }, Record<string, unknown>>(),
  vesko_user_package_command: row<{ operation: string; input: Record<string, unknown> }, unknown>(),
  vesko_user_package_pick: row<{ kind: "folder" | "file" }, Record<string, unknown> | null>(),
});
