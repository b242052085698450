#include "contexts/feed/application/service.hpp"

#include <random>
#include <thread>

#include "contexts/feed/application/feed_methods.hpp"
#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/domain/fetch_policy.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"

namespace ostrel::feed {
namespace {

constexpr auto kSlotPoll = std::chrono::milliseconds(25);

std::string status_code(std::uint16_t status) {
  if (status == 401 || status == 403) return "auth_required";
  if (status == 404 || status == 410) return "feed_gone";
  if (status == 429) return "http_429";
  return "degraded";
}

Json string_or_null(const Json& cursor, const char* key) {
  auto it = cursor.find(key);
  return it != cursor.end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

namespace refresh {
std::string next_fetch(std::string_view frequency, std::uint64_t failures,
                       std::optional<std::uint64_t> retry_after) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto delay = fetch_policy::refresh_delay(frequency, failures, retry_after, rng());
  return format_iso_millis(now_millis() + static_cast<std::int64_t>(delay) * 1000);
}
}  // namespace refresh

FeedService::FeedService(std::shared_ptr<FeedRepository> repository,
                         std::shared_ptr<FeedTransport> transport,
                         std::shared_ptr<FeedParser> parser)
    : repository_(std::move(repository)),
      transport_(std::move(transport)),
      parser_(std::move(parser)) {}

std::size_t FeedService::fetches_in_progress() {
  std::lock_guard lock(slots_mutex_);
  return slots_;
}
std::size_t FeedService::peak_fetches() {
  std::lock_guard lock(slots_mutex_);
  return peak_slots_;
}

JsonResult FeedService::read(std::string_view method, const Json& input,
                             const EffectPermit& permit) {
  OSTREL_TRY_VOID(permit.current());
  auto value = OSTREL_TRY(repository_->read(method, input));
  OSTREL_TRY_VOID(permit.current());
  return value;
}

bool is_mutating_command(std::string_view method) {
  const FeedMethod* row = find_method(method);
  return row && row->mutating;
}

JsonResult FeedService::command(std::string_view method, const Json& input,
                                const EffectPermit& permit) {
  const FeedMethod* row = find_method(method);
  if (!row) return core::fail("feed_method_unsupported");
  switch (row->call) {
    case Call::read: return read(method, input, permit);
    case Call::commit: return repository_->commit(method, input, permit);
    case Call::service: return (this->*row->service)(input, permit);
    case Call::none: break;
  }
  return core::fail("feed_method_unsupported");
}

JsonResult FeedService::refresh_one_command(const Json& input, const EffectPermit& permit) {
  auto it = input.is_object() ? input.find("subscriptionId") : input.end();
  if (!input.is_object() || it == input.end() || !it->is_string())
    return core::fail("feed_input_subscriptionId");
  auto n = OSTREL_TRY(refresh_one(it->get<std::string>(), permit));
  return Json{{"processed", 1}, {"newSignals", n}, {"succeeded", 1}, {"failed", 0}};
}

JsonResult FeedService::refresh_all_command(const Json& /*input*/, const EffectPermit& permit) {
  auto list = OSTREL_TRY(read("feed.subscription.list", Json::object(), permit));
  if (!list.is_array()) return core::fail("feed_store_invalid");
  std::vector<std::string> ids;
  for (const auto& s : list) {
    if (s.is_object() && s.contains("paused") && s["paused"] == true) continue;
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string())
      return core::fail("feed_store_invalid");
    ids.push_back(s["id"].get<std::string>());
  }
  auto outcomes = OSTREL_TRY(refresh_many(ids, permit));
  std::int64_t fresh = 0, succeeded = 0;
  for (const auto& o : outcomes)
    if (o) fresh += *o, ++succeeded;
  const auto processed = static_cast<std::int64_t>(outcomes.size());
  return Json{{"processed", processed},
              {"newSignals", fresh},
              {"succeeded", succeeded},
              {"failed", processed - succeeded}};
}

JsonResult FeedService::create_subscription(const Json& input, const EffectPermit& permit) {
  auto find_in_list = [&](const std::string& id) -> JsonResult {
    auto list = OSTREL_TRY(read("feed.subscription.list", Json::object(), permit));
    if (!list.is_array()) return core::fail("feed_store_invalid");
    for (const auto& s : list)
      if (s.is_object() && s.contains("id") && s["id"] == id) return s;
    return core::fail("feed_store_invalid");
  };
  auto created = OSTREL_TRY(repository_->commit("feed.subscription.create", input, permit));
  if (!created.is_object() || !created.contains("id") || !created["id"].is_string())
    return core::fail("feed_store_invalid");
  const std::string id = created["id"].get<std::string>();
  std::optional<std::string> feed_title;
  auto fetched = refresh_one(id, permit, &feed_title);
  if (fetched) {
    auto s = OSTREL_TRY(find_in_list(id));
    s["initialFetchStatus"] = *fetched > 0 ? "success" : "empty_success";
    if (feed_title) s["feedTitle"] = *feed_title;
    return s;
  }
  const std::string c = fetched.error().display();
  if (c.starts_with("parse_failed") || c == "feed_gone" || c == "feed_url_invalid" ||
      c == "feed_private_address") {
    OSTREL_TRY(repository_->commit("feed.subscription.rollback_create", Json{{"id", id}}, permit));
    return core::fail(std::move(fetched).error());
  }
  auto s = OSTREL_TRY(find_in_list(id));
  const bool blocked = c == "content_too_large" || c == "auth_required";
  s["initialFetchStatus"] = "partial_failure";
  s["initialFetchCode"] = c;
  s["initialFetchRetryable"] = !blocked;
  s["initialFetchRetention"] = blocked ? "retained_blocked" : "retained_failed";
  return s;
}

core::Result<bool, FeedError> FeedService::refresh_due(const EffectPermit& permit) {
  auto maintenance = OSTREL_TRY(repository_->commit("feed.maintenance", Json::object(), permit));
  auto due = OSTREL_TRY(read("feed.fetch.due", Json::object(), permit));
  if (!due.is_array()) return core::fail("feed_store_invalid");
  std::vector<std::string> ids;
  for (const auto& d : due) {
    if (!d.is_string()) return core::fail("feed_store_invalid");
    ids.push_back(d.get<std::string>());
  }
  OSTREL_TRY(refresh_many(ids, permit));
  const bool restored = maintenance.is_object() && maintenance.contains("restored") &&
                        maintenance["restored"].is_number_integer() &&
                        maintenance["restored"].get<std::int64_t>() > 0;
  return !ids.empty() || restored;
}

core::Result<std::vector<RefreshOutcome>, FeedError> FeedService::refresh_many(
    const std::vector<std::string>& ids, const EffectPermit& permit) {
  std::atomic<std::size_t> next{0};
  std::mutex results_mutex;
  std::vector<RefreshOutcome> results;
  const std::size_t workers = std::min(ids.size(), kMaxWorkers);
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back([&] {
          while (true) {
            if (!permit.current()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= ids.size()) return;
            auto outcome = refresh_one(ids[i], permit);
            std::lock_guard lock(results_mutex);
            results.push_back(std::move(outcome));
          }
        });
      } catch (const std::system_error&) {
        break;  // the started workers take the remaining ids
      }
    }
    if (threads.empty() && workers > 0) return core::fail("feed_scheduler_unavailable");
  }
  OSTREL_TRY_VOID(permit.current());
  return results;
}

