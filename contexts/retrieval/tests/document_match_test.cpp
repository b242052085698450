// Matching, snippets, highlights and ranking of one document at a time.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {
namespace {

// Exercises the retrieval matching functions from the bottom up: grams of texts and queries,
// folded search, counting, placing a hit in its line and snippet, then collecting, ordering and
// limiting whole documents. The ranges from find_all_folded go straight into content_match, while
// the collecting tests start from documents built by doc, which takes the name from the path.
// Where results are too many to list by hand, a slow reference inside the test computes them for
// random values, with fixed seeds so that a failure repeats.
IndexedDocument doc(std::string rel, std::string body) {
  std::string name(name_of(rel));
  // Braced initialisers run left to right, so the id is built from rel before rel is moved from;
  // the name was taken on the line above for the same reason.
  return IndexedDocument{"id-" + rel, std::move(rel), std::move(name), std::move(body)};
}

TEST(Ngram, IndexGramsAreEveryRunOfTwoAndThreeLowerCased) {
  // Four characters give three pairs and two triples. The result is in byte order, so the space
  // sorts before the letters.
  EXPECT_EQ(index_grams("Ab c"), (std::vector<std::string>{" c", "ab", "ab ", "b ", "b c"}));
  EXPECT_TRUE(index_grams("x").empty());
  EXPECT_TRUE(index_grams("").empty());
  // A capital sigma lower-cases without context rules in the index.
  EXPECT_EQ(index_grams("ΑΣ"), (std::vector<std::string>{"ασ"}));
}

// Against a plain reference: every run of two and three characters of the
// value lower-cased one character at a time (and, after a U+0130, of the
// lowered sequence), as a set, each gram once. Random values of characters
// of one to four bytes, before and after a large value on the same thread.
TEST(Ngram, IndexGramsEqualEveryDistinctRunOverRandomValues) {
  // "İ" lower-cases to two characters and U+0307 also stands alone here, so one gram can arise in
  // two ways. "\xff" is not valid UTF-8 and brings a malformed byte into the values.
  const std::vector<std::string> pieces = {"a",  "Z",  " ",  "/", "ß", "Σ", "ς", "İ", "\u0307",
                                           "日", "本", "語", "😀", "🂡", "Ǆ", "ǅ", "ﬃ", "\xff"};
  auto scalars_of = [](std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto length = core::decode_utf8_at(text, pos).length;
      out.emplace_back(text.substr(pos, length));
      pos += length;
    }
    return out;
  };
  auto runs_into = [](const std::vector<std::string>& chars, std::set<std::string>& out) {
    // Adding to i instead of subtracting from size() keeps the unsigned arithmetic from wrapping
    // when there are no characters or just one.
    for (std::size_t i = 0; i + 2 <= chars.size(); ++i) {
      out.insert(chars[i] + chars[i + 1]);
      if (i + 3 <= chars.size()) out.insert(chars[i] + chars[i + 1] + chars[i + 2]);
    }
  };
  auto reference = [&](std::string_view value) {
    std::vector<std::string> lowered;
    bool expanded = false;
    for (std::size_t pos = 0; pos < value.size();) {
      const auto d = core::decode_utf8_at(value, pos);
      std::string lower;
      append_lower_scalar(lower, d.scalar);
      lowered.push_back(lower);
      expanded = expanded || d.scalar == 0x130;
      pos += d.length;
    }
    std::set<std::string> grams;
    runs_into(lowered, grams);
    // Each lowered character is one unit in the first pass, so "aİ" gives only "a" joined to the
    // whole of "i" + U+0307. Taking the joined text scalar by scalar adds "ai" and "i" + U+0307,
    // which a query typed in lower case can contain.
    if (expanded) {
      std::string joined;
      for (const auto& c : lowered) joined += c;
      runs_into(scalars_of(joined), grams);
    }
    return grams;
  };
  auto check = [&](std::mt19937& random, int values) {
    // One result object serves all the values of a call, so grams left over from the previous
    // value would show up as a difference.
    IndexGrams made;
    for (int v = 0; v < values; ++v) {
      std::string value;
      // Lengths run from 0 to 39, which includes values too short to have a gram.
      const int length = static_cast<int>(random() % 40);
      for (int c = 0; c < length; ++c) value += pieces[random() % pieces.size()];
      index_grams_into(value, made);
      const std::set<std::string> got(made.grams.begin(), made.grams.end());
      EXPECT_EQ(got, reference(value)) << value;
      // The set hides repeats, so comparing its size with that of the list is what proves each
      // gram was given once.
      EXPECT_EQ(got.size(), made.grams.size()) << "a repeated gram in " << value;
    }
  };
  std::mt19937 random(99);
  check(random, 1500);
  // After a large value the thread's tables are large; a short one after it
  // still gives its own grams only.
  std::string large;
  for (int i = 0; i < 200000; ++i) large += pieces[random() % pieces.size()];
  IndexGrams big;
  index_grams_into(large, big);
  EXPECT_EQ(std::set<std::string>(big.grams.begin(), big.grams.end()), reference(large));
  // The generator is passed by reference and has moved on, so these are new values and not a
  // repeat of the first 1500.
  check(random, 1500);
}

