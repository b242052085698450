#include "contexts/feed/infrastructure/ingestion.hpp"

#include "contexts/feed/domain/fetch_policy.hpp"
#include "contexts/feed/domain/safe_text.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "contexts/feed/infrastructure/html_sanitizer.hpp"
#include "contexts/feed/infrastructure/input.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"

namespace ostrel::feed {

inline constexpr std::int64_t kFirstFetchLimit = 20;

JsonResult commit_fetch(core::Database& db, const Json& in) {
  const auto subscription = input::string_at(in, "subscriptionId");
  if (!subscription) return core::fail("feed_input_subscriptionId");
  const auto title = OSTREL_TRY(
      sql::scalar_text(db, "SELECT title FROM subscriptions WHERE id=?1", *subscription));
  if (OSTREL_TRY(
          sql::scalar_int(db, "SELECT paused FROM subscriptions WHERE id=?1", *subscription)) != 0)
    return core::fail("feed_subscription_paused");
  const auto existing = OSTREL_TRY(
      sql::scalar_int(db, "SELECT COUNT(*) FROM signals WHERE source_id=?1", *subscription));
  const std::string now = now_iso();
  const Json* entries = input::member(in, "entries");
  if (!entries || !entries->is_array()) return core::fail("feed_input_entries");
  const std::size_t examine =
      existing == 0 ? std::min<std::size_t>(entries->size(), kFirstFetchLimit) : entries->size();
  std::int64_t inserted = 0;
  for (std::size_t i = 0; i < examine; ++i) {
    const Json& e = (*entries)[i];
    const auto guid = input::string_at(e, "guid");
    // Only absolute http/https links are kept: a javascript: or file: link
    // must never reach the reader or a capture.
    std::string url = input::string_at(e, "url").value_or("");
    if (!url.empty() && !url_policy::is_web_link(url)) url.clear();
    const std::string entry_title = input::string_at(e, "title").value_or("Untitled");
    const std::string content = input::string_at(e, "content").value_or("");
    const std::string summary = input::string_at(e, "summary").value_or("");
    // One statement per case, so an entry with a guid is looked up through
    // idx_signals_source_guid rather than among all of the feed's signals.
    const auto known =
        guid ? OSTREL_TRY(sql::scalar_int(
                   db, "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1 AND guid=?2)",
                   *subscription, *guid))
             : OSTREL_TRY(sql::scalar_int(db,
                                          "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1 "
                                          "AND url=?2 AND title=?3)",
                                          *subscription, url, entry_title));
    if (known > 0) continue;
    const std::string id = new_id("signal");
    const std::string language =
        fetch_policy::language(input::string_at(e, "language").value_or(""));
    OSTREL_TRY(sql::execute(
        db,
        "INSERT INTO "
        "signals(id,title,summary,content,url,guid,source_id,source_name,published_at,fetched_at,"
        "language,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?10)",
        id, entry_title, safe_feed_text(summary), safe_feed_text(content), url, guid, *subscription,
        title.value_or(""), input::string_at(e, "published_at").value_or(now), now, language));
    DedupInput d{url,     *subscription, entry_title, input::string_at(e, "author").value_or(""),
                 content, guid,          std::nullopt};
    auto outcome = check_and_register(db, id, std::move(d));
    if (!outcome) return core::fail(std::move(outcome).error());
    ++inserted;
  }
  OSTREL_TRY(
      sql::execute(db,
                   "UPDATE subscriptions SET "
                   "description=COALESCE(description,?1),last_fetched_at=?2,diagnosis='normal',"
                   "signal_count=(SELECT COUNT(*) FROM signals WHERE source_id=?3 AND "
                   "status!='expired') WHERE id=?3",
                   input::string_at(in, "description"), now, *subscription));
  OSTREL_TRY(sql::execute(
      db,
      "UPDATE fetch_cursors SET "
      "etag=?1,last_modified=?2,next_fetch_at=?3,consecutive_failures=0,last_error=NULL,"
      "last_error_at=NULL WHERE subscription_id=?4",
      input::string_at(in, "etag"), input::string_at(in, "lastModified"),
      input::string_at(in, "nextFetchAt"), *subscription));
  return Json{{"count", inserted}};
}

core::Status<> insert_web_clip(core::Database& db, const Json& in) {
  const auto id = input::string_at(in, "id");
  if (!id) return core::fail("feed_preview_invalid");
  const std::string now = now_iso();
  auto s = [&](const char* k) { return input::string_at(in, k).value_or(""); };
  // Clip HTML comes from an arbitrary page and is shown by the UI: it is
  // reduced to the allowlist before it is stored.
  const std::string content = sanitize_html(s("contentHtml"));
  const std::string excerpt = sanitize_html(s("excerpt"));
  OSTREL_TRY(sql::execute(db,
                          "INSERT INTO "
                          "signals(id,title,summary,content,url,source_id,source_name,published_at,"
                          "fetched_at,source_type,snapshot_path,"
                          "local_image_count,local_image_size,language,updated_at,status) "
                          "VALUES(?1,?2,?3,?4,?5,'__web_clip__',?6,?7,?8,'web_clip',"
                          "?9,?10,?11,?12,?8,?13)",
                          *id, s("title"), excerpt, content, s("url"), s("siteName"),
                          input::string_at(in, "publishedAt").value_or(now), now,
                          "feed-assets:" + *id, input::int64_or_zero(in, "localImageCount"),
                          input::int64_or_zero(in, "localImageSize"),
                          fetch_policy::language(s("language")), "saved"));
  return {};
}

namespace methods {
JsonResult fetch_commit(Database& db, const Json& input) { return commit_fetch(db, input); }
}  // namespace methods

}  // namespace ostrel::feed
