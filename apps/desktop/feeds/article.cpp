/*
 * Turns a web address into a stored article preview, and fills the image cache of a signal that
 * already exists. preview downloads the page, has the extractor reduce it to a projection,
 * collects images within count and size limits, cleans the HTML fields and commits the record with
 * its assets. read_images compares a signal's image sources with what is cached, downloads and
 * commits the missing ones, and returns the images only if the signal's revision stayed the same.
 * Both obtain images through obtain_image and pass over one that cannot be had.
 */
#include "apps/desktop/feeds/article.hpp"

#include "apps/desktop/feeds/json_members.hpp"
#include "contexts/feed/application/service.hpp"
#include "contexts/feed/domain/assets.hpp"
#include "contexts/feed/infrastructure/html_sanitizer.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds::article {
namespace {

using feed::Json;
using feed::JsonResult;

// A non-object, a missing key and a stored null all give null, so callers need only one type check
// on the result.
Json member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Text that reaches a page as HTML passes the allowlist; other values are
// kept as they came.
Json sanitized(const Json& value) {
  if (!value.is_string()) return value;
  return feed::sanitize_html(value.get_ref<const std::string&>());
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// An image from its address: inline, or downloaded with exactly 200.
core::Result<InlineImage> obtain_image(feed::FeedService& service, const std::string& address,
                                       const feed::EffectPermit& permit) {
  // An inline image carries its own bytes, so it is decoded without using the transport or the
  // permit.
  if (address.starts_with("data:")) return decode_inline_image(address);
  auto response = service.transport().get(address, Json::object(), kImageBytesMax, permit);
  if (!response) return core::fail(response.error());
  if (response->status != 200) return fail_text("feed_image_unavailable");
  // Without a content type the mime stays empty, and the valid_image check in the callers decides
  // about the bytes.
  InlineImage image;
  if (response->content_type) {
    const std::string& type = *response->content_type;
    // Cuts off parameters: "image/png; q=1" gives "image/png". Without a semicolon find returns
    // npos, and substr keeps the whole text.
    image.mime = trimmed(std::string_view(type).substr(0, type.find(';')));
  }
  image.bytes = std::move(response->body);
  return image;
}

// The image asset entry the store keeps for `url`.
core::Result<Json> asset_entry(const Json& asset_id, const std::string& url,
                               const InlineImage& image) {
  // The digest covers the raw bytes, not the Base64 text stored beside it.
  auto image_digest = OSTREL_TRY(digest(image.bytes));
  return Json{{"assetId", asset_id},
              {"url", url},
              {"mime", image.mime},
              {"digest", image_digest},
              {"bytesBase64", core::base64_encode(image.bytes)}};
}

// The signal's revision, which must be a text.
core::Result<std::string, feed::FeedError> revision_of(feed::FeedService& service,
                                                       const std::string& signal_id,
                                                       const feed::EffectPermit& permit) {
  const Json signal = OSTREL_TRY(service.read("feed.signal.get", Json{{"id", signal_id}}, permit));
  const Json revision = member_of(signal, "revision");
  // Without a text there is nothing to compare later, so the signal is reported as changed.
  if (!revision.is_string()) return fail_text("feed_source_changed");
  return revision.get<std::string>();
}

}  // namespace

core::Result<std::string> digest(std::span<const std::uint8_t> bytes) {
  return core::digest(bytes);
}

core::Result<std::string> digest(std::string_view bytes) { return core::digest(bytes); }

core::Result<InlineImage> decode_inline_image(std::string_view url) {
  // Checked before any decoding, so an overlong address costs no further work. The largest allowed
  // image, 5242880 bytes, takes 6990508 Base64 characters, which leaves room for the header within
  // 7340032.
  if (url.size() > kInlineUrlMax) return fail_text("feed_asset_limit");
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return fail_text("feed_image_invalid");
  const std::string_view header = url.substr(0, comma);
  constexpr std::string_view kScheme = "data:", kBase64 = ";base64";
  // A header needs at least 12 characters, 5 for the scheme and 7 for the suffix, so the
  // subtraction below cannot wrap around.
  if (header.size() < kScheme.size() + kBase64.size() || !header.starts_with(kScheme) ||
      !header.ends_with(kBase64))
    return fail_text("feed_image_invalid");
  InlineImage image;
  // For "data:image/png;base64" the length is 21 - 5 - 7 = 9, which leaves "image/png". Parameters
  // before ";base64" would stay in the mime and be judged by valid_image.
  image.mime =
      std::string(header.substr(kScheme.size(), header.size() - kScheme.size() - kBase64.size()));
  auto bytes = core::base64_decode(url.substr(comma + 1));
  // The order matters: the bytes may be looked at only once decoding is known to have succeeded.
  if (!bytes || bytes->size() > kImageBytesMax || !feed::valid_image(image.mime, *bytes))
    return fail_text("feed_image_invalid");
  image.bytes = std::move(*bytes);
  return image;
}

JsonResult preview(feed::FeedService& service, ArticleExtractorPort& extractor,
                   const std::string& url, const feed::EffectPermit& permit) {
  auto page = OSTREL_TRY(service.transport().get(url, Json::object(), kPageBytesMax, permit));
  if (page.status > 399) return fail_text("feed_article_unavailable");
  const std::string html(page.body.begin(), page.body.end());
  if (!core::is_valid_utf8(html)) return fail_text("feed_article_encoding_unsupported");
  auto uuid = core::new_uuid_v4();
  if (!uuid) return core::fail(uuid.error());
  // One id names the extraction, the stored record and its snapshot path. A new UUID for each call
  // keeps two previews of the same page apart.
  const std::string id = "preview-" + *uuid;
  // The extractor and the record get page.url, the address the transport reports, which need not
  // equal the one that was asked for.
  const Json projection = OSTREL_TRY(extractor.extract(id, page.url, html, permit));
  const Json images = member_of(projection, "images");
  if (!images.is_array()) return fail_text("feed_article_projection_invalid");

  Json assets = Json::array();
  std::size_t total = 0;
  std::size_t examined = 0;
  for (const auto& element : images) {
    // The comparison uses the count before the increment, so 50 elements are examined and the 51st
    // ends the loop. Elements without a usable address count as well.
    if (examined++ == kImagesExamined) break;
    OSTREL_TRY_VOID(permit.current());
    const Json address = member_of(element, "url");
    if (!address.is_string()) continue;
    const std::string& text = address.get_ref<const std::string&>();
    auto image = obtain_image(service, text, permit);
    // A single image that cannot be had never ends the preview; a permit
    // that lapsed meanwhile does, at the next element.
    if (!image || !feed::valid_image(image->mime, image->bytes) ||
        image->bytes.size() > kImageBytesMax || total + image->bytes.size() > kImageTotalBytesMax)
      continue;
    auto entry = asset_entry(member_of(element, "assetId"), text, *image);
    if (!entry) continue;
    // Raised only for images that are kept, so one that is too large uses up no room. At 30000000
    // bytes an image of 2000000 is passed over, since the sum would exceed 31457280, but a later
    // one of 1000000 still fits.
    total += image->bytes.size();
    assets.push_back(std::move(*entry));
  }

  // imageCount counts every image in the projection, localImageCount only those kept: with 60
  // listed, the first is 60 and the second at most 50.
  Json record{{"id", id},
              {"url", page.url},
              {"imageSources", images},
              {"imageCount", images.size()},
              {"localImageCount", assets.size()},
              {"localImageSize", total},
              {"snapshotPath", "feed-assets:" + id}};
  // A key that the projection lacks is stored as null, so the record has the same keys for every
  // page.
  for (const char* key : {"title", "siteName", "author", "language", "publishedAt"})
    record[key] = member_of(projection, key);
  record["contentHtml"] = sanitized(member_of(projection, "contentHtml"));
  record["excerpt"] = sanitized(member_of(projection, "excerpt"));
  return service.repository().commit(
      "feed.web_clip.preview.store",
      Json{{"id", id}, {"preview", record}, {"imageSources", images}, {"assets", assets}}, permit);
}

JsonResult read_images(feed::FeedService& service, const std::string& signal_id,
                       const std::optional<std::string>& expected_revision,
                       const feed::EffectPermit& permit) {
  const std::string revision = OSTREL_TRY(revision_of(service, signal_id, permit));
  // Without an expected revision the current one is accepted. Either way, the value read above
  // goes into each commit and into the final check.
  if (expected_revision && *expected_revision != revision) return fail_text("feed_source_changed");
  const Json by_signal{{"signalId", signal_id}};
  // Read once before the loop, so it does not show images that the loop itself commits.
  const Json cached = OSTREL_TRY(service.read("feed.web_clip.read_images", by_signal, permit));
  const Json sources = OSTREL_TRY(service.read("feed.images.sources", by_signal, permit));
  if (!sources.is_array()) return fail_text("feed_image_sources_invalid");
  for (const auto& source : sources) {
    OSTREL_TRY_VOID(permit.current());
    const Json asset_id = member_of(source, "assetId");
    const Json address = member_of(source, "url");
    // A malformed source ends the whole call, unlike an image that cannot be downloaded, which is
    // only passed over.
    if (!asset_id.is_string() || !address.is_string())
      return fail_text("feed_image_source_invalid");
    // The cache is keyed by asset id. If it is not an object, nothing counts as cached and every
    // source is fetched.
    if (cached.is_object() && cached.contains(asset_id.get_ref<const std::string&>())) continue;
    const std::string& url = address.get_ref<const std::string&>();
    auto image = obtain_image(service, url, permit);
    if (!image || !feed::valid_image(image->mime, image->bytes) ||
        image->bytes.size() > kImageBytesMax)
      continue;
    auto entry = asset_entry(asset_id, url, *image);
    if (!entry) continue;
    // One commit per image: what was cached stays when a later step fails.
    OSTREL_TRY(service.repository().commit("feed.images.cache",
                                           Json{{"signalId", signal_id},
                                                {"expectedRevision", revision},
                                                {"assets", Json::array({std::move(*entry)})}},
                                           permit));
  }
  // Read again because the first copy lacks the images committed in the loop.
  Json images = OSTREL_TRY(service.read("feed.web_clip.read_images", by_signal, permit));
  // Checked after the images are read, so a signal that changed during the downloads gives an
  // error and not images of another revision. A later call can still find what was cached.
  if (OSTREL_TRY(revision_of(service, signal_id, permit)) != revision)
    return fail_text("feed_source_changed");
  return images;
}

}  // namespace ostrel::desktop::feeds::article
