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

}  // namespace ostrel::dataset::field_values
