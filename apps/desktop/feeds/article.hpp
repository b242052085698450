#pragma once
// Article extraction and web-clip previews. The page's HTML goes to an
// ArticleExtractorPort (the extension runtime's readable-article extractor,
// article_extractor.hpp) and a JSON article projection comes back; `preview`
// fetches the page, asks for the projection, keeps local copies of its
// images and stores the preview. Every step runs under the permit and checks
// it first, so a fenced or suspended owner stops between two exchanges.
//
// The projection's text fields pass on unchanged except "contentHtml" and
// "excerpt", which go through the store's HTML allowlist before they are
// stored or shown: they come from outside pages.
//
// Errors: "feed_article_unavailable" (a page status of 400 or more),
// "feed_article_encoding_unsupported" (a body that is not UTF-8),
// "feed_article_projection_invalid" (no "images" array), "feed_asset_limit"
// and "feed_image_invalid" (inline images), and the texts of the transport,
// the extractor, the permit and the store unchanged.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/feed/domain/ports.hpp"

namespace ostrel::feed {
class FeedService;
}

namespace ostrel::desktop::feeds::article {

inline constexpr std::uint64_t kPageBytesMax = 10'485'760;
inline constexpr std::size_t kImageBytesMax = 5'242'880;
inline constexpr std::size_t kImagesExamined = 50;
inline constexpr std::size_t kImageTotalBytesMax = 31'457'280;
inline constexpr std::size_t kInlineUrlMax = 7'340'032;

class ArticleExtractorPort {
 public:
  virtual ~ArticleExtractorPort() = default;
  // The article projection of `html`, fetched from `url`. `id` names the
  // extraction and is unique among those running at once.
  virtual feed::JsonResult extract(const std::string& id, const std::string& url,
                                   const std::string& html, const feed::EffectPermit& permit) = 0;
};

// 64 lower-case hex digits of the SHA-256 of the bytes (core::digest).
core::Result<std::string> digest(std::span<const std::uint8_t> bytes);
core::Result<std::string> digest(std::string_view bytes);

struct InlineImage {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
// A "data:<mime>;base64,<bytes>" image URL, strictly decoded.
core::Result<InlineImage> decode_inline_image(std::string_view url);

// Fetches `url`, extracts its article and stores the preview with the
// images that could be kept; the stored preview.
feed::JsonResult preview(feed::FeedService& service, ArticleExtractorPort& extractor,
                         const std::string& url, const feed::EffectPermit& permit);

}  // namespace ostrel::desktop::feeds::article
