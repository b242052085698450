#pragma once
// Value pieces shared by the snapshot, the seeds and the engine: the plain
// text of a rich-text document, date checks and the text kinds' checks.
#include <string>
#include <string_view>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::field_values {

// The node's "text" when a string; otherwise the texts of its "content" and
// then "children" nodes, joined with a line feed under a "doc" node and with
// nothing elsewhere. Never fails.
std::string rich_text(const Json& node);

// YYYY-MM-DD with year >= 1, a real Gregorian calendar day.
bool valid_date(std::string_view text);

// The date formats "date", "time", "datetime", "month", "year", "duration";
// any other format and every refusal give "DATASET_DATE_INVALID".
Result<Json> temporal(const Json& value, std::string_view format);

// The effective date format of a field.
std::string format(const Field& field);

// "text" and "long-text" values: tag-input arrays, or strings checked by
// their url, email or phone style ("DATASET_VALUE_INVALID",
// "DATASET_TEXT_FORMAT_INVALID").
Result<Json> text(const Field& field, const Json& value);

// True when properties.controlStyle is "multi"; the field's multi flag when
// controlStyle is absent or not a string; false for any other style.
bool multiple(const Field& field);

// The stored form of a value of every kind that typed_values does not type
// itself: currency, percent, rating, date, date-range, color, barcode,
// member, department, address, location, rich-text, file and image. Any
// other kind: "DATASET_FIELD_KIND_UNSUPPORTED".
Result<Json> normalize(const State& state, const Field& field, const Json& value);

// True when a normalised address, location, date range or rich text holds
// nothing; false for every other kind.
bool structured_empty(const Field& field, const Json& value);

// Limits of one rich-text document.
inline constexpr std::size_t kMaxRichTextBytes = 1048576;
inline constexpr int kMaxRichTextDepth = 16;
inline constexpr std::size_t kMaxRichTextNodes = 5000;

// The closed node schema of a rich-text document; "DATASET_RICH_TEXT_INVALID".
// `counter` counts nodes over the whole tree.
Status validate_doc(const Json& node, int depth, std::size_t& counter);

// True when the node or a descendant is a "horizontalRule".
bool rich_has_rule(const Json& node);

// JSON equality that tells integers from floating-point numbers: 1 and 1.0
// differ, 1 and 1u do not.
bool json_equal(const Json& a, const Json& b);

}  // namespace ostrel::dataset::field_values
