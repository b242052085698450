// One open file editor: its native session, the surface that draws the
// file, saves through the commit journal, the crash snapshot kept while
// edits are unsaved, and the bars that tell the person about the read-only
// state, a conflict with the disk, or a snapshot left by a crash.
import { clear, confirmDialog, h, notify } from "../dom";
import { errorSentence, sentenceFor } from "../errors";
import { editorApi, saveAnswer } from "./api";
import type { FileEditorOpened, RecoveryReceipt } from "../wire/file-editors";
import { AsideCopy, UNSAVED_CLOSE_ACTION, UNSAVED_CLOSE_NOTE, UNSAVED_CLOSE_TITLE, refusedSaveNote } from "./aside-copy";
import { managedEditor, modelIdOf, type OpenChoice } from "./choice";
import type { Candidate, Surface, SurfaceHost } from "./surface";
import { CONFLICT_NOTE, READ_ONLY_NOTE, RECOVERY_NOTE, RECOVERY_STALE_NOTE, STATE_LABELS, afterWrite, type EditorState } from "./tab-state";

export const EDITOR_AUTOSAVE_MS = 1500;
export const PRESERVE_MS = 500;

export type SurfaceFactory = (choice: OpenChoice, bytes: Uint8Array, host: SurfaceHost, stableId: string) => Promise<Surface>;

export class EditorTab {
  readonly element: HTMLElement;
  readonly stableId: string;
  relPath: string;
  readonly choice: OpenChoice;
  state: EditorState = "clean";
  onState: (tab: EditorTab) => void = () => {};
  private readonly recentId: string;
  private sessionRef = "";
  private hash = "";
  private surface!: Surface;
  private readonly bar: HTMLElement;
  private readonly status: HTMLElement;
  private readonly body: HTMLElement;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private preserveTimer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> | null = null;
  private editSeq = 0;
  private readonly aside = new AsideCopy();
  private closed = false;

  constructor(recentId: string, stableId: string, relPath: string, choice: OpenChoice) {
    this.recentId = recentId;
    this.stableId = stableId;
    this.relPath = relPath;
    this.choice = choice;
    this.status = h("span", { id: "file-editor-state", class: "save-state" });
    this.bar = h("div", { id: "file-editor-bar", class: "file-editor-bar", hidden: true });
    this.body = h("div", { class: "file-editor-body" });
    this.element = h("section", { id: "file-editor", class: `file-editor surface-${choice.surface}`, "data-stable-id": stableId, "data-path": relPath },
      this.bar, this.body);
  }

  get readOnly(): boolean {
    return this.choice.access === "read";
  }

  statusElement(): HTMLElement {
    return this.status;
  }

  async open(make: SurfaceFactory, host: Omit<SurfaceHost, "changed">): Promise<void> {
    const kind = managedEditor(this.relPath);
    if (!kind) throw new Error("knowledge_file_editor_scope_denied");
    const opened: FileEditorOpened = await editorApi.open(this.recentId, this.stableId, kind, modelIdOf(this.choice.surface), this.choice.access);
    this.sessionRef = opened.sessionRef;
    try {
      await editorApi.ack(this.sessionRef);
      this.hash = opened.contentHash;
      this.relPath = opened.document.relPath;
      this.surface = await make(this.choice, new Uint8Array(opened.document.bytes), { ...host, changed: () => this.changed() }, this.stableId);
    } catch (error) {
      // The open's own error is thrown below; the close only frees the session sooner.
      await editorApi.close(this.sessionRef).catch(() => undefined);
      throw error;
    }
    clear(this.body);
    this.body.append(this.surface.element);
    this.surface.setReadOnly(this.readOnly);
    this.setState(this.readOnly ? "read-only" : "clean");
    if (this.readOnly) this.showBar(READ_ONLY_NOTE, []);
    await this.offerRecovery();
  }

  focus(): void {
    this.surface?.focus();
  }

  private setState(state: EditorState): void {
    this.state = state;
    this.status.textContent = STATE_LABELS[state];
    this.status.dataset.state = state;
    this.onState(this);
  }

