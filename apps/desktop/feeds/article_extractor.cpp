/*
 * Sends a page's HTML through a runtime callback and brings back the JSON the runtime made of it.
 * extract opens and drops the session named by the id, and exchange does the work between them:
 * chunks out, finish, pieces back, then the checks and the parse. The order of the calls matters,
 * and a failed step ends the exchange.
 */
#include "apps/desktop/feeds/article_extractor.hpp"

#include "apps/desktop/feeds/json_members.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds::article {
namespace {

using feed::Json;
using feed::JsonResult;

// The byte length of the first `chars` scalars of `text` from `from`.
std::size_t scalars_span(std::string_view text, std::size_t from, std::size_t chars) {
  std::size_t at = from;
  // Steps over a lead byte and then its continuation bytes, so a cut falls between characters: "é"
  // and "a" together give 3. Before the end of the text each counted character adds at least one
  // byte, which keeps the loop in exchange moving.
  for (std::size_t n = 0; n < chars && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && core::is_utf8_continuation(text[at])) ++at;
  }
  return at - from;
}

}  // namespace

JsonResult Extractor::extract(const std::string& id, const std::string& url,
                              const std::string& html, const feed::EffectPermit& permit) {
  OSTREL_TRY(runtime_("start", Json{{"id", id}, {"url", url}, {"size", html.size()}}));
  // Held rather than returned at once, so the drop below also runs after a failed exchange.
  auto result = exchange(id, html, permit);
  (void)runtime_("drop", Json{{"id", id}});
  return result;
}

JsonResult Extractor::exchange(const std::string& id, const std::string& html,
                               const feed::EffectPermit& permit) {
  for (std::size_t offset = 0; offset < html.size();) {
    OSTREL_TRY_VOID(permit.current());
    const std::size_t length = scalars_span(html, offset, kChunkChars);
    OSTREL_TRY(runtime_(
        "chunk",
        Json{{"id", id}, {"offset", offset}, {"text", std::string(html.substr(offset, length))}}));
    offset += length;
  }
  const auto html_digest = OSTREL_TRY(digest(std::string_view(html)));
  const Json finished = OSTREL_TRY(runtime_("finish", Json{{"id", id}, {"digest", html_digest}}));

  std::string projection;
  // Using up the reads is no error by itself: text that lacks bytes fails the count below.
  for (std::size_t index = 0; index < kReadsMax; ++index) {
    OSTREL_TRY_VOID(permit.current());
    const Json piece = OSTREL_TRY(runtime_("read", Json{{"id", id}, {"index", index}}));
    const auto text = piece.is_object() ? piece.find("text") : piece.end();
    if (!piece.is_object() || text == piece.end() || !text->is_string())
      return fail_text("feed_article_projection_invalid");
    projection += text->get_ref<const std::string&>();
    // Tested after the append, so a projection of exactly 8388608 bytes still passes.
    if (projection.size() > kProjectionBytesMax) return fail_text("feed_article_output_limit");
    const auto more = piece.find("hasMore");
    if (more == piece.end() || *more != Json(true)) break;
  }

  const auto bytes = finished.is_object() ? finished.find("bytes") : finished.end();
  if (!finished.is_object() || bytes == finished.end() || !bytes->is_number_unsigned())
    return fail_text("feed_article_projection_invalid");
  const auto announced = finished.find("digest");
  const auto projection_digest = OSTREL_TRY(digest(std::string_view(projection)));
  // The type test comes before get_ref, which needs a string.
  if (bytes->get<std::uint64_t>() != projection.size() || announced == finished.end() ||
      !announced->is_string() || announced->get_ref<const std::string&>() != projection_digest)
    return fail_text("feed_article_projection_digest_invalid");
  auto parsed = core::parse_json(projection);
  if (!parsed) return fail_text("feed_article_projection_invalid");
  return std::move(*parsed);
}

}  // namespace ostrel::desktop::feeds::article
