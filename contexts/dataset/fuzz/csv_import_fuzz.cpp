// libFuzzer harness: a CSV table into "csv.import.commit". The first line
// names the columns, the first byte of each name choosing its kind (text,
// number, date, boolean, or skipped); the lines after it are the rows, cut
// at commas and padded to the columns. The import must answer a receipt or
// an error, never crash, and a repeat of an accepted request changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/dataset/engine.hpp"

namespace {

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find(at, start);
    out.emplace_back(text.substr(start, cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::dataset::Json;
  const std::vector<std::string> lines =
      split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  Json columns = Json::array();
  for (const std::string& header : split(lines[0], ',')) {
    static constexpr const char* kKinds[] = {"text", "number", "date", "boolean"};
    const auto pick = header.empty() ? 0u : static_cast<unsigned char>(header[0]) % 5u;
    Json column = {{"header", header}};
    if (pick == 4) {
      column["skip"] = true;
    } else {
      column["kind"] = kKinds[pick];
    }
    columns.push_back(std::move(column));
  }
  Json rows = Json::array();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells = split(lines[i], ',');
    cells.resize(columns.size());
    rows.push_back(cells);
  }
  // Cell text arrives from the UI as JSON strings: valid UTF-8 only.
  Json op = {{"type", "csv.import.commit"},   {"idempotencyKey", "k"},
             {"sourceDigest", "s"},           {"expectedRevision", 0},
             {"columns", std::move(columns)}, {"rows", std::move(rows)},
             {"newObjectName", "imported"}};
  auto state = ostrel::dataset::State::fresh("ds");
  if (!state) std::abort();
  std::string text;
  try {
    text = op.dump();
  } catch (const std::exception&) {
    return 0;  // not UTF-8: no such request can arrive
  }
  auto first = ostrel::dataset::apply(*state, "ds", op);
  if (first && *first) {
    const std::uint64_t revision = state->revision;
    const std::size_t records = state->records.size();
    auto again = ostrel::dataset::apply(*state, "ds", op);
    if (!again || !*again || **again != **first || state->records.size() != records ||
        state->revision != revision) {
      std::abort();
    }
  }
  return 0;
}
