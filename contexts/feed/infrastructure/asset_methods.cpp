// Store methods on web-clip previews, image sources, assets and capture
// receipts.
#include <fmt/format.h>

#include "contexts/feed/domain/assets.hpp"
#include "contexts/feed/infrastructure/ingestion.hpp"
#include "contexts/feed/infrastructure/input.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::feed::methods {
namespace {

constexpr std::size_t kAssetsPerCall = 50;
// Checked on the encoded text. This many characters decode to at most 5,505,024 bytes, slightly
// above kAssetBytesLimit, so the decoded size needs its own check.
constexpr std::size_t kBase64Limit = 7'340'032;
constexpr std::size_t kAssetBytesLimit = 5'242'880;
// Room for six assets of the largest size, counted in decoded bytes.
constexpr std::size_t kCallBytesLimit = 31'457'280;

// The column names a receipt may be looked up by.
std::string_view receipt_column(std::string_view column) {
  // A column name cannot be bound as an SQL parameter, so receipt() formats it into the statement.
  // Choosing between two literals keeps the caller's text out of the SQL.
  return column == "id" ? "id" : "signal_id";
}

}  // namespace

// Checks and inserts assets one by one under owner_id, which is a preview's or a signal's id.
// Anything but an array counts as no assets. Rows go in as each asset passes, so a failure further
// on leaves earlier ones behind unless the surrounding commit is undone as a whole.
core::Status<> store_assets(Database& db, const std::string& owner_id, const Json& assets) {
  if (!assets.is_array()) return {};
  if (assets.size() > kAssetsPerCall) return core::fail("feed_asset_limit");
  std::size_t total = 0;
  for (const auto& asset : assets) {
    const Json* b64 = input::member(asset, "bytesBase64");
    // The length is tested before decoding, so an oversized text costs no decode.
    if (!b64 || !b64->is_string() || b64->get_ref<const std::string&>().size() > kBase64Limit)
      return core::fail("feed_asset_limit");
    auto bytes = core::base64_decode(b64->get_ref<const std::string&>());
    if (!bytes) return core::fail(bytes.error());
    if (bytes->size() > kAssetBytesLimit) return core::fail("feed_asset_limit");
    total += bytes->size();
    if (total > kCallBytesLimit) return core::fail("feed_asset_limit");
    const auto asset_id = OSTREL_TRY(input::text(asset, "assetId"));
    const auto url = OSTREL_TRY(input::text(asset, "url"));
    const auto mime = OSTREL_TRY(input::text(asset, "mime"));
    const auto digest = OSTREL_TRY(input::text(asset, "digest"));
    // Assets come back as data URIs: only real images of the four types may
    // be stored, so no SVG or HTML can be served from here.
    if (!valid_image(mime, *bytes)) return core::fail("feed_asset_invalid");
    OSTREL_TRY(sql::execute(db,
                            "INSERT INTO feed_assets(owner_id,asset_id,url,mime,digest,bytes) "
                            "VALUES(?1,?2,?3,?4,?5,?6)",
                            owner_id, asset_id, url, mime, digest,
                            std::span<const std::uint8_t>(*bytes)));
  }
  return {};
}

// Looks up one receipt and answers JSON null, not an error, when no row matches. Columns that may
// be NULL become JSON null as well.
JsonResult receipt(Database& db, std::string_view column, const std::string& value) {
  const std::string text = fmt::format(
      "SELECT "
      "id,signal_id,signal_title,url,author,captured_at,hash,status,raw_path,created_at,vault_"
      "recent_id "
      "FROM capture_receipts WHERE {}=?1",
      receipt_column(column));
  auto stmt = OSTREL_TRY(sql::statement(db, text, value));
  if (!OSTREL_TRY(sql::step(stmt))) return Json(nullptr);
  auto opt = [&](int col) {
    auto v = stmt->column_optional_text(col);
    return v ? Json(*v) : Json(nullptr);
  };
  Json j{{"id", stmt->column_text(0)},
         {"signalId", stmt->column_text(1)},
         {"signalTitle", stmt->column_text(2)},
         {"url", stmt->column_text(3)},
         {"author", stmt->column_text(4)},
         {"capturedAt", opt(5)},
         {"hash", stmt->column_text(6)},
         {"status", stmt->column_text(7)},
         {"rawPath", opt(8)},
         {"createdAt", stmt->column_text(9)},
         {"targetRecentId", opt(10)}};
  // Only one row was stepped to, so the statement has not run to its end; the values are already
  // copied into j.
  stmt->reset();
  return j;
}

