/*
 * Writes index metadata as one JSON object and reads it back. Writing streams straight into a
 * string; reading parses the whole text first, then checks each field through small helpers. The
 * key names are spelled out on both sides, so a change to one has to be made in the other. The
 * first error ends the reading, so the caller never gets a half-filled record.
 */
#include "contexts/retrieval/index_metadata.hpp"

#include <limits>

#include "platform/core/json_record.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::retrieval {

namespace {

using core::fail;

// Takes an integer held as signed too, as long as it is not negative; -1, 3.0 and "3" are refused.
core::Result<std::uint64_t> unsigned_of(const core::OrderedJson& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return fail(std::string("invalid value for `") + std::string(key) + "`");
}

core::Result<std::optional<std::uint64_t>> optional_unsigned(const core::OrderedJson& object,
                                                             std::string_view key) {
  auto it = object.find(key);
  // A missing key and a null both mean "not known"; a value of the wrong type is still an error.
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(OSTREL_TRY(unsigned_of(*it, key)));
}

core::Result<std::string> required_string(const core::OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(core::missing_field(key));
  if (!it->is_string()) return fail(std::string("invalid type for `") + std::string(key) + "`");
  return it->get<std::string>();
}

}  // namespace

std::string encode_metadata(const IndexMetadata& metadata) {
  std::string out;
  // A stamp takes about 200 bytes; one allocation instead of a doubling series.
  out.reserve(64 + 200 * metadata.source_snapshot.size());
  core::JsonTextSink sink(out);
  sink.raw("{\"version\":");
  sink.uint(metadata.version);
  sink.raw(",\"vaultInstanceId\":");
  sink.string(metadata.vault_instance_id);
  sink.raw(",\"sourceSnapshot\":[");
  for (std::size_t i = 0; i < metadata.source_snapshot.size(); ++i) {
    const auto& s = metadata.source_snapshot[i];
    if (i) sink.raw(",");
    sink.raw("{\"relPath\":");
    sink.string(s.rel_path);
    sink.raw(",\"byteSize\":");
    // Null keeps an unknown size apart from a size of 0 when the stamp is read back.
    if (s.byte_size) {
      sink.uint(*s.byte_size);
    } else {
      sink.null();
    }
    sink.raw(",\"modifiedMs\":");
    if (s.modified_ms) {
      sink.uint(*s.modified_ms);
    } else {
      sink.null();
    }
    sink.raw(",\"contentSha256\":");
    sink.string(s.content_sha256);
    sink.raw("}");
  }
  sink.raw("]}");
  return out;
}

core::Result<IndexMetadata> parse_metadata(std::string_view text) {
  auto root = OSTREL_TRY(core::parse_record_json(text));
  if (!root.is_object()) return fail(std::string("index metadata is not an object"));
  IndexMetadata out;
  auto version = root.find("version");
  if (version == root.end()) return fail(core::missing_field("version"));
  auto v = OSTREL_TRY(unsigned_of(*version, "version"));
  // Checked before the cast, which would cut 4294967299 down to 3, the current version. Whether
  // the version is the current one is not tested here.
  if (v > std::numeric_limits<std::uint32_t>::max())
    return fail(std::string("invalid value for `version`"));
  out.version = static_cast<std::uint32_t>(v);
  out.vault_instance_id = OSTREL_TRY(required_string(root, "vaultInstanceId"));
  auto snapshot = root.find("sourceSnapshot");
  if (snapshot == root.end()) return fail(core::missing_field("sourceSnapshot"));
  if (!snapshot->is_array()) return fail(std::string("invalid type for `sourceSnapshot`"));
  // One bad stamp fails the whole parse; good ones keep their order.
  for (const auto& item : *snapshot) {
    if (!item.is_object()) return fail(std::string("invalid source stamp"));
    SourceStamp stamp;
    stamp.rel_path = OSTREL_TRY(required_string(item, "relPath"));
    stamp.byte_size = OSTREL_TRY(optional_unsigned(item, "byteSize"));
    stamp.modified_ms = OSTREL_TRY(optional_unsigned(item, "modifiedMs"));
    stamp.content_sha256 = OSTREL_TRY(required_string(item, "contentSha256"));
    out.source_snapshot.push_back(std::move(stamp));
  }
  return out;
}

}  // namespace ostrel::retrieval
