// The editor area's state, in one owner: the note open in the editor (or the
// file editor shown in its place), the revision draft edited over it, the
// pending autosave, unsaved drafts, and the editor itself once it has loaded.
// The editor area's modules (editor-pane.ts, revision-mode.ts,
// draft-keeper.ts, editors/host.ts) change it through the methods below;
// every other area reads it, hears of changes through subscribe() and asks
// for what is unsaved to be saved through flush().
import type { OpenDocument } from "./app-common";
import { PREVIEW_KEY } from "./app-common";
import { Drafts, type KeyValueStore } from "./drafts";
import type { LiveFileEditor, NoteEditor } from "./editor-parts";
import { NavHistory } from "./nav-history";
import type { RevisionDraftState } from "./wire/notes";

// The revision draft edited over the open note (revision-mode.ts).
export interface RevisionSession {
  recentId: string;
  stableId: string;
  // The note as it was when the draft started (the draft's baseline).
  noteText: string;
  state: RevisionDraftState;
  token: string;
  status: "saved" | "unsaved" | "saving";
  timer: ReturnType<typeof setTimeout> | null;
}

// The canvas or sheet file shown instead of a note (editors/host.ts).
export interface FileEditorState {
  stableId: string;
  relPath: string;
  state: string;
}

// The elements of the middle column the editor area draws into.
export interface EditorElements {
  readonly docPath: HTMLElement;
  readonly saveState: HTMLElement;
  readonly editorHost: HTMLElement;
  readonly previewPane: HTMLElement;
  readonly emptyState: HTMLElement;
  readonly draftBar: HTMLElement;
  readonly previewToggle: HTMLButtonElement;
}

export interface LoadedEditor {
  editor: NoteEditor;
  renderMarkdown: (text: string) => string;
}

export class EditorSession {
  readonly drafts: Drafts;
  private current: OpenDocument | null = null;
  private file: FileEditorState | null = null;
  private fileTab: LiveFileEditor | null = null;
  private draft: RevisionSession | null = null;
  private previewing: boolean;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private opens = 0;
  private loaded: LoadedEditor | null = null;
  private ready: Promise<void> | null = null;
  private readonly listeners: (() => void)[] = [];
  // Per vault: the notes opened in it, for Alt+← and Alt+→.
  private readonly histories = new Map<string, NavHistory>();

  constructor(
    readonly elements: EditorElements,
    private readonly storage: KeyValueStore | null,
    // The vault shown: a draft belongs to a note of one vault.
    private readonly shownVault: () => string | null,
    private readonly load: () => Promise<LoadedEditor>,
    // Stores what is unsaved: the note's edits, or the draft's.
    private readonly store: () => Promise<void>,
  ) {
    this.drafts = new Drafts(storage);
    this.previewing = storage?.getItem(PREVIEW_KEY) === "1";
  }

  // Read-only to its readers: a change goes through update() so subscribers hear of it.
  history(recentId: string): NavHistory {
    let h = this.histories.get(recentId);
    if (!h) this.histories.set(recentId, (h = new NavHistory()));
    return h;
  }

  get doc(): Readonly<OpenDocument> | null {
    return this.current;
  }

  get fileEditor(): Readonly<FileEditorState> | null {
    return this.file;
  }

  // Undefined until loadEditor() has resolved, as callers that only focus it expect.
  get editor(): NoteEditor {
    return this.loaded?.editor as NoteEditor;
  }

  renderMarkdown(text: string): string {
    return this.loaded ? this.loaded.renderMarkdown(text) : text;
  }

  // The editor and the Markdown renderer load after the first frame.
  loadEditor(): Promise<void> {
    this.ready ??= this.load().then((loaded) => {
      this.loaded = loaded;
    });
    return this.ready;
  }

  opened(doc: OpenDocument): void {
    this.current = doc;
  }

  closed(): void {
    this.current = null;
  }

  // The file editor live in the middle column; one at a time.
  get liveFileEditor(): LiveFileEditor | null {
    return this.fileTab;
  }

  showFile(tab: LiveFileEditor, file: FileEditorState): void {
    this.fileTab = tab;
    this.file = file;
  }

  // The shown file editor's save state or path changed; its caller draws it.
  updateFile(state: string, relPath: string): void {
    if (!this.file) return;
    this.file.state = state;
    this.file.relPath = relPath;
  }

  closedFile(): void {
    this.fileTab = null;
    this.file = null;
  }

  // A file or folder moved from `from` to `to`: the open note's path follows.
  moved(rebase: (relPath: string) => string): void {
    if (this.current) this.update(this.current, { relPath: rebase(this.current.relPath) });
  }

  // Every change of a note's save state, base hash or path goes through
  // here. Subscribers are told when the note stops or starts holding unsaved
  // text (what the tree and the tabs mark), unless `tellLater`: the first key
  // after a save has its letter painted first, and its caller tells them
  // then through changed().
  update(note: Readonly<OpenDocument>, patch: Partial<Pick<OpenDocument, "state" | "baseHash" | "relPath">>, tellLater = false): void {
    // The session's own record: readers hold it read-only.
    const doc = note as OpenDocument;
    const wasClean = doc.state === "clean";
    if (patch.state !== undefined) doc.state = patch.state;
    if (patch.baseHash !== undefined) doc.baseHash = patch.baseHash;
    if (patch.relPath !== undefined) doc.relPath = patch.relPath;
    if (!tellLater && wasClean !== (doc.state === "clean")) this.changed();
  }

  // The note's text on disk is now the one with `hash`.
  rebased(doc: Readonly<OpenDocument>, hash: string): void {
    this.update(doc, { baseHash: hash });
  }

  // The note's text on disk, taken in while it has no unsaved edits; the
  // cursor stays where it was as far as the new text allows.
  tookDiskText(doc: Readonly<OpenDocument>, hash: string, text: string): void {
    this.rebased(doc, hash);
    this.editor.load(text, Math.min(this.editor.view.state.selection.main.head, text.length));
  }

  get revision(): RevisionSession | null {
    return this.draft;
  }

  setRevision(session: RevisionSession | null): void {
    if (this.draft === session) return;
    this.draft = session;
    this.changed();
  }

  // The draft's save state as the header shows it: saving, saved, or
  // waiting to be saved again.
  revisionStatus(session: RevisionSession, status: RevisionSession["status"]): void {
    session.status = status;
    if (session === this.draft) this.changed();
  }

  // The draft edited over the open note, if it is that note's.
  inRevision(): RevisionSession | null {
    const r = this.draft;
    const vault = this.shownVault();
    return r && this.current && vault !== null && r.stableId === this.current.stableId && r.recentId === vault ? r : null;
  }

  get preview(): boolean {
    return this.previewing;
  }

  togglePreview(): void {
    this.previewing = !this.previewing;
    this.storage?.setItem(PREVIEW_KEY, this.previewing ? "1" : "0");
  }

  // One autosave pending at a time: a new one replaces the old.
  scheduleSave(save: () => void, ms: number): void {
    this.cancelSave();
    this.saveTimer = setTimeout(save, ms);
  }

  cancelSave(): void {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  // Saves what the open note holds unsaved, before another area moves,
  // renames or removes the file under it.
  flush(): Promise<void> {
    return this.store();
  }

  // Opening is asynchronous: only the latest open may show its note.
  beginOpen(): number {
    return ++this.opens;
  }

  isLatestOpen(seq: number): boolean {
    return seq === this.opens;
  }

  subscribe(listener: () => void): void {
    this.listeners.push(listener);
  }

  // The open note, or its state, changed in a way other areas show.
  changed(): void {
    for (const listener of this.listeners) listener();
  }
}
