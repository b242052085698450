#pragma once
// Extractor: the desktop's ArticleExtractorPort. It streams the page's HTML
// to the extension runtime ("feed.extract.start", "chunk" pieces of at most
// 24000 characters with their byte offsets, "finish" with the HTML's
// digest), reads the projection text back ("read" from index 0, at most 512
// pieces, 8 MiB in all), checks its byte count and digest against the
// "finish" reply and parses it. Whenever "start" succeeded it ends with a
// "drop" whose outcome is ignored. The permit is checked before every chunk
// and every read.
//
// Errors: "feed_article_projection_invalid", "feed_article_output_limit",
// "feed_article_projection_digest_invalid", and the runtime's and the
// permit's texts unchanged.
#include <functional>

#include "apps/desktop/feeds/article.hpp"

namespace ostrel::desktop::feeds::article {

inline constexpr std::size_t kChunkChars = 24000;
inline constexpr std::size_t kReadsMax = 512;
inline constexpr std::size_t kProjectionBytesMax = 8'388'608;

// One "feed.extract." operation of the runtime: the verb and its input.
using RuntimeExtract = std::function<feed::JsonResult(const std::string& verb, feed::Json input)>;

class Extractor final : public ArticleExtractorPort {
 public:
  explicit Extractor(RuntimeExtract runtime) : runtime_(std::move(runtime)) {}
  feed::JsonResult extract(const std::string& id, const std::string& url, const std::string& html,
                           const feed::EffectPermit& permit) override;

 private:
  feed::JsonResult exchange(const std::string& id, const std::string& html,
                            const feed::EffectPermit& permit);
  RuntimeExtract runtime_;
};

}  // namespace ostrel::desktop::feeds::article
