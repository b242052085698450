/*
 * Binds each feed method name to the function that carries it out and to the flags that say who
 * may run it and how it is committed. The rows sit in one compile-time table, mostly built by two
 * small helpers that set the usual flags, and find_method is the way in from outside. Nothing here
 * runs a method; the caller acts on the row it gets back.
 */
#include "contexts/feed/application/feed_methods.hpp"

#include <array>

#include "contexts/feed/application/service.hpp"
#include "contexts/feed/infrastructure/methods.hpp"

namespace ostrel::feed {
namespace {

using core::Database;
namespace m = methods;

// With call left at none, the store's read path may run the method but FeedService::command does
// not serve it.
constexpr FeedMethod read_row(std::string_view name, StoreBody body, Call call = Call::none) {
  return {.name = name, .store = body, .readable = true, .call = call};
}
// Leaves readable false, which keeps the method off the read path. A method that changes what the
// views show must pass mutating as true, since the default is false.
constexpr FeedMethod commit_row(std::string_view name, StoreBody body, Call call = Call::none,
                                bool mutating = false) {
  return {.name = name, .store = body, .call = call, .mutating = mutating};
}

// StoreBody is a plain pointer to a two-argument function, so captureless lambdas fix the third
// argument where two methods share a body. Rows are written out in full when they need a service
// body or a commit mode other than alone. The two refresh rows have no store body, so their store
// pointer is null, while feed.subscription.create has both and is served to callers through the
// service.
constexpr auto kMethods = std::to_array<FeedMethod>({
    read_row("feed.signal.get", m::signal_get, Call::read),
    read_row("feed.context.read", m::signal_get, Call::read),
    read_row("feed.signal.list", m::signal_list, Call::read),
    commit_row("feed.signal.delete", m::signal_delete, Call::commit, true),
    commit_row(
        "feed.triage.apply",
        [](Database& db, const Json& in) { return m::triage_apply(db, in, false); }, Call::commit,
        true),
    commit_row(
        "feed.triage.batch",
        [](Database& db, const Json& in) { return m::triage_apply(db, in, true); }, Call::commit,
        true),
    commit_row("feed.triage.undo", m::triage_undo, Call::commit, true),
    read_row("feed.stats.today", m::stats_today, Call::read),
    read_row("feed.dedup.group", m::dedup_group, Call::read),
    read_row("feed.dedup.stats", m::dedup_stats, Call::read),
    read_row("feed.dedup.check", m::dedup_check, Call::read),
    commit_row("feed.maintenance", m::maintenance),
    read_row("feed.subscription.list", m::subscription_list, Call::read),
    {.name = "feed.subscription.create",
     .store = m::subscription_create,
     .call = Call::service,
     .service = &FeedService::create_subscription,
     .mutating = true},
    commit_row("feed.subscription.update", m::subscription_update, Call::commit, true),
    commit_row("feed.subscription.move", m::subscription_move, Call::commit, true),
    commit_row(
        "feed.subscription.delete",
        [](Database& db, const Json& in) { return m::subscription_delete(db, in, false); },
        Call::commit, true),
    commit_row(
        "feed.subscription.rollback_create",
        [](Database& db, const Json& in) { return m::subscription_delete(db, in, true); },
        Call::commit, true),
    read_row("feed.fetch.due", m::fetch_due),
    read_row("feed.fetch.cursor", m::fetch_cursor),
    commit_row("feed.fetch.failure", m::fetch_failure),
    {.name = "feed.fetch.begin", .store = m::fetch_begin, .commit = StoreCommit::unsynced},
    {.name = "feed.fetch.commit", .store = m::fetch_commit, .commit = StoreCommit::grouped},
    {.name = "feed.fetch.refresh_one",
     .call = Call::service,
     .service = &FeedService::refresh_one_command,
     .mutating = true},
    {.name = "feed.fetch.refresh_all",
     .call = Call::service,
     .service = &FeedService::refresh_all_command,
     .mutating = true},
    commit_row("feed.web_clip.preview.store", m::preview_store),
    commit_row("feed.web_clip.confirm", m::web_clip_confirm, Call::commit, true),
    commit_row("feed.web_clip.cleanup", m::web_clip_cleanup, Call::commit),
    read_row(
        "feed.web_clip.read_images",
        [](Database& db, const Json& in) { return m::read_images(db, in, false); }, Call::read),
    read_row("feed.assets.manifest",
             [](Database& db, const Json& in) { return m::read_images(db, in, true); }),
    read_row("feed.images.sources", m::image_sources),
    commit_row("feed.images.cache", m::images_cache),
    read_row("feed.capture.get", m::capture_get),
    read_row("feed.capture.status", m::capture_status, Call::read),
    read_row("feed.capture.list", m::capture_list, Call::read),
    read_row("feed.capture.intent", m::capture_intent),
    commit_row("feed.capture.prepare", m::capture_prepare),
    commit_row("feed.capture.complete", m::capture_complete),
});

}  // namespace

// Matches the exact name, case included, and the first hit wins, so names must stay unique. The
// row lives in static storage, so the pointer never expires.
const FeedMethod* find_method(std::string_view name) {
  for (const auto& method : kMethods)
    if (method.name == name) return &method;
  return nullptr;
}

}  // namespace ostrel::feed
