// The strict readers and the compact writers of locations and extraction
// records, from JSON values and from JSON text, and the byte count.
#include <gtest/gtest.h>

#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/extraction_results.hpp"
#include "contexts/retrieval/record_json.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

core::Result<SearchLocation> from_text(std::string_view text) {
  auto value = parse_text_keeping_duplicates(text);
  if (!value) return core::fail(value.error());
  return read_location(*value);
}

core::Result<SearchLocation> from_value(std::string_view text) {
  return read_location(core::Json::parse(text));
}

TEST(SearchLocationJson, ReadsAndRefusesWithTheReadersMessages) {
  struct Case {
    const char* input;
    const char* written;  // the location written back, or the message
    bool ok;
  };
  const Case cases[] = {
      {R"({"page":2,"quote":"q","kind":"pdf"})",
       R"({"kind":"pdf","page":2,"quote":"q","occurrence":0})", true},
      {R"({"kind":"text","line":1,"column":2,"page":9})", R"({"kind":"text","line":1,"column":2})",
       true},
      {R"({"kind":"docx","quote":""})",
       R"({"kind":"docx","paragraph":null,"table":null,"row":null,"cell":null,"quote":"","occurrence":0})",
       true},
      {R"({"kind":"docx","paragraph":null,"table":null,"row":null,"cell":null,"quote":""})",
       R"({"kind":"docx","paragraph":null,"table":null,"row":null,"cell":null,"quote":"","occurrence":0})",
       true},
      {R"(["csv",2,5,"q"])", R"({"kind":"csv","row":2,"column":5,"quote":"q","occurrence":0})",
       true},
      {R"({"kind":"pdf","page":18446744073709551615,"quote":""})",
       R"({"kind":"pdf","page":18446744073709551615,"quote":"","occurrence":0})", true},
      {R"(["csv",2,5])",
       "invalid length 2, expected struct variant SearchLocation::Csv with 4 elements", false},
      {R"(["text",1,2,3])", "invalid length 3, expected 2 elements in sequence", false},
      {R"([])", "missing field `kind`", false},
      {R"({"line":1})", "missing field `kind`", false},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum SearchLocation", false},
      {R"({"kind":"Pdf","page":1,"quote":""})",
       "unknown variant `Pdf`, expected one of `text`, `pdf`, `csv`, `xlsx`, `pptx`, `docx`",
       false},
      {R"({"kind":" pdf","page":1,"quote":""})",
       "unknown variant ` pdf`, expected one of `text`, `pdf`, `csv`, `xlsx`, `pptx`, `docx`",
       false},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier", false},
      {R"({"kind":"pdf","quote":""})", "missing field `page`", false},
      {R"({"kind":"pdf","page":"1","quote":""})", "invalid type: string \"1\", expected u64",
       false},
      {R"({"kind":"pdf","page":1.0,"quote":""})", "invalid type: floating point `1`, expected u64",
       false},
      {R"({"kind":"pdf","page":1e2,"quote":""})",
       "invalid type: floating point `100`, expected u64", false},
      {R"({"kind":"pdf","page":-1,"quote":""})", "invalid value: integer `-1`, expected u64",
       false},
      {R"({"kind":"pdf","page":null,"quote":""})", "invalid type: null, expected u64", false},
      {R"({"kind":"xlsx","sheet":"s","address":5,"quote":""})",
       "invalid type: integer `5`, expected a string", false},
      // A type error comes before a missing member.
      {R"({"kind":"csv","column":"x"})", "invalid type: string \"x\", expected u64", false},
  };
  for (const auto& c : cases) {
    for (auto read : {from_text, from_value}) {
      auto got = read(c.input);
      if (c.ok) {
        ASSERT_TRUE(got) << c.input << ": " << got.error();
        EXPECT_EQ(location_json(*got), c.written) << c.input;
        EXPECT_EQ(location_byte_count(*got), std::string(c.written).size());
      } else {
        ASSERT_FALSE(got) << c.input;
        EXPECT_EQ(got.error(), c.written) << c.input;
      }
    }
  }
  // Only text can repeat a member.
  EXPECT_EQ(from_text(R"({"kind":"pdf","kind":"pdf","page":1,"quote":""})").error(),
            "duplicate field `kind`");
  EXPECT_EQ(from_text(R"({"kind":"pdf","page":1,"page":2,"quote":""})").error(),
            "duplicate field `page`");
}

TEST(SearchLocationJson, CountEqualsWrittenLengthWithEscapes) {
  std::string nasty = "q\"\\\t\n\x01\x1f\x7f é 日本 😀\b\f\r";
  const SearchLocation locations[] = {
      TextLocation{0, 18446744073709551615ull},
      PdfLocation{1, nasty, 7},
      CsvLocation{10, 200000, nasty, 0},
      XlsxLocation{nasty, "XFD1048576", nasty, 3},
      PptxLocation{5, 6, "", 0},
      DocxLocation{1, std::nullopt, 3, std::nullopt, nasty, 0},
  };
  for (const auto& l : locations) {
    auto text = location_json(l);
    EXPECT_EQ(location_byte_count(l), text.size()) << text;
    auto back = from_text(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, l);
  }
  EXPECT_EQ(location_json(PdfLocation{1, "\x01", 0}),
            R"({"kind":"pdf","page":1,"quote":"\u0001","occurrence":0})");
}

