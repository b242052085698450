// Clipped HTML as Markdown: each kind of markup a table row, the whole
// output compared, so a stray tag, a lost space or an unescaped character
// shows.
#include <gtest/gtest.h>

#include "contexts/feed/infrastructure/html_markdown.hpp"

namespace ostrel::feed {
namespace {

// Converts each snippet and compares the complete result, so blank lines, indentation and trailing
// spaces count too.
TEST(HtmlMarkdown, EachKindOfMarkupHasItsMarkdownForm) {
  struct Case {
    const char* name;
    const char* html;
    const char* markdown;
  };
  // Some rows pin down less obvious rules. A list with start="3" numbers its items 3 and 4. Code
  // containing a backtick gets a fence of two. The table row with only "Pear" is padded with an
  // empty cell to the header's width. A <br> becomes two spaces and a newline, but one at the end
  // of a paragraph vanishes. A space in a link address becomes %20.
  const Case cases[] = {
      {"headings and paragraphs",
       "<h1>Title</h1><p>One  <b>bold</b>\n and <em>soft</em>.</p><h3>Sub</h3><p>Two</p>",
       "# Title\n\nOne **bold** and *soft*.\n\n### Sub\n\nTwo"},
      {"bare text and blocks mixed", "<div>lead <span>in</span><p>para</p>tail</div>",
       "lead in\n\npara\n\ntail"},
      {"lists, nested and ordered",
       "<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul><ol start=\"3\"><li>x</li><li>y</li></ol>",
       "- a\n- b\n  - c\n\n3. x\n4. y"},
      {"links and images",
       "<p>See <a href=\"https://e.org/a b\">the page</a> and <img src=\"https://e.org/i.png\" "
       "alt=\"A [pic]\">.</p>",
       "See [the page](https://e.org/a%20b) and ![A \\[pic\\]](https://e.org/i.png)."},
      {"code inline and block",
       "<p>Run <code>a`b</code></p><pre><code>if (x) {\n  y();\n}\n</code></pre>",
       "Run ``a`b``\n\n```\nif (x) {\n  y();\n}\n```"},
      {"a table with a header",
       "<table><thead><tr><th>Name</th><th>Qty</th></tr></thead><tbody><tr><td>Ap|ple</td><td>3</"
       "td></tr><tr><td>Pear</td></tr></tbody></table>",
       "| Name | Qty |\n| --- | --- |\n| Ap\\|ple | 3 |\n| Pear |  |"},
      {"quote and rule", "<blockquote><p>first</p><p>second</p></blockquote><hr><p>after</p>",
       "> first\n>\n> second\n\n---\n\nafter"},
      {"line breaks", "<p>one<br>two<br></p>", "one  \ntwo"},
      {"syntax in text escaped",
       "<p># not a heading *nor* snake_case _under_</p><p>1. not a list</p>",
       "\\# not a heading \\*nor\\* snake_case \\_under\\_\n\n1\\. not a list"},
      {"figure with caption",
       "<figure><img src=\"asset-1\" alt=\"Low\"><figcaption>Low water</figcaption></figure>",
       "![Low](asset-1)\n\nLow water"},
      {"Chinese text", "<h2>第一章</h2><p>中文<strong>加粗</strong>内容</p>",
       "## 第一章\n\n中文**加粗**内容"},
      {"empty", "", ""},
  };
  // The row's name is printed on failure, since the loop gives each row the same source position.
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.name;
}

// The input opens 5000 pairs, which makes 10000 nested elements. A converter that called itself
// for each level could run out of stack here. Only the presence of the text is checked, because
// the depth is the point and not the layout.
TEST(HtmlMarkdown, DeepNestingKeepsItsTextWithoutDeepCalls) {
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<div><span>";
  html += "deep words";
  for (int i = 0; i < 5000; ++i) html += "</span></div>";
  EXPECT_NE(html_to_markdown(html).find("deep words"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::feed
