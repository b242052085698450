#include "contexts/feed/infrastructure/repository.hpp"

#include <array>

#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/infrastructure/store.hpp"

namespace ostrel::feed {
namespace {

constexpr std::array<std::string_view, 17> kReadMethods = {
    "feed.signal.get",     "feed.context.read",         "feed.signal.list",
    "feed.stats.today",    "feed.dedup.group",          "feed.dedup.stats",
    "feed.dedup.check",    "feed.subscription.list",    "feed.fetch.due",
    "feed.fetch.cursor",   "feed.web_clip.read_images", "feed.assets.manifest",
    "feed.images.sources", "feed.capture.get",          "feed.capture.status",
    "feed.capture.list",   "feed.capture.intent",
};

}  // namespace

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_read_method(std::string_view method) {
  for (auto m : kReadMethods)
    if (m == method) return true;
  return false;
}

core::Result<std::unique_ptr<SqliteFeedRepository>> SqliteFeedRepository::open(
    const std::filesystem::path& directory) {
  auto db = OSTREL_TRY(open_feed_store(directory));
  return std::make_unique<SqliteFeedRepository>(std::move(db));
}

JsonResult SqliteFeedRepository::read(std::string_view method, const Json& input) {
  if (!is_read_method(method)) return core::fail("feed_read_method_denied");
  std::unique_lock lock(mutex_);
  if (poisoned_) return core::fail("feed_store_unavailable");
  PoisonGuard guard{*this, std::uncaught_exceptions()};
  return run(db_, method, input);
}

JsonResult SqliteFeedRepository::commit(std::string_view method, const Json& input,
                                        const EffectPermit& permit) {
  if (auto c = permit.current(); !c) return core::fail(c.error());
  std::unique_lock lock(mutex_);
  if (poisoned_) return core::fail("feed_store_unavailable");
  PoisonGuard guard{*this, std::uncaught_exceptions()};
  // The refresh marker only has to outlive the process, not the machine: in
  // WAL mode a commit without the sync survives a crash, and a power loss
  // costs no more than one more try of that feed.
  if (method == "feed.fetch.begin") {
    OSTREL_TRY(sql::exec(db_, "PRAGMA synchronous=NORMAL"));
    auto result = commit_locked(method, input, permit);
    OSTREL_TRY(sql::exec(db_, "PRAGMA synchronous=FULL"));
    return result;
  }
  return commit_locked(method, input, permit);
}

JsonResult SqliteFeedRepository::commit_locked(std::string_view method, const Json& input,
                                               const EffectPermit& permit) {
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return core::fail(r.error().message);
  auto result = run(db_, method, input);
  if (!result) {
    (void)db_.exec("ROLLBACK");
    return result;
  }
  auto committed = permit.effect([&]() -> JsonResult {
    if (auto c = permit.current(); !c) return core::fail(c.error());
    if (auto r = db_.exec("COMMIT"); !r) return core::fail(r.error().message);
    return *result;
  });
  if (!committed) (void)db_.exec("ROLLBACK");
  return committed;
}

JsonResult run(Database& db, std::string_view m, const Json& in) {
  using namespace methods;
  if (m == "feed.signal.get" || m == "feed.context.read") return signal_get(db, in);
  if (m == "feed.signal.list") return signal_list(db, in);
  if (m == "feed.signal.delete") return signal_delete(db, in);
  if (m == "feed.triage.apply") return triage_apply(db, in, false);
  if (m == "feed.triage.batch") return triage_apply(db, in, true);
  if (m == "feed.triage.undo") return triage_undo(db, in);
  if (m == "feed.stats.today") return stats_today(db, in);
  if (m == "feed.dedup.group") return dedup_group(db, in);
  if (m == "feed.dedup.stats") return dedup_stats(db, in);
  if (m == "feed.dedup.check") return dedup_check(db, in);
  if (m == "feed.maintenance") return maintenance(db, in);
  if (m == "feed.subscription.list") return subscription_list(db, in);
  if (m == "feed.subscription.create") return subscription_create(db, in);
  if (m == "feed.subscription.update") return subscription_update(db, in);
  if (m == "feed.subscription.move") return subscription_move(db, in);
  if (m == "feed.subscription.delete") return subscription_delete(db, in, false);
  if (m == "feed.subscription.rollback_create") return subscription_delete(db, in, true);
  if (m == "feed.fetch.due") return fetch_due(db, in);
  if (m == "feed.fetch.cursor") return fetch_cursor(db, in);
  if (m == "feed.fetch.failure") return fetch_failure(db, in);
  if (m == "feed.fetch.begin") return fetch_begin(db, in);
  if (m == "feed.fetch.commit") return fetch_commit(db, in);
  if (m == "feed.web_clip.preview.store") return preview_store(db, in);
  if (m == "feed.web_clip.confirm") return web_clip_confirm(db, in);
  if (m == "feed.web_clip.cleanup") return web_clip_cleanup(db, in);
  if (m == "feed.web_clip.read_images") return read_images(db, in, false);
  if (m == "feed.assets.manifest") return read_images(db, in, true);
  if (m == "feed.images.sources") return image_sources(db, in);
  if (m == "feed.images.cache") return images_cache(db, in);
  if (m == "feed.capture.get") return capture_get(db, in);
  if (m == "feed.capture.status") return capture_status(db, in);
  if (m == "feed.capture.list") return capture_list(db, in);
  if (m == "feed.capture.intent") return capture_intent(db, in);
  if (m == "feed.capture.prepare") return capture_prepare(db, in);
  if (m == "feed.capture.complete") return capture_complete(db, in);
  return core::fail("feed_method_unsupported");
}

}  // namespace ostrel::feed
