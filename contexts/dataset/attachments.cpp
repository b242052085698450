/*
 * Turns the uploads inside record commands into stored attachments and keeps the asset list and
 * the table of bytes in step. prepare passes each upload it finds to stage, which checks it,
 * writes its bytes, appends an Asset to the State and leaves a reference in the command.
 * validate_refs accepts only references to assets already in the State, so it must run after
 * prepare; collect belongs after the new values are in place, or it drops what was just uploaded.
 * A failure midway leaves the State and the table partly changed, so both must be rolled back
 * together.
 */
#include "contexts/dataset/attachments.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/text.hpp"

namespace ostrel::dataset::attachments {
namespace {

const DatasetError kInvalid = DatasetErrorCode::AttachmentInvalid;

// These readers do no bounds check, so the caller must have tested the size first. Bytes 01 00
// read as 256 here and as 1 in le16.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t p) {
  return (std::uint32_t{b[p]} << 8) | b[p + 1];
}
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t p) {
  return b[p] | (std::uint32_t{b[p + 1]} << 8);
}
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t p) {
  return le16(b, p) | (std::uint32_t{b[p + 2]} << 16);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t p) {
  return (be16(b, p) << 16) | be16(b, p + 2);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t p) {
  return le16(b, p) | (le16(b, p + 2) << 16);
}

bool starts(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  // The cast matters where char is signed: a 0xFF in the magic would be -1 there and never equal
  // the byte 255.
  return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t x) { return static_cast<std::uint8_t>(m) == x; });
}

// Sides of up to 32 bits multiply in 64 bits without overflow. 4000 by 4000 is exactly the limit
// and passes; 4001 by 4000 does not.
bool valid_dimensions(std::uint64_t w, std::uint64_t h) {
  return w != 0 && h != 0 && w * h <= kMaxImagePixels;
}

// Steps from segment to segment after the two-byte start marker until a frame header gives the
// dimensions.
bool sniff_jpeg(std::span<const std::uint8_t> b) {
  std::size_t n = b.size();
  if (n < 7) return false;
  std::size_t p = 2;
  while (p + 4 < n) {
    if (b[p] != 0xFF) return false;
    std::uint8_t marker = b[p + 1];
    if (marker == 0xD9 || marker == 0xDA) return false;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 ends
    // at 20.
    std::size_t len = be16(b, p + 2);
    if (len < 2 || p + 2 + len > n) return false;
    // Frame headers store height before width. A length above 7, with the bound just tested, keeps
    // the last byte read, p + 8, inside the data.
    if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && len > 7) {
      return valid_dimensions(be16(b, p + 7), be16(b, p + 5));
    }
    p += 2 + len;
  }
  return false;
}

bool sniff_webp(std::span<const std::uint8_t> b) {
  // The 30 bytes cover the furthest read below, bytes 27 to 29, so the three layouts need no size
  // test of their own.
  if (b.size() < 30 || !starts(b, 0, "RIFF") || !starts(b, 8, "WEBP")) return false;
  std::uint64_t w = 0, h = 0;
  if (starts(b, 12, "VP8X")) {
    w = 1 + std::uint64_t{le24(b, 24)};
    h = 1 + std::uint64_t{le24(b, 27)};
  } else if (starts(b, 12, "VP8 ")) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return false;
    // Only the low 14 bits are the side; the top two are a scaling hint.
    w = le16(b, 26) & 0x3FFF;
    h = le16(b, 28) & 0x3FFF;
  } else if (starts(b, 12, "VP8L")) {
    if (b[20] != 0x2F) return false;
    // Width and height are packed minus one, 14 bits each: 802915 is 99 + (49 << 14), so 100 by
    // 50.
    std::uint32_t v = le32(b, 21);
    w = (v & 0x3FFF) + 1;
    h = ((v >> 14) & 0x3FFF) + 1;
  } else {
    return false;
  }
  return valid_dimensions(w, h);
}

