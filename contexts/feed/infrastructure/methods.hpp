#pragma once
// The store's method bodies, which the method table (feed_methods.hpp)
// names. All run on the repository's one connection, under its lock;
// committing calls run them inside one write transaction.
#include <string>
#include <string_view>

#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/domain/ports.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

using core::Database;

// Compact JSON text, key-sorted; invalid UTF-8 is replaced, never thrown.
std::string json_text(const Json& value);

// The store body of `method` on the connection; "feed_method_unsupported"
// for a method without one.
JsonResult run(Database& db, std::string_view method, const Json& input);

namespace methods {
JsonResult signal_get(Database& db, const Json& input);
JsonResult signal_list(Database& db, const Json& input);
JsonResult signal_delete(Database& db, const Json& input);
JsonResult triage_apply(Database& db, const Json& input, bool batch);
JsonResult triage_undo(Database& db, const Json& input);
JsonResult stats_today(Database& db, const Json& input);
JsonResult dedup_group(Database& db, const Json& input);
JsonResult dedup_stats(Database& db, const Json& input);
JsonResult dedup_check(Database& db, const Json& input);
JsonResult maintenance(Database& db, const Json& input);

JsonResult subscription_list(Database& db, const Json& input);
JsonResult subscription_create(Database& db, const Json& input);
JsonResult subscription_update(Database& db, const Json& input);
JsonResult subscription_move(Database& db, const Json& input);
JsonResult subscription_delete(Database& db, const Json& input, bool rollback_create);
JsonResult fetch_due(Database& db, const Json& input);
JsonResult fetch_cursor(Database& db, const Json& input);
JsonResult fetch_failure(Database& db, const Json& input);
// Marks the cursor as refreshing and moves its next fetch to the back-off
// time of one more failure, before the request is made.
JsonResult fetch_begin(Database& db, const Json& input);

JsonResult preview_store(Database& db, const Json& input);
JsonResult web_clip_confirm(Database& db, const Json& input);
JsonResult web_clip_cleanup(Database& db, const Json& input);
JsonResult read_images(Database& db, const Json& input, bool manifest);
JsonResult image_sources(Database& db, const Json& input);
JsonResult images_cache(Database& db, const Json& input);
JsonResult capture_get(Database& db, const Json& input);
JsonResult capture_status(Database& db, const Json& input);
JsonResult capture_list(Database& db, const Json& input);
JsonResult capture_intent(Database& db, const Json& input);
JsonResult capture_prepare(Database& db, const Json& input);
JsonResult capture_complete(Database& db, const Json& input);
JsonResult fetch_commit(Database& db, const Json& input);

// Validates and stores a batch of asset objects under an owner.
core::Status<> store_assets(Database& db, const std::string& owner_id, const Json& assets);
// One receipt by "id" or "signal_id"; null when there is none.
JsonResult receipt(Database& db, std::string_view column, const std::string& value);
}  // namespace methods

}  // namespace ostrel::feed
