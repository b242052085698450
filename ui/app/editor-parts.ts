// What the editor session holds of the two editors it shows, and all its
// readers reach through it: the Markdown editor (editor.ts) and the open
// file editor's tab (editors/editor-tab.ts). Types only, so the session
// stands below the editors it is handed.
import type { EditorView } from "@codemirror/view";

export interface NoteEditor {
  readonly view: EditorView;
  text(): string;
  load(text: string, cursor?: number): void;
  select(from: number, to: number): void;
  focus(): void;
}

export interface LiveFileEditor {
  readonly element: HTMLElement;
  readonly stableId: string;
  readonly choice: { readonly id: string };
  statusElement(): HTMLElement;
  focus(): void;
  save(): Promise<void>;
  mayClose(): Promise<boolean>;
  close(): Promise<void>;
}
