/*
 * Converts an HTML fragment to Markdown by walking the tree Gumbo parses from it. html_to_markdown
 * parses, runs Converter over the root and frees the tree. Inside Converter, blocks splits a
 * node's children into inline runs, collected by inline_node, and block elements, rendered by
 * block; the two call each other as the markup nests. Pieces come back as strings without outer
 * blank lines, and the caller joins them and adds list or quote prefixes. A depth is handed down
 * through the recursion, and beyond kMarkdownMaxDepth text_below gathers the remaining text with a
 * stack of its own.
 */
#include "contexts/feed/infrastructure/html_markdown.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace ostrel::feed {
namespace {

using Children = const GumboVector&;

const GumboNode* child_at(Children children, unsigned i) {
  return static_cast<const GumboNode*>(children.data[i]);
}

// Gumbo gives template nodes their own type but stores them in v.element too, so both may be read
// through that union member.
bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Text and comment nodes yield GUMBO_TAG_UNKNOWN, so callers can compare tags without checking the
// node type first.
GumboTag tag_of(const GumboNode* node) {
  return is_element(node) ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
}

// Null when the node is no element or lacks the attribute. The string belongs to the parse tree
// and ends with gumbo_destroy_output.
const char* attribute(const GumboNode* node, const char* name) {
  if (!is_element(node)) return nullptr;
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
  return attr ? attr->value : nullptr;
}

// Decides where blocks ends an inline run. A tag missing here is treated as inline and its text
// flows into the surrounding paragraph. Rows and cells are not listed because table_rows looks for
// them itself.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY: return true;
    default: return false;
  }
}

// Elements whose content is not page text. block, inline_node and the Shown form of text_below
// drop them whole; the Raw form does not ask.
bool skipped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD ||
         tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_NOSCRIPT;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so an underscore
// between accented or Chinese characters is inside a word.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
}

// Text as the page shows it: white space runs become one space; characters
// Markdown reads as syntax are escaped.
void append_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_space(c)) {
      // The test looks at what is already in out, so white space also folds across node borders:
      // "a " followed by " b" gives "a b".
      if (out.empty() || out.back() != ' ') out += ' ';
      continue;
    }
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '[':
      case ']':
      case '<':
      case '>':
      case '|': out += '\\'; break;
      case '_': {
        // snake_case stays readable, as CommonMark does not open emphasis inside a word. At either
        // end of this text the neighbour is unknown, so the underscore is escaped there.
        const bool inside_word =
            i > 0 && i + 1 < text.size() && word_char(text[i - 1]) && word_char(text[i + 1]);
        if (!inside_word) out += '\\';
        break;
      }
      default: break;
    }
    out += c;
  }
}

// The text below a node, iteratively (no call depth): as the page shows it
// (escaped, white space folded, blocks apart) for content past the depth
// bound, or raw with its white space for a code block.
enum class TextForm { Shown, Raw };

void text_below(const GumboNode* root, TextForm form, std::string& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      if (form == TextForm::Raw) out += node->v.text.text;
      else append_text(out, node->v.text.text);
      continue;
    }
    if (!is_element(node) || (form == TextForm::Shown && skipped(tag_of(node)))) continue;
    const GumboVector& kids = node->v.element.children;
    // Pushed last to first, so that the first child is popped first and the text keeps document
    // order.
    for (unsigned i = kids.length; i > 0; --i) stack.push_back(child_at(kids, i - 1));
    if (form == TextForm::Raw && tag_of(node) == GUMBO_TAG_BR) out += '\n';
    // Added before the children are visited; it keeps the text of neighbouring blocks apart, so
    // that two paragraphs "a" and "b" do not run together as "ab".
    if (form == TextForm::Shown && is_block(tag_of(node)) && (out.empty() || out.back() != ' '))
      out += ' ';
  }
}

std::size_t longest_run(std::string_view text, char c) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A link target Markdown keeps whole: spaces and brackets escaped.
std::string destination(std::string_view url) {
  std::string out;
  for (char c : url) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '\n':
      case '\r':
      case '\t': break;
      default: out += c;
    }
  }
  return out;
}