TEST(Ngram, QueryGramsUseWholeStringLowerCasing) {
  EXPECT_EQ(query_grams("ab"), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(query_grams("a b"), (std::vector<std::string>{" b", "a ", "a b"}));
  EXPECT_TRUE(query_grams("a").empty());
  // Lower-casing the whole string turns a sigma that ends a word into "ς", whereas index_grams
  // gives "ασ" for the same input.
  EXPECT_EQ(query_grams("ΑΣ"), (std::vector<std::string>{"ας"}));
}

TEST(Ngram, EveryGramOfAQueryFoundInTheTextIsIndexed) {
  // Property: when find_all_folded finds the query, the text's grams hold
  // every query gram, also across characters that lower-case to several.
  const std::string texts[] = {"İstanbul İİx", "Straße STRASSE", "日本語のテキスト😀😀 mix", "ΑΣ σς"};
  const std::string queries[] = {"i̇s", "i̇i̇x", "straße", "本語の", "😀😀", "x mix", "σς", "ασ"};
  for (const auto& text : texts) {
    auto grams = index_grams(text);
    for (const auto& query : queries) {
      // The property holds in one direction only: a text can have every gram of a query without
      // containing it, as "abcxbcd" does for "abcd".
      if (find_all_folded(text, query).empty()) continue;
      for (const auto& g : query_grams(query)) {
        // The binary search relies on index_grams returning its grams sorted.
        EXPECT_TRUE(std::binary_search(grams.begin(), grams.end(), g))
            << text << " / " << query << " / " << g;
      }
    }
  }
}

TEST(FindAllFolded, OccurrencesWidenToWholeCharactersOfTheText) {
  struct Case {
    const char* text;
    const char* query;
    std::vector<Found> expected;
  };
  // Each result is byte start, byte end, character start, character end, with the ends exclusive.
  // "本" is the second three-byte character, hence bytes 3 to 6 and characters 1 to 2. Hits do not
  // overlap: "aaaa" has "aa" at 0 and 2, not at 1.
  const Case cases[] = {
      {"aaaa", "aa", {{0, 2, 0, 2}, {2, 4, 2, 4}}},
      {"xNOTESx", "note", {{1, 5, 1, 5}}},
      // "İ" lower-cases to "i" + U+0307: a query of "i" covers the whole "İ".
      {"aİb", "i", {{1, 3, 1, 2}}},
      {"日本語", "本", {{3, 6, 1, 2}}},
      {"STRASSE", "straße", {}},
      // The query's final sigma is not the text's ordinary sigma.
      {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3", {}},
      {"\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3", {{0, 8, 0, 4}}},
      {"\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03C3", {{0, 8, 0, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_all_folded(c.text, c.query), c.expected) << c.text << " / " << c.query;
  }
  // Property: each highlighted slice lower-cases (per character) to text
  // that contains the lower-cased query.
  std::string text = "Ünïcödé ÜNÏCÖDÉ İi 😀 ünïcödé";
  for (const auto& f : find_all_folded(text, "ünï")) {
    auto slice = text.substr(f.byte_start, f.byte_end - f.byte_start);
    EXPECT_NE(lower_each(slice).find(lower_whole("ünï")), std::string::npos);
    // Byte and character offsets must name the same place, which only differs in number once
    // multi-byte characters precede the hit.
    EXPECT_EQ(core::scalar_count(text.substr(0, f.byte_start)), f.char_start);
  }
}

// Occurrences counted block by block equal a count one position at a time,
// wherever they fall: near either end, across block edges, overlapping.
TEST(CountLowered, EqualsACountPositionByPosition) {
  // Counts from the left and jumps past each hit: in "ababa", "aba" is found at 0, the scan
  // resumes at 3 and the count stays 1. An empty needle would never advance, so that case is
  // checked apart from this reference.
  auto naive = [](std::string_view text, std::string_view needle) {
    std::uint64_t count = 0;
    for (std::size_t pos = 0; pos + needle.size() <= text.size();) {
      if (text.substr(pos, needle.size()) == needle) {
        ++count;
        pos += needle.size();
      } else {
        ++pos;
      }
    }
    return count;
  };
  std::uint32_t seed = 58;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string needles[] = {"ab",   "aba", "aaa",  "ba",
                                 "abab", "b",   "baab", "aabbaabbaabbaabbaabb"};
  for (std::size_t length = 0; length < 140; ++length) {
    for (int round = 0; round < 6; ++round) {
      std::string text;
      // Multiplier and increment are both odd, so the lowest bit of the seed merely alternates and
      // would yield "abab..." every time; a higher bit varies more.
      for (std::size_t i = 0; i < length; ++i) text.push_back("ab"[(next() >> 7) % 2]);
      for (const auto& needle : needles) {
        ASSERT_EQ(count_lowered(text, needle), naive(text, needle))
            << "text " << text << " needle " << needle;
      }
    }
  }
  EXPECT_EQ(count_lowered("", ""), 0u);
  EXPECT_EQ(count_lowered("会议笔记会议", "会议"), 2u);
}

TEST(ContentMatch, LinesColumnsSnippetsAndHighlights) {
  struct Case {
    const char* body;
    const char* query;
    std::uint64_t line, column;
    const char* snippet;
    std::uint64_t start, end;
  };
  // Lines and columns count from 1 and in characters, while highlights count from 0 within the
  // trimmed snippet. In "  x y" the "y" is at column 5, but two spaces are trimmed, so its
  // highlight is 2 to 3. The snippet takes in the line after the hit, never the one before.
  const Case cases[] = {
      {"one two\nthree four\nfive", "two", 1, 5, "one two\nthree four", 4, 7},
      {"  x y", "y", 1, 5, "x y", 2, 3},
      {"a\nb\nlast line", "last", 3, 1, "last line", 0, 4},
      {"a\nmatch here\nlast", "match", 2, 1, "match here\nlast", 0, 5},
      {"\t\tline\n\n  next  \n", "line", 1, 3, "line", 0, 4},
      {"αβγ δεζ", "δε", 1, 5, "αβγ δεζ", 4, 6},
  };
  for (const auto& c : cases) {
    auto found = find_all_folded(c.body, c.query);
    ASSERT_EQ(found.size(), 1u) << c.body;
    auto m = content_match(c.body, found[0]);
    EXPECT_EQ(m.match_kind, MatchKind::Content);
    EXPECT_EQ(m.line, c.line) << c.body;
    EXPECT_EQ(m.column, c.column) << c.body;
    EXPECT_EQ(m.snippet, c.snippet) << c.body;
    EXPECT_EQ(m.highlight, (HighlightRange{HighlightTarget::Snippet, c.start, c.end})) << c.body;
    EXPECT_FALSE(m.location);
  }
}

TEST(CollectDocument, NamePathAndContentMatchesInRankOrder) {
  // The query is in the name and once on each body line, but not in the folder, so three matches
  // come back and none is for the path.
  auto d = collect_document(doc("Projects/Alpha/NOTES.md", "alpha notes\nnote"), "note");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->parent_path, "Projects/Alpha");
  ASSERT_EQ(d->matches.size(), 3u);
  EXPECT_EQ(d->matches[0].match_kind, MatchKind::FileName);
  EXPECT_EQ(d->matches[0].highlight, (HighlightRange{HighlightTarget::Name, 0, 4}));
  EXPECT_FALSE(d->matches[0].line);
  EXPECT_EQ(d->matches[1].line, 1u);
  EXPECT_EQ(d->matches[2].line, 2u);
  EXPECT_EQ(d->total_matches, 3u);
  EXPECT_EQ(d->best_rank(), 0);

  auto path = collect_document(doc("Projects/Alpha/x.md", ""), "alpha");
  ASSERT_TRUE(path);
  ASSERT_EQ(path->matches.size(), 1u);
  EXPECT_EQ(path->matches[0].snippet, "Projects/Alpha");
  // "Projects/" is nine characters long, so "Alpha" covers 9 to 14 of the parent path.
  EXPECT_EQ(path->matches[0].highlight, (HighlightRange{HighlightTarget::Path, 9, 14}));

  // Grams all present but no occurrence; a query across folder and name.
  EXPECT_FALSE(collect_document(doc("x.md", "abcxbcd"), "abcd"));
  EXPECT_FALSE(collect_document(doc("Alpha/notes.md", ""), "Alpha/notes"));
  // A document at the root has no path matches.
  auto root = collect_document(doc("alpha.md", ""), "alpha");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->matches.size(), 1u);
}

TEST(CollectExtracted, TwentyListedEveryHitCountedLocationsCarried) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "word ";
  ExtractionResult result{{SearchSegment{text, PdfLocation{3, "q", 0}}}, {}, std::nullopt};
  // The hits come from the extracted segments; the document's own body does not contain the word.
  auto d = extraction::collect_extracted(doc("word.pdf", "ignored"), "word", result);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->matches.size(), 21u);  // the name, then 20 content matches
  EXPECT_EQ(d->total_matches, 31u);
  EXPECT_TRUE(d->matches_truncated);
  for (int i = 0; i < 20; ++i) {
    const auto& m = d->matches[static_cast<std::size_t>(i) + 1];
    EXPECT_FALSE(m.line);
    ASSERT_TRUE(m.location);
    // The segment's page is carried over, while the occurrence is numbered per hit from zero.
    EXPECT_EQ(std::get<PdfLocation>(*m.location).occurrence, static_cast<std::uint64_t>(i));
    EXPECT_EQ(std::get<PdfLocation>(*m.location).page, 3u);
  }

  ExtractionResult lines{{SearchSegment{"aa\nbb\nccQ", TextLocation{10, 5}},
                          SearchSegment{"zzQ", TextLocation{10, 5}}},
                         {},
                         std::nullopt};
  auto t = extraction::collect_extracted(doc("t.txt", ""), "q", lines);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->matches.size(), 2u);
  EXPECT_EQ(t->matches[0].line, 12u);
  EXPECT_EQ(t->matches[0].column, 3u);
  EXPECT_EQ(t->matches[0].location, SearchLocation(TextLocation{12, 3}));
  EXPECT_EQ(t->matches[1].line, 10u);
  EXPECT_EQ(t->matches[1].column, 7u);

  // Long snippets are cut to 500 characters from 120 before the hit.
  std::string long_text(1000, 'a');
  long_text.replace(300, 3, "XYZ");
  ExtractionResult cut{{SearchSegment{long_text, PdfLocation{1, "", 0}}}, {}, std::nullopt};
  auto c = extraction::collect_extracted(doc("c.pdf", ""), "xyz", cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(core::scalar_count(c->matches[0].snippet), 500u);
  // The hit is at character 300 and the snippet starts at 180, which puts the highlight at 120 to
  // 123.
  EXPECT_EQ(c->matches[0].highlight.start, 120u);
  EXPECT_EQ(c->matches[0].highlight.end, 123u);
  EXPECT_FALSE(extraction::collect_extracted(doc("n.pdf", ""), "absent", cut));
}

