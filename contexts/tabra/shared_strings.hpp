#pragma once
// The patch engine's copy of xl/sharedStrings.xml for one call. Existing
// entries are kept as the XML they had, so rich text survives; appended
// strings are new entries (never reused). The part is written back with the
// namespace and root attributes it was read with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::tabra::xlsx {

struct Sst {
  std::vector<std::string> entries;  // complete <si> elements
  std::vector<std::string> texts;    // the first text run of each entry, decoded
  std::uint64_t count = 0;
  std::uint64_t unique_count = 0;
  bool changed = false;
  // What the root start tag carried besides the counts, written back as read.
  std::string root_qname = "sst";
  std::string root_attributes =
      R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";

  // None: the part cannot serve as a table; strings go inline instead.
  static std::optional<Sst> parse(std::string_view text);
  std::uint64_t append(std::string_view text);
  std::string to_xml() const;

  struct Mark {
    std::size_t size;
    std::uint64_t count;
    std::uint64_t unique_count;
    bool changed;
  };
  Mark mark() const { return {entries.size(), count, unique_count, changed}; }
  void restore(const Mark& m) {
    entries.resize(m.size);
    texts.resize(m.size);
    count = m.count;
    unique_count = m.unique_count;
    changed = m.changed;
  }
};

std::optional<std::uint64_t> sst_index_from_content(std::string_view content);
// An unsigned 64-bit decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace ostrel::tabra::xlsx
