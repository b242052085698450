import { ensureSyntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState, type StateCommand } from "@codemirror/state";
import { markdownLanguage } from "./editor";
import { continueList, toggleTask } from "./list-keys";

// The text after the command, "|" where the cursor is; "|" in `doc` places it first.
function run(command: StateCommand, doc: string, anchor?: number): { text: string; handled: boolean } {
  const at = anchor ?? doc.indexOf("|");
  const text = anchor === undefined ? doc.replace("|", "") : doc;
  let state = EditorState.create({ doc: text, selection: EditorSelection.cursor(at), extensions: [markdownLanguage] });
  expect(ensureSyntaxTree(state, state.doc.length, 60000)).not.toBeNull();
  const handled = command({ state, dispatch: (tr) => (state = tr.state) });
  const head = state.selection.main.head;
  return { text: state.doc.sliceString(0, head) + "|" + state.doc.sliceString(head), handled };
}

describe("Enter in a list", () => {
  it.each([
    ["a bullet", "- 买菜|", "- 买菜\n- |"],
    ["another bullet mark, indented", "  * 一|", "  * 一\n  * |"],
    ["a numbered item counts on", "9. 第九|", "9. 第九\n10. |"],
    ["a parenthesised number", "1) a|", "1) a\n2) |"],
    ["a ticked task starts an unticked one", "- [x] 已做|", "- [x] 已做\n- [ ] |"],
    ["the text after the cursor moves down", "- 前|后", "- 前\n- |后"],
    ["an empty item ends the list with a blank line", "- a\n- |", "- a\n\n|"],
    ["an empty task item ends the list", "- [ ] |", "\n|"],
  ])("%s", (_name, doc, want) => {
    expect(run(continueList, doc)).toEqual({ text: want, handled: true });
  });
  it.each([
    ["a plain line", "正文|"],
    ["the cursor inside the marker", "|- a"],
    ["a list line inside fenced code", "```\n- a|\n```\n"],
    ["a list-like line of front matter", "---\ntags:\n- a|\n---\n"],
  ])("is left to the editor on %s", (_name, doc) => {
    expect(run(continueList, doc).handled).toBe(false);
  });
});

describe("Ctrl+Enter on a task box", () => {
  it.each([
    ["ticks an unticked box", "- [ ] 写|周报", "- [x] 写|周报"],
    ["unticks a ticked one", "- [X] 写周报|", "- [ ] 写周报|"],
    ["adds a box to a list item", "- 写周报|", "- [ ] 写周报|"],
    ["makes a plain line a task", "  写周报|", "  - [ ] 写周报|"],
  ])("%s", (_name, doc, want) => {
    expect(run(toggleTask, doc)).toEqual({ text: want, handled: true });
  });
  it("ticks every line of a selection alike, blank lines left alone", () => {
    const doc = "- [ ] a\n\n- [x] b\nc";
    let state = EditorState.create({ doc, selection: EditorSelection.range(0, doc.length), extensions: [markdownLanguage] });
    toggleTask({ state, dispatch: (tr) => (state = tr.state) });
    expect(state.doc.toString()).toBe("- [x] a\n\n- [x] b\n- [x] c");
  });
});
