/*
 * Parses shared string tables from literal XML, appends to them, writes them back and reads string
 * indexes out of cell content. An append returns the zero-based index of its entry, which is what
 * a cell would store. Comparing the written XML in full shows that existing entries keep their
 * markup while the counts move.
 */
#include "contexts/tabra/shared_strings.hpp"

#include <gtest/gtest.h>

namespace ostrel::tabra::xlsx {
namespace {

TEST(SharedStrings, AppendsAreNewEntriesAndCountsGrow) {
  auto t = Sst::parse(
      R"(<sst xmlns="urn:strict" count="5" uniqueCount="3"><si><t>a</t></si><si><r><t>b</t></r><r><t>c</t></r></si><si><t></t></si></sst>)");
  ASSERT_TRUE(t);
  // A rich-text entry lists the text of its first run, b, and leaves out c, yet its XML is written
  // back whole.
  EXPECT_EQ(t->texts[1], "b");
  // Three entries make the first new index 3. The same text again gets 4, since append does not
  // look for duplicates, and the two calls raise count from 5 to 7 and uniqueCount from 3 to 5.
  EXPECT_EQ(t->append("x&y"), 3u);
  EXPECT_EQ(t->append("x&y"), 4u);
  EXPECT_EQ(
      t->to_xml(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"urn:strict\" "
      "count=\"7\" "
      "uniqueCount=\"5\"><si><t>a</t></si><si><r><t>b</t></r><r><t>c</t></r></si><si><t></t></si>"
      "<si><t>x&amp;y</t></si><si><t>x&amp;y</t></si></sst>");
  auto empty = Sst::parse(
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="0" uniqueCount="0"/>)");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  empty->append("one");
  EXPECT_NE(empty->to_xml().find(R"(count="1" uniqueCount="1"><si><t>one</t></si></sst>)"),
            std::string::npos);
}

TEST(SharedStrings, UnreadablePartsGiveNoTable) {
  // In turn: count missing, count empty, an unclosed si and an unclosed t.
  for (const char* text :
       {R"(<sst uniqueCount="1"><si><t>a</t></si></sst>)", R"(<sst count="" uniqueCount="1"/>)",
        R"(<sst count="1" uniqueCount="1"><si><t>a</t></sst>)",
        R"(<sst count="1" uniqueCount="1"><si><t>a</si></sst>)"}) {
    EXPECT_FALSE(Sst::parse(text)) << text;
  }
  // The search for count=" is case-sensitive, so uniqueCount=" never matches it.
  auto t = Sst::parse(R"(<sst uniqueCount="4" count="9"></sst>)");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->count, 9u);
  EXPECT_EQ(t->unique_count, 4u);
}

TEST(SharedStrings, PlainTextIsDecodedOnce) {
  auto t = Sst::parse(
      R"(<sst count="1" uniqueCount="1"><si><t>&amp;lt;</t></si><si><t xml:space="preserve">&#65;&#x42;&#xD800;&#+67;</t></si></sst>)");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->texts[0], "&lt;");
  // The reference to D800, a lone surrogate and no character, stays as written, while the plus
  // sign in the last one is accepted and gives C, code 67.
  EXPECT_EQ(t->texts[1], "AB&#xD800;C");
  EXPECT_EQ(sst_index_from_content("<v>12</v>"), 12u);
  EXPECT_EQ(sst_index_from_content("<v>+3</v>"), 3u);
  EXPECT_FALSE(sst_index_from_content("<v></v>"));
  EXPECT_FALSE(sst_index_from_content("<v>a</v>"));
}

}  // namespace
}  // namespace ostrel::tabra::xlsx
