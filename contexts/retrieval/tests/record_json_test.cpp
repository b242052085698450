// The strict readers and the compact writers of locations and extraction
// records, from JSON values and from JSON text, and the byte count.
#include <gtest/gtest.h>

#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/extraction_results.hpp"
#include "contexts/retrieval/record_json.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

// Checks the JSON readers and writers of search locations, extraction results and the extraction
// cache, then the cache file and the limits on results. Most tests are tables of an input with the
// text it is written back as, or with the exact message of its refusal. An input is mostly read
// twice, once from a parse that keeps member order and repeats and once from an ordinary parsed
// value, because the two may stop at different problems. The later tests save and load a cache in
// a temporary folder, and try names, cell addresses and results just inside and just outside their
// bounds.
core::Result<SearchLocation> from_text(std::string_view text) {
  auto value = parse_text_keeping_duplicates(text);
  if (!value) return core::fail(value.error());
  return read_location(*value);
}

// Of a repeated member the parsed value holds the last one alone: {"kind":5,"kind":"text"} reaches
// the reader as kind "text", and the complaint is then about the missing line.
core::Result<SearchLocation> from_value(std::string_view text) {
  return read_location(core::Json::parse(text));
}

TEST(SearchLocationJson, ReadsAndRefusesWithTheReadersMessages) {
  struct Case {
    const char* input;
    const char* written;  // the location written back, or the message
    bool ok;
  };
  // Accepted inputs show what the writer makes uniform: members come out in a fixed order, an
  // unknown one such as "page" in a text location is dropped, a missing occurrence becomes 0 and
  // missing docx positions become null. In the array form the kind is taken off before counting,
  // so ["csv",2,5] is reported as length 2. Numbers must be written as integers: 1.0 and 1e2 are
  // refused although their values are whole, while 18446744073709551615, the largest u64, is read.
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
    // No input of this table repeats a member, and both ways of reading must give the same result
    // or the same message.
    for (auto read : {from_text, from_value}) {
      auto got = read(c.input);
      if (c.ok) {
        ASSERT_TRUE(got) << c.input << ": " << got.error();
        EXPECT_EQ(location_json(*got), c.written) << c.input;
        // The count is held against the expected text itself, so it cannot agree with a wrongly
        // written location.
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
  // The repeat above has equal values and this one has different values; both are refused.
  EXPECT_EQ(from_text(R"({"kind":"pdf","page":1,"page":2,"quote":""})").error(),
            "duplicate field `page`");
}

TEST(SearchLocationJson, CountEqualsWrittenLengthWithEscapes) {
  // Mixes characters that JSON has to escape with multi-byte ones, so the written length differs
  // from the string's own: the single byte \x01 alone takes six.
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
    // Reading the text back also proves the escapes right, which equal lengths alone would not.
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
  // The object form may leave out "error", which is then written as null, but the array form needs
  // all three elements, so [[],[]] is refused. Unknown members such as "progress" are dropped. The
  // short array form of a segment is accepted inside a result and written back as an object with
  // named members.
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
    // The first value keeps the members in document order and the second sorts them; with one
    // problem at most in each input, both must end alike.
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
  // The empty cache is written as the two bytes {}.
  EXPECT_EQ(cache_byte_count(cache), 2u);
  // The fields are version, stable id, hash, result and the projected flag, in that order.
  CachedExtraction entry{4, "id", "h", ExtractionResult{}, false};
  cache["b.pdf"] = entry;
  cache["B.pdf"] = entry;
  // The zero byte is added as a character because a plain C string literal would end there; the
  // count and the writer must both go past it.
  cache["a.txt"] = CachedExtraction{
      4, "id2", "h2",
      ExtractionResult{
          {SearchSegment{std::string("x\n") + '\0' + "y é", TextLocation{1, 1}}}, {"w"}, "e"},
      false};
  std::string text = cache_json(cache);
  EXPECT_EQ(cache_byte_count(cache), text.size());
  // Entries are written in byte order of their paths, not in the order they were added: "B" is
  // 0x42, "a" 0x61 and "b" 0x62, so capitals come before small letters.
  EXPECT_LT(text.find("\"B.pdf\""), text.find("\"a.txt\""));
  EXPECT_LT(text.find("\"a.txt\""), text.find("\"b.pdf\""));
  auto back = read_cache_text(text);
  ASSERT_TRUE(back);
  // Compared as text, which covers every field the writer puts out.
  EXPECT_EQ(cache_json(*back), text);

  // A repeated relPath keeps its last entry; a repeated member is refused.
  auto last =
      read_cache_text(R"({"a.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[],null]},)"
                      R"("a.pdf":{"version":4,"stableId":"2","hash":"h","result":[[],[],null]}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("a.pdf").stable_id, "2");
  EXPECT_FALSE(read_cache_text(
      R"({"a.pdf":{"version":4,"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})"));
  // After the object only white space may follow: the "x" is refused here, the space and newline
  // below are not.
  EXPECT_FALSE(read_cache_text(R"({} x)"));
  EXPECT_TRUE(read_cache_text("{} \n"));
}

