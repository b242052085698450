// Live preview: the Markdown marks of headings, emphasis, inline code and
// links are hidden on every line but the ones holding the cursor or the
// selection, so a note reads as laid out while the line being written keeps
// its marks. Code blocks, front matter, images, quotes and lists keep theirs.
import { syntaxTree } from "@codemirror/language";
import { RangeSetBuilder, type EditorState, type Extension } from "@codemirror/state";
import type { Tree } from "@lezer/common";
import { Decoration, ViewPlugin, type DecorationSet, type EditorView, type ViewUpdate } from "@codemirror/view";

const MARKS = new Set(["HeaderMark", "EmphasisMark", "StrikethroughMark", "CodeMark"]);
const KEPT = new Set(["FencedCode", "CodeBlock", "FrontMatter", "Image", "HTMLBlock", "Autolink"]);

export interface Range {
  from: number;
  to: number;
}

// The ranges of marks to hide between `from` and `to`, in document order,
// as far as the syntax tree has been parsed.
export function hiddenMarks(state: EditorState, from = 0, to = state.doc.length, tree: Tree = syntaxTree(state)): Range[] {
  const doc = state.doc;
  const active = state.selection.ranges.map((r) => ({ first: doc.lineAt(r.from).number, last: doc.lineAt(r.to).number }));
  const touched = (a: number, b: number) => active.some((r) => r.first <= b && a <= r.last);
  const out: Range[] = [];
  tree.iterate({
    from,
    to,
    enter(node) {
      if (KEPT.has(node.name)) return false;
      if (node.name === "Link") {
        // "[text](url "title")" reads as its text: the "[" and all from "]" on go.
        if (touched(doc.lineAt(node.from).number, doc.lineAt(node.to).number)) return false;
        // Only an inline link: "[x]" alone (and so a [[wiki link]]) is text as typed.
        const marks = node.node.getChildren("LinkMark");
        const mark = (i: number) => (marks[i] ? doc.sliceString(marks[i]!.from, marks[i]!.to) : "");
        if (mark(0) === "[" && mark(1) === "]" && mark(2) === "(") {
          out.push({ from: marks[0]!.from, to: marks[0]!.to });
          out.push({ from: marks[1]!.from, to: node.to });
        }
        return false;
      }
      if (!MARKS.has(node.name)) return undefined;
      const parent = node.node.parent?.name ?? "";
      // A setext heading's underline and a code fence stay.
      if (node.name === "HeaderMark" && !parent.startsWith("ATXHeading")) return undefined;
      if (node.name === "CodeMark" && parent !== "InlineCode") return undefined;
      if (touched(doc.lineAt(node.from).number, doc.lineAt(node.to).number)) return undefined;
      let end = node.to;
      // "# " hides with its space; a closing "#" sequence with the space before it.
      if (node.name === "HeaderMark") {
        if (doc.sliceString(end, end + 1) === " ") end++;
        else if (node.from > doc.lineAt(node.from).from && doc.sliceString(node.from - 1, node.from) === " ") {
          out.push({ from: node.from - 1, to: end });
          return undefined;
        }
      }
      if (end > node.from) out.push({ from: node.from, to: end });
      return undefined;
    },
  });
  return out;
}

const hide = Decoration.replace({});

function decorations(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  let last = -1;
  for (const { from, to } of view.visibleRanges) {
    for (const r of hiddenMarks(view.state, from, to)) {
      // Visible ranges can share a node at their seam: each range once.
      if (r.from < last) continue;
      builder.add(r.from, r.to, hide);
      last = r.to;
    }
  }
  return builder.finish();
}

export function livePreview(): Extension {
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = decorations(view);
      }
      update(u: ViewUpdate) {
        if (u.docChanged || u.selectionSet || u.viewportChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) this.decorations = decorations(u.view);
      }
    },
    { decorations: (v) => v.decorations },
  );
}