// Stores a clip preview with its image sources and any assets, all tied together by the preview's
// id as owner. web_clip_confirm later moves these rows to a signal, and web_clip_cleanup discards
// them.
JsonResult preview_store(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "id"));
  const Json* preview = input::member(in, "preview");
  const Json body = preview ? *preview : Json(nullptr);
  OSTREL_TRY(sql::execute(db, "INSERT INTO feed_previews(id,body,created_at) VALUES(?1,?2,?3)", id,
                          json_text(body), now_iso()));
  const Json* sources = input::member(in, "imageSources");
  // Image sources are required, though the list may be empty, while assets may be missing. The
  // preview row is already written here, so this failure relies on the commit being undone.
  if (!sources || !sources->is_array()) return core::fail("feed_image_sources_invalid");
  for (const auto& source : *sources) {
    const auto asset_id = OSTREL_TRY(input::text(source, "assetId"));
    const auto url = OSTREL_TRY(input::text(source, "url"));
    OSTREL_TRY(
        sql::execute(db, "INSERT INTO feed_image_sources(owner_id,asset_id,url) VALUES(?1,?2,?3)",
                     id, asset_id, url));
  }
  const Json* assets = input::member(in, "assets");
  OSTREL_TRY_VOID(store_assets(db, id, assets ? *assets : Json(nullptr)));
  return body;
}

// Turns a stored preview into a signal: the body gets a fresh id and is inserted, the images
// change owner, the preview goes, and the new signal is read back as the answer.
JsonResult web_clip_confirm(Database& db, const Json& in) {
  const auto preview_id = OSTREL_TRY(input::text(in, "previewId"));
  const auto body =
      OSTREL_TRY(sql::scalar_text(db, "SELECT body FROM feed_previews WHERE id=?1", preview_id));
  Json clip = Json::parse(body.value_or("null"), nullptr, false);
  if (clip.is_discarded()) return core::fail("feed_preview_invalid: stored preview is not JSON");
  // An unknown preview id and a stored null both end up here, so insert_web_clip receives an
  // object holding nothing but the id.
  if (clip.is_null()) clip = Json::object();
  if (!clip.is_object()) return core::fail("feed_preview_invalid");
  const std::string id = new_id("signal");
  clip["id"] = id;
  OSTREL_TRY_VOID(insert_web_clip(db, clip));
  // Images stay where they are and only change owner. Without this step they would remain under
  // the preview's id, where reads by signal id do not find them.
  OSTREL_TRY(
      sql::execute(db, "UPDATE feed_assets SET owner_id=?1 WHERE owner_id=?2", id, preview_id));
  OSTREL_TRY(sql::execute(db, "UPDATE feed_image_sources SET owner_id=?1 WHERE owner_id=?2", id,
                          preview_id));
  OSTREL_TRY(sql::execute(db, "DELETE FROM feed_previews WHERE id=?1", preview_id));
  return signal_get(db, Json{{"id", id}});
}

JsonResult web_clip_cleanup(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "previewId"));
  // Signals own rows in the same tables, so the EXISTS test limits the delete to ids that are
  // still previews. After a confirm the preview row is gone, and a late cleanup removes nothing.
  OSTREL_TRY(sql::execute(db,
                          "DELETE FROM feed_assets WHERE owner_id=?1 AND EXISTS(SELECT 1 FROM "
                          "feed_previews WHERE id=?1)",
                          id));
  OSTREL_TRY(sql::execute(db,
                          "DELETE FROM feed_image_sources WHERE owner_id=?1 AND EXISTS(SELECT 1 "
                          "FROM feed_previews WHERE id=?1)",
                          id));
  // Must come last, because both deletes above look for this row.
  OSTREL_TRY(sql::execute(db, "DELETE FROM feed_previews WHERE id=?1", id));
  return Json(nullptr);
}

// Serves two shapes from the same rows: with manifest set, an array of entries with digest and raw
// base64; otherwise an object from asset id to a data URI.
JsonResult read_images(Database& db, const Json& in, bool manifest) {
  const auto id = OSTREL_TRY(input::text(in, "signalId"));
  auto stmt = OSTREL_TRY(sql::statement(
      db, "SELECT asset_id,url,mime,digest,bytes FROM feed_assets WHERE owner_id=?1 LIMIT 50", id));
  Json out = manifest ? Json::array() : Json::object();
  while (OSTREL_TRY(sql::step(stmt))) {
    const auto bytes = stmt->column_blob(4);
    const auto b64 = core::base64_encode(std::span<const std::uint8_t>(bytes));
    if (manifest) {
      out.push_back(Json{{"assetId", stmt->column_text(0)},
                         {"url", stmt->column_text(1)},
                         {"mime", stmt->column_text(2)},
                         {"digest", stmt->column_text(3)},
                         {"bytesBase64", b64},
                         {"required", true}});
    } else {
      out[stmt->column_text(0)] = fmt::format("data:{};base64,{}", stmt->column_text(2), b64);
    }
  }
  stmt->reset();
  return out;
}

JsonResult image_sources(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "signalId"));
  auto stmt = OSTREL_TRY(sql::statement(
      db,
      "SELECT asset_id,url FROM feed_image_sources WHERE owner_id=?1 ORDER BY asset_id LIMIT 50",
      id));
  Json out = Json::array();
  while (OSTREL_TRY(sql::step(stmt)))
    out.push_back(Json{{"assetId", stmt->column_text(0)}, {"url", stmt->column_text(1)}});
  stmt->reset();
  return out;
}

