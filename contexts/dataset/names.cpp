/*
 * Checks display names and finds free variants of them, counting length in Unicode scalar values
 * rather than bytes. The unique form starts from the checked name and compares trimmed lower-case
 * keys, so names differing only in case collide.
 */
#include "contexts/dataset/names.hpp"

#include <unordered_set>

#include "platform/core/text.hpp"

namespace ostrel::dataset::names {
namespace {

std::string key_of(std::string_view text) {
  return core::to_lower_full(core::trim_white_space(text));
}

// The first `count` scalar values of `text`.
std::string_view prefix_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    pos += core::decode_utf8_at(text, pos).length;
  }
  return text.substr(0, pos);
}

}  // namespace

Result<std::string> name(std::string_view wanted) {
  std::string_view trimmed = core::trim_white_space(wanted);
  // Validity is settled before the loop below decodes the text and advances by each scalar's
  // length.
  if (trimmed.empty() || !core::is_valid_utf8(trimmed)) {
    return core::fail(DatasetErrorCode::NameInvalid);
  }
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    core::DecodedScalar d = core::decode_utf8_at(trimmed, pos);
    if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) {
      return core::fail(DatasetErrorCode::NameInvalid);
    }
    pos += d.length;
    ++count;
  }
  if (count > kMaxNameScalars) return core::fail(DatasetErrorCode::NameInvalid);
  return std::string(trimmed);
}

Result<std::string> unique_name(std::string_view wanted, std::span<const std::string> existing) {
  std::string n = OSTREL_TRY(name(wanted));
  std::unordered_set<std::string> taken;
  for (const std::string& e : existing) taken.insert(key_of(e));
  if (!taken.contains(core::to_lower_full(n))) return n;
  // Ends because the taken set is finite and each k gives a different candidate.
  for (std::size_t k = 2;; ++k) {
    std::string suffix = " (" + std::to_string(k) + ")";
    // The suffix is ASCII, so its bytes equal its scalars: " (2)" takes 4 and leaves 116 for the
    // base.
    std::string_view base =
        core::trim_white_space_end(prefix_scalars(n, kMaxNameScalars - suffix.size()));
    std::string candidate = std::string(base) + suffix;
    if (!taken.contains(core::to_lower_full(candidate))) return candidate;
  }
}

}  // namespace ostrel::dataset::names
