/*
 * Feeds literal documents in RSS, Atom and JSON Feed to the parser and checks the JSON that comes
 * back. Each test goes through parse_text, which yields either a feed object with an entries array
 * or an error whose subject starts with "parse_failed:". The early tests pin the mapping of single
 * fields and their fallbacks, and the corpus test compares many feeds with expected results stored
 * on disk. The last ones build very deep, very large or wrongly encoded input in memory to hold
 * the parser to its limits on stack, text size and UTF-8 output.
 */
#include "contexts/feed/infrastructure/parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "contexts/feed/infrastructure/feed_dates.hpp"
#include "platform/core/text.hpp"

namespace ostrel::feed {
namespace {

// Makes a new parser for each document, so no state passes from one parse to the next. The span
// only borrows the text, which has to live until parse returns; all callers here meet that, since
// a temporary argument lasts to the end of the call's full expression.
JsonResult parse_text(std::string_view text) {
  SyndicationParser p;
  return p.parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Parser, RssDefaultsAndLinks) {
  auto f = parse_text(R"(<?xml version="1.0"?><rss version="2.0"><channel><description>
   </description><language>EN-us</language>
   <item><link>http://e.com/1</link><description>&lt;b&gt;s&lt;/b&gt;</description><content:encoded xmlns:content="http://purl.org/rss/1.0/modules/content/">   </content:encoded><pubDate>Mon, 02 Jan 2006 15:04:05 -0700</pubDate></item>
   <item><title>Two &amp; &nbsp;more</title><dc:language xmlns:dc="http://purl.org/dc/elements/1.1/">ja-JP</dc:language></item>
   </channel></rss>)");
  ASSERT_TRUE(f) << f.error();
  // The channel has no title, so the placeholder appears. A description of nothing but whitespace
  // counts as missing and becomes null, not an empty string.
  EXPECT_EQ((*f)["title"], "Untitled Feed");
  EXPECT_TRUE((*f)["description"].is_null());
  const auto& e = (*f)["entries"];
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["title"], "Untitled");
  EXPECT_EQ(e[0]["url"], "http://e.com/1");
  EXPECT_EQ(e[0]["summary"], "<b>s</b>");
  // The content:encoded element holds only spaces, so the content falls back to the description
  // instead of staying blank.
  EXPECT_EQ(e[0]["content"], "<b>s</b>");
  // Times are moved to UTC: 15:04:05 at -0700 is 22:04:05.
  EXPECT_EQ(e[0]["published_at"], "2006-01-02T22:04:05+00:00");
  // The first item names no language and takes the channel's EN-us, reduced to "en". The second
  // has its own dc:language, which wins over the channel's.
  EXPECT_EQ(e[0]["language"], "en");
  // XML itself does not define &nbsp;, yet feeds use it, so the parser has to supply the HTML
  // entity. The ordinary space before it must survive beside the no-break space.
  EXPECT_EQ(e[1]["title"], "Two & \u00A0more");
  EXPECT_EQ(e[1]["language"], "ja");
}

TEST(Parser, EntriesWithoutIdOrLinkKeepTheirIdAcrossParses) {
  // The item has neither guid nor link, so the parser has to make up an id. It must depend on the
  // document alone: a random or time-based id would make the same entry look new at each fetch.
  const char* doc =
      "<rss "
      "version=\"2.0\"><channel><title>T</title><item><title>x</title><description>d</"
      "description></item></channel></rss>";
  auto a = parse_text(doc), b = parse_text(doc);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)["entries"][0]["guid"].get<std::string>().empty());
  EXPECT_EQ((*a)["entries"][0]["guid"], (*b)["entries"][0]["guid"]);
}