// Every refusal of the three readers word for word, from text (members in
// document order, repeats kept) and from a parsed value (members in byte
// order): the first problem in member order wins, then the first missing
// field; array forms are read element by element, then their length.
TEST(ExtractionRecords, RefusalsWordForWord) {
  // In from_value an empty string and nullptr mean different things: "" expects the parsed value
  // to be read without error, nullptr expects the same message as for the text.
  struct Case {
    const char* input;
    const char* from_text;   // the message, "" when read
    const char* from_value;  // the same for the parsed value; nullptr: as from_text
  };
  // A successful read is turned into an empty string, so one comparison serves both outcomes and
  // an input that is read by mistake fails against its message.
  auto check = [](const Case& c, auto read_text, auto read_value) {
    auto text = read_text(c.input);
    EXPECT_EQ(text ? std::string() : text.error(), c.from_text) << c.input;
    auto value = read_value(c.input);
    EXPECT_EQ(value ? std::string() : value.error(), c.from_value ? c.from_value : c.from_text)
        << c.input;
  };
  // The first case shows the two orders: in the text "line" comes first and its "y" is reported,
  // while sorted members put "column" first and so "x" is reported. With a repeated page of "x"
  // and then 1, the text fails at "x" but the parsed value holds only the 1 and is read. Array
  // lengths count what follows the kind: ["pdf",1,"q",2,3] has 4 where 3 fit. The trailing
  // occurrence may be left out, as in the docx array that ends with its quote.
  const Case locations[] = {
      {R"({"kind":"text","line":"y","column":"x"})", R"(invalid type: string "y", expected u64)",
       R"(invalid type: string "x", expected u64)"},
      {R"({"kind":"pdf","page":"x"})", R"(invalid type: string "x", expected u64)", nullptr},
      {R"({"kind":"pdf","page":1,"quote":"q","occurrence":-2})",
       "invalid value: integer `-2`, expected u64", nullptr},
      {R"({"kind":"pdf","page":true,"quote":""})", "invalid type: boolean `true`, expected u64",
       nullptr},
      {R"({"kind":"pdf","page":1.5,"quote":""})",
       "invalid type: floating point `1.5`, expected u64", nullptr},
      {R"({"kind":"pdf","page":1e20,"quote":""})",
       "invalid type: floating point `1e+20`, expected u64", nullptr},
      {R"({"kind":"pdf","page":[],"quote":""})", "invalid type: sequence, expected u64", nullptr},
      {R"({"kind":"pdf","page":{},"quote":""})", "invalid type: map, expected u64", nullptr},
      {R"({"kind":"pdf","page":1,"quote":"a\"b\u00e9\n"})", "", nullptr},
      {R"({"kind":"pdf","page":"a\"b\u00e9\n","quote":""})",
       "invalid type: string \"a\\\"b\u00e9\\n\", expected u64", nullptr},
      {R"({"kind":"docx","paragraph":"p","quote":""})", R"(invalid type: string "p", expected u64)",
       nullptr},
      {R"({"kind":"docx","paragraph":1})", "missing field `quote`", nullptr},
      {R"({"kind":"xlsx","quote":"","sheet":"s"})", "missing field `address`", nullptr},
      {R"({"kind":"pptx","slide":1,"block":2,"quote":"","other":[1,{"a":2}]})", "", nullptr},
      {R"({"kind":null})", "invalid type: null, expected variant identifier", nullptr},
      {R"({"kind":"text"})", "missing field `line`", nullptr},
      {R"("text")",
       R"(invalid type: string "text", expected internally tagged enum SearchLocation)", nullptr},
      {R"(null)", "invalid type: null, expected internally tagged enum SearchLocation", nullptr},
      {R"([5])", "invalid type: integer `5`, expected variant identifier", nullptr},
      {R"(["nope",1])",
       "unknown variant `nope`, expected one of `text`, `pdf`, `csv`, `xlsx`, `pptx`, `docx`",
       nullptr},
      {R"(["text"])",
       "invalid length 0, expected struct variant SearchLocation::Text with 2 elements", nullptr},
      {R"(["pdf","x"])", R"(invalid type: string "x", expected u64)", nullptr},
      {R"(["pdf",1,"q",2])", "", nullptr},
      {R"(["pdf",1,"q",2,3])", "invalid length 4, expected 3 elements in sequence", nullptr},
      {R"(["docx",1,2])",
       "invalid length 2, expected struct variant SearchLocation::Docx with 6 elements", nullptr},
      {R"(["docx",null,null,null,null,"q"])", "", nullptr},
      {R"(["docx",null,null,null,null,"q",1,2])",
       "invalid length 7, expected 6 elements in sequence", nullptr},
      {R"(["xlsx","s",5])", "invalid type: integer `5`, expected a string", nullptr},
      // Text alone can repeat a member: a known one is refused where it repeats.
      {R"({"kind":"text","line":"x","kind":"text","column":1})", "duplicate field `kind`",
       R"(invalid type: string "x", expected u64)"},
      {R"({"kind":5,"kind":"text"})", "invalid type: integer `5`, expected variant identifier",
       "missing field `line`"},
      {R"({"kind":"text","kind":5,"line":1,"column":1})", "duplicate field `kind`",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"pdf","page":1,"quote":5,"page":2})",
       "invalid type: integer `5`, expected a string", nullptr},
      {R"({"kind":"pdf","page":1,"page":"x","quote":""})", "duplicate field `page`",
       R"(invalid type: string "x", expected u64)"},
      {R"({"kind":"pdf","page":"x","page":1,"quote":""})",
       R"(invalid type: string "x", expected u64)", ""},
      {R"({"kind":"text","line":1,"column":1,"x":1,"x":2})", "", nullptr},
      {R"({"kind":"pdf","page":1,"quote":"","occurrence":1,"occurrence":2})",
       "duplicate field `occurrence`", ""},
  };
  for (const auto& c : locations) check(c, from_text, from_value);

  // The return type is spelled out because the two returns have different types, and a lambda
  // could not deduce one from them.
  auto result_from_text = [](std::string_view text) -> core::Result<ExtractionResult> {
    auto value = parse_text_keeping_duplicates(text);
    if (!value) return core::fail(value.error());
    return read_result(*value);
  };
  auto result_from_value = [](std::string_view text) {
    return read_result(core::Json::parse(text));
  };
  // Here too order decides: with "warnings":[1] before "segments":5 the text reports the 1, while
  // sorted members put "segments" first and report the 5. Elements are checked before the length,
  // so [5] is refused for its first element and not for being too short, and a fourth element is
  // noticed only after the first three were read.
  const Case results[] = {
      {R"({"warnings":[1],"segments":5})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"warnings":5})", "invalid type: integer `5`, expected a sequence", nullptr},
      {R"({"error":null})", "missing field `segments`", nullptr},
      {R"({"segments":[],"segments":[],"warnings":7})", "duplicate field `segments`",
       "invalid type: integer `7`, expected a sequence"},
      {R"({"segments":5,"segments":[],"warnings":[]})",
       "invalid type: integer `5`, expected a sequence", ""},
      {R"({"x":1,"x":2,"segments":[],"warnings":[]})", "", nullptr},
      {R"({"segments":[],"warnings":[],"error":"e","error":null})", "duplicate field `error`", ""},
      {R"([[],[],null,1])", "invalid length 4, expected fewer elements in array", nullptr},
      {R"([5])", "invalid type: integer `5`, expected a sequence", nullptr},
      {R"([[],[5]])", "invalid type: integer `5`, expected a string", nullptr},
      {R"([[],[],5])", "invalid type: integer `5`, expected a string", nullptr},
      {R"([])", "invalid length 0, expected struct ExtractionResult with 3 elements", nullptr},
      {R"(null)", "invalid type: null, expected struct ExtractionResult", nullptr},
      {R"(true)", "invalid type: boolean `true`, expected struct ExtractionResult", nullptr},
      {R"(-1.25)", "invalid type: floating point `-1.25`, expected struct ExtractionResult",
       nullptr},
      {R"({"segments":[5],"warnings":[]})",
       "invalid type: integer `5`, expected struct SearchSegment", nullptr},
      {R"({"segments":[["t"]],"warnings":[]})",
       "invalid length 1, expected struct SearchSegment with 2 elements", nullptr},
      {R"({"segments":[["t",{"kind":"text","line":1,"column":1},1]],"warnings":[]})",
       "invalid length 3, expected fewer elements in array", nullptr},
      {R"({"segments":[{"location":{"kind":"text","line":1,"column":1},"text":5}],"warnings":[]})",
       "invalid type: integer `5`, expected a string", nullptr},
      {R"({"segments":[{"text":"t","text":"u","location":{"kind":"text","line":1,"column":1}}],"warnings":[]})",
       "duplicate field `text`", ""},
      {R"({"segments":[{"text":"t","location":{"kind":"text","line":1}}],"warnings":[]})",
       "missing field `column`", nullptr},
      {R"({"segments":"a\"b"})", R"(invalid type: string "a\"b", expected a sequence)", nullptr},
  };
  for (const auto& c : results) check(c, result_from_text, result_from_value);

  // One message is enough, since read_cache_text takes only text.
  struct CacheCase {
    const char* input;
    const char* message;
  };
  // The version is first read as a u64 and then narrowed: -1 fails the first step, 4294967296 the
  // second, and 4294967295 still fits. The reader takes any version that fits; dropping entries of
  // other versions is left to load_cache. In the last case the object ends at byte 67, a space is
  // byte 68 and the stray 1 is byte 69, counted from 1.
  const CacheCase caches[] = {
      {R"([])", "invalid type: sequence, expected a map"},
      {R"("x")", R"(invalid type: string "x", expected a map)"},
      {R"({"a":5})", "invalid type: integer `5`, expected struct CachedExtraction"},
      {R"({"a":{"version":-1,"stableId":"s","hash":"h","result":[[],[],null]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"a":{"version":4294967296,"stableId":"s","hash":"h","result":[[],[],null]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":{"version":4294967295,"stableId":"s","hash":"h","result":[[],[],null]}})", ""},
      {R"({"a":{"version":1.5,"stableId":"s","hash":"h","result":[[],[],null]}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"a":{"version":"4","stableId":"s","hash":"h","result":[[],[],null]}})",
       R"(invalid type: string "4", expected u64)"},
      {R"({"a":{"version":4}})", "missing field `stableId`"},
      {R"({"a":{"hash":5,"version":4}})", "invalid type: integer `5`, expected a string"},
      {R"({"a":[4,"s","h",[[],[],null]]})", ""},
      {R"({"a":[4,"s"]})", "invalid length 2, expected struct CachedExtraction with 4 elements"},
      {R"({"a":[4,"s","h",[[],[],null],0]})", "invalid length 5, expected fewer elements in array"},
      {R"({"a":{"version":4,"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})",
       "duplicate field `version`"},
      {R"({"a":{"version":4,"stableId":"s","hash":"h","result":[[],[]]}})",
       "invalid length 2, expected struct ExtractionResult with 3 elements"},
      {R"({"a":{"version":4,"stableId":"s","hash":"h","result":null,"extra":1}})",
       "invalid type: null, expected struct ExtractionResult"},
      {R"({"a":{"version":4,"stableId":"s","hash":"h","result":[[],[],null]}} 1)",
       "invalid JSON at byte 69"},
  };
  for (const auto& c : caches) {
    auto got = read_cache_text(c.input);
    EXPECT_EQ(got ? std::string() : got.error(), c.message) << c.input;
  }
}

