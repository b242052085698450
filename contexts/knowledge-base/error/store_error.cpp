/*
 * Builds error values and turns them into the JSON payload sent outward. Paths are screened once,
 * when the error is made, so the two serialisers write a stored path without testing it again.
 * Both give code, message and an optional path in that order; one builds a JSON object, the other
 * writes text directly, and a change to one must be made in the other.
 */
#include "contexts/knowledge-base/error/store_error.hpp"

#include <utility>

#include "platform/core/json_sink.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

// Indexed by the enum's numeric value: NotFound is 7 and entry 7 is "not-found". A new code must
// take the same position in both.
constexpr std::array<std::string_view, kStoreErrorCodeCount> kCodeTexts = {
    "vault-not-found", "not-a-directory",   "path-escape",   "permission-denied", "persist-failed",
    "config-corrupt",  "identity-conflict", "not-found",     "read-failed",       "write-failed",
    "trash-failed",    "protected",         "target-exists", "not-empty",         "decode-failed",
    "unsupported",     "too-large",         "too-many",      "internal",
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// A value outside the table maps to the last entry, "internal", so that entry has to stay last.
std::string_view code_text(StoreErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeTexts.size() ? kCodeTexts[index] : kCodeTexts.back();
}

// No slash is needed after the colon: "C:notes" counts as absolute, and so does a relative name
// such as "a:b".
bool absolute_like(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/') return true;
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

StoreError StoreError::make(StoreErrorCode code, std::string_view message) {
  return StoreError(code, std::string(message), std::nullopt);
}

// For an absolute-like path the given code and message are dropped too, not only the path.
StoreError StoreError::with_path(StoreErrorCode code, std::string_view message,
                                 std::string_view path) {
  if (absolute_like(path)) return make(StoreErrorCode::Internal, kAbsolutePathRefusal);
  return StoreError(code, std::string(message), std::string(path));
}

core::OrderedJson StoreError::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["code"] = std::string(code_text(code_));
  // Texts are UTF-8 by contract; stray bytes are replaced rather than
  // letting one bad name make the whole payload unwritable.
  out["message"] = core::utf8_lossy(message_);
  if (path_) out["path"] = core::utf8_lossy(*path_);
  return out;
}

std::string StoreError::to_json_text() const {
  // The same members as to_json, lossy text being valid UTF-8 always.
  std::string out;
  core::JsonTextSink sink(out);
  sink.raw("{");
  core::json_key(sink, "code", true);
  sink.string(code_text(code_));
  core::json_key(sink, "message");
  sink.string(core::utf8_lossy(message_));
  // The member is left out when there is no path; it is not written as null.
  if (path_) {
    core::json_key(sink, "path");
    sink.string(core::utf8_lossy(*path_));
  }
  sink.raw("}");
  return out;
}

}  // namespace ostrel::kb
