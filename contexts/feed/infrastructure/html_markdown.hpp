#pragma once
// A clipped article's HTML written as Markdown a person reads and edits:
// headings, paragraphs, lists (nested), block quotes, code blocks and inline
// code, links, images, emphasis, rules and tables (as pipe tables). Markup
// with no Markdown form keeps its text. Text that Markdown would read as
// syntax is escaped, so the note shows what the page showed.
//
// The input is expected to be sanitised already (html_sanitizer); the
// conversion adds no markup of its own beyond Markdown, and a page's
// nesting depth drives no unbounded call depth: past kMarkdownMaxDepth an element
// contributes only its text.
#include <string>
#include <string_view>

namespace ostrel::feed {

inline constexpr int kMarkdownMaxDepth = 64;

std::string html_to_markdown(std::string_view html);

}  // namespace ostrel::feed