RefreshOutcome FeedService::refresh_one(const std::string& id, const EffectPermit& permit,
                                        std::optional<std::string>* feed_title) {
  {
    std::lock_guard lock(refreshing_mutex_);
    if (refreshing_.contains(id)) return core::fail("feed_refresh_in_progress");
    refreshing_.insert(id);
  }
  auto body = [&]() -> RefreshOutcome {
    OSTREL_TRY_VOID(permit.current());
    while (true) {
      {
        std::lock_guard lock(slots_mutex_);
        if (slots_ < kMaxFetchSlots) {
          ++slots_;
          peak_slots_ = std::max(peak_slots_, slots_);
          break;
        }
      }
      std::this_thread::sleep_for(kSlotPoll);
      OSTREL_TRY_VOID(permit.current());
    }
    auto fetch = [&]() -> RefreshOutcome {
      auto cursor = OSTREL_TRY(read("feed.fetch.cursor", Json{{"subscriptionId", id}}, permit));
      if (!cursor.is_object() || !cursor.contains("url") || !cursor["url"].is_string())
        return core::fail("feed_store_invalid");
      const std::string frequency = cursor.contains("frequency") && cursor["frequency"].is_string()
                                        ? cursor["frequency"].get<std::string>()
                                        : std::string("hourly");
      std::uint64_t failures = 0;
      if (cursor.contains("failures") && cursor["failures"].is_number_integer() &&
          cursor["failures"].get<std::int64_t>() >= 0)
        failures = cursor["failures"].get<std::uint64_t>();
      std::optional<std::uint64_t> retry_after;
      FeedError error;
      // Recorded before the request: if this refresh never ends (the process
      // crashes or hangs inside it), the next open counts it as a failure and
      // the feed waits out its back-off instead of being tried at once.
      OSTREL_TRY(repository_->commit(
          "feed.fetch.begin",
          Json{{"subscriptionId", id},
               {"nextFetchAt", refresh::next_fetch(frequency, failures + 1, std::nullopt)}},
          permit));
      auto response =
          transport_->get(cursor["url"].get<std::string>(), cursor, kFeedBodyCap, permit);
      if (!response) {
        error = response.error();
      } else {
        retry_after = response->retry_after;
        if (response->status == 304) {
          auto r = repository_->commit(
              "feed.fetch.commit",
              Json{{"subscriptionId", id},
                   {"notModified", true},
                   {"etag", string_or_null(cursor, "etag")},
                   {"lastModified", string_or_null(cursor, "lastModified")},
                   {"nextFetchAt", refresh::next_fetch(frequency, 0, std::nullopt)},
                   {"entries", Json::array()}},
              permit);
          if (r) return 0;
          error = r.error();
        } else if (response->status < 400) {
          auto parsed = parser_->parse(response->body);
          if (!parsed) {
            error = parsed.error();
          } else {
            if (feed_title && parsed->contains("title") && (*parsed)["title"].is_string())
              *feed_title = (*parsed)["title"].get<std::string>();
            auto opt = [](const std::optional<std::string>& v) {
              return v ? Json(*v) : Json(nullptr);
            };
            Json commit{{"subscriptionId", id},
                        {"description", (*parsed)["description"]},
                        {"etag", opt(response->etag)},
                        {"lastModified", opt(response->last_modified)},
                        {"nextFetchAt", refresh::next_fetch(frequency, 0, std::nullopt)},
                        {"entries", (*parsed)["entries"]}};
            auto r = repository_->commit("feed.fetch.commit", commit, permit);
            if (r) {
              if (r->is_object() && r->contains("count") && (*r)["count"].is_number_integer() &&
                  (*r)["count"].get<std::int64_t>() >= 0)
                return (*r)["count"].get<std::int64_t>();
              return 0;
            }
            error = r.error();
          }
        } else {
          error = status_code(response->status);
        }
      }
      // The code the subscription records; a parse failure's detail stays out.
      std::string code = error.display();
      if (code.starts_with("parse_failed")) code = "parse_failed";
      OSTREL_TRY_VOID(permit.current());
      auto recorded = repository_->commit(
          "feed.fetch.failure",
          Json{{"subscriptionId", id},
               {"code", code},
               {"nextFetchAt", refresh::next_fetch(frequency, failures + 1, retry_after)}},
          permit);
      if (!recorded) return core::fail(recorded.error());
      return core::fail(error);
    };
    auto result = fetch();
    {
      std::lock_guard lock(slots_mutex_);
      --slots_;
    }
    return result;
  };
  auto result = body();
  std::lock_guard lock(refreshing_mutex_);
  refreshing_.erase(id);
  return result;
}

core::Result<std::shared_ptr<FeedService>> open_feed_owner(const std::filesystem::path& directory) {
  auto repository = OSTREL_TRY(SqliteFeedRepository::open(directory));
  return std::make_shared<FeedService>(std::shared_ptr<FeedRepository>(std::move(repository)),
                                       std::make_shared<PublicFeedHttp>(),
                                       std::make_shared<SyndicationParser>());
}

}  // namespace ostrel::feed