TEST(RankDocuments, BestRankThenLowerCasedPathThenPath) {
  std::vector<SearchDocument> docs;
  for (const char* rel : {"c.md", "B.md", "a.md", "A.md"}) {
    SearchDocument d;
    d.rel_path = rel;
    d.matches.push_back(SearchMatch{MatchKind::Content, "", 1, 1, {}, std::nullopt});
    docs.push_back(d);
  }
  SearchDocument named;
  named.rel_path = "z.md";
  named.matches.push_back(
      SearchMatch{MatchKind::FileName, "", std::nullopt, std::nullopt, {}, std::nullopt});
  docs.push_back(named);
  rank_documents(docs);
  std::vector<std::string> order;
  for (const auto& d : docs) order.push_back(d.rel_path);
  // The name match wins although it was added last. The rest tie on rank: lower-casing puts "B.md"
  // after "a.md", and "A.md" and "a.md", equal once lowered, fall back to byte order.
  EXPECT_EQ(order, (std::vector<std::string>{"z.md", "A.md", "a.md", "B.md", "c.md"}));
}

TEST(ClampLimit, DefaultsAndBounds) {
  // An absent limit means 50, but an explicit 0 is not taken as absent: it is raised to 1.
  EXPECT_EQ(clamp_limit(std::nullopt), 50u);
  EXPECT_EQ(clamp_limit(0), 1u);
  EXPECT_EQ(clamp_limit(7), 7u);
  EXPECT_EQ(clamp_limit(500), 100u);
}

}  // namespace
}  // namespace ostrel::retrieval
