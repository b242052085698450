/*
 * Pins how style XML is parsed into a tree of nodes that remember their place in the source text,
 * and how new text is spliced in through those nodes. A test parses a literal, picks nodes by
 * position, and passes the same text along with a node to the rendering and rewriting calls, so
 * text and tree must stay paired. Appends are queued as edits and reach the text when those edits
 * are applied. Failures are returned as values whose display text is compared in full. The last
 * test needs no tree: it looks up the styles part through the workbook relationships.
 */
#include "contexts/tabra/style_tree.hpp"

#include <gtest/gtest.h>

#include "contexts/tabra/xml_reader.hpp"

namespace ostrel::tabra::xlsx::cell_formats {
namespace {

// Success folds into the marker <ok>, so one string comparison covers both outcomes and an
// unexpected success reads clearly in the failure output.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("<ok>") : r.error().display();
}

TEST(StyleTree, MalformedTextGetsItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Closing the wrong element is invalid XML, while a close tag with nothing open and an element
  // left open at the end are both unbalanced. A repeated or valueless attribute is an attribute
  // error; an unknown entity or &#0; inside quotes is a value error. A declaration plus a comment
  // still leaves the root missing.
  const Case cases[] = {
      {"<a><b></a>", "invalid XML"},      {"<a x='1' x='2'/>", "invalid attribute"},
      {"<a x/>", "invalid attribute"},    {"<a x='&bogus;'/>", "invalid value"},
      {"<a x='&#0;'/>", "invalid value"}, {"</a>", "unbalanced XML"},
      {"<a>", "unbalanced XML"},          {"<a/><b/>", "multiple roots"},
      {"<!DOCTYPE a><a/>", "DOCTYPE"},    {"<?xml version='1.0'?><!-- only -->", "missing root"},
      {"<a>&#1;</a><", "invalid XML"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), std::string("unsupported patch: font format: ") + c.message)
        << c.text;
  }
}

