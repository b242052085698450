// What the window tests' driver steps carry.

export interface Step {
  action: "click" | "dblclick" | "fill" | "text" | "count" | "wait" | "key" | "editor-text" | "editor-type" | "editor-set" | "attr" | "drop" | "frame" | "scroll" | "reveal" | "rect" | "choose" | "open-timed" | "paint-timed" | "prop" | "media" | "tree-rows" | "progress-cycle" | "editor-coords" | "editor-caret" | "revision-draft" | "wrapped-buttons" | "key-latency" | "textarea-probe" | "insert-text" | "focused" | "caret-blink" | "stored-drafts" | "catch-up-timed" | "reload" | "drag-to" | "scroll-frames" | "layout-faults";
  selector?: string;
  value?: string;
  text?: string;
  key?: string;
  ctrl?: boolean;
  shift?: boolean;
  timeoutMs?: number;
  name?: string;
  target?: string;
  zone?: "before" | "after" | "into";
  replace?: boolean;
}

export type StepResult = { ok: unknown } | { error: string };