TEST(ExtractionCacheFile, LoadSaveAndPaths) {
  testing::TempDir dir;
  auto index_dir = dir / "retrieval-indexes/abc";
  // The cache lies beside the index folder, not in it: the folder's name gets a suffix, and the
  // temporary file one more.
  EXPECT_EQ(extraction::cache_path(index_dir), dir / "retrieval-indexes/abc.extractions.json");
  EXPECT_EQ(extraction::cache_temp_path(index_dir),
            dir / "retrieval-indexes/abc.extractions.json.tmp");
  // A file that does not exist gives an empty cache and no error.
  EXPECT_TRUE(extraction::load_cache(index_dir).empty());

  ExtractionCache cache;
  // Marked as projected on purpose, to see below that a save and a load do not carry the flag
  // over.
  cache["a.pdf"] = CachedExtraction{4, "1", "h", ExtractionResult{}, true};
  ASSERT_TRUE(extraction::save_cache(index_dir, cache));
  // A finished save leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(extraction::cache_temp_path(index_dir)));
  auto loaded = extraction::load_cache(index_dir);
  ASSERT_EQ(loaded.size(), 1u);
  // The flag was true when saved, so a loaded entry counts as not yet projected.
  EXPECT_FALSE(loaded.at("a.pdf").projected);

  // Another version is dropped alone; one malformed entry empties the cache.
  testing::write_file(extraction::cache_path(index_dir),
                      R"({"a.pdf":{"version":3,"stableId":"1","hash":"h","result":[[],[],null]},)"
                      R"("b.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})");
  loaded = extraction::load_cache(index_dir);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.contains("b.pdf"));
  // The result of a.pdf has two elements instead of three, and the well-formed b.pdf is lost with
  // it.
  testing::write_file(extraction::cache_path(index_dir),
                      R"({"a.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[]]},)"
                      R"("b.pdf":{"version":4,"stableId":"1","hash":"h","result":[[],[],null]}})");
  EXPECT_TRUE(extraction::load_cache(index_dir).empty());
  // Over the loader's limit: not read at all.
  std::string big = cache_json(cache);
  // Padded with spaces, which may follow the JSON, to one byte over the limit, so that size is the
  // only thing that can keep the file from loading.
  big.append(extraction::kCacheFileLimit + 1 - big.size(), ' ');
  testing::write_file(extraction::cache_path(index_dir), big);
  EXPECT_TRUE(extraction::load_cache(index_dir).empty());
  // Now exactly at the limit, which is still allowed: the bound is inclusive.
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
  // The letters after the last dot decide, in either case. A name without a dot counts as a whole,
  // so "pdf" and "TXT" are supported.
  for (const char* yes :
       {"pdf", "report.PDF", "a/b.docx", "x.Xlsx", "t.txt", "c.csv", "p.pptx", ".CSV", "TXT"}) {
    EXPECT_TRUE(extraction::supported(yes)) << yes;
  }
  // Only the last ending matters, so report.pdf.bak is judged by "bak"; longer or shorter forms
  // such as "docxx" and "pd" do not match.
  for (const char* no :
       {"report.pdf.bak", "notes.md", "x.doc", "", "x.", "x.pd", "x.docxx", "pdfs"})
    EXPECT_FALSE(extraction::supported(no)) << no;
  // The SHA-256 digest of no bytes at all, in lower-case hex: empty input is hashed like any
  // other.
  EXPECT_EQ(extraction::hash({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The column runs up to XFD, the 16384th, and the row from 1 to 1048576.
  for (const char* ok : {"A1", "XFD1048576", "Z9", "AA10"})
    EXPECT_TRUE(extraction::valid_cell_address(ok)) << ok;
  // XFE1 and A1048577 lie one past the last column and row. Small letters, $ signs, a leading zero
  // and anything after the row are refused too.
  for (const char* bad :
       {"XFE1", "A0", "A01", "a1", "$A$1", "AAAA1", "A", "", "1", "A1048577", "A1x"}) {
    EXPECT_FALSE(extraction::valid_cell_address(bad)) << bad;
  }
}

TEST(ExtractionFunctions, ResultLimits) {
  // Makes n equal segments with empty text, so that only their number or their location can
  // decide, never the amount of text.
  auto segments = [](std::size_t n, SearchLocation l) {
    return ExtractionResult{std::vector<SearchSegment>(n, SearchSegment{"", l}), {}, std::nullopt};
  };
  PdfLocation page{1, "", 0};
  // The location's kind has to fit the file's extension, whose case does not matter; the same page
  // location is refused for a .txt file.
  EXPECT_TRUE(extraction::acceptable_result("report.PDF", segments(1, page)));
  EXPECT_FALSE(extraction::acceptable_result("report.txt", segments(1, page)));
  // The number of segments is bounded by format: 4096 for a pdf and 16384 for a docx, both
  // inclusive.
  EXPECT_TRUE(extraction::acceptable_result("a.pdf", segments(4096, page)));
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", segments(4097, page)));
  DocxLocation para{1, std::nullopt, std::nullopt, std::nullopt, "", 0};
  EXPECT_TRUE(extraction::acceptable_result("a.docx", segments(16384, para)));
  EXPECT_FALSE(extraction::acceptable_result("a.docx", segments(16385, para)));
  // A place in a table needs its cell as well as table and row; the next check adds the cell and
  // passes.
  EXPECT_FALSE(extraction::acceptable_result(
      "a.docx", segments(1, DocxLocation{std::nullopt, 1, 1, std::nullopt, "", 0})));
  EXPECT_TRUE(extraction::acceptable_result(
      "a.docx", segments(1, DocxLocation{std::nullopt, 1, 1, 1, "", 0})));
  // The tab, a control character, is the only difference in kind from the plain sheet name
  // accepted below.
  EXPECT_FALSE(
      extraction::acceptable_result("a.xlsx", segments(1, XlsxLocation{"a\tb", "A1", "", 0})));
  EXPECT_TRUE(extraction::acceptable_result(
      "a.xlsx", segments(1, XlsxLocation{"Sheet1", "XFD1048576", "", 0})));
  // Page 513 is already too far, and in the next check a quote of 2049 bytes is too long.
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", segments(1, PdfLocation{513, "", 0})));
  EXPECT_FALSE(extraction::acceptable_result(
      "a.pdf", segments(1, PdfLocation{1, std::string(2049, 'q'), 0})));
  EXPECT_FALSE(extraction::acceptable_result("a.txt", segments(1, TextLocation{0, 1})));
  // A bare "pdf" is a supported name, yet a page location does not fit it; with no segments there
  // is no location to check and the result passes.
  EXPECT_FALSE(extraction::acceptable_result("pdf", segments(1, page)));
  EXPECT_TRUE(extraction::acceptable_result("pdf", segments(0, page)));

  // The text limit is 1,048,576 bytes over all segments together: one segment fills it exactly,
  // and a second with a single byte goes over.
  ExtractionResult text{{SearchSegment{std::string(1'048'576, 'a'), page}}, {}, std::nullopt};
  EXPECT_TRUE(extraction::acceptable_result("a.pdf", text));
  text.segments.push_back(SearchSegment{"b", page});
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", text));
  // Fills three limits at once: 512 warnings, 1024 bytes in each, and 1024 bytes of error text.
  ExtractionResult warned{
      {}, std::vector<std::string>(512, std::string(1024, 'w')), std::string(1024, 'e')};
  EXPECT_TRUE(extraction::acceptable_result("a.pdf", warned));
  warned.warnings.push_back("w");
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", warned));
  // Takes the extra warning off again, so that the refusal below can come only from the error's
  // 1025th byte.
  warned.warnings.pop_back();
  warned.error->push_back('e');
  EXPECT_FALSE(extraction::acceptable_result("a.pdf", warned));
}

}  // namespace
}  // namespace ostrel::retrieval