TEST(ExtractionRecords, ResultFormsAndMessages) {
  struct Case {
    const char* input;
    const char* expected;  // written back, or the message
    bool ok;
  };
  const Case cases[] = {
      {R"({"segments":[],"warnings":[]})", R"({"segments":[],"warnings":[],"error":null})", true},
      {R"({"segments":[],"warnings":["w"],"progress":5,"error":"e"})",
       R"({"segments":[],"warnings":["w"],"error":"e"})", true},
      {R"([[],[],null])", R"({"segments":[],"warnings":[],"error":null})", true},
      {R"([[["t",{"kind":"text","line":1,"column":1}]],[],null])",
       R"({"segments":[{"text":"t","location":{"kind":"text","line":1,"column":1}}],"warnings":[],"error":null})",
       true},
      {R"([[],[]])", "invalid length 2, expected struct ExtractionResult with 3 elements", false},
      {R"({"segments":[]})", "missing field `warnings`", false},
      {R"({"segments":[],"warnings":[],"error":5})", "invalid type: integer `5`, expected a string",
       false},
      {R"({"segments":[{"text":"t"}],"warnings":[]})", "missing field `location`", false},
      {R"({"segments":{},"warnings":[]})", "invalid type: map, expected a sequence", false},
      {R"("x")", "invalid type: string \"x\", expected struct ExtractionResult", false},
  };
  for (const auto& c : cases) {
    auto value = parse_text_keeping_duplicates(c.input);
    ASSERT_TRUE(value);
    auto from_ordered = read_result(*value);
    auto from_sorted = read_result(core::Json::parse(c.input));
    for (const auto& got : {from_ordered, from_sorted}) {
      if (c.ok) {
        ASSERT_TRUE(got) << c.input << ": " << got.error();
        EXPECT_EQ(result_json(*got), c.expected);
      } else {
        ASSERT_FALSE(got) << c.input;
        EXPECT_EQ(got.error(), c.expected) << c.input;
      }
    }
  }
}

TEST(ExtractionRecords, CacheTextCountAndOrder) {
  ExtractionCache cache;
  EXPECT_EQ(cache_byte_count(cache), 2u);
  CachedExtraction entry{4, "id", "h", ExtractionResult{}, false};
  cache["b.pdf"] = entry;
  cache["B.pdf"] = entry;
  cache["a.txt"] = CachedExtraction{
      4, "id2", "h2",
      ExtractionResult{
          {SearchSegment{std::string("x\n") + '\0' + "y é", TextLocation{1, 1}}}, {"w"}, "e"},
      false};
  std::string text = cache_json(cache);
  EXPECT_EQ(cache_byte_count(cache), text.size());
  EXPECT_LT(text.find("\"B.pdf\""), text.find("\"a.txt\""));
  EXPECT_LT(text.find("\"a.txt\""), text.find("\"b.pdf\""));
  auto back = read_cache_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(cache_json(*back), text);

  // A repeated relPath keeps its last entry; a repeated member is refused.
  auto last =
      read_cache_text(R"({"a.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[],null]},)"
                      R"("a.pdf":{"version":4,"stableId":"2","hash":"h","result":[[],[],null]}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("a.pdf").stable_id, "2");
  EXPECT_FALSE(read_cache_text(
      R"({"a.pdf":{"version":4,"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})"));
  EXPECT_FALSE(read_cache_text(R"({} x)"));
  EXPECT_TRUE(read_cache_text("{} \n"));
}

