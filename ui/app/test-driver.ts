// Drives the UI from a test through its DOM. It runs only when the program
// was started with its test commands: otherwise the first call is refused
// and the driver stays idle.
import type { TreeNode } from "./wire/vault";
import type { EditorSession } from "./editor-session";
import { dropOn, type DropHost } from "./drag-drop";
import type { FileTree } from "./file-tree";
import type { RightPanel } from "./shell/right-panel";
import type { VaultSession } from "./vault-session";
import { commands } from "./commands";
import { DRAFT_PREFIX } from "./drafts";
import { withProgress } from "./dom";
import { mountInlineMedia } from "../knowledge/media";
import { layoutFaults } from "./layout-faults";
import type { Step, StepResult } from "./wire/test-driver";

// What the driver reaches of the knowledge workspace.
export interface DrivenWorkspace extends DropHost {
  readonly session: Pick<EditorSession, "editor" | "doc">;
  readonly vaults: Pick<VaultSession, "current">;
  readonly tree: DropHost["tree"] & Pick<FileTree, "find" | "nodeAt">;
  readonly panel: Pick<RightPanel, "settled">;
  openNote(stableId: string, relPath: string): Promise<void>;
}

// "host >>> inner" reaches into an element's open shadow root (the
// reader's web pages are drawn in one).
function find(selector: string): HTMLElement {
  const [outer, ...inner] = selector.split(" >>> ");
  let el: Element | null = document.querySelector(outer!);
  for (const part of inner) el = el?.shadowRoot?.querySelector(part) ?? null;
  if (!el) throw new Error(`no element matches ${selector}`);
  return el as HTMLElement;
}

// A step's own limit when it names none: far past what a loaded machine
// takes, so only a hang reaches it (the test waits longer for the reply).
const STEP_LIMIT_MS = 120000;