TEST(Parser, AtomLinksTimesAndXhtml) {
  auto f = parse_text(
      R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:lang="fr"><title type="html">A &amp;lt;b&amp;gt;</title>
    <entry><id>urn:1</id><link rel="self" href="http://e/self"/><link rel="alternate" href="http://e/alt"/>
      <updated>2024-05-01T12:00:00.250Z</updated><content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>hi</p></div></content>
      <author><name>Ann</name></author></entry>
    <entry><link rel="enclosure" href="http://e/file.mp3"/><published>2024-05-01T14:00:00+02:00</published></entry></feed>)");
  ASSERT_TRUE(f) << f.error();
  const auto& e = (*f)["entries"];
  // One level of escaping is removed: &amp;lt; in the source becomes &lt;, and the result is not
  // decoded a second time.
  EXPECT_EQ((*f)["title"], "A &lt;b&gt;");
  // The alternate link wins although the self link comes first in the document.
  EXPECT_EQ(e[0]["url"], "http://e/alt");
  EXPECT_EQ(e[0]["guid"], "urn:1");
  // The entry has no published element, so updated stands in for it. The fraction of a second is
  // kept.
  EXPECT_EQ(e[0]["published_at"], "2024-05-01T12:00:00.250+00:00");
  // The div that Atom requires around xhtml content is a wrapper and does not belong to the
  // result.
  EXPECT_EQ(e[0]["content"], "<p>hi</p>");
  EXPECT_EQ(e[0]["author"], "Ann");
  // The entry inherits xml:lang from the feed element, and "fr" is outside the languages that keep
  // their own code.
  EXPECT_EQ(e[0]["language"], "other");
  // An enclosure serves as the entry's address when no better link exists.
  EXPECT_EQ(e[1]["url"], "http://e/file.mp3");
  EXPECT_EQ(e[1]["published_at"], "2024-05-01T12:00:00+00:00");
}

TEST(Parser, JsonFeedCharsetsAndFailures) {
  auto j = parse_text(
      R"({"version":"https://jsonfeed.org/version/1.1","title":"J","language":"zh-Hant-TW",
    "items":[{"id":"1","url":"https://e/1","title":"t","content_html":"<p>x</p>","date_published":"2024-01-01T00:00:00Z","authors":[{"name":"N"}]}]})");
  ASSERT_TRUE(j) << j.error();
  // The author comes from the first name in the version 1.1 authors array.
  EXPECT_EQ((*j)["entries"][0]["author"], "N");
  EXPECT_EQ((*j)["entries"][0]["language"], "zh");
  // GBK bytes for 中文 under a declared GBK encoding.
  auto g = parse_text(
      "<?xml version=\"1.0\" encoding=\"GBK\"?><rss "
      "version=\"2.0\"><channel><title>\xD6\xD0\xCE\xC4</title></channel></rss>");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)["title"], "\u4E2D\u6587");
  // The inputs cover an empty body, a web page, a document cut off before its end tags, JSON that
  // is not a feed, and plain text. All must give the same kind of error, so callers can treat them
  // alike.
  for (const char* bad :
       {"", "<html><body>x</body></html>", "<rss><channel><title>x</title>", "{}", "junk"}) {
    auto r = parse_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, FeedError::Kind::Code) << r.error();
    EXPECT_TRUE(r.error().subject.starts_with("parse_failed:")) << r.error();
  }
  // Each entity repeats the one before it ten times, so the text grows from 10 bytes for a to
  // 100,000,000 for h. The title asks for h eight times, 800 MB from a document below 1 KB, and
  // must be refused as an ordinary parse error.
  const char* bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
      "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<rss><channel><title>&h;&h;&h;&h;&h;&h;&h;&h;</title></channel></rss>";
  auto b = parse_text(bomb);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, FeedError::Kind::Code) << b.error();
  EXPECT_TRUE(b.error().subject.starts_with("parse_failed:"));
  // Only the primary subtag counts, whether a hyphen or an underscore follows it. Languages
  // without a code of their own, and an empty tag, become "other".
  EXPECT_EQ(normalize_language("zh-Hant-TW"), "zh");
  EXPECT_EQ(normalize_language("en_GB"), "en");
  EXPECT_EQ(normalize_language("fr"), "other");
  EXPECT_EQ(normalize_language(""), "other");
}

