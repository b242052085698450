/*
 * Stores a document's revision draft as one JSON file and checks that its anchors account for each
 * difference between the base text and the edited text. Reading goes from a bounded file read
 * through parse and the field tables to validate_state, and yields the draft with the hash of the
 * file's bytes as its token. Writing replaces the file through a synced temporary one and returns
 * the same kind of token. write_at stores the text as given, so a draft that was not validated
 * beforehand is refused by the next read_at.
 */
#include "contexts/knowledge-base/versions/revision_draft.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <type_traits>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"
#include "platform/core/json_field_writer.hpp"
#include "platform/core/json_fields.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/json_sink.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::versions {
namespace {

using Code = StoreErrorCode;

// The position is the numeric value of the DocumentMode, in both directions, so this order and the
// enum's must change together.
constexpr std::string_view kModes[] = {"live", "suggest", "source", "read"};

// Takes a mode as "suggest" or as {"suggest": null}; both give index 1. The size is tested before
// begin() is used, so an empty object is not dereferenced.
template <class J>
core::Result<DocumentMode> decode_mode(const J& value) {
  const bool tagged = value.is_object() && value.size() == 1 && value.begin().value().is_null();
  const J name = tagged ? J(value.begin().key()) : value;
  auto index = OSTREL_TRY(core::read_variant_name(name, kModes));
  return static_cast<DocumentMode>(index);
}

}  // namespace

// The field tables, found by the core codec through argument-dependent lookup.
// They read a draft and write it: members in this order, the reviewed
// baseline, the anchors and an anchor's time left out while none.

auto json_fields(std::type_identity<RevisionAnchor>) {
  using R = RevisionAnchor;
  using core::defaulted, core::omit_if_none, core::required;
  return core::record_fields<R>({.expecting = "struct RevisionAnchor", .array_form = true},
                                required("id", &R::id), required("baseFrom", &R::base_from),
                                required("baseTo", &R::base_to), required("from", &R::from),
                                required("to", &R::to),
                                omit_if_none(defaulted("createdAt", &R::created_at)));
}

auto json_fields(std::type_identity<RevisionDraft>) {
  using R = RevisionDraft;
  using core::defaulted, core::omit_if_none, core::required;
  // Writes the plain string form, so a mode read as a tagged object comes out as a string when
  // saved again.
  auto mode = core::sink_codec(
      [](auto& sink, DocumentMode m) { sink.string(kModes[static_cast<std::size_t>(m)]); },
      [](const auto& v) { return decode_mode(v); });
  return core::record_fields<R>({.expecting = "struct RevisionDraft", .array_form = true},
                                required("version", &R::version), required("mode", &R::mode, mode),
                                required("baseline", &R::baseline), required("draft", &R::draft),
                                required("baseHash", &R::base_hash),
                                omit_if_none(defaulted("reviewedBaseline", &R::reviewed_baseline)),
                                omit_if_none(defaulted("revisionAnchors", &R::revision_anchors)));
}