// Emphasis markers around the text, outside its surrounding spaces (which
// CommonMark would not accept inside them).
void wrap(std::string& out, const std::string& inner, std::string_view mark) {
  const std::string core_text = trimmed(inner);
  // Blank content gets no markers, since "****" is not emphasis, but its white space is kept
  // because it may separate two words.
  if (core_text.empty()) {
    out += inner;
    return;
  }
  // The spaces move outside the markers: " bold " after "a" gives "a **bold** ". No second space
  // is added when out already ends with one.
  if (!inner.empty() && is_space(inner.front()) && (out.empty() || out.back() != ' ')) out += ' ';
  out += mark;
  out += core_text;
  out += mark;
  if (!inner.empty() && is_space(inner.back())) out += ' ';
}

// Has no data members, so all context travels in the arguments. A method that descends must pass
// on a larger depth, because the checks in block, inline_node and table_rows are what bound the
// recursion.
class Converter {
 public:
  std::string document(const GumboNode* root) {
    std::vector<std::string> out;
    blocks(root->type == GUMBO_NODE_DOCUMENT ? root->v.document.children : root->v.element.children,
           0, out);
    return join(out, "\n\n");
  }

 private:
  static std::string join(const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const auto& part : parts) {
      // Empty parts vanish without leaving a separator, so callers may push the result of an empty
      // run or a skipped element as it is.
      if (part.empty()) continue;
      if (!out.empty()) out += between;
      out += part;
    }
    return out;
  }

  // A paragraph's first characters that would start a heading, quote, list
  // or rule are escaped.
  static std::string paragraph(const std::string& text) {
    std::string p = trimmed(text);
    // Hard breaks at the ends of a paragraph mean nothing.
    while (p.ends_with("  \n")) p = trimmed(p.substr(0, p.size() - 3));
    if (p.empty()) return p;
    const char first = p.front();
    // A leading '*' is left alone: one from page text was already escaped by append_text, so here
    // it can only be an emphasis marker.
    if (first == '#' || first == '-' || first == '+' || first == '=' || first == '~') {
      p.insert(0, "\\");
    } else if (std::isdigit(static_cast<unsigned char>(first))) {
      std::size_t i = 0;
      while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i]))) ++i;
      // The backslash goes before the punctuation, as digits cannot be escaped: "3) x" becomes
      // "3\) x".
      if (i < p.size() && (p[i] == '.' || p[i] == ')')) p.insert(i, "\\");
    }
    return p;
  }

  // Inline children gather in run until a block element closes it, so mixed content keeps its
  // order: "a<p>b</p>c" gives the parts "a", "b" and "c". The last run is closed after the loop.
  void blocks(Children children, int depth, std::vector<std::string>& out) {
    std::string run;
    for (unsigned i = 0; i < children.length; ++i) {
      const GumboNode* child = child_at(children, i);
      if (is_element(child) && is_block(tag_of(child))) {
        out.push_back(paragraph(run));
        run.clear();
        out.push_back(block(child, depth + 1));
      } else {
        inline_node(child, depth + 1, run);
      }
    }
    out.push_back(paragraph(run));
  }

  std::string container(const GumboNode* node, int depth) {
    std::vector<std::string> parts;
    blocks(node->v.element.children, depth, parts);
    return join(parts, "\n\n");
  }

  std::string inline_children(const GumboNode* node, int depth) {
    std::string out;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) inline_node(child_at(kids, i), depth + 1, out);
    return out;
  }

  // For headings, link labels and table cells, which a line break would cut short. Hard breaks are
  // replaced first, as a unit, so "a  \nb" becomes "a b" rather than keeping three spaces.
  static std::string one_line(std::string text) {
    for (std::size_t at = text.find("  \n"); at != std::string::npos; at = text.find("  \n", at))
      text.replace(at, 3, " ");
    for (char& c : text)
      if (c == '\n') c = ' ';
    return trimmed(text);
  }

  // Puts first before the opening line and rest before the others. Blank lines get rest without
  // its spaces, so a quote of "a\n\nb" reads "> a\n>\n> b" and a list indent leaves no trailing
  // white space.
  static std::string prefixed(const std::string& text, std::string_view first,
                              std::string_view rest) {
    std::string out(first);
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == '\n' && i + 1 < text.size()) out += text[i + 1] == '\n' ? trimmed(rest) : rest;
    }
    return out;
  }

  // Recognises output of list by its first marker. Paragraph text is not mistaken for it, because
  // paragraph escapes a leading '-' and the '.' after leading digits.
  static bool starts_list(std::string_view text) {
    if (text.starts_with("- ")) return true;
    std::size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i > 0 && text.substr(i).starts_with(". ");
  }

  // An item's text and the list nested in it stay one tight item.
  std::string item_body(const GumboNode* item, int depth) {
    std::vector<std::string> parts;
    blocks(item->v.element.children, depth, parts);
    std::string out;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (!out.empty()) out += starts_list(part) ? "\n" : "\n\n";
      out += part;
    }
    return out;
  }

  std::string list(const GumboNode* node, int depth) {
    const bool ordered = tag_of(node) == GUMBO_TAG_OL;
    long number = 1;
    // A negative start is raised to 0, since a Markdown list number carries no sign; text that is
    // not a number also gives 0.
    if (const char* start = attribute(node, "start")) number = std::max(0L, std::atol(start));
    std::vector<std::string> items;
    bool loose = false;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const GumboNode* item = child_at(kids, i);
      if (!is_element(item)) continue;
      std::string body =
          tag_of(item) == GUMBO_TAG_LI ? item_body(item, depth + 1) : block(item, depth + 1);
      // Must come before the marker is built, so that an empty item uses up no number.
      if (body.empty()) continue;
      // One item with a blank line inside makes the whole list loose, and all its items are then
      // set apart by blank lines.
      loose = loose || body.find("\n\n") != std::string::npos;
      const std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      // Later lines are indented by the marker's width, which keeps them in the item: two spaces
      // under "- ", four under "10. ".
      items.push_back(prefixed(body, marker, std::string(marker.size(), ' ')));
    }
    return join(items, loose ? "\n\n" : "\n");
  }

  std::string code_block(const GumboNode* node) {
    std::string code;
    text_below(node, TextForm::Raw, code);
    while (code.ends_with('\n')) code.pop_back();
    if (code.starts_with('\n')) code.erase(0, 1);
    // The fence must be longer than any run of backticks in the code, or that run could close it:
    // a run of three gives a fence of four.
    const std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    return fence + "\n" + code + "\n" + fence;
  }

  // Descends only through thead, tbody and tfoot, so the rows of a table nested in a cell are not
  // mixed into this one; that table is rendered with the cell and flattened to one line.
  void table_rows(const GumboNode* node, int depth, std::vector<std::vector<std::string>>& rows) {
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const GumboNode* child = child_at(kids, i);
      const GumboTag tag = tag_of(child);
      if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        table_rows(child, depth + 1, rows);
      } else if (tag == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& tds = child->v.element.children;
        for (unsigned j = 0; j < tds.length; ++j) {
          const GumboNode* cell = child_at(tds, j);
          if (tag_of(cell) != GUMBO_TAG_TD && tag_of(cell) != GUMBO_TAG_TH) continue;
          std::string text;
          if (depth < kMarkdownMaxDepth) {
            std::vector<std::string> parts;
            blocks(cell->v.element.children, depth + 2, parts);
            text = one_line(join(parts, " "));
          } else {
            text_below(cell, TextForm::Shown, text);
            text = trimmed(text);
          }
          // Empty cells are kept too, otherwise the cells after them would slide into the wrong
          // column.
          cells.push_back(text);
        }
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
    }
  }

  std::string table(const GumboNode* node, int depth) {
    std::vector<std::vector<std::string>> rows;
    table_rows(node, depth, rows);
    if (rows.empty()) return {};
    std::size_t columns = 0;
    // The widest row sets the column count and write_row fills up the shorter ones: with three
    // columns, a row of two becomes "| a | b |  |".
    for (const auto& row : rows) columns = std::max(columns, row.size());
    std::string out;
    auto write_row = [&](const std::vector<std::string>& row) {
      out += '|';
      for (std::size_t c = 0; c < columns; ++c) {
        out += ' ';
        if (c < row.size()) out += row[c];
        out += " |";
      }
      out += '\n';
    };
    // Markdown has no table without a header row: the first row is it.
    write_row(rows.front());
    out += '|';
    for (std::size_t c = 0; c < columns; ++c) out += " --- |";
    out += '\n';
    for (std::size_t r = 1; r < rows.size(); ++r) write_row(rows[r]);
    // Drops the newline after the last row, as the caller's join supplies the separators.
    out.pop_back();
    std::string caption;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i)
      if (tag_of(child_at(kids, i)) == GUMBO_TAG_CAPTION)
        caption = paragraph(inline_children(child_at(kids, i), depth));
    return caption.empty() ? out : caption + "\n\n" + out;
  }

  std::string block(const GumboNode* node, int depth) {
    const GumboTag tag = tag_of(node);
    if (skipped(tag)) return {};
    // Stops the recursion on deeply nested markup: the text survives as one paragraph, its
    // structure does not.
    if (depth > kMarkdownMaxDepth) {
      std::string text;
      text_below(node, TextForm::Shown, text);
      return paragraph(text);
    }
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        const std::string text = one_line(inline_children(node, depth));
        if (text.empty()) return {};
        // Relies on the Gumbo tags H1 to H6 being consecutive: H3 gives 1 + 2 = 3, hence "###".
        const int level = 1 + static_cast<int>(tag) - static_cast<int>(GUMBO_TAG_H1);
        return std::string(static_cast<std::size_t>(level), '#') + " " + text;
      }
      case GUMBO_TAG_P: return paragraph(inline_children(node, depth));
      case GUMBO_TAG_HR: return "---";
      case GUMBO_TAG_PRE: return code_block(node);
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: return list(node, depth);
      case GUMBO_TAG_TABLE: return table(node, depth);
      case GUMBO_TAG_BLOCKQUOTE: {
        const std::string inner = container(node, depth);
        return inner.empty() ? inner : prefixed(inner, "> ", "> ");
      }
      case GUMBO_TAG_DT:
      case GUMBO_TAG_SUMMARY: {
        std::string out;
        wrap(out, one_line(inline_children(node, depth)), "**");
        return out;
      }
      // Plain wrappers such as div or section leave no mark of their own; only their content is
      // rendered.
      default: return container(node, depth);
    }
  }

  void inline_node(const GumboNode* node, int depth, std::string& out) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: append_text(out, node->v.text.text); return;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT: return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: break;
    }
    const GumboTag tag = tag_of(node);
    if (skipped(tag)) return;
    if (depth > kMarkdownMaxDepth) {
      text_below(node, TextForm::Shown, out);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_BR:
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // Two spaces and a newline are Markdown's hard break. paragraph and one_line search for
        // exactly this sequence, so the three must change together.
        out += "  \n";
        return;
      case GUMBO_TAG_IMG: {
        const char* src = attribute(node, "src");
        // Without a source there is nothing to show, and the alt text is dropped with the image.
        if (!src || !*src) return;
        std::string alt;
        if (const char* a = attribute(node, "alt")) append_text(alt, a);
        out += "![" + trimmed(alt) + "](" + destination(src) + ")";
        return;
      }
      case GUMBO_TAG_A: {
        const std::string text = inline_children(node, depth);
        const char* href = attribute(node, "href");
        // An anchor without a target is only a named place, so its text stays and no link is
        // written.
        if (!href || !*href) {
          out += text;
          return;
        }
        const std::string label = one_line(text);
        // A link without visible text shows its address as the label, since an empty label would
        // leave nothing to click.
        out += "[" + (label.empty() ? destination(href) : label) + "](" + destination(href) + ")";
        return;
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: wrap(out, inline_children(node, depth), "**"); return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I: wrap(out, inline_children(node, depth), "*"); return;
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S: wrap(out, inline_children(node, depth), "~~"); return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP: {
        std::string code;
        text_below(node, TextForm::Raw, code);
        for (char& c : code)
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (code.empty()) return;
        // A code span ends at a run of backticks as long as its opening one, so one more than the
        // longest run inside is used: "a`b" is set between double backticks.
        const std::string ticks(longest_run(code, '`') + 1, '`');
        // A backtick at either edge would merge with the delimiter. CommonMark strips one space
        // from each side again, so the padding does not show.
        const bool pad = code.front() == '`' || code.back() == '`';
        out += ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks;
        return;
      }
      default:
        // Block markup inside inline markup keeps its text in the run.
        out += inline_children(node, depth);
        return;
    }
  }
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  if (html.empty()) return {};
  GumboOptions options = kGumboDefaultOptions;
  // Parses the input as the content of a div, so that a bare fragment needs no html or body around
  // it.
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return {};
  std::string out = Converter().document(output->root);
  // Only after the conversion, which reads node text and attributes straight from the tree; out
  // holds its own copy by now.
  gumbo_destroy_output(&options, output);
  return out;
}

}  // namespace ostrel::feed