  private showBar(text: string, actions: { id: string; label: string; primary?: boolean; run: () => void }[], kind = "info"): void {
    clear(this.bar);
    this.bar.hidden = false;
    this.bar.dataset.kind = kind;
    this.bar.append(h("span", { class: "file-editor-note" }, text),
      ...actions.map((a) => h("button", { class: `btn ${a.primary ? "btn-primary" : "btn-ghost"}`, "data-action": a.id, onclick: () => a.run() }, a.label)));
  }

  private hideBar(): void {
    if (this.readOnly) this.showBar(READ_ONLY_NOTE, []);
    else {
      clear(this.bar);
      this.bar.hidden = true;
    }
  }

  // A snapshot left by a crash or a closed window, offered before anything else.
  private async offerRecovery(): Promise<void> {
    let receipt: RecoveryReceipt | null;
    try {
      receipt = await editorApi.readRecovery(this.sessionRef);
    } catch (error) {
      notify(errorSentence(error), "error", "无法读取未保存的更改");
      return;
    }
    if (!receipt) return;
    const found = receipt;
    const stale = found.state.baseHash !== this.hash;
    const actions = [
      { id: "recovery-restore", label: "恢复更改", primary: true, run: () => void this.takeRecovery(found) },
      ...(this.readOnly ? [] : [{ id: "recovery-dismiss", label: "丢弃", run: () => void this.dismissRecovery(found.recoveryRef) }]),
    ];
    this.showBar(stale ? RECOVERY_STALE_NOTE : RECOVERY_NOTE, actions, "recovery");
  }

  private async takeRecovery(receipt: RecoveryReceipt): Promise<void> {
    try {
      this.surface.restore(receipt.state.snapshot);
    } catch {
      notify("保留的更改无法读出，它可能来自更早的版本。可以丢弃它。", "error", "无法恢复");
      return;
    }
    this.aside.stored(receipt.recoveryRef, this.editSeq);
    this.hideBar();
    if (!this.readOnly) this.changed();
  }

  private async dismissRecovery(recoveryRef: string): Promise<void> {
    try {
      await editorApi.dismissRecovery(this.sessionRef, recoveryRef);
      if (this.aside.recoveryRef === recoveryRef) this.aside.dropped();
      this.hideBar();
    } catch (error) {
      notify(errorSentence(error), "error", "无法丢弃保留的更改");
    }
  }