// Adds downloaded images to an existing signal. The revision is compared first, then each entry is
// checked against the recorded sources and the size limits, and only the new ones go to
// store_assets, so nothing is inserted until the whole list has passed these checks.
JsonResult images_cache(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "signalId"));
  const auto revision = OSTREL_TRY(
      sql::scalar_text(db, "SELECT revision FROM feed_signal_versions WHERE signal_id=?1", id));
  const auto expected = input::string_at(in, "expectedRevision");
  // The caller names the revision it worked from; if that or the stored one is missing, the source
  // counts as changed.
  if (!expected || !revision || *expected != *revision) return core::fail("feed_source_changed");
  // The entries come as "assets"; a single "asset" is taken as well.
  Json entries = Json::array();
  if (const Json* assets = input::member(in, "assets"); assets && assets->is_array()) {
    entries = *assets;
  } else {
    const Json* a = input::member(in, "asset");
    entries.push_back(a ? *a : Json::object());
  }
  if (entries.size() > kAssetsPerCall) return core::fail("feed_asset_limit");
  // Starts from what the signal already holds, so the limit spans calls: with 29,000,000 bytes
  // stored, another 3,000,000 exceeds 31,457,280 and is refused. COALESCE is there because SUM
  // over no rows is NULL.
  auto stored = static_cast<std::size_t>(OSTREL_TRY(sql::scalar_int(
      db, "SELECT COALESCE(SUM(length(bytes)),0) FROM feed_assets WHERE owner_id=?1", id)));
  Json fresh = Json::array();
  for (const auto& asset : entries) {
    const auto asset_id = OSTREL_TRY(input::text(asset, "assetId"));
    const auto source = OSTREL_TRY(sql::scalar_text(
        db, "SELECT url FROM feed_image_sources WHERE owner_id=?1 AND asset_id=?2", id, asset_id));
    const auto url = OSTREL_TRY(input::text(asset, "url"));
    // Only an image recorded as a source of this signal, under the same asset id and the same URL,
    // is accepted.
    if (!source || *source != url) return core::fail("feed_image_source_invalid");
    // An asset already stored is skipped, not replaced, and adds nothing to the total, so a
    // repeated call succeeds without a second insert.
    if (OSTREL_TRY(sql::scalar_int(
            db, "SELECT COUNT(*) FROM feed_assets WHERE owner_id=?1 AND asset_id=?2", id,
            asset_id)) > 0)
      continue;
    // The asset limits of store_assets govern the size; a text-sized read
    // would refuse every image above about 6 KiB.
    const Json* b64 = input::member(asset, "bytesBase64");
    if (!b64 || !b64->is_string()) return core::fail("feed_input_bytesBase64");
    if (b64->get_ref<const std::string&>().size() > kBase64Limit)
      return core::fail("feed_asset_limit");
    auto bytes = core::base64_decode(b64->get_ref<const std::string&>());
    if (!bytes) return core::fail(bytes.error());
    // Decoded here only to count its bytes; store_assets decodes again and checks the image
    // itself.
    stored += bytes->size();
    if (stored > kCallBytesLimit) return core::fail("feed_asset_limit");
    fresh.push_back(asset);
  }
  OSTREL_TRY_VOID(store_assets(db, id, fresh));
  return Json(nullptr);
}

JsonResult capture_get(Database& db, const Json& in) {
  return receipt(db, "id", OSTREL_TRY(input::text(in, "receiptId")));
}

JsonResult capture_status(Database& db, const Json& in) {
  return receipt(db, "signal_id", OSTREL_TRY(input::text(in, "signalId")));
}

// Collects the signal ids first, newest receipt first, and then builds each entry through
// receipt(). The inner block finishes the listing statement before those lookups start.
JsonResult capture_list(Database& db, const Json& in) {
  std::vector<std::string> ids;
  {
    auto stmt = OSTREL_TRY(sql::statement(
        db, "SELECT signal_id FROM capture_receipts ORDER BY created_at DESC LIMIT ?1",
        input::limit(in)));
    while (OSTREL_TRY(sql::step(stmt))) ids.push_back(stmt->column_text(0));
    stmt->reset();
  }
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(OSTREL_TRY(receipt(db, "signal_id", id)));
  return out;
}

JsonResult capture_intent(Database& db, const Json& in) {
  const auto id = OSTREL_TRY(input::text(in, "receiptId"));
  const auto payload = OSTREL_TRY(
      sql::scalar_text(db, "SELECT payload FROM feed_capture_intents WHERE receipt_id=?1", id));
  Json j = Json::parse(payload.value_or(""), nullptr, false);
  // Parsing runs with exceptions off, so malformed text arrives as a discarded value and is turned
  // into an ordinary failure here.
  if (j.is_discarded()) return core::fail("stored intent payload is not JSON");
  return j;
}

}  // namespace ostrel::feed::methods
