// Lists as they are written: Enter on an item starts the next one (a
// numbered item counts on, a task item starts unticked), Enter on an empty
// item ends the list with a blank line, and Ctrl+Enter ticks or unticks
// the task box of the lines under the cursor, adding one where a line has
// none.
import { EditorSelection, type StateCommand, type EditorState, type Line } from "@codemirror/state";
import { syntaxTree } from "@codemirror/language";

// Indent, marker, the space after it, and a task box with its space.
const ITEM = /^(\s*)([-*+]|\d{1,9}[.)])([ \t]+)(\[[ xX]\][ \t]+)?/;
const TASK_BOX = /^\[[ xX]\]/;

function inCode(state: EditorState, pos: number): boolean {
  for (let node: { name: string; parent: unknown } | null = syntaxTree(state).resolveInner(pos, -1); node; node = node.parent as typeof node) {
    if (node.name === "FencedCode" || node.name === "CodeBlock" || node.name === "FrontMatter") return true;
  }
  return false;
}

function nextMarker(marker: string): string {
  const n = /^(\d+)([.)])$/.exec(marker);
  return n ? `${Number(n[1]) + 1}${n[2]}` : marker;
}

export const continueList: StateCommand = ({ state, dispatch }) => {
  const range = state.selection.main;
  if (state.selection.ranges.length > 1 || !range.empty) return false;
  const line = state.doc.lineAt(range.head);
  const m = ITEM.exec(line.text);
  if (!m || range.head - line.from < m[0].length || inCode(state, range.head)) return false;
  const [whole, indent, marker, gap, box] = m as unknown as [string, string, string, string, string | undefined];
  if (line.text.slice(whole.length).trim() === "" && range.head === line.to) {
    // An empty item: the list ends here, a blank line after it so what
    // follows is a paragraph of its own, not part of the last item.
    dispatch(state.update({ changes: { from: line.from, to: line.to, insert: "\n" }, selection: { anchor: line.from + 1 }, userEvent: "input" }));
    return true;
  }
  const prefix = `\n${indent}${nextMarker(marker)}${gap}${box ? "[ ] " : ""}`;
  dispatch(state.update({ changes: { from: range.head, insert: prefix }, selection: { anchor: range.head + prefix.length }, scrollIntoView: true, userEvent: "input" }));
  return true;
};

// The change that ticks, unticks or adds the task box of one line.
function taskChange(line: Line, tick: boolean | null): { from: number; to: number; insert: string } | null {
  const m = ITEM.exec(line.text);
  if (m && m[4]) {
    const at = line.from + m[1]!.length + m[2]!.length + m[3]!.length;
    const ticked = m[4][1] !== " ";
    const want = tick ?? !ticked;
    return want === ticked ? null : { from: at + 1, to: at + 2, insert: want ? "x" : " " };
  }
  const box = tick ? "[x] " : "[ ] ";
  if (m) {
    const at = line.from + m[0].length;
    return TASK_BOX.test(line.text.slice(m[0].length)) ? null : { from: at, to: at, insert: box };
  }
  const indent = /^\s*/.exec(line.text)![0].length;
  return { from: line.from + indent, to: line.from + indent, insert: `- ${box}` };
}

export const toggleTask: StateCommand = ({ state, dispatch }) => {
  const range = state.selection.main;
  const first = state.doc.lineAt(range.from);
  const last = state.doc.lineAt(range.to);
  if (inCode(state, range.head)) return false;
  // Several lines follow the first one's new state, so they end up alike.
  const head = ITEM.exec(first.text);
  const tick = head && head[4] ? head[4][1] === " " : null;
  const changes = [];
  for (let n = first.number; n <= last.number; n++) {
    const line = state.doc.line(n);
    if (n > first.number && line.text.trim() === "") continue;
    const change = taskChange(line, tick);
    if (change) changes.push(change);
  }
  if (changes.length === 0) return true;
  const set = state.changes(changes);
  dispatch(state.update({ changes: set, selection: EditorSelection.create(state.selection.ranges.map((r) => r.map(set, 1))), userEvent: "input" }));
  return true;
};

export const listKeys = [
  { key: "Enter", run: continueList },
  { key: "Mod-Enter", run: toggleTask },
];
