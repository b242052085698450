// The editor's caret blinks by a timer that flips one class, not by
// CodeMirror's CSS animation: while an animation runs, WebKit composites a
// frame on every refresh, and the keys a person types wait behind those
// frames. As in GTK's own text fields, the caret stays on while keys come
// and stops blinking after a quiet spell, so an idle window draws nothing.
import type { Extension } from "@codemirror/state";
import { EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";

// Half of the 1.2 s cycle GTK and CodeMirror both use.
export const BLINK_HALF_MS = 600;
// GTK's default gtk-cursor-blink-timeout.
export const BLINK_STOP_MS = 10_000;

const CARET_OFF = "cm-caret-off";

export class CaretBlink {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private on = true;
  private flipsLeft = 0;

  constructor(private readonly show: (on: boolean) => void) {}

  // A key, a move or the focus gained: the caret shows at once and blinks anew.
  restart(focused: boolean): void {
    this.stop();
    if (!focused) return;
    this.flipsLeft = Math.ceil(BLINK_STOP_MS / BLINK_HALF_MS);
    this.timer = setTimeout(() => this.flip(), BLINK_HALF_MS);
  }

  // Ends with the caret on, so a stopped blink never leaves it hidden.
  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.set(true);
  }

  private flip(): void {
    this.timer = null;
    this.set(!this.on);
    if (--this.flipsLeft <= 0 && this.on) return;
    this.timer = setTimeout(() => this.flip(), BLINK_HALF_MS);
  }

  private set(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    this.show(on);
  }
}

// For an editor with drawSelection(): its cursor layer blinks by CaretBlink.
export function caretBlink(): Extension {
  const plugin = ViewPlugin.fromClass(
    class {
      readonly blink: CaretBlink;
      constructor(view: EditorView) {
        // The layer is looked up when the caret flips: it may be drawn after this plugin starts.
        this.blink = new CaretBlink((on) => view.scrollDOM.querySelector(":scope > .cm-cursorLayer")?.classList.toggle(CARET_OFF, !on));
        this.blink.restart(view.hasFocus);
      }
      update(u: ViewUpdate): void {
        if (u.docChanged || u.selectionSet || u.focusChanged) this.blink.restart(u.view.hasFocus);
      }
      destroy(): void {
        this.blink.stop();
      }
    },
  );
  const theme = EditorView.theme({
    // Important, so it also outweighs the animation name CodeMirror sets inline on every move.
    "&.cm-focused > .cm-scroller > .cm-cursorLayer": { animation: "none !important" },
    [`.cm-cursorLayer.${CARET_OFF}`]: { visibility: "hidden" },
  });
  return [plugin, theme];
}