namespace {

template <class J>
core::Result<RevisionDraft> decode_any(const J& value) {
  return core::decode_record<RevisionDraft>(value);
}

// Unlike the recovery record's check, this one accepts upper-case digits too. The length of 71 is
// the 7 of "sha256:" plus 64.
bool hash_form(std::string_view hash) {
  if (hash.size() != 71 || !hash.starts_with("sha256:")) return false;
  for (char c : hash.substr(7)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool ascii(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

// Needs from <= to <= text.size(): a smaller to would wrap around to a huge count, and a from
// beyond the end throws. The view points into text and must not outlive it.
std::u16string_view span(const std::u16string& text, std::uint64_t from, std::uint64_t to) {
  return std::u16string_view(text).substr(from, to - from);
}

}  // namespace

// Anchor offsets count UTF-16 units, not bytes, so texts are converted before they are compared or
// cut.
std::u16string utf16_units(std::string_view utf8) {
  std::u16string out;
  // An upper bound: one to three bytes of UTF-8 give one unit, four bytes give two.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const core::DecodedScalar d = core::decode_utf8_at(utf8, i);
    i += d.length;
    char32_t cp = d.scalar;
    // Scalars above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
    // bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Walks both texts from anchor to anchor: text between anchors must be equal, text inside one must
// differ. With base "abc", draft "abXYc" and an anchor of base 2..2 and draft 2..4, "ab" matches,
// "" differs from "XY", and the tail "c" matches.
StoreStatus validate_state(const RevisionDraft& draft) {
  if (draft.version != 1 || !hash_form(draft.base_hash)) return core::fail(invalid(kInvalidDraft));
  // Without a list the draft may differ freely; an empty list, in contrast, requires the draft to
  // equal the base.
  if (!draft.revision_anchors) return {};
  const std::u16string base =
      utf16_units(draft.reviewed_baseline ? *draft.reviewed_baseline : draft.baseline);
  const std::u16string edited = utf16_units(draft.draft);
  // Ends of the previous anchor in the base and in the draft; both start at 0.
  std::uint64_t pb = 0;
  std::uint64_t pd = 0;
  std::set<std::string, std::less<>> ids;
  for (const auto& a : *draft.revision_anchors) {
    if (a.id.empty() || !ids.insert(a.id).second) return core::fail(invalid(kInvalidAnchors));
    // Must precede the span calls and subtractions below, which rely on these bounds. Anchors have
    // to be sorted and may touch but not overlap.
    if (a.base_from < pb || a.from < pd || a.base_to < a.base_from || a.to < a.from ||
        a.base_to > base.size() || a.to > edited.size()) {
      return core::fail(invalid(kInvalidAnchors));
    }
    if (a.base_from - pb != a.from - pd ||
        span(base, pb, a.base_from) != span(edited, pd, a.from)) {
      return core::fail(invalid(kInvalidAnchors));
    }
    // Also refuses an anchor that is empty on both sides.
    if (span(base, a.base_from, a.base_to) == span(edited, a.from, a.to)) {
      return core::fail(invalid(kInvalidAnchors));
    }
    // size() counts bytes, so the ASCII test is what makes 24 bytes mean 24 characters.
    if (a.created_at &&
        (a.created_at->size() != 24 || !a.created_at->ends_with('Z') || !ascii(*a.created_at))) {
      return core::fail(invalid(kInvalidTime));
    }
    pb = a.base_to;
    pd = a.to;
  }
  // Catches a change after the last anchor, which the loop does not see.
  if (span(base, pb, base.size()) != span(edited, pd, edited.size())) {
    return core::fail(invalid(kNotReproduced));
  }
  return {};
}

// Only written.
auto json_fields(std::type_identity<RevisionDraftReceipt>) {
  using R = RevisionDraftReceipt;
  return core::record_fields<R>({.expecting = "struct RevisionDraftReceipt"},
                                core::required("state", &R::state),
                                core::required("token", &R::token));
}

// None when the record cannot be written as text; validate_state is not run here.
std::optional<std::string> encode(const RevisionDraft& d) { return core::checked_record_text(d); }

std::optional<std::string> RevisionDraftReceipt::to_json_text() const {
  return core::checked_record_text(*this);
}

// Checks the record's fields alone; anchors and hash form are left to validate_state.
core::Result<RevisionDraft> decode(const core::Json& value) { return decode_any(value); }

core::Result<RevisionDraft> parse(std::string_view text) {
  auto value = OSTREL_TRY(core::parse_record_json(text));
  return decode_any(value);
}

StoreResult<std::string> path(std::string_view stable_id) {
  // Only the registry's hyphenated form: the id becomes a file name.
  if (!core::is_uuid_text(stable_id)) {
    return core::fail(StoreError::make(Code::NotFound, kUnknownDocument));
  }
  return std::string(kDraftRoot) + "/" + std::string(stable_id) + ".json";
}

StoreResult<std::optional<RevisionDraftReceipt>> read_at(const VaultScope& scope,
                                                         std::string_view rel_path) {
  // A lambda, so that the early returns of OSTREL_TRY end up below, where NotFound from any step
  // becomes an empty result.
  auto read = [&]() -> StoreResult<RevisionDraftReceipt> {
    auto parent = OSTREL_TRY(scope.descend_to_parent(rel_path, false));
    auto file = OSTREL_TRY(open_leaf_read_flags(parent.dir, parent.leaf, rel_path, O_NONBLOCK));
    auto inspected = inspect_open(file, rel_path);
    if (!inspected) return core::fail(invalid(kCannotInspect));
    if (!inspected->is_regular_file) return core::fail(invalid(kNotRegular));
    std::vector<std::uint8_t> bytes;
    const bool ok = read_fd_bounded(file.get(), kDraftBudget, bytes);
    file.reset();
    if (!ok) return core::fail(invalid(kCannotRead));
    if (bytes.size() > kDraftBudget) {
      return core::fail(StoreError::make(Code::TooLarge, kDraftOverBudget));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto draft = parse(text);
    if (!draft) return core::fail(invalid(kInvalidJson));
    OSTREL_TRY_VOID(validate_state(*draft));
    // Hashes the bytes as they lie in the file, not a fresh encoding, so the token equals the one
    // write_at returned for them.
    return RevisionDraftReceipt{std::move(*draft), content_hash(text)};
  };
  auto receipt = read();
  if (!receipt) {
    if (receipt.error().code() == Code::NotFound) return std::optional<RevisionDraftReceipt>();
    return core::fail(std::move(receipt).error());
  }
  return std::optional<RevisionDraftReceipt>(std::move(*receipt));
}

StoreResult<std::string> write_at(const VaultScope& scope, std::string_view rel_path,
                                  std::string_view encoded) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel_path, true));
  // For a leaf "x.json" this gives ".x.json.revision-{pid}-{sequence}", in the target's own folder
  // so the rename stays within one directory.
  const std::string temp = "." + parent.leaf + ".revision-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_write_sequence());
  const auto slash = rel_path.rfind('/');
  // "a/x.json" keeps "a/" as prefix; a path without a slash gets none.
  const std::string temp_rel =
      std::string(rel_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + temp;
  auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, temp_rel));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                            encoded.size());
  // The content must be durable before it takes the target's name; until the rename the old draft
  // stays untouched.
  if (!write_all(file.get(), bytes) || !full_sync(file.get())) {
    // Taken before the cleanup, which may change errno.
    const int error_number = errno;
    file.reset();
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(unless_disk_full(
        error_number,
        StoreError::make(Code::WriteFailed, "cannot save revision draft: " +
                                                std::string(std::strerror(error_number)))));
  }
  file.reset();
  if (auto renamed = rename_leaf(parent.dir, temp, parent.leaf, rel_path); !renamed) {
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(std::move(renamed).error());
  }
  // An error here comes after the rename, so the new draft may already be in place although no
  // token is returned.
  OSTREL_TRY_VOID(sync_dir(parent.dir, rel_path));
  return content_hash(encoded);
}

}  // namespace ostrel::kb::versions