// As a person would: act once the element is there, within the step's time.
async function present(selector: string, timeoutMs = STEP_LIMIT_MS): Promise<HTMLElement> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const el = document.querySelector(selector);
    if (el) return el as HTMLElement;
    if (Date.now() > deadline) throw new Error(`no element matches ${selector}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The element once it holds the focus (a real click on it may still be on its way).
async function focused(selector: string, timeoutMs = STEP_LIMIT_MS): Promise<HTMLElement> {
  const el = await present(selector, timeoutMs);
  const deadline = Date.now() + timeoutMs;
  while (document.activeElement !== el) {
    if (Date.now() > deadline) throw new Error(`${selector} never took the focus`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return el;
}

function visibleText(selector: string): string {
  return Array.from(document.querySelectorAll(selector), (e) => (e as HTMLElement).textContent ?? "").join("\n");
}

async function waitFor(step: Step): Promise<unknown> {
  const deadline = Date.now() + (step.timeoutMs ?? STEP_LIMIT_MS);
  for (;;) {
    const els = Array.from(document.querySelectorAll(step.selector!)) as HTMLElement[];
    const hit = els.find((e) => step.text === undefined || (e.textContent ?? "").includes(step.text));
    if (hit) return hit.textContent ?? "";
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${step.selector}${step.text ? ` with “${step.text}”` : ""}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Two frames: the first holds the last change; the second frame callback
// runs once that frame was painted.
function twoFrames(): Promise<void> {
  return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
}

// Resolves once an element under root holds the text: checked on each change
// of the subtree, so the moment it appears is not rounded up to a timer.
function textShown(root: Element, selector: string, want: string, timeoutMs: number): Promise<void> {
  const has = () => (document.querySelector(selector)?.textContent ?? "").includes(want);
  if (has()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const observer = new MutationObserver(() => {
      if (!has()) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve();
    });
    const timer = setTimeout(() => {
      observer.disconnect();
      reject(new Error("text never shown"));
    }, timeoutMs);
    observer.observe(root, { childList: true, subtree: true, characterData: true });
  });
}

// Each key's moment in the page, in ms since the epoch (the time origin
// plus the page's clock, read then): when its event reached the script and
// when the frame after it was painted. A driver outside stamps the keys it
// sends on the same base, so their times need no clock of the event's own.
type KeyMoments = { seen: number[]; painted: number[] };
// Module-local: the one key-latency recording a driver has started, read back only by this driver.
let keyLatency: (KeyMoments & { stop: () => void }) | null = null;

const epochNow = () => performance.timeOrigin + performance.now();

function stopKeyLatency(): KeyMoments {
  const moments = { seen: keyLatency?.seen ?? [], painted: keyLatency?.painted ?? [] };
  keyLatency?.stop();
  keyLatency = null;
  return moments;
}

export async function runStep(app: DrivenWorkspace, step: Step): Promise<StepResult> {
  try {
    switch (step.action) {
      case "click":
        (await present(step.selector!, step.timeoutMs)).click();
        return { ok: null };
      case "dblclick":
        (await present(step.selector!, step.timeoutMs)).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
        return { ok: null };
      case "fill": {
        const input = (await present(step.selector!, step.timeoutMs)) as HTMLInputElement;
        input.focus();
        input.value = step.value ?? "";
        input.dispatchEvent(new Event("input", { bubbles: true }));
        return { ok: null };
      }
      case "focused":
        // Real keys go where the focus is: a test waits for it before typing.
        await focused(step.selector!, step.timeoutMs);
        return { ok: null };
      case "insert-text": {
        // Text as an input method commits it, into the field a real click
        // focused: once that field holds the focus, at its selection (the
        // whole text with `replace`), with the beforeinput and input events
        // typing causes.
        const el = await focused(step.selector!, step.timeoutMs);
        if (step.replace) {
          if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) el.select();
          else document.execCommand("selectAll");
        }
        if (!document.execCommand("insertText", false, step.value ?? "")) throw new Error(`insert-text: ${step.selector} took no text`);
        return { ok: null };
      }
      case "text":
        return { ok: visibleText(step.selector!) };
      case "count":
        return { ok: document.querySelectorAll(step.selector!).length };
      case "attr":
        return { ok: find(step.selector!).getAttribute(step.name!) };
      case "wait":
        return { ok: await waitFor(step) };
      case "key": {
        const target = (step.selector ? await present(step.selector, step.timeoutMs) : (document.activeElement as HTMLElement | null)) ?? document.body;
        target.dispatchEvent(new KeyboardEvent("keydown", { key: step.key!, ctrlKey: !!step.ctrl, shiftKey: !!step.shift, bubbles: true, cancelable: true }));
        return { ok: null };
      }
      case "frame":
        // Two frames: the last change is laid out and painted.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return { ok: null };
      case "editor-text":
        return { ok: app.session.editor.text() };
      case "editor-type": {
        // As typing does: an input transaction at the cursor.
        const view = app.session.editor.view;
        view.focus();
        const at = view.state.selection.main.head;
        view.dispatch({ changes: { from: at, insert: step.value ?? "" }, selection: { anchor: at + (step.value ?? "").length }, userEvent: "input.type" });
        return { ok: null };
      }
      case "editor-set": {
        const view = app.session.editor.view;
        view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: step.value ?? "" }, userEvent: "input.paste" });
        return { ok: null };
      }
      case "editor-coords": {
        // Where a piece of the editor's text is on screen, for a real click on it.
        const view = app.session.editor.view;
        const at = view.state.doc.toString().indexOf(step.value ?? "");
        if (at < 0) throw new Error(`editor-coords: no “${step.value}” in the text`);
        const length = (step.value ?? "").length;
        const box = view.coordsAtPos(at + Math.floor(length / 2));
        if (box) return { ok: { x: box.left, y: (box.top + box.bottom) / 2 } };
        // Text drawn as a widget (a link away from the cursor) has no
        // positions inside it: its middle lies between its two edges.
        const start = view.coordsAtPos(at, 1);
        const end = view.coordsAtPos(at + length, -1);
        if (!start || !end) throw new Error("editor-coords: the text is not drawn");
        const x = end.left > start.left ? (start.left + end.left) / 2 : start.left + 2;
        return { ok: { x, y: (start.top + start.bottom) / 2 } };
      }
      case "caret-blink": {
        // The focused editor's caret after a move: the animations running
        // in the page, and the caret's visibility each time it changed
        // within the step's time (three changes end the watch).
        const view = app.session.editor.view;
        if (!view.hasFocus) throw new Error("caret-blink: the editor does not hold the focus");
        view.dispatch({ selection: view.state.selection });
        await twoFrames();
        const running = document.getAnimations().filter((a) => a.playState === "running").length;
        const layer = view.scrollDOM.querySelector(":scope > .cm-cursorLayer");
        if (!layer) throw new Error("caret-blink: the editor draws no cursor layer");
        const seen: string[] = [];
        const deadline = Date.now() + (step.timeoutMs ?? 15000);
        while (seen.length < 3 && Date.now() < deadline) {
          const now = getComputedStyle(layer).visibility;
          if (seen.at(-1) !== now) seen.push(now);
          await new Promise((r) => setTimeout(r, 30));
        }
        return { ok: { running, seen } };
      }
      case "stored-drafts": {
        // The unsaved texts in local storage, as a window started after a crash finds them.
        const texts: string[] = [];
        for (let i = 0; i < localStorage.length; i++) {
          const key = localStorage.key(i);
          if (key?.startsWith(DRAFT_PREFIX)) texts.push((JSON.parse(localStorage.getItem(key) ?? "{}") as { text?: string }).text ?? "");
        }
        return { ok: texts };
      }
      case "editor-caret": {
        // The cursor's line, and where it and the editor's visible area are on screen.
        const view = app.session.editor.view;
        const head = view.state.selection.main.head;
        const box = view.coordsAtPos(head);
        const area = view.scrollDOM.getBoundingClientRect();
        return { ok: { line: view.state.doc.lineAt(head).number, lineText: view.state.doc.lineAt(head).text, top: box?.top ?? null, bottom: box?.bottom ?? null, areaTop: area.top, areaBottom: area.bottom } };
      }
      case "revision-draft": {
        // A revision draft of the open note, as another session of the user
        // writes one: from the note's text as it is on disk to the step's text.
        if (!app.vaults.current || !app.session.doc) throw new Error("revision-draft: no open note");
        const doc = { recentId: app.vaults.current.recentId, stableId: app.session.doc.stableId };
        const stored = await commands.knowledge_vault_read_revision_draft(doc);
        const current = await commands.knowledge_vault_read(doc);
        const snapshot = { version: 1, mode: "live", baseline: current.text, draft: step.value ?? "", baseHash: current.hash };
        return { ok: await commands.knowledge_vault_write_revision_draft({ ...doc, snapshot, ...(stored ? { expectedToken: stored.token } : {}) }) };
      }
      case "layout-faults":
        await twoFrames();
        return { ok: layoutFaults() };
      case "wrapped-buttons": {
        // The labels of buttons in sight (found at their own middle) with a
        // piece of text running over more than one line.
        const wrapped: string[] = [];
        for (const el of Array.from(document.querySelectorAll("button"))) {
          const box = el.getBoundingClientRect();
          if (!el.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2))) continue;
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            if (!(node.textContent ?? "").trim()) continue;
            const range = document.createRange();
            range.selectNodeContents(node);
            const tops = Array.from(range.getClientRects(), (r) => r.top);
            if (tops.length > 1 && Math.max(...tops) - Math.min(...tops) > 2) {
              wrapped.push((el.textContent ?? "").trim());
              break;
            }
          }
        }
        return { ok: wrapped };
      }
      // Every scroller around the element brought to it, as a person scrolls before pointing.
      case "reveal": {
        const el = await present(step.selector!, step.timeoutMs);
        el.scrollIntoView({ block: "center", inline: "nearest" });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return { ok: null };
      }
      case "scroll": {
        const el = await present(step.selector!, step.timeoutMs);
        el.scrollTop = Number(step.value ?? 0);
        el.dispatchEvent(new Event("scroll"));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return { ok: { scrollTop: el.scrollTop, scrollHeight: el.scrollHeight, clientHeight: el.clientHeight } };
      }
      case "rect": {
        const r = (await present(step.selector!, step.timeoutMs)).getBoundingClientRect();
        return { ok: { left: r.left, top: r.top, width: r.width, height: r.height, innerWidth: window.innerWidth, innerHeight: window.innerHeight } };
      }
      case "prop":
        return { ok: (find(step.selector!) as unknown as Record<string, unknown>)[step.name!] ?? null };
      case "media": {
        // Video of the open note: picked, shown inline on a lease, played, sought.
        if (!app.vaults.current || !app.session.doc) throw new Error("media: no open note");
        const doc = { recentId: app.vaults.current.recentId, stableId: app.session.doc.stableId };
        if (step.name === "pick") return { ok: await commands.knowledge_vault_pick_video(doc) };
        if (step.name === "origin") return { ok: await commands.test_loopback_origin({}) };
        if (step.name === "mount") return { ok: (await mountInlineMedia(await present(step.selector!), doc, step.value ?? "")).element.dataset.leaseId };
        const el = (await present(step.selector!, step.timeoutMs)) as HTMLMediaElement;
        const deadline = Date.now() + (step.timeoutMs ?? STEP_LIMIT_MS);
        const until = async (done: () => boolean, what: string) => {
          while (!done()) {
            if (el.error) throw new Error(`media error ${el.error.code}: ${el.error.message}`);
            if (Date.now() > deadline) throw new Error(`media: ${what} timed out at ${el.currentTime}s, readyState ${el.readyState}`);
            await new Promise((r) => setTimeout(r, 50));
          }
        };
        if (step.name === "play") {
          el.muted = true;
          const start = el.currentTime;
          await el.play();
          await until(() => el.currentTime > start + 0.5, "play");
          el.pause();
          return { ok: el.currentTime };
        }
        if (step.name === "seek") {
          let seeked = false;
          el.addEventListener("seeked", () => (seeked = true), { once: true });
          el.currentTime = Number(step.value ?? 0);
          await until(() => seeked, "seek");
          return { ok: el.currentTime };
        }
        throw new Error(`media: unknown ${String(step.name)}`);
      }
      case "choose": {
        const el = (await present(step.selector!, step.timeoutMs)) as HTMLInputElement | HTMLSelectElement;
        el.value = step.value ?? "";
        el.dispatchEvent(new Event("change", { bubbles: true }));
        return { ok: null };
      }
      case "open-timed": {
        // From the request to open a note to the frame that paints its text;
        // with a selector, a file editor's surface to the frame that paints
        // that element (a workbook's first grid cells). What the open does
        // after that frame (the tree, the panel and their frame) is waited
        // for before the next step but not counted, so one open's trailing
        // work is not timed as part of the next.
        const relPath = step.value!;
        const node = app.tree.find(relPath) ?? (await app.tree.nodeAt(relPath));
        if (!node?.objectRef) throw new Error(`open-timed: no note at ${relPath}`);
        const selector = step.selector ?? "#editor .cm-content";
        const root = step.selector ? document.body : (document.querySelector("#editor") ?? document.body);
        const start = performance.now();
        const opened = app.openNote(node.objectRef.stableId, relPath);
        const failed = opened.then(() => null, (error: unknown) => error ?? new Error("open failed"));
        const shown = textShown(root, selector, step.text ?? "", step.timeoutMs ?? STEP_LIMIT_MS);
        const first = await Promise.race([shown.then(() => null), failed]);
        if (first !== null) throw first;
        const inPage = performance.now() - start;
        await twoFrames();
        const ms = performance.now() - start;
        await opened;
        await app.panel.settled();
        await twoFrames();
        return { ok: { ms, inPage } };
      }
      case "paint-timed": {
        // The floor under open-timed: the same text put into the page as a
        // bare block over the editor, to the frame that paints it.
        const r = (document.querySelector("#editor") ?? document.body).getBoundingClientRect();
        const start = performance.now();
        const block = document.createElement("div");
        block.className = "paint-probe";
        block.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;background:#fff;white-space:pre-wrap;overflow:hidden;z-index:10000`;
        block.textContent = step.value ?? "";
        document.body.append(block);
        await twoFrames();
        const ms = performance.now() - start;
        block.remove();
        await twoFrames();
        return { ok: ms };
      }
      case "catch-up-timed": {
        // From a click that opens a conversation (selector) to the frame that
        // paints `text` under `target`; with how often the elements of
        // `value` were put in meanwhile (each time the conversation was
        // drawn) and how many frames were painted.
        const opener = await present(step.selector!, step.timeoutMs);
        let draws = 0;
        const observer = new MutationObserver((records) => {
          for (const r of records) for (const n of r.addedNodes) if (n instanceof Element && n.matches(step.value!)) draws++;
        });
        observer.observe(document.body, { childList: true, subtree: true });
        let frames = 0;
        let counting = true;
        const tick = () => {
          if (!counting) return;
          frames++;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const start = performance.now();
        try {
          opener.click();
          await textShown(document.body, step.target!, step.text ?? "", step.timeoutMs ?? STEP_LIMIT_MS);
          const inPage = performance.now() - start;
          await twoFrames();
          return { ok: { ms: performance.now() - start, inPage, draws, frames } };
        } finally {
          counting = false;
          observer.disconnect();
        }
      }
      case "key-latency":
        // "stop" answers the moments of each key since "start", in order.
        if (step.value === "start") {
          stopKeyLatency();
          const seen: number[] = [];
          const painted: number[] = [];
          const onKey = () => {
            const i = seen.push(epochNow()) - 1;
            painted.push(Number.NaN);
            requestAnimationFrame(() => requestAnimationFrame(() => (painted[i] = epochNow())));
          };
          document.addEventListener("keydown", onKey, true);
          keyLatency = { seen, painted, stop: () => document.removeEventListener("keydown", onKey, true) };
          return { ok: null };
        }
        if (!keyLatency) throw new Error("key-latency: not started");
        await twoFrames();
        return { ok: stopKeyLatency() };
      case "textarea-probe": {
        // A plain text area over the editor, focused: the floor under the
        // editor's typing, in the same window.
        document.querySelector(".textarea-probe")?.remove();
        if (step.value !== "add") return { ok: null };
        const r = (document.querySelector("#editor") ?? document.body).getBoundingClientRect();
        const area = document.createElement("textarea");
        area.className = "textarea-probe";
        area.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:10000`;
        document.body.append(area);
        area.focus();
        return { ok: null };
      }
      case "scroll-frames": {
        // Scrolls `selector` down by `value` pixels a frame for `text`
        // frames (240 when absent) and answers the time between the frames
        // painted meanwhile; with `name` "probe" a plain list of as many rows,
        // laid out whole over the element, is scrolled instead: the floor.
        const target = await present(step.selector!, step.timeoutMs);
        let el: HTMLElement = target;
        if (step.name === "probe") {
          const r = target.getBoundingClientRect();
          el = document.createElement("div");
          el.className = "scroll-probe";
          el.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;overflow:auto;background:#fff;z-index:10000;font-size:13px`;
          el.innerHTML = Array.from({ length: 2000 }, (_, i) => `<div style="height:32px;line-height:32px;white-space:nowrap">第 ${i + 1} 行 · 一行普通的文字</div>`).join("");
          document.body.append(el);
          await twoFrames();
        }
        const px = Number(step.value ?? 96);
        const frames = Number(step.text ?? 240);
        const gaps: number[] = [];
        await new Promise<void>((resolve) => {
          let last = 0;
          const tick = (t: number) => {
            if (last) gaps.push(t - last);
            last = t;
            if (gaps.length >= frames) return resolve();
            el.scrollTop += px;
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        });
        if (el !== target) el.remove();
        return { ok: gaps };
      }
      case "tree-rows":
        // What each drawn row shows, with the entry it stands for.
        return {
          ok: Array.from(document.querySelectorAll("#tree .row"), (e) => {
            const el = e as HTMLElement;
            return { path: el.dataset.path ?? "", kind: el.dataset.kind ?? "", label: el.querySelector(".row-label")?.textContent ?? "", top: el.style.top };
          }),
        };
      case "progress-cycle": {
        // The progress bar through a slow task: the animations running while
        // it shows, and once it is hidden again.
        const running = () => document.getAnimations().filter((a) => a.playState === "running").length;
        let during = 0;
        await withProgress("…", async () => {
          await new Promise((r) => setTimeout(r, 600));
          during = running();
        });
        await new Promise((r) => setTimeout(r, 400));
        await twoFrames();
        return { ok: { during, after: running() } };
      }
      // A page's own drag and drop: dragged from `selector`, dropped on `target`.
      case "drag-to": {
        const from = await present(step.selector!, step.timeoutMs);
        const onto = await present(step.target!, step.timeoutMs);
        const data = new DataTransfer();
        from.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true, dataTransfer: data }));
        onto.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
        onto.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
        from.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: data }));
        return { ok: null };
      }
      case "drop": {
        const node = app.tree.find(step.value!);
        const target = app.tree.find(step.target!);
        if (!node || !target) throw new Error("drop: no such tree entries");
        await dropOn(app, node.relPath, target, step.zone ?? "before");
        return { ok: null };
      }
    }
    return { error: `unknown action ${String(step.action)}` };
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
}