  // An edit: kept as a snapshot soon, saved a little later.
  changed(): void {
    if (this.readOnly || this.closed) return;
    this.editSeq++;
    if (this.state !== "conflict" && this.state !== "saving") this.setState("dirty");
    if (this.preserveTimer) clearTimeout(this.preserveTimer);
    this.preserveTimer = setTimeout(() => void this.preserve(), PRESERVE_MS);
    if (this.state === "conflict") return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => void this.save(), EDITOR_AUTOSAVE_MS);
  }

  private async preserve(): Promise<void> {
    if (this.preserveTimer) clearTimeout(this.preserveTimer);
    this.preserveTimer = null;
    if (this.closed || !this.surface.dirty()) return;
    const edit = this.editSeq;
    try {
      this.aside.stored((await editorApi.preserve(this.sessionRef, this.hash, this.surface.snapshot())).recoveryRef, edit);
    } catch {
      // The edits are still on screen and a save follows; the copy is not
      // counted, so nothing tells the person it exists.
    }
  }

  // Whether the edits on screen are kept aside: a copy is taken now when
  // the last one is older than them.
  private async keptAside(): Promise<boolean> {
    if (!this.aside.holds(this.editSeq)) await this.preserve();
    return this.aside.holds(this.editSeq);
  }

  async save(): Promise<void> {
    if (this.saveTimer) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
    }
    if (this.readOnly || this.closed) return;
    while (this.saving) await this.saving;
    if (!this.surface.dirty() || this.state === "conflict") return;
    this.saving = this.write(this.hash).finally(() => (this.saving = null));
    await this.saving;
  }

  private async write(beforeHash: string): Promise<void> {
    const candidate: Candidate = this.surface.candidate();
    const seq = this.editSeq;
    this.setState("saving");
    let raw;
    try {
      raw = await editorApi.save({
        sessionRef: this.sessionRef,
        operationId: crypto.randomUUID(),
        beforeHash,
        bytes: "bytes" in candidate ? candidate.bytes : null,
        patches: "patches" in candidate ? candidate.patches : null,
        versionId: null,
      });
    } catch (error) {
      this.setState("dirty");
      notify(errorSentence(error), "error", "保存失败");
      return;
    }
    const answer = saveAnswer(raw);
    if ("error" in answer) {
      this.setState("refused");
      const sentence = sentenceFor({ code: answer.error.code, message: answer.error.message, path: answer.error.path ?? null });
      const kept = await this.keptAside();
      this.showBar(refusedSaveNote(sentence, kept), [{ id: "retry", label: "重试", run: () => { this.hideBar(); this.setState("dirty"); void this.save(); } }], "error");
      this.bar.dataset.keptAside = String(kept);
      return;
    }
    if (answer.outcome === "conflict") {
      this.setState("conflict");
      const current = answer.conflict.currentHash;
      this.showBar(CONFLICT_NOTE, [
        { id: "conflict-disk", label: "载入磁盘上的版本", run: () => void this.takeDisk() },
        { id: "conflict-mine", label: "保留我的版本", primary: true, run: () => void this.keepMine(current) },
      ], "conflict");
      return;
    }
    this.hash = answer.afterHash;
    if (answer.relPath) this.relPath = answer.relPath;
    this.surface.saved(candidate);
    const edited = this.editSeq !== seq;
    this.setState(afterWrite(edited || this.surface.dirty()));
    const ref = this.aside.recoveryRef;
    if (!edited && ref) {
      this.aside.dropped();
      // best effort: the aside is dropped; a recovery copy left behind is offered again, never applied by itself.
      await editorApi.dismissRecovery(this.sessionRef, ref).catch(() => undefined);
    }
    if (this.state === "dirty" && !this.saveTimer) this.saveTimer = setTimeout(() => void this.save(), EDITOR_AUTOSAVE_MS);
  }

  private async takeDisk(): Promise<void> {
    try {
      const now = await editorApi.read(this.sessionRef);
      await this.surface.reload(new Uint8Array(now.document.bytes));
      this.hash = now.contentHash;
      this.hideBar();
      this.setState("clean");
      const ref = this.aside.recoveryRef;
      if (ref) {
        this.aside.dropped();
        // best effort: the save went through; a recovery copy left behind is offered again, never applied by itself.
        await editorApi.dismissRecovery(this.sessionRef, ref).catch(() => undefined);
      }
    } catch (error) {
      notify(errorSentence(error), "error", "无法读取磁盘上的版本");
    }
  }

  private async keepMine(currentHash: string): Promise<void> {
    this.hideBar();
    this.saving = this.write(currentHash).finally(() => (this.saving = null));
    await this.saving;
  }

  // Before the tab closes: pending edits are saved, or else kept aside; when
  // neither could be done the person is asked, since closing loses them.
  async mayClose(): Promise<boolean> {
    if (this.closed || this.readOnly || !this.surface?.dirty()) return true;
    if (this.state !== "conflict") await this.save();
    if (!this.surface.dirty() || (await this.keptAside())) return true;
    return confirmDialog(UNSAVED_CLOSE_TITLE, UNSAVED_CLOSE_NOTE, UNSAVED_CLOSE_ACTION, true);
  }

  // Pending edits are saved first; the session ends with the tab.
  async close(): Promise<void> {
    if (this.closed) return;
    if (this.surface?.dirty() && !this.readOnly && this.state !== "conflict") await this.save();
    this.closed = true;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    if (this.preserveTimer) clearTimeout(this.preserveTimer);
    this.surface?.destroy();
    // best effort: the tab is gone and its saves are done; a session the close misses is only held longer.
    if (this.sessionRef) await editorApi.close(this.sessionRef).catch(() => undefined);
  }
}
