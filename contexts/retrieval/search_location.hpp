#pragma once
// Where a piece of extracted text lies in its source file: a tagged union of
// six variants, written as one compact JSON object whose "kind" comes first.
// Readers live in record_json.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/json_sink.hpp"

namespace ostrel::retrieval {

struct TextLocation {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const TextLocation&, const TextLocation&) = default;
};
struct PdfLocation {
  std::uint64_t page = 0;
  std::string quote;
  std::uint64_t occurrence = 0;
  friend bool operator==(const PdfLocation&, const PdfLocation&) = default;
};
struct CsvLocation {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string quote;
  std::uint64_t occurrence = 0;
  friend bool operator==(const CsvLocation&, const CsvLocation&) = default;
};
struct XlsxLocation {
  std::string sheet;
  std::string address;
  std::string quote;
  std::uint64_t occurrence = 0;
  friend bool operator==(const XlsxLocation&, const XlsxLocation&) = default;
};
struct PptxLocation {
  std::uint64_t slide = 0;
  std::uint64_t block = 0;
  std::string quote;
  std::uint64_t occurrence = 0;
  friend bool operator==(const PptxLocation&, const PptxLocation&) = default;
};
struct DocxLocation {
  std::optional<std::uint64_t> paragraph;
  std::optional<std::uint64_t> table;
  std::optional<std::uint64_t> row;
  std::optional<std::uint64_t> cell;
  std::string quote;
  std::uint64_t occurrence = 0;
  friend bool operator==(const DocxLocation&, const DocxLocation&) = default;
};

// Variant index = position in the fixed order text, pdf, csv, xlsx, pptx, docx.
using SearchLocation =
    std::variant<TextLocation, PdfLocation, CsvLocation, XlsxLocation, PptxLocation, DocxLocation>;

inline constexpr std::array<std::string_view, 6> kLocationKinds = {"text", "pdf",  "csv",
                                                                   "xlsx", "pptx", "docx"};

inline std::string_view location_kind(const SearchLocation& location) {
  return kLocationKinds[location.index()];
}

void write_location(core::JsonTextSink& sink, const SearchLocation& location);
void write_location(core::JsonByteCount& sink, const SearchLocation& location);
std::string location_json(const SearchLocation& location);
std::uint64_t location_byte_count(const SearchLocation& location);

// The occurrence ordinal of every variant but Text.
void set_occurrence(SearchLocation& location, std::uint64_t occurrence);

}  // namespace ostrel::retrieval
