/*
 * Changes one row's height or one column's width by splicing the worksheet's XML text. After the
 * arguments pass their checks, the sheet is parsed into nodes whose offsets cut the source text,
 * so what lies outside the rewritten element is carried over as it stood. A row is updated or
 * inserted within sheetData; a column is split out of an existing span or added to cols. The
 * finished text is stored in the part as the last step, after the error checks.
 */
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "contexts/tabra/cell_formats.hpp"
#include "contexts/tabra/style_tree.hpp"
#include "contexts/tabra/worksheet_cells.hpp"

namespace ostrel::tabra::xlsx::cell_formats {

namespace {

PatchError fail_with(std::string_view message) { return PatchError::format(message); }

struct Span {
  const Node* node;
  std::size_t min;
  std::size_t max;
};

}  // namespace

PatchStatus layout(Parts& parts, std::uint32_t sheet, std::string_view ref,
                   std::optional<bool> custom, bool column, double height, double width) {
  auto at = parse_ref(ref);
  // The parsed positions are zero-based, so the last accepted ones are column 16383 and row
  // 1048575.
  if (!at || at->column >= 16384 || at->row >= 1048576)
    return core::fail(fail_with("invalid layout reference"));
  // A row change must say whether the height is custom and a column change must not, so the row
  // branch can read *custom.
  bool ok = custom.has_value() != column;
  // The reference must sit on the sheet's edge: A5 names row 5, and C1 names column C.
  if (!column) ok = ok && at->column == 0 && std::isfinite(height) && height > 0 && height <= 409;
  if (column) ok = ok && at->row == 0 && std::isfinite(width) && width > 0 && width <= 255;
  if (!ok) return core::fail(fail_with("invalid layout delta"));

  auto part = OSTREL_TRY(worksheet_part(parts, sheet));
  auto st = OSTREL_TRY(text(parts, part));
  auto root = OSTREL_TRY(parse(st));
  if (root.local != "worksheet" || !is_main_namespace(root.ns)) {
    return core::fail(fail_with("invalid worksheet namespace"));
  }

  std::string out;
  if (!column) {
    const Node* data = OSTREL_TRY(child(root, "sheetData"));
    std::uint32_t r = at->row + 1;
    std::string number = std::to_string(r);
    const Node* row = nullptr;
    for (const Node* candidate : children_named(*data, "row")) {
      if (const auto* v = candidate->attribute("r"); v && *v == number) {
        row = candidate;
        break;
      }
    }
    if (row) {
      // Starting from a copy keeps the row's other attributes; only these two are overridden.
      Attributes attrs = row->attributes;
      attrs["ht"] = decimal_text(height);
      attrs["customHeight"] = *custom ? "1" : "0";
      out =
          st.substr(0, row->start) + render(st, *row, attrs, body(st, *row)) + st.substr(row->end);
    } else {
      std::string new_row =
          fmt::format("<{}row r=\"{}\" ht=\"{}\" customHeight=\"{}\"/>", prefix(*data), r,
                      decimal_text(height), *custom ? "1" : "0");
      std::string data_body(body(st, *data));
      // The new row goes before the first one with a greater number: 5 among 1, 3, 7 lands before
      // 7. With none greater it goes at the end.
      std::size_t point = data_body.size();
      for (const Node* candidate : children_named(*data, "row")) {
        const auto* v = candidate->attribute("r");
        auto n = v ? parse_unsigned(*v) : std::nullopt;
        if (n && *n <= 0xFFFFFFFFull && *n > r) {
          // Node offsets count from the start of the whole text, so the body's start is
          // subtracted.
          point = candidate->start - data->body_start;
          break;
        }
      }
      data_body.insert(point, new_row);
      out = st.substr(0, data->start) + render(st, *data, data->attributes, data_body) +
            st.substr(data->end);
    }
  } else {
    std::size_t c = at->column + 1;
    std::string w = decimal_text(width);
    auto cols_list = children_named(root, "cols");
    if (cols_list.empty()) {
      const Node* data = OSTREL_TRY(child(root, "sheetData"));
      auto p = prefix(root);
      std::string cols = fmt::format(
          "<{0}cols><{0}col min=\"{1}\" max=\"{1}\" width=\"{2}\" customWidth=\"1\"/></{0}cols>", p,
          c, w);
      // The worksheet schema wants cols ahead of sheetData.
      out = st.substr(0, data->start) + cols + st.substr(data->start);
    } else {
      const Node& cols = *cols_list.front();
      std::vector<Span> spans;
      for (const Node* col : children_named(cols, "col")) {
        auto lo = OSTREL_TRY(index(col->attributes, "min"));
        auto hi = OSTREL_TRY(index(col->attributes, "max"));
        bool bad = lo == 0 || lo > hi || hi > 16384;
        // Closed ranges overlap when each starts no later than the other ends, so 2..4 and 4..6
        // are refused.
        for (const auto& s : spans) bad = bad || (lo <= s.max && s.min <= hi);
        if (bad) return core::fail(fail_with("invalid/overlapping column spans"));
        spans.push_back({col, lo, hi});
      }
      const Span* containing = nullptr;
      for (const auto& s : spans) {
        if (s.min <= c && c <= s.max) {
          containing = &s;
          break;
        }
      }
      if (containing) {
        const Node& col = *containing->node;
        std::string pieces;
        // Splits the span around c: 2..6 with c = 4 becomes 2..3, 4..4 and 5..6, and with c = 2
        // the empty 2..1 is dropped. Each piece keeps the column's other attributes; the middle
        // one takes the new width.
        auto piece = [&](std::size_t lo, std::size_t hi, bool middle) {
          if (lo > hi) return;
          Attributes attrs = col.attributes;
          attrs["min"] = std::to_string(lo);
          attrs["max"] = std::to_string(hi);
          if (middle) {
            attrs["width"] = w;
            attrs["customWidth"] = "1";
          }
          pieces += render(st, col, attrs, body(st, col));
        };
        piece(containing->min, c - 1, false);
        piece(c, c, true);
        piece(c + 1, containing->max, false);
        out = st.substr(0, col.start) + pieces + st.substr(col.end);
      } else {
        std::string entry =
            fmt::format("<{0}col min=\"{1}\" max=\"{1}\" width=\"{2}\" customWidth=\"1\"/>",
                        prefix(cols), c, w);
        std::string cols_body(body(st, cols));
        std::size_t point = cols_body.size();
        for (const auto& s : spans) {
          // No span holds c here, so the first one starting after c marks the place.
          if (s.min > c) {
            point = s.node->start - cols.body_start;
            break;
          }
        }
        cols_body.insert(point, entry);
        out = st.substr(0, cols.start) + render(st, cols, cols.attributes, cols_body) +
              st.substr(cols.end);
      }
    }
  }
  replace(parts, part, std::move(out));
  return {};
}

}  // namespace ostrel::tabra::xlsx::cell_formats
