#include "contexts/feed/infrastructure/ingestion.hpp"

#include "contexts/feed/domain/fetch_policy.hpp"
#include "contexts/feed/domain/safe_text.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "contexts/feed/infrastructure/html_sanitizer.hpp"
#include "contexts/feed/infrastructure/input.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::feed {

inline constexpr std::int64_t kFirstFetchLimit = 20;

namespace {

// What the existence check reads.
PreparedEntry read_entry(const Json& e) {
  PreparedEntry p;
  p.guid = input::string_at(e, "guid");
  // Only absolute http/https links are kept: a javascript: or file: link
  // must never reach the reader or a capture.
  p.url = input::string_at(e, "url").value_or("");
  if (!p.url.empty() && !url_policy::is_web_link(p.url)) p.url.clear();
  p.title = input::string_at(e, "title").value_or("Untitled");
  return p;
}

// What storing the entry needs beyond that. The match keys are built from
// the raw content, the stored texts are the cleaned ones.
void prepare_stored(const Json& e, const std::string& subscription, std::string id,
                    PreparedEntry& p) {
  std::string content = input::string_at(e, "content").value_or("");
  p.id = std::move(id);
  p.summary = safe_feed_text(input::string_at(e, "summary").value_or(""));
  p.content = safe_feed_text(content);
  p.language = fetch_policy::language(input::string_at(e, "language").value_or(""));
  p.published_at = input::string_at(e, "published_at");
  p.keys = build_match_keys(DedupInput{p.url, subscription, p.title,
                                       input::string_at(e, "author").value_or(""),
                                       std::move(content), p.guid, std::nullopt});
  p.stored_ready = true;
}

}  // namespace

PreparedFetch prepare_fetch(const Json& in) {
  PreparedFetch out;
  const auto subscription = input::string_at(in, "subscriptionId");
  const Json* entries = input::member(in, "entries");
  if (!subscription || !entries || !entries->is_array()) return out;
  // One read of the random device for every id rather than one each.
  auto uuids = core::new_uuid_v4_batch(entries->size());
  out.entries.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Json& e = (*entries)[i];
    PreparedEntry& p = out.entries.emplace_back(read_entry(e));
    prepare_stored(e, *subscription, uuids ? "signal-" + (*uuids)[i] : new_id("signal"), p);
  }
  return out;
}

JsonResult commit_fetch(core::Database& db, const Json& in, const PreparedFetch* prepared) {
  const auto subscription = input::string_at(in, "subscriptionId");
  if (!subscription) return core::fail("feed_input_subscriptionId");
  const auto title = OSTREL_TRY(
      sql::scalar_text(db, "SELECT title FROM subscriptions WHERE id=?1", *subscription));
  if (OSTREL_TRY(
          sql::scalar_int(db, "SELECT paused FROM subscriptions WHERE id=?1", *subscription)) != 0)
    return core::fail("feed_subscription_paused");
  // Only whether the feed has any signal matters (the first fetch's limit):
  // one index probe rather than a count that grows with the feed.
  const auto existing = OSTREL_TRY(sql::scalar_int(
      db, "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1)", *subscription));
  const std::string now = now_iso();
  const Json* entries = input::member(in, "entries");
  if (!entries || !entries->is_array()) return core::fail("feed_input_entries");
  const std::size_t examine =
      existing == 0 ? std::min<std::size_t>(entries->size(), kFirstFetchLimit) : entries->size();
  std::int64_t inserted = 0;
  for (std::size_t i = 0; i < examine; ++i) {
    const Json& e = (*entries)[i];
    PreparedEntry own;
    const PreparedEntry* p =
        prepared && i < prepared->entries.size() ? &prepared->entries[i] : nullptr;
    if (!p) {
      own = read_entry(e);
      p = &own;
    }
    // One statement per case, so an entry with a guid is looked up through
    // idx_signals_source_guid rather than among all of the feed's signals.
    const auto known =
        p->guid ? OSTREL_TRY(sql::scalar_int(
                      db, "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1 AND guid=?2)",
                      *subscription, *p->guid))
                : OSTREL_TRY(sql::scalar_int(db,
                                             "SELECT EXISTS(SELECT 1 FROM signals WHERE "
                                             "source_id=?1 AND url=?2 AND title=?3)",
                                             *subscription, p->url, p->title));
    if (known > 0) continue;
    if (!p->stored_ready) {
      if (p != &own) own = *p;
      prepare_stored(e, *subscription, new_id("signal"), own);
      p = &own;
    }
    OSTREL_TRY(sql::execute(
        db,
        "INSERT INTO "
        "signals(id,title,summary,content,url,guid,source_id,source_name,published_at,fetched_at,"
        "language,updated_at,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?10,?10)",
        p->id, p->title, p->summary, p->content, p->url, p->guid, *subscription, title.value_or(""),
        p->published_at.value_or(now), now, p->language));
    auto outcome = check_and_register(db, p->id, p->keys);
    if (!outcome) return core::fail(std::move(outcome).error());
    ++inserted;
  }
  // No index holds a signal's status beside its feed, so counting the
  // feed's signals reads every one of them. Once a commit of this connection
  // has counted them, and while nothing else has written, they are that count
  // and the entries inserted since (each one new and unseen): a feed is
  // counted once, not at every refresh.
  DeferredDuplicateCounts* kept = DeferredDuplicateCounts::serving(db);
  std::optional<std::int64_t> live = kept ? kept->signal_count(*subscription) : std::nullopt;
  if (live) *live += inserted;
  else
    live = OSTREL_TRY(
        sql::scalar_int(db, "SELECT COUNT(*) FROM signals WHERE source_id=?1 AND status!='expired'",
                        *subscription));
  OSTREL_TRY(sql::execute(db,
                          "UPDATE subscriptions SET "
                          "description=COALESCE(description,?1),last_fetched_at=?2,"
                          "diagnosis='normal',signal_count=?4 WHERE id=?3",
                          input::string_at(in, "description"), now, *subscription, *live));
  if (kept) kept->counted_signals(*subscription, *live);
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
                          "local_image_count,local_image_size,language,updated_at,status,"
                          "created_at) "
                          "VALUES(?1,?2,?3,?4,?5,'__web_clip__',?6,?7,?8,'web_clip',"
                          "?9,?10,?11,?12,?8,?13,?8)",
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