bool is_image_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// The limit counts bytes, not characters: 171 three-byte characters make 513 and are refused.
bool bad_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return true;
  for (std::size_t pos = 0; pos < name.size();) {
    core::DecodedScalar d = core::decode_utf8_at(name, pos);
    if (is_control(d.scalar) || d.scalar == '/' || d.scalar == '\\') return true;
    pos += d.length;
  }
  return false;
}

bool bad_mime(std::string_view mime) {
  if (mime.size() > kMaxMimeBytes) return true;
  for (std::size_t pos = 0; pos < mime.size();) {
    core::DecodedScalar d = core::decode_utf8_at(mime, pos);
    if (is_control(d.scalar) || core::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

std::optional<std::uint64_t> property_count(const Field& f, const char* key) {
  if (!f.properties.is_object()) return std::nullopt;
  auto it = f.properties.find(key);
  if (it == f.properties.end()) return std::nullopt;
  return as_count(*it);
}

std::string file_types(const Field& f) {
  if (!f.properties.is_object()) return "any";
  auto it = f.properties.find("fileTypes");
  return it != f.properties.end() && it->is_string() ? it->get<std::string>() : "any";
}

const Field* attachment_field(const State& state, std::string_view object_id, std::string_view id) {
  for (const Field& f : state.fields) {
    if (f.id == id && f.object_id == object_id && (f.kind == "file" || f.kind == "image"))
      return &f;
  }
  return nullptr;
}

std::uint64_t total_size(const State& state) {
  std::uint64_t total = 0;
  for (const Asset& a : state.assets) total += a.size;
  return total;
}

// All input checks come before the first write, and the State changes only after the row is
// stored.
Result<Json> stage(core::Database& db, State& state, const Field& field, const Json& upload,
                   const std::string& object_id) {
  if (!upload.is_object()) return core::fail(DatasetError::input("name"));
  auto name_it = upload.find("name");
  if (name_it == upload.end() || !name_it->is_string() ||
      name_it->get_ref<const std::string&>().empty()) {
    return core::fail(DatasetError::input("name"));
  }
  const std::string& name = name_it->get_ref<const std::string&>();
  if (bad_name(name)) return core::fail(kInvalid);
  // The size is judged on the JSON array before anything is copied; an empty or missing array gets
  // the same error.
  auto bytes_it = upload.find("bytes");
  if (bytes_it == upload.end() || !bytes_it->is_array() || bytes_it->empty() ||
      bytes_it->size() > kMaxUploadBytes) {
    return core::fail(DatasetErrorCode::AttachmentSizeLimit);
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(bytes_it->size());
  for (const Json& b : *bytes_it) {
    auto byte = as_count(b);
    if (!byte || *byte > 255) return core::fail(kInvalid);
    bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  std::string mime = "application/octet-stream";
  if (auto m = upload.find("mime"); m != upload.end() && m->is_string()) {
    mime = m->get<std::string>();
    if (bad_mime(mime)) return core::fail(kInvalid);
  }
  // The bytes outrank the declared type: a PNG sent as text/plain is stored as image/png. A
  // declared image type that sniff does not confirm is refused, which includes images over the
  // pixel limit.
  if (auto sniffed = sniff(bytes)) {
    mime = *sniffed;
  } else if (mime.starts_with("image/")) {
    return core::fail(DatasetErrorCode::AttachmentTypeInvalid);
  }
  Asset asset{OSTREL_TRY(fresh_id()), object_id, field.id, name, mime, bytes.size()};
  OSTREL_TRY_VOID(check_asset(field, asset));
  // Uploads staged earlier by the same command are already in the State and count too: 60 MiB held
  // plus a 10 MiB upload exceeds the 64 MiB limit.
  if (total_size(state) + asset.size > kMaxDatasetBytes) {
    return core::fail(DatasetErrorCode::AttachmentStorageLimit);
  }
  const DatasetError write = DatasetErrorCode::WriteUnavailable;
  if (!db.exec(
          "CREATE TABLE IF NOT EXISTS attachment_bytes(id TEXT PRIMARY KEY, data BLOB NOT NULL)")) {
    return core::fail(write);
  }
  // SQLite can only prepare this once the table exists, hence the CREATE before it.
  auto stmt = db.prepare("INSERT INTO attachment_bytes(id,data) VALUES(?1,?2)");
  if (!stmt || !stmt->bind(1, asset.id) || !stmt->bind(2, std::span<const std::uint8_t>(bytes)) ||
      !stmt->run()) {
    return core::fail(write);
  }
  // Built before the move below empties the asset.
  Json ref = reference(asset);
  state.assets.push_back(std::move(asset));
  return ref;
}

bool array_names_asset(const Json& value, const std::string& asset_id) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string() && *id == asset_id) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> sniff(std::span<const std::uint8_t> b) {
  std::size_t n = b.size();
  if (starts(b, 0, "\x89PNG\r\n\x1a\n")) {
    // IHDR is the first chunk, with big-endian width at 16 and height at 20, so 24 bytes are
    // needed.
    if (n >= 24 && starts(b, 12, "IHDR") && valid_dimensions(be32(b, 16), be32(b, 20))) {
      return "image/png";
    }
    return std::nullopt;
  }
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) {
    if (n >= 13 && valid_dimensions(le16(b, 6), le16(b, 8))) return "image/gif";
    return std::nullopt;
  }
  if (starts(b, 0, "\xFF\xD8\xFF")) {
    if (sniff_jpeg(b)) return "image/jpeg";
    return std::nullopt;
  }
  if (n >= 4 && starts(b, 0, "RIFF")) {
    if (sniff_webp(b)) return "image/webp";
    return std::nullopt;
  }
  return std::nullopt;
}

Status check_asset(const Field& field, const Asset& asset) {
  const DatasetError type = DatasetErrorCode::AttachmentTypeInvalid;
  std::uint64_t limit = kMaxUploadBytes;
  // maxSize is in MiB and replaces the default: 2 gives 2097152 bytes.
  if (auto mib = property_count(field, "maxSize")) limit = *mib * kMebibyte;
  if (asset.size > limit) return core::fail(DatasetErrorCode::AttachmentSizeLimit);
  if (field.kind == "image" && !is_image_type(asset.mime)) return core::fail(type);
  std::string types = file_types(field);
  if (types == "images" && !is_image_type(asset.mime)) return core::fail(type);
  if (types == "documents") {
    // Documents are told by the end of the name, not by MIME type; lower-casing lets Plan.PDF
    // pass.
    std::string lower = core::to_lower_full(asset.name);
    bool ok = false;
    for (std::string_view ext : {".pdf", ".txt", ".md", ".csv", ".docx", ".xlsx", ".pptx"}) {
      if (lower.ends_with(ext)) ok = true;
    }
    if (!ok) return core::fail(type);
  }
  return {};
}

Json reference(const Asset& a) {
  return Json{{"id", a.id}, {"mime", a.mime}, {"name", a.name}, {"size", a.size}};
}

Result<Json> prepare(core::Database& db, State& state, Json command) {
  auto type = command.is_object() ? command.find("type") : command.end();
  if (!command.is_object() || type == command.end() ||
      !(*type == "record.add" || *type == "record.update" || *type == "record.batch")) {
    return command;
  }
  auto object_it = command.find("objectId");
  if (object_it == command.end() || !object_it->is_string() ||
      object_it->get_ref<const std::string&>().empty()) {
    return core::fail(DatasetError::input("objectId"));
  }
  std::string object_id = object_it->get<std::string>();
  auto values_it = command.find("values");
  if (values_it == command.end() || !values_it->is_object()) {
    return core::fail(DatasetErrorCode::ValuesInvalid);
  }
  Json& values = *values_it;
  for (auto& [key, value] : values.items()) {
    const Field* field = attachment_field(state, object_id, key);
    if (!field) continue;
    if (field->read_only) return core::fail(DatasetErrorCode::FieldReadOnly);
    // Null and the empty string hold no uploads and pass through unchanged.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      continue;
    }
    if (!value.is_array()) return core::fail(kInvalid);
    // This cap counts references and uploads together and applies before any of them is staged;
    // the field's own maxCount is applied in validate_refs.
    if (value.size() > kMaxCommandElements)
      return core::fail(DatasetErrorCode::AttachmentCountLimit);
    // An element without an upload, such as a reference to an asset already stored, stays for
    // validate_refs to judge.
    for (Json& element : value) {
      auto upload = element.is_object() ? element.find("upload") : element.end();
      if (!element.is_object() || upload == element.end()) continue;
      // upload points into element, so stage must be done with it before the assignment replaces
      // it, byte array and all.
      element = OSTREL_TRY(stage(db, state, *field, *upload, object_id));
    }
  }
  return command;
}

Result<Json> validate_refs(const State& state, const Field& field, const Json& value) {
  if (!value.is_array()) return core::fail(kInvalid);
  std::uint64_t max = property_count(field, "maxCount").value_or(kDefaultMaxCount);
  if (value.size() > max) return core::fail(DatasetErrorCode::AttachmentCountLimit);
  Json out = Json::array();
  std::unordered_set<std::string> seen;
  for (const Json& element : value) {
    auto id = element.is_object() ? element.find("id") : element.end();
    if (!element.is_object() || id == element.end() || !id->is_string())
      return core::fail(kInvalid);
    // The asset must belong to this very field, so a reference copied from another field is
    // denied.
    const Asset* asset = nullptr;
    for (const Asset& a : state.assets) {
      if (a.id == id->get_ref<const std::string&>() && a.object_id == field.object_id &&
          a.field_id == field.id) {
        asset = &a;
        break;
      }
    }
    if (!asset) return core::fail(DatasetErrorCode::AttachmentScopeDenied);
    // Checked again because the field's rules can differ from those at upload.
    OSTREL_TRY_VOID(check_asset(field, *asset));
    Json ref = reference(*asset);
    // Exact equality: "size" must be an integer, not 3.0.
    auto size = element.find("size");
    if (element != ref || size == element.end() || !size->is_number_integer()) {
      return core::fail(kInvalid);
    }
    if (!seen.insert(asset->id).second) return core::fail(kInvalid);
    out.push_back(std::move(ref));
  }
  return out;
}

Status collect(core::Database& db, State& state) {
  // Also keeps the DELETE below from meeting a table that no upload has created yet.
  if (state.assets.empty()) return {};
  std::unordered_map<std::string, std::vector<const Record*>> by_object;
  for (const Record& r : state.records) by_object[r.object_id].push_back(&r);
  std::vector<std::string> dropped;
  std::vector<Asset> kept;
  for (Asset& a : state.assets) {
    const Field* field = nullptr;
    for (const Field& f : state.fields) {
      if (f.id == a.field_id && f.object_id == a.object_id) {
        field = &f;
        break;
      }
    }
    bool referenced = false;
    if (field) {
      referenced = array_names_asset(field->default_value, a.id);
      for (const Record* r : by_object[a.object_id]) {
        if (referenced) break;
        auto v = r->values.find(a.field_id);
        if (v != r->values.end() && array_names_asset(*v, a.id)) referenced = true;
      }
    }
    if (referenced) kept.push_back(std::move(a));
    else dropped.push_back(a.id);
  }
  // The State changes before the rows go, so after a failed DELETE it is ahead of the table until
  // the caller rolls back.
  state.assets = std::move(kept);
  for (const std::string& id : dropped) {
    auto stmt = db.prepare("DELETE FROM attachment_bytes WHERE id=?1");
    if (!stmt || !stmt->bind(1, id) || !stmt->run())
      return core::fail(DatasetErrorCode::WriteUnavailable);
  }
  return {};
}

}  // namespace ostrel::dataset::attachments