// The corpus of Debian's gofeed package: every translator fixture with an
// expected universal feed. Title, link, id, author and dates of each item
// must agree, except where our rules differ by design (listed below).
TEST(ParserCorpus, AgreesWithTheExpectedFeeds) {
  const std::filesystem::path root =
      "/usr/share/gocode/src/github.com/mmcdole/gofeed/testdata/translator";
  if (!std::filesystem::exists(root))
    GTEST_SKIP() << "golang-github-mmcdole-gofeed-dev is not installed";
  // Counts of the fixtures read and of the single values compared; the floors at the end use them.
  int fixtures = 0, compared = 0;
  std::vector<std::string> mismatches;
  for (const auto& kind : {"rss", "atom", "json"}) {
    for (const auto& file : std::filesystem::directory_iterator(root / kind)) {
      // The walk goes over the expected results and derives the name of each input document from
      // them, so an input without an expectation is never visited.
      if (file.path().extension() != ".json") continue;
      auto doc = file.path();
      doc.replace_extension(kind == std::string("json") ? ".json" : ".xml");
      if (kind == std::string("json")) continue;  // JSON fixtures hold only the expected side here
      std::ifstream in(doc), exp(file.path());
      if (!in || !exp) continue;
      std::stringstream d, e;
      d << in.rdbuf();
      e << exp.rdbuf();
      // The third argument turns exceptions off; a broken file comes back as a discarded value and
      // is skipped.
      const Json expected = Json::parse(e.str(), nullptr, false);
      if (expected.is_discarded()) continue;
      ++fixtures;
      auto got = parse_text(d.str());
      // A refused document is recorded as a mismatch with its error text, so that the list of
      // intended differences can match on the reason as well as the file name.
      if (!got) {
        mismatches.push_back(doc.filename().string() + ": " + got.error().display());
        continue;
      }
      if (expected.contains("title") && expected["title"] != (*got)["title"])
        mismatches.push_back(doc.filename().string() + ": feed title");
      const auto& items = expected.value("items", Json::array());
      // Entries are paired by position, so with different counts the comparisons would set
      // unrelated items against each other.
      if (items.size() != (*got)["entries"].size()) {
        mismatches.push_back(doc.filename().string() + ": entry count");
        continue;
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& x = items[i];
        const auto& g = (*got)["entries"][i];
        // Records a difference instead of failing on the spot, because the intended ones are
        // filtered out after the loop. The callers below first test that the fixture has the
        // field, so a value it leaves out is not held against the parser.
        auto check = [&](const char* what, const Json& want, const Json& have) {
          ++compared;
          if (want != have)
            mismatches.push_back(doc.filename().string() + ": " + what + " want " + want.dump() +
                                 " got " + have.dump());
        };
        if (x.contains("title")) check("title", x["title"], g["title"]);
        if (x.contains("link")) check("link", x["link"], g["url"]);
        if (x.contains("guid")) check("guid", x["guid"], g["guid"]);
        if (x.contains("author") && x["author"].contains("name"))
          check("author", x["author"]["name"], g["author"]);
        if (x.contains("publishedParsed")) {
          // The expected date passes through the same parser and formatter as ours, so a different
          // spelling of one instant is no mismatch. A date that cannot be read is expected as
          // null.
          auto want = parse_feed_date(x["publishedParsed"].get<std::string>());
          check("published", want ? Json(rfc3339_utc(*want)) : Json(nullptr), g["published_at"]);
        }
      }
    }
  }
  // Differences by design: prefixes must be declared, as XML namespaces
  // require; a document with an unbound prefix is refused, not guessed at.
  const std::vector<std::string> by_design = {
      "feed_link_-_rss_channel_atom_link.xml: parse_failed:unbound prefix"};
  // An intended difference is matched by prefix, so detail after the listed text does not matter.
  // Anything else is reported without stopping, and one run shows the full list.
  for (const auto& m : mismatches) {
    bool expected_difference = false;
    for (const auto& d : by_design) expected_difference = expected_difference || m.starts_with(d);
    if (!expected_difference) ADD_FAILURE() << m;
  }
  // Without these floors the test would pass on an empty or moved corpus, where nothing gets
  // compared.
  EXPECT_GE(fixtures, 70);
  EXPECT_GE(compared, 15);
}

