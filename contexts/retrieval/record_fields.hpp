/*
 * Ties each record's C++ members to its JSON keys, so that reading and writing share one list and
 * cannot drift apart. The overloads sit in the records' own namespace, where argument-dependent
 * lookup can find them through the type inside std::type_identity, and no record has to be built
 * to ask for its table. Tables nest: a cached extraction holds a result, whose segments each hold
 * a location. A location leaves the tables for location_codec, because its tag must be read before
 * the table of its body can be chosen.
 */
#pragma once
// The one field table of each search and extraction record, read by the
// strict readers (record_json.hpp) and walked by the compact writers
// (platform/core/json_field_writer.hpp). Every record read here takes its object or its array
// form, skips unknown members, refuses a known member given twice and
// quotes the values it refuses; a location variant's body follows its
// "kind" member or first element.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "contexts/retrieval/extraction_records.hpp"
#include "contexts/retrieval/record_json.hpp"
#include "contexts/retrieval/search_location.hpp"
#include "contexts/retrieval/search_records.hpp"
#include "platform/core/json_field_writer.hpp"
#include "platform/core/json_fields.hpp"

namespace ostrel::retrieval {

// The options shared by the records here. location_body starts from this shape as well, so a
// change made here also reaches the location variants.
constexpr core::RecordShape read_as(std::string_view expecting) {
  return {.expecting = expecting,
          .unknown_fields = core::UnknownFields::ignore,
          .array_form = true,
          .echo = core::ValueEcho::quoted,
          .duplicates = core::DuplicateFields::refuse};
}

// Starts from read_as and changes just what a tagged body needs. The tag must be the same word as
// the key in kLocationTag, since the tag and the body are read from the same JSON value, one after
// the other.
constexpr core::RecordShape location_body(std::string_view expecting) {
  core::RecordShape shape = read_as(expecting);
  shape.too_long = core::TooLong::elements_in_sequence;
  shape.tag = "kind";
  return shape;
}

// read_variant_body uses the position found through kLocationKinds as the index of the
// SearchLocation alternative. The names there must therefore stand in the same order as the
// variant's types, or a body would be read by another variant's table.
inline constexpr core::TagShape kLocationTag{"kind", "internally tagged enum SearchLocation",
                                             kLocationKinds, core::DuplicateFields::refuse};

// ---- Locations ---------------------------------------------------------------

inline auto json_fields(std::type_identity<TextLocation>) {
  using L = TextLocation;
  // The order of entries counts as well as their names: the array form has no keys, so line comes
  // first after the kind and column second. Swapping the two entries would swap the values read
  // from such arrays.
  return core::record_fields<L>(location_body("struct variant SearchLocation::Text"),
                                core::required("line", &L::line),
                                core::required("column", &L::column));
}

inline auto json_fields(std::type_identity<PdfLocation>) {
  using L = PdfLocation;
  // A body without an occurrence is still accepted, while one without a page or a quote is
  // refused.
  return core::record_fields<L>(
      location_body("struct variant SearchLocation::Pdf"), core::required("page", &L::page),
      core::required("quote", &L::quote), core::defaulted("occurrence", &L::occurrence));
}

inline auto json_fields(std::type_identity<CsvLocation>) {
  using L = CsvLocation;
  return core::record_fields<L>(
      location_body("struct variant SearchLocation::Csv"), core::required("row", &L::row),
      core::required("column", &L::column), core::required("quote", &L::quote),
      core::defaulted("occurrence", &L::occurrence));
}

inline auto json_fields(std::type_identity<XlsxLocation>) {
  using L = XlsxLocation;
  return core::record_fields<L>(
      location_body("struct variant SearchLocation::Xlsx"), core::required("sheet", &L::sheet),
      core::required("address", &L::address), core::required("quote", &L::quote),
      core::defaulted("occurrence", &L::occurrence));
}

inline auto json_fields(std::type_identity<PptxLocation>) {
  using L = PptxLocation;
  return core::record_fields<L>(
      location_body("struct variant SearchLocation::Pptx"), core::required("slide", &L::slide),
      core::required("block", &L::block), core::required("quote", &L::quote),
      core::defaulted("occurrence", &L::occurrence));
}

inline auto json_fields(std::type_identity<DocxLocation>) {
  using L = DocxLocation;
  // The four position parts are independent of each other: a body holding just a quote decodes and
  // leaves paragraph, table, row and cell empty. Code using the location has to expect that.
  return core::record_fields<L>(
      location_body("struct variant SearchLocation::Docx"),
      core::optional("paragraph", &L::paragraph), core::optional("table", &L::table),
      core::optional("row", &L::row), core::optional("cell", &L::cell),
      core::required("quote", &L::quote), core::defaulted("occurrence", &L::occurrence));
}

// Bridges a record field to the hand-written location functions. The reader takes its value as
// auto so that overload resolution picks read_location for core::Json or for core::OrderedJson,
// whichever the enclosing record is being read from.
inline auto location_codec() {
  return core::sink_codec(
      [](auto& sink, const SearchLocation& location) { write_location(sink, location); },
      [](const auto& value) { return read_location(value); });
}

// ---- Extraction records ------------------------------------------------------

inline auto json_fields(std::type_identity<SearchSegment>) {
  using R = SearchSegment;
  // The location needs its codec named here, as SearchLocation is a variant and has no field table
  // of its own.
  return core::record_fields<R>(read_as("struct SearchSegment"), core::required("text", &R::text),
                                core::required("location", &R::location, location_codec()));
}

inline auto json_fields(std::type_identity<ExtractionResult>) {
  using R = ExtractionResult;
  // A result must carry both lists, even when they are empty; the error alone may be absent.
  return core::record_fields<R>(
      read_as("struct ExtractionResult"), core::required("segments", &R::segments),
      core::required("warnings", &R::warnings), core::optional("error", &R::error));
}

// A u32 whose type errors name u64, as the cache's readers always did.
inline auto cache_version_codec() {
  // Reads in two steps, first as a 64-bit number and then narrowed, so a value of the wrong kind
  // is refused by the u64 decoder and a number that is merely too large by the range check below.
  return core::sink_codec(
      [](auto& sink, std::uint32_t version) { sink.uint(version); },
      [](const auto& value) -> core::Result<std::uint32_t> {
        auto n = OSTREL_TRY(core::decode_value<std::uint64_t>(value, core::ValueEcho::quoted));
        // Without this check the cast would wrap: 4294967296 would turn into version 0 and could
        // pass for a real version. 4294967295 is the largest value accepted.
        if (n > std::numeric_limits<std::uint32_t>::max()) {
          return core::fail(
              core::invalid_value(core::describe_value(value, core::ValueEcho::quoted), "u32"));
        }
        return static_cast<std::uint32_t>(n);
      });
}

inline auto json_fields(std::type_identity<CachedExtraction>) {
  using R = CachedExtraction;
  // Each member is required, so an entry lacking one is refused, and read_cache_text then refuses
  // the whole cache text rather than skipping that entry.
  return core::record_fields<R>(read_as("struct CachedExtraction"),
                                core::required("version", &R::version, cache_version_codec()),
                                core::required("stableId", &R::stable_id),
                                core::required("hash", &R::hash),
                                core::required("result", &R::result));
}

// The bytes as decimal numbers; a file of megabytes in steps that give way.
inline auto byte_list_writer() {
  // Supplies a writer alone, which is enough for a job, as it is sent out through
  // encode_job_answer. The two bytes 0x00 and 0xFF come out as the numbers 0 and 255.
  return core::written_by([](core::JsonTextSink& sink, const std::vector<std::uint8_t>& bytes) {
    sink.byte_array(bytes);
  });
}

inline auto json_fields(std::type_identity<ExtractionJob>) {
  using R = ExtractionJob;
  // The keys relPath, stableId and sourceHash are the ones CompleteExtractionArgs asks for, so a
  // caller can hand them back beside its result. Renaming one here means renaming it there too.
  return core::record_fields<R>(
      read_as("struct ExtractionJob"), core::required("relPath", &R::rel_path),
      core::required("stableId", &R::stable_id), core::required("sourceHash", &R::source_hash),
      core::required("bytes", &R::bytes, byte_list_writer()));
}

inline auto json_fields(std::type_identity<IndexIssue>) {
  using R = IndexIssue;
  return core::record_fields<R>(
      read_as("struct IndexIssue"), core::required("relPath", &R::rel_path),
      core::required("state", &R::state), core::required("message", &R::message));
}

// ---- Search answers ------------------------------------------------------------

inline auto json_fields(std::type_identity<HighlightRange>) {
  using R = HighlightRange;
  // The target is an enum in memory and a word in JSON, so its text comes from
  // highlight_target_text and not from the enum's number.
  return core::record_fields<R>(
      read_as("struct HighlightRange"),
      core::required("target", &R::target, core::written_by([](auto& sink, HighlightTarget target) {
                       sink.string(highlight_target_text(target));
                     })),
      core::required("start", &R::start), core::required("end", &R::end));
}

inline auto json_fields(std::type_identity<SearchMatch>) {
  using R = SearchMatch;
  // A match without a location has no such member in its JSON. The line and column entries lack
  // that wrapper, so omission is arranged for location alone.
  return core::record_fields<R>(
      read_as("struct SearchMatch"),
      core::required("matchKind", &R::match_kind, core::written_by([](auto& sink, MatchKind kind) {
                       sink.string(match_kind_text(kind));
                     })),
      core::required("snippet", &R::snippet), core::optional("line", &R::line),
      core::optional("column", &R::column), core::required("highlight", &R::highlight),
      core::omit_if_none(core::optional("location", &R::location, location_codec())));
}

inline auto json_fields(std::type_identity<SearchDocument>) {
  using R = SearchDocument;
  // The key and the member differ on purpose of form: stable_id is not written as the bare id but
  // passed through write_object_ref, which produces the value of objectRef.
  return core::record_fields<R>(
      read_as("struct SearchDocument"),
      core::required("objectRef", &R::stable_id,
                     core::written_by([](core::JsonTextSink& sink, const std::string& stable_id) {
                       write_object_ref(sink, stable_id);
                     })),
      core::required("relPath", &R::rel_path), core::required("parentPath", &R::parent_path),
      core::required("name", &R::name), core::required("totalMatches", &R::total_matches),
      core::required("matches", &R::matches),
      core::required("matchesTruncated", &R::matches_truncated));
}

inline auto json_fields(std::type_identity<SearchResponse>) {
  using R = SearchResponse;
  // The counts and the truncated flag are written as the record holds them and are not derived
  // from the length of documents, so whoever fills the response must keep them in step.
  return core::record_fields<R>(
      read_as("struct SearchResponse"), core::required("query", &R::query),
      core::required("documents", &R::documents),
      core::required("indexedDocuments", &R::indexed_documents),
      core::required("matchedDocuments", &R::matched_documents),
      core::required("totalMatches", &R::total_matches),
      core::required("totalContentMatches", &R::total_content_matches),
      core::required("truncated", &R::truncated), core::required("indexState", &R::index_state),
      core::required("indexIssues", &R::index_issues));
}

}  // namespace ostrel::retrieval