TEST(StyleTree, NestingStopsAtTheReadersDepthBound) {
  // Every open element is kept (and a styles tree holds them all), so a
  // part nested far deeper than any workbook is refused, not grown into.
  auto nested = [](std::size_t depth) {
    // Equal runs of open and close tags keep the text balanced, so depth alone can make the parse
    // fail.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  EXPECT_EQ(parse_error(nested(xml::kDepthLimit)), "<ok>");
  // One past the limit pins the exact boundary; the huge depth must end in the same error and not
  // exhaust the stack.
  for (std::size_t depth : {xml::kDepthLimit + 1, std::size_t{300'000}}) {
    EXPECT_EQ(parse_error(nested(depth)), "unsupported patch: font format: XML nested too deep")
        << depth;
  }
  // The bound counts open elements only: siblings and empty elements are free.
  std::string wide = "<a>";
  for (int i = 0; i < 100'000; ++i) wide += "<b/>";
  wide += "</a>";
  EXPECT_EQ(parse_error(wide), "<ok>");
}

TEST(StyleTree, NodesKeepOffsetsNamespacesAndNormalisedValues) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!-- c --><s:root xmlns:s=\"urn:s\" xmlns=\"urn:d\">"
      "<s:fonts b=\"2\" a=\"x&lt;&#10;y\nz\"><font/></s:fonts><u:x/><x:a:b "
      "xmlns:x=\"urn:x\"/></s:root>";
  auto root = parse(text);
  ASSERT_TRUE(root);
  // Offsets count from the start of the whole text, declaration and comment included.
  EXPECT_EQ(root->start, text.find("<s:root"));
  EXPECT_EQ(root->local, "root");
  EXPECT_EQ(root->ns, "urn:s");
  const Node& fonts = root->children[0];
  // A raw newline in an attribute value is normalised to a space, but one written as &#10;
  // survives: the value reads x<, newline, y, space, z.
  EXPECT_EQ(fonts.attributes.at("a"), "x<\ny z");
  // Attributes come out in name order, so a precedes b although the source has b first. The body
  // is copied from the source as it stands.
  EXPECT_EQ(render(text, fonts, fonts.attributes, body(text, fonts)),
            "<s:fonts a=\"x&lt;\ny z\" b=\"2\"><font/></s:fonts>");
  // font has no prefix and takes the default namespace declared two levels up on s:root.
  EXPECT_EQ(fonts.children[0].ns, "urn:d");
  EXPECT_EQ(root->children[1].ns, "");        // undeclared prefix
  EXPECT_EQ(root->children[2].local, "a:b");  // everything after the first colon
  // The colon is part of the prefix, so it can be put straight in front of a local name.
  EXPECT_EQ(prefix(fonts), "s:");
  auto found = child(*root, "fonts");
  ASSERT_TRUE(found);
  // The result points into the tree and is no copy, so it must not outlive root.
  EXPECT_EQ(*found, &fonts);
  // u:x has the local name x but an empty namespace, so a match on the local name alone would have
  // found it.
  EXPECT_EQ(child(*root, "x").error().display(),
            "unsupported patch: font format: missing style table");
}

TEST(StyleTree, RenderKeepsTheTagFormOfTheSource) {
  std::string text = "<r><a v=\"1\"/><b v=\"1\"></b></r>";
  auto root = parse(text).value();
  const Node& a = root.children[0];
  const Node& b = root.children[1];
  // With an empty body the source decides the form: a stays self-closing, b keeps its tag pair.
  EXPECT_EQ(render(text, a, {{"v", "2"}}, ""), "<a v=\"2\"/>");
  EXPECT_EQ(render(text, b, {{"v", "2"}}, ""), "<b v=\"2\"></b>");
  // A body forces a open. The given attributes replace the old set, so v is gone, and the single
  // quote needs no escape inside double quotes.
  EXPECT_EQ(render(text, a, {{"z", "\"&'"}, {"b", "1"}}, "<x/>"),
            "<a b=\"1\" z=\"&quot;&amp;'\"><x/></a>");
}

TEST(StyleTree, IndexAndInheritanceGuard) {
  Attributes attrs = {{"p", "+7"},   {"e", ""},    {"n", "-1"},    {"s", " 7"},       {"f", "7.0"},
                      {"zero", "0"}, {"no", "no"}, {"F", "False"}, {"false", "false"}};
  // A leading plus is accepted and an absent attribute counts as 0, but one that is present and
  // empty is an error.
  EXPECT_EQ(index(attrs, "p").value(), 7u);
  EXPECT_EQ(index(attrs, "absent").value(), 0u);
  for (const char* bad : {"e", "n", "s", "f"}) EXPECT_FALSE(index(attrs, bad)) << bad;
  // The guard compares exact text: 0 and false fail it, while False passes.
  EXPECT_FALSE(guard_inheritance(attrs, "zero"));
  EXPECT_FALSE(guard_inheritance(attrs, "false"));
  EXPECT_TRUE(guard_inheritance(attrs, "no"));
  EXPECT_TRUE(guard_inheritance(attrs, "F"));
  EXPECT_TRUE(guard_inheritance(attrs, "absent"));
}

TEST(StyleTree, TablesGrowAtTheEndAndReuseIdenticalEntries) {
  std::string text = "<s><fonts count=\"1\"><font><b/></font></fonts><cellXfs><xf/></cellXfs></s>";
  auto root = parse(text).value();
  const Node& fonts = root.children[0];
  // New entries go last, so indexes already used by cells keep their meaning.
  EXPECT_EQ(table_append(text, fonts, "<font/>"),
            "<fonts count=\"2\"><font><b/></font><font/></fonts>");
  // The source has no count here; the 2 is the one existing child plus the new one.
  EXPECT_EQ(table_append(text, root.children[1], "<xf a=\"1\"/>"),
            "<cellXfs count=\"2\"><xf/><xf a=\"1\"/></cellXfs>");
  Edits edits;
  EXPECT_EQ(append_component(text, fonts, "<font><b/></font>", edits).value(), 0u);
  EXPECT_TRUE(edits.empty());
  // Entries are compared as text, so the space in <b /> is enough to make a new entry at index 1.
  EXPECT_EQ(append_component(text, fonts, "<font><b /></font>", edits).value(), 1u);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(apply_edits(text, edits),
            "<s><fonts count=\"2\"><font><b/></font><font><b "
            "/></font></fonts><cellXfs><xf/></cellXfs></s>");

  std::string big = "<fonts>";
  for (int i = 0; i < 65536; ++i) big += "<font/>";
  big += "</fonts>";
  auto table = parse(big).value();
  Edits more;
  // Reuse is tried before the limit, so a full table still answers for a known entry, with the
  // first match.
  EXPECT_EQ(append_component(big, table, "<font/>", more).value(), 0u);
  EXPECT_EQ(append_component(big, table, "<font x=\"1\"/>", more).error().display(),
            "unsupported patch: font format: style table limit");
}

TEST(StyleTree, RewriteChildrenFollowsTheChildOrder) {
  std::string text = "<border><left/><bottom/></border>";
  auto border = parse(text).value();
  EXPECT_EQ(rewrite_children(text, border, {{"top", "<top/>"}}).value(),
            "<border><left/><top/><bottom/></border>");
  // Output follows the fixed child order, not the order of the list: right lands before top.
  EXPECT_EQ(rewrite_children(text, border, {{"top", "<top/>"}, {"right", "<right/>"}}).value(),
            "<border><left/><right/><top/><bottom/></border>");
  // Empty replacement text removes the child.
  EXPECT_EQ(rewrite_children(text, border, {{"left", ""}}).value(), "<border><bottom/></border>");

  std::string font_text =
      "<font><name val=\"A\" x=\"1\"/><color rgb=\"1\" theme=\"2\"/><b/><b/></font>";
  auto font = parse(font_text).value();
  // Replacing name would lose its extra x attribute, so the edit is refused; color may be replaced
  // whole.
  EXPECT_EQ(rewrite_children(font_text, font, {{"name", "<name val=\"B\"/>"}}).error().display(),
            "unsupported patch: font format: complex font field");
  EXPECT_EQ(rewrite_children(font_text, font, {{"color", "<color auto=\"1\"/>"}}).value(),
            "<font><name val=\"A\" x=\"1\"/><color auto=\"1\"/><b/><b/></font>");
  // Two b children leave no single one to replace, though they did not hinder the color edit.
  EXPECT_EQ(rewrite_children(font_text, font, {{"b", "<b val=\"1\"/>"}}).error().display(),
            "unsupported patch: font format: duplicate style child");

  std::string xf_text = "<xf><protection/></xf>";
  auto xf = parse(xf_text).value();
  EXPECT_EQ(rewrite_children(xf_text, xf, {{"alignment", "<alignment/>"}}).value(),
            "<xf><alignment/><protection/></xf>");
}

// The package holds no styles part, so a successful lookup below rests on the relationship alone.
Parts with_rels(std::string relationship) {
  return {
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           relationship + "</Relationships>"}};
}

TEST(StyleTree, StylesPartIsFoundAndCheckedFromTheRelationships) {
  const std::string type =
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\"";
  struct Case {
    std::string relationship;
    const char* result;
  };
  // A relative target starts at xl/ and one with a leading slash at the package root, and the
  // result must lie below xl/. So ../styles.xml and /styles.xml are refused, as are an empty path
  // segment and a percent escape. Transitional and Strict relationship types both count.
  const Case cases[] = {
      {"<Relationship Id=\"a\" " + type + " Target=\"styles.xml\"/>", "xl/styles.xml"},
      {"<Relationship Id=\"a\" " + type + " Target=\"/xl/styles.xml\" TargetMode=\"Internal\"/>",
       "xl/styles.xml"},
      {"<Relationship Id=\"a\" "
       "Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/styles\" "
       "Target=\"s.xml\"/>",
       "xl/s.xml"},
      {"<Relationship Id=\"a\" " + type + " Target=\"../styles.xml\"/>", "unsafe styles target"},
      {"<Relationship Id=\"a\" " + type + " Target=\"/styles.xml\"/>", "unsafe styles target"},
      {"<Relationship Id=\"a\" " + type + " Target=\"xl//styles.xml\"/>", "unsafe styles target"},
      {"<Relationship Id=\"a\" " + type + " Target=\"s%41.xml\"/>", "unsafe styles target"},
      {"<Relationship Id=\"a\" " + type + " Target=\"x\" TargetMode=\"External\"/>",
       "ambiguous/external styles relationship"},
      {"<Relationship " + type + " Target=\"a\"/><Relationship " + type + " Target=\"b\"/>",
       "ambiguous/external styles relationship"},
      {"<Relationship Id=\"a\" " + type + "/>", "missing styles target"},
      {"", "missing styles relationship"},
  };
  for (const auto& c : cases) {
    auto r = styles_part(with_rels(c.relationship));
    std::string got = r ? *r : r.error().display();
    std::string want = std::string(c.result).starts_with("xl/")
                           ? c.result
                           : std::string("unsupported patch: font format: ") + c.result;
    EXPECT_EQ(got, want) << c.relationship;
  }
  // The namespace is checked before the search, otherwise this would report a missing
  // relationship.
  Parts wrong = {{"xl/_rels/workbook.xml.rels", "<Relationships/>"}};
  EXPECT_EQ(styles_part(wrong).error().display(),
            "unsupported patch: font format: invalid relationship namespace");
  EXPECT_EQ(styles_part({}).error().display(), "missing zip entry: xl/_rels/workbook.xml.rels");
}

}  // namespace
}  // namespace ostrel::tabra::xlsx::cell_formats
