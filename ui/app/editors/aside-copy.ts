// The copy of a tab's unsaved edits kept aside in the vault (the crash
// snapshot), as far as the tab knows it exists: only a snapshot the core
// answered counts, and only for the edit it was taken at. A preserve that
// failed (a full disk) or has not answered yet holds nothing, so the tab
// never tells the person their edits are safe when they live only on screen.
export class AsideCopy {
  private ref: string | null = null;
  private edit = -1;

  // The stored snapshot's name, to dismiss once the edits are saved.
  get recoveryRef(): string | null {
    return this.ref;
  }

  // A preserve taken at edit `edit` answered with `ref`; one taken earlier
  // that answers late changes nothing.
  stored(ref: string, edit: number): void {
    if (edit < this.edit) return;
    this.ref = ref;
    this.edit = edit;
  }

  // The snapshot is gone (dismissed, or its edits saved).
  dropped(): void {
    this.ref = null;
    this.edit = -1;
  }

  // Whether the stored snapshot holds the edits as they stand at `edit`.
  holds(edit: number): boolean {
    return this.ref !== null && this.edit === edit;
  }
}

// The bar of a refused save: it names the kept copy only when there is one.
export function refusedSaveNote(sentence: string, keptAside: boolean): string {
  return keptAside
    ? `${sentence} 你的更改仍在这里，也已另存一份，重新打开时可以恢复。`
    : `${sentence} 你的更改只在这个窗口里，没能另存一份：关闭这个标签页会丢失它们。请先解决上面的问题，再点“重试”。`;
}

export const UNSAVED_CLOSE_TITLE = "关闭会丢失更改";
export const UNSAVED_CLOSE_NOTE = "这个文件的更改没能保存，也没能另存一份，只在这个窗口里。关闭后它们会丢失。请先解决保存的问题（例如释放磁盘空间）再点“重试”，或仍然关闭。";
export const UNSAVED_CLOSE_ACTION = "仍然关闭";
