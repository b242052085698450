// The Markdown editor (CodeMirror 6) and the preview (markdown-it, no raw HTML).
import { Compartment, EditorState, type Extension, type Text } from "@codemirror/state";
import { EditorView, keymap, placeholder, drawSelection } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { GFM, parser as markdownParser, type BlockContext, type Line, type MarkdownConfig } from "@lezer/markdown";
import { styleTags } from "@lezer/highlight";
import { frontMatterOf, frontMatterRows } from "./front-matter";
import { defineLanguageFacet, HighlightStyle, Language, syntaxHighlighting } from "@codemirror/language";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { EDITOR_PHRASES } from "./editor-phrases";
import { tags } from "@lezer/highlight";
import MarkdownIt from "markdown-it";
import { livePreview } from "./live-preview";
import { caretBlink } from "./caret-blink";
import { listKeys } from "./list-keys";
import { preferences, PREFERENCES_EVENT } from "./extensions/preferences";
export { inlineMenu } from "./inline-menu";
export { linkTrigger } from "./link-targets";
export { slashTrigger } from "./slash-items";

// Built from the Markdown grammar alone: the full language package would
// bring HTML, CSS and JavaScript grammars for fenced code, tripling the bundle.
export const markdownLanguage = new Language(defineLanguageFacet({}), markdownParser.configure([GFM, frontMatterBlock()]), [], "markdown");

const FRONT_MATTER_SCAN = 64 * 1024;

// The front matter at the very start is one block of properties, so its
// "key: value" lines above the closing "---" are not read as a heading.
function frontMatterBlock(): MarkdownConfig {
  return {
    defineNodes: [{ name: "FrontMatter", block: true }],
    props: [styleTags({ FrontMatter: tags.meta })],
    parseBlock: [
      {
        name: "FrontMatter",
        before: "HorizontalRule",
        parse(cx: BlockContext, line: Line): boolean {
          if (cx.lineStart !== 0 || !/^---[ \t]*$/.test(line.text)) return false;
          // An unclosed block is ordinary text: look for the closing line first.
          const input = (cx as unknown as { input?: { length: number; read(from: number, to: number): string } }).input;
          const fm = input ? frontMatterOf(input.read(0, Math.min(input.length, FRONT_MATTER_SCAN))) : null;
          if (!fm) return false;
          const rows = fm.lines.length + 1;
          for (let i = 0; i < rows; i++) cx.nextLine();
          const end = cx.lineStart + line.text.length;
          cx.nextLine();
          cx.addElement(cx.elt("FrontMatter", 0, end));
          return true;
        },
      },
    ],
  };
}

const markdownStyle = HighlightStyle.define([
  { tag: tags.heading1, fontSize: "1.45em", fontWeight: "650" },
  { tag: tags.heading2, fontSize: "1.25em", fontWeight: "650" },
  { tag: tags.heading3, fontSize: "1.1em", fontWeight: "650" },
  { tag: [tags.heading4, tags.heading5, tags.heading6], fontWeight: "650" },
  { tag: tags.strong, fontWeight: "650" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: tags.link, color: "var(--accent)" },
  { tag: tags.url, color: "var(--muted)" },
  { tag: tags.monospace, fontFamily: "var(--mono)", color: "var(--code)" },
  { tag: tags.quote, color: "var(--muted)" },
  { tag: [tags.processingInstruction, tags.meta], color: "var(--faint)" },
]);

export class MarkdownEditor {
  readonly view: EditorView;
  private readonly extensions;

  private readonly marks = new Compartment();

  // onChange gets the new text as the editor's rope: most edits never need it as one string.
  constructor(parent: HTMLElement, onChange: (text: Text) => void, extra: Extension[] = []) {
    this.extensions = [
          ...extra,
          history(),
          drawSelection(),
          caretBlink(),
          highlightSelectionMatches(),
          EditorView.lineWrapping,
          markdownLanguage,
          syntaxHighlighting(markdownStyle),
          placeholder("开始写作…"),
          keymap.of([...listKeys, indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap]),
          EditorState.phrases.of(EDITOR_PHRASES),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) onChange(u.state.doc);
          }),
          EditorView.contentAttributes.of({ "aria-label": "笔记内容", spellcheck: "false" }),
    ];
    this.view = new EditorView({ parent, state: EditorState.create({ doc: "", extensions: [this.marks.of(this.marksShown()), ...this.extensions] }) });
    document.addEventListener(PREFERENCES_EVENT, () => this.view.dispatch({ effects: this.marks.reconfigure(this.marksShown()) }));
  }

  private marksShown(): Extension {
    return preferences().showMarks ? [] : livePreview();
  }

  text(): string {
    return this.view.state.doc.toString();
  }

  // Replaces the whole text as a new document: no undo back into the previous note.
  load(text: string, cursor = 0): void {
    this.view.setState(EditorState.create({ doc: text, extensions: [this.marks.of(this.marksShown()), ...this.extensions] }));
    this.jump(cursor);
  }

  jump(offset: number): void {
    const pos = Math.max(0, Math.min(offset, this.view.state.doc.length));
    this.view.dispatch({ selection: { anchor: pos }, scrollIntoView: true });
  }

  select(from: number, to: number): void {
    const len = this.view.state.doc.length;
    this.view.dispatch({
      selection: { anchor: Math.min(from, len), head: Math.min(to, len) },
      effects: EditorView.scrollIntoView(Math.min(from, len), { y: "center" }),
    });
  }

  focus(): void {
    this.view.focus();
  }

  // What a paste arriving now writes its text with: at the caret while the
  // editor holds the focus; else where the page's own selection stands in
  // the text (the editor may not have taken it in yet); else at the note's
  // end, on a line of its own, never at its start.
  inserterNow(): (text: string) => void {
    const view = this.view;
    if (view.hasFocus) return (text) => view.dispatch(view.state.replaceSelection(text));
    let at: number | null = null;
    const dom = view.dom.ownerDocument.getSelection();
    if (dom?.focusNode && view.contentDOM.contains(dom.focusNode)) {
      try {
        at = view.posAtDOM(dom.focusNode, dom.focusOffset);
      } catch {
        at = null;
      }
    }
    return (text) => {
      const doc = view.state.doc;
      if (at !== null && at <= doc.length) {
        view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length }, scrollIntoView: true });
        return;
      }
      const end = doc.length;
      const lead = end === 0 || doc.sliceString(end - 1, end) === "\n" ? "" : "\n";
      const insert = `${lead}${text}\n`;
      view.dispatch({ changes: { from: end, insert }, selection: { anchor: end + insert.length }, scrollIntoView: true });
    };
  }
}

const md = new MarkdownIt({ html: false, linkify: true, breaks: false, typographer: false });
// A file URL (a link an annotation export writes to a document outside the
// vault) is a link too: the page never follows it, the reader opens it.
const safeLink = md.validateLink.bind(md);
md.validateLink = (url) => /^file:\/\//i.test(url.trim()) || safeLink(url);

export function renderMarkdown(text: string): string {
  const fm = frontMatterOf(text);
  if (!fm) return md.render(text);
  const rows = frontMatterRows(fm.lines)
    .map((r) => `<tr><th>${md.utils.escapeHtml(r.key)}</th><td>${md.utils.escapeHtml(r.value)}</td></tr>`)
    .join("");
  return `<table class="front-matter" aria-label="属性"><tbody>${rows}</tbody></table>${md.render(text.slice(fm.length))}`;
}