// Nesting depth must not drive the call depth: these documents overflowed
// the stack when the element tree was built and rewritten recursively.
TEST(Parser, DeeplyNestedContentParsesIntoMarkup) {
  // One nesting shape: the document is head, then open repeated depth times, a short text, close
  // repeated as often, then tail.
  struct Case {
    const char* name;
    std::string head, tail;
    int depth;
    std::string open, close;
    // Key of the entry value that should hold the rebuilt markup.
    const char* field;
  };
  // In the RSS case the tags are real child elements of description, not escaped text, so the
  // parser has to turn them back into markup. In the Atom case the outer div in head is the
  // wrapper that gets dropped, so the expected text starts with the repeated ones.
  const std::vector<Case> cases = {
      {"rss description",
       "<rss version=\"2.0\"><channel><title>T</title><item><guid>g</guid><description>",
       "</description></item></channel></rss>", 50'000, "<b>", "</b>", "summary"},
      {"atom xhtml",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>e</id><content type=\"xhtml\">"
       "<div xmlns=\"http://www.w3.org/1999/xhtml\">",
       "</div></content></entry></feed>", 300'000, "<div>", "</div>", "content"},
  };
  for (const auto& c : cases) {
    std::string doc = c.head;
    for (int i = 0; i < c.depth; ++i) doc += c.open;
    // The ampersand is decoded on reading and must be escaped again on writing, or the result
    // would not be valid markup.
    doc += "deep &amp; inside";
    for (int i = 0; i < c.depth; ++i) doc += c.close;
    doc += c.tail;
    auto f = parse_text(doc);
    ASSERT_TRUE(f) << c.name << ": " << f.error();
    const std::string markup = (*f)["entries"][0][c.field].get<std::string>();
    std::string want;
    for (int i = 0; i < c.depth; ++i) want += c.open;
    want += "deep &amp; inside";
    for (int i = 0; i < c.depth; ++i) want += c.close;
    // The size is compared first and the text through a plain bool, so a failure does not print
    // both strings. For the Atom case each is 300,000 x 11 + 17 = 3,300,017 bytes.
    EXPECT_EQ(markup.size(), want.size()) << c.name;
    EXPECT_TRUE(markup == want) << c.name;
  }
}

// An internal entity is expanded only up to the body cap of 10 MiB: a small
// document of references to it is refused instead of growing in memory.
TEST(Parser, EntityExpansionIsBoundedByTheBodyCap) {
  // At 200 bytes a reference, the 52,429th one takes the text past 10,485,760 bytes.
  const std::string value(200, 'e');
  auto doc_with = [&](int references) {
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"" + value +
                      "\">]><rss version=\"2.0\"><channel><title>T</title><item><guid>g</guid>"
                      "<description>";
    for (int i = 0; i < references; ++i) doc += "&e;";
    return doc + "</description></item></channel></rss>";
  };
  // 1,000 references: 200,000 bytes of text, well inside the cap.
  auto small = parse_text(doc_with(1000));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ((*small)["entries"][0]["summary"].get<std::string>().size(), 200'000u);
  // 55,000 references (165 KB): 11 MB of text, above the cap, yet within
  // expat's own amplification allowance.
  auto large = parse_text(doc_with(55'000));
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().subject.starts_with("parse_failed:document text above 10485760 bytes"))
      << large.error();
  // Attribute values count as well.
  std::string attr_doc = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"" + value +
                         "\">]><rss version=\"2.0\"><channel><title>T</title>";
  // Each attribute holds 100 x 200 = 20,000 bytes, far below the cap, but 550 of them make
  // 11,000,000. Only a total kept across the whole document refuses this.
  for (int i = 0; i < 550; ++i) {
    attr_doc += "<item><guid>g</guid><link x=\"";
    for (int k = 0; k < 100; ++k) attr_doc += "&e;";
    attr_doc += "\"/></item>";
  }
  auto attrs = parse_text(attr_doc + "</channel></rss>");
  ASSERT_FALSE(attrs);
  EXPECT_TRUE(attrs.error().subject.starts_with("parse_failed:document text above"))
      << attrs.error();
}

// Atom 0.3 base64 text decodes to any bytes at all; the parsed feed must stay
// UTF-8, or it cannot be written as JSON.
TEST(Parser, Base64TextThatIsNotUtf8ComesOutAsValidText) {
  auto f = parse_text(
      R"(<feed version="0.3" xmlns="http://purl.org/atom/ns#"><tagline mode="base64">/29r</tagline>)"
      R"(<entry><id>e</id><title mode="base64">VMMoeA==</title>)"
      R"(<summary mode="base64">Y2Fmw6k=</summary></entry></feed>)");
  ASSERT_TRUE(f) << f.error();
  // The invalid byte becomes U+FFFD and the readable text after it is kept; the value is not
  // dropped as a whole.
  EXPECT_EQ((*f)["description"], "\uFFFDok");
  const std::string title = (*f)["entries"][0]["title"].get<std::string>();
  EXPECT_TRUE(core::is_valid_utf8(title)) << title;
  // The check stops after the first replacement character, so it leaves open how the bytes after
  // it come out.
  EXPECT_TRUE(title.starts_with("T\uFFFD")) << title;
  // Valid multi-byte text must pass through the repair unchanged.
  EXPECT_EQ((*f)["entries"][0]["summary"], "caf\u00E9");
  EXPECT_TRUE(core::dump_compact(*f));
}

}  // namespace
}  // namespace ostrel::feed