TEST(ExtractionCacheFile, LoadSaveAndPaths) {
  testing::TempDir dir;
  auto index_dir = dir / "retrieval-indexes/abc";
  EXPECT_EQ(extraction::cache_path(index_dir), dir / "retrieval-indexes/abc.extractions.json");
  EXPECT_EQ(extraction::cache_temp_path(index_dir),
            dir / "retrieval-indexes/abc.extractions.json.tmp");
  EXPECT_TRUE(extraction::load_cache(index_dir).empty());

  ExtractionCache cache;
  cache["a.pdf"] = CachedExtraction{4, "1", "h", ExtractionResult{}, true};
  ASSERT_TRUE(extraction::save_cache(index_dir, cache));
  EXPECT_FALSE(std::filesystem::exists(extraction::cache_temp_path(index_dir)));
  auto loaded = extraction::load_cache(index_dir);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded.at("a.pdf").projected);

  // Another version is dropped alone; one malformed entry empties the cache.
  testing::write_file(extraction::cache_path(index_dir),
                      R"({"a.pdf":{"version":3,"stableId":"1","hash":"h","result":[[],[],null]},)"
                      R"("b.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})");
  loaded = extraction::load_cache(index_dir);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.contains("b.pdf"));
  testing::write_file(extraction::cache_path(index_dir),
                      R"({"a.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[]]},)"
                      R"("b.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})");
  EXPECT_TRUE(extraction::load_cache(index_dir).empty());
  // Over the loader's limit: not read at all.
  std::string big = cache_json(cache);
  big.append(extraction::kCacheFileLimit + 1 - big.size(), ' ');
  testing::write_file(extraction::cache_path(index_dir), big);
  EXPECT_TRUE(extraction::load_cache(index_dir).empty());
  big.pop_back();
  testing::write_file(extraction::cache_path(index_dir), big);
  EXPECT_EQ(extraction::load_cache(index_dir).size(), 1u);

  // A save that cannot create its folder fails with the one message.
  testing::write_file(dir / "blocker", "");
  auto failed = extraction::save_cache(dir / "blocker/sub/idx", cache);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), extraction::invalid());
  EXPECT_EQ(failed.error().to_json_text(),
            R"({"code":"read-failed","message":"invalid or stale extraction result"})");
}

TEST(ExtractionFunctions, SupportedHashAndCellAddresses) {
  for (const char* yes : {"pdf", "report.PDF", "a/b.docx", "x.Xlsx", "t.txt", "c.csv", "p.pptx"}) {
    EXPECT_TRUE(extraction::supported(yes)) << yes;
  }
  for (const char* no : {"report.pdf.bak", "notes.md", "x.doc", ""})
    EXPECT_FALSE(extraction::supported(no)) << no;
  EXPECT_EQ(extraction::hash({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (const char* ok : {"A1", "XFD1048576", "Z9", "AA10"})
    EXPECT_TRUE(extraction::valid_cell_address(ok)) << ok;
  for (const char* bad :
       {"XFE1", "A0", "A01", "a1", "$A$1", "AAAA1", "A", "", "1", "A1048577", "A1x"}) {
    EXPECT_FALSE(extraction::valid_cell_address(bad)) << bad;
  }
}

TEST(ExtractionFunctions, ResultLimits) {
  auto segments = [](std::size_t n, SearchLocation l) {
    return ExtractionResult{std::vector<SearchSegment>(n, SearchSegment{"", l}), {}, std::nullopt};
  };
  PdfLocation page{1, "", 0};
  EXPECT_TRUE(extraction::acceptable_result("report.PDF", segments(1, page)));
  EXPECT_FALSE(extraction::acceptable_result("report.txt", segments(1, page)));
  EXPECT_TRUE(extraction::acceptable_result("a.pdf", segments(4096, page)));
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", segments(4097, page)));
  DocxLocation para{1, std::nullopt, std::nullopt, std::nullopt, "", 0};
  EXPECT_TRUE(extraction::acceptable_result("a.docx", segments(16384, para)));
  EXPECT_FALSE(extraction::acceptable_result("a.docx", segments(16385, para)));
  EXPECT_FALSE(extraction::acceptable_result(
      "a.docx", segments(1, DocxLocation{std::nullopt, 1, 1, std::nullopt, "", 0})));
  EXPECT_TRUE(extraction::acceptable_result(
      "a.docx", segments(1, DocxLocation{std::nullopt, 1, 1, 1, "", 0})));
  EXPECT_FALSE(
      extraction::acceptable_result("a.xlsx", segments(1, XlsxLocation{"a\tb", "A1", "", 0})));
  EXPECT_TRUE(extraction::acceptable_result(
      "a.xlsx", segments(1, XlsxLocation{"Sheet1", "XFD1048576", "", 0})));
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", segments(1, PdfLocation{513, "", 0})));
  EXPECT_FALSE(extraction::acceptable_result(
      "a.pdf", segments(1, PdfLocation{1, std::string(2049, 'q'), 0})));
  EXPECT_FALSE(extraction::acceptable_result("a.txt", segments(1, TextLocation{0, 1})));
  EXPECT_FALSE(extraction::acceptable_result("pdf", segments(1, page)));
  EXPECT_TRUE(extraction::acceptable_result("pdf", segments(0, page)));

  ExtractionResult text{{SearchSegment{std::string(1'048'576, 'a'), page}}, {}, std::nullopt};
  EXPECT_TRUE(extraction::acceptable_result("a.pdf", text));
  text.segments.push_back(SearchSegment{"b", page});
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", text));
  ExtractionResult warned{
      {}, std::vector<std::string>(512, std::string(1024, 'w')), std::string(1024, 'e')};
  EXPECT_TRUE(extraction::acceptable_result("a.pdf", warned));
  warned.warnings.push_back("w");
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", warned));
  warned.warnings.pop_back();
  warned.error->push_back('e');
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", warned));
}

}  // namespace
}  // namespace ostrel::retrieval