// The step a page loaded again by a "reload" step goes on from: kept for
// the tab's life only, so the next program run starts again at 0.
const NEXT_STEP_KEY = "ostrel.test-driver.next-step";

function firstStep(): number {
  const kept = Number(sessionStorage.getItem(NEXT_STEP_KEY));
  sessionStorage.removeItem(NEXT_STEP_KEY);
  return Number.isInteger(kept) && kept > 0 ? kept : 0;
}

export async function startTestDriver(app: DrivenWorkspace): Promise<void> {
  for (let n = firstStep(); ; n++) {
    let step: Step | { pending: true } | null;
    try {
      step = await commands.test_ui_driver_next({ step: n });
    } catch {
      return; // not a test run
    }
    if (step === null) return;
    // The test is busy between steps (a conversion, a slow machine): ask again.
    if ("pending" in step) {
      n--;
      continue;
    }
    // Answered before the page goes: the page loaded again fetches the next step.
    if (step.action === "reload") {
      sessionStorage.setItem(NEXT_STEP_KEY, String(n + 1));
      try {
        await commands.test_ui_driver_reply({ step: n, result: { ok: null } });
      } catch {
        return;
      }
      location.reload();
      return;
    }
    const result = await runStep(app, step);
    try {
      await commands.test_ui_driver_reply({ step: n, result });
    } catch {
      return;
    }
  }
}
