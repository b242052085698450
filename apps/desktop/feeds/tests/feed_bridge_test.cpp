// The bridge, its scheduler and feed_rpc in process over a real feed store:
// the lazy open (once, retried after a failure), method routing and its own
// input checks, the census, sessions against rebinding, suspend and the
// session limit, the input bound, the events of changing methods, and the
// scheduler's lifecycle (first tick at once, a fence or a suspend ends it, a
// store that cannot be opened is tried on every tick).
#include "apps/desktop/feeds/feed_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/desktop/feeds/feed_rpc.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "contexts/feed/application/service.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::feeds {
namespace {

using namespace std::chrono_literals;
using feed::FeedService;

constexpr char kBinding[] =
    R"(["ostrel.feed","ostrel.feed.surface.feed","feed","sha256:ab",3,"fence-1","epoch-1"])";
const Json kTuple = {{"sourceDigest", "sha256:ab"},
                     {"bindingGeneration", 3},
                     {"fenceToken", "fence-1"},
                     {"hostEpoch", "epoch-1"},
                     {"leaseExpiresAt", "2099-01-01T00:00:00.000Z"}};

std::uint64_t in_a_minute() { return *system_millis() + 60'000; }

// The scheduler's sleep between ticks here: only a tick_now or a stop ends it
// within a test, so a thread that ends did not sleep its time out.
constexpr std::chrono::hours kSchedulerSleep{1};

// Waits for a condition, at most `bound`.
template <class Fn>
bool eventually(Fn&& done, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    FeedApp app;
    app.emit = [this](std::string_view event, const core::OrderedJson& payload) {
      std::lock_guard lock(mutex);
      app_events.emplace_back(event);
      app_payloads.push_back(Json::parse(payload.dump()));
    };
    OwnerOpener opener = [this](const std::filesystem::path& d) {
      opens.fetch_add(1);
      if (fail_open.load())
        return core::Result<std::shared_ptr<FeedService>>(
            core::fail(std::string("feed_store_invalid")));
      if (!loopback_port) return feed::open_feed_owner(d);
      // The real store and transport, with "feed.test" sent to the loopback
      // server instead of the public-address policy.
      auto repository = feed::SqliteFeedRepository::open(d);
      if (!repository)
        return core::Result<std::shared_ptr<FeedService>>(core::fail(repository.error()));
      feed::FeedHttpOptions options;
      options.address_allowed = [](const network::IpAddress& a) { return a.text() == "127.0.0.1"; };
      options.resolver = [](const std::string& host, const std::function<core::Status<>()>&)
          -> core::Result<std::vector<network::IpAddress>> {
        if (host == "feed.test") return std::vector{*network::parse_ip_literal("127.0.0.1")};
        return core::fail(std::string("dns_failure"));
      };
      return core::Result<std::shared_ptr<FeedService>>(std::make_shared<FeedService>(
          std::shared_ptr<feed::FeedRepository>(std::move(*repository)),
          std::make_shared<feed::PublicFeedHttp>(options),
          std::make_shared<feed::SyndicationParser>()));
    };
    bridge = FeedBridge::create(dir.path(), app, std::move(opener), system_millis, kSchedulerSleep);
  }
  void activate(const std::string& binding = kBinding) {
    bridge->activation(FeedActivation{binding, in_a_minute()});
  }
  // Waits until the scheduler's first tick has ended: it holds a permit and
  // may open the store, and then sleeps.
  void settle() {
    auto tick = bridge->tick_scheduler_now(60s);
    ASSERT_TRUE(tick) << tick.error();
  }
  Reply rpc(const std::string& method, Json input, const char* window = "main") {
    if (input.is_object() && !session.empty() && !input.contains("sessionRef"))
      input["sessionRef"] = session;
    return feed_rpc(*bridge, window, method, input,
                    [this](std::string_view event, const core::OrderedJson&) {
                      std::lock_guard lock(mutex);
                      caller_events.emplace_back(event);
                    });
  }
  std::string open_session() {
    auto opened = rpc("feed.session.open", {{"activeTuple", kTuple}});
    EXPECT_TRUE(opened) << opened.error();
    return opened ? (*opened)["sessionRef"].get<std::string>() : std::string();
  }
  std::vector<std::string> take_caller_events() {
    std::lock_guard lock(mutex);
    return std::exchange(caller_events, {});
  }

  testing::TempDir dir;
  std::atomic<int> opens{0};
  std::atomic<bool> fail_open{false};
  int loopback_port = 0;
  std::mutex mutex;
  std::vector<std::string> app_events;
  std::vector<Json> app_payloads;
  std::vector<std::string> caller_events;
  std::shared_ptr<FeedBridge> bridge;
  std::string session;
};

TEST_F(Bridge, TheServiceOpensOnceAndAFailedOpenIsTriedAgain) {
  fail_open = true;
  activate();
  settle();
  {
    auto permit = bridge->gate().permit();
    ASSERT_TRUE(permit);
    EXPECT_EQ(bridge->service(*permit).error(), feed::FeedError::code("feed_store_invalid"));
  }
  fail_open = false;
  std::shared_ptr<FeedService> a, b;
  std::thread first([&] {
    auto permit = bridge->gate().permit();
    if (permit) a = bridge->service(*permit).value_or(nullptr);
  });
  std::thread second([&] {
    auto permit = bridge->gate().permit();
    if (permit) b = bridge->service(*permit).value_or(nullptr);
  });
  first.join();
  second.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  const int after = opens.load();
  auto permit = bridge->gate().permit();
  EXPECT_EQ(*bridge->service(*permit), a);
  EXPECT_EQ(opens.load(), after);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "feed" / "feed.sqlite"));
}

TEST_F(Bridge, RoutingChecksItsOwnInputsAndCountsTheCallersPermit) {
  activate();
  settle();
  session = open_session();
  struct Case {
    const char* method;
    Json input;
    const char* error;
  };
  const Case cases[] = {
      {"feed.capture.promote", Json::object(), "capture_signal_invalid"},
      {"feed.capture.promote", {{"signalId", "s"}}, "capture_target_invalid"},
      {"feed.capture.retry", {{"receiptId", 7}}, "capture_receipt_invalid"},
      {"feed.capture.rebind_legacy", {{"receiptId", "r"}}, "capture_target_invalid"},
      {"feed.web_clip.preview", Json::object(), "feed_url_invalid"},
      {"feed.web_clip.read_images", Json::object(), "feed_signal_invalid"},
      {"feed.article.open_external", Json::object(), "feed_url_invalid"},
      {"feed.article.open_external", {{"url", "javascript:alert(1)"}}, "feed_url_invalid"},
      {"feed.article.open_external", {{"url", "http://localhost/"}}, "feed_private_address"},
      {"feed.no.such", Json::object(), "feed_method_unsupported"},
  };
  for (const auto& c : cases) {
    auto result = rpc(c.method, c.input);
    ASSERT_FALSE(result) << c.method << " " << c.input.dump();
    EXPECT_EQ(result.error(), c.error) << c.method << " " << c.input.dump();
  }
  // The opener is missing here: the URL passed the policy and the opener
  // was asked.
  EXPECT_EQ(rpc("feed.article.open_external", {{"url", "https://example.org/a"}}).error(),
            "feed_open_unavailable");
  auto census = rpc("feed.lifecycle.census", Json::object());
  ASSERT_TRUE(census) << census.error();
  EXPECT_EQ((*census)["pending"], 1);
  EXPECT_EQ((*census)["scheduler"], true);
  EXPECT_EQ(bridge->gate().live_permits(), 0u);
}

TEST_F(Bridge, SessionsFollowTheBindingAndTheLimit) {
  EXPECT_EQ(rpc("feed.session.close", {{"sessionRef", "unknown"}}).value(), Json());
  EXPECT_EQ(rpc("feed.session.close", Json::object()).error(), "feed_session_invalid");
  EXPECT_EQ(rpc("feed.session.open", {{"activeTuple", kTuple}}).error(),
            "feed_generation_unavailable");
  EXPECT_EQ(rpc("feed.session.open", {{"activeTuple", kTuple}}, "side").error(),
            "feed_window_denied");
  activate();
  Json text_generation = kTuple;
  text_generation["bindingGeneration"] = "3";
  EXPECT_EQ(rpc("feed.session.open", {{"activeTuple", text_generation}}).error(),
            "feed_generation_unavailable");
  std::vector<std::string> refs;
  for (int i = 0; i < 16; ++i) refs.push_back(open_session());
  EXPECT_EQ(rpc("feed.session.open", {{"activeTuple", kTuple}}).error(), "feed_session_limit");
  ASSERT_TRUE(rpc("feed.session.close", {{"sessionRef", refs.back()}}));
  refs.back() = open_session();
  session = refs.front();
  ASSERT_TRUE(rpc("feed.signal.list", Json::object()));
  // Suspended and resumed with the same binding: the session works again.
  bridge->suspend();
  EXPECT_EQ(rpc("feed.signal.list", Json::object()).error(), "feed_generation_unavailable");
  activate();
  ASSERT_TRUE(rpc("feed.signal.list", Json::object()));
  // Another binding outdates it.
  activate(R"(["ostrel.feed","ostrel.feed.surface.feed","feed","sha256:ab",4,"f2","epoch-1"])");
  EXPECT_EQ(rpc("feed.signal.list", Json::object()).error(), "feed_generation_unavailable");
  // A fence drops every session.
  EXPECT_TRUE(bridge->fence());
  EXPECT_TRUE(bridge->sessions().lock().value()->empty());
}

TEST_F(Bridge, TheInputIsBoundedAtOneMebibyteOfCompactJson) {
  activate();
  session = open_session();
  Json input{{"sessionRef", session}, {"view", "all"}, {"pad", ""}};
  const std::size_t base = input.dump().size();
  input["pad"] = std::string(kFeedInputLimit - base, 'x');
  ASSERT_EQ(input.dump().size(), kFeedInputLimit);
  EXPECT_TRUE(rpc("feed.signal.list", input));
  input["pad"] = std::string(kFeedInputLimit - base + 1, 'x');
  EXPECT_EQ(rpc("feed.signal.list", input).error(), "feed_input_limit");
  // The window is checked before the input is looked at.
  EXPECT_EQ(rpc("feed.signal.list", input, "side").error(), "feed_window_denied");
}

TEST_F(Bridge, ChangingMethodsThatSucceedAnnounceThemselves) {
  activate();
  session = open_session();
  ASSERT_TRUE(rpc("feed.signal.list", Json::object()));
  EXPECT_TRUE(take_caller_events().empty());
  EXPECT_FALSE(rpc("feed.triage.apply", {{"signalId", "missing"}, {"action", "save"}}));
  EXPECT_TRUE(take_caller_events().empty());
  ASSERT_TRUE(
      rpc("feed.triage.batch", {{"signalIds", Json::array({"missing"})}, {"action", "save"}}));
  EXPECT_EQ(take_caller_events(), (std::vector<std::string>{"ostrel-feed-subscriptions-changed",
                                                            "ostrel-feed-signals-changed"}));
}

TEST_F(Bridge, SchedulerTicksAtOnceAndEndsOnFenceOrSuspend) {
  fail_open = true;
  activate();
  // The first tick does not wait: it tries to open the store at once.
  EXPECT_TRUE(eventually([&] { return opens.load() >= 1; }));
  // A store that cannot be opened is tried again on every tick.
  const int before = opens.load();
  auto tick = bridge->tick_scheduler_now(60s);
  ASSERT_TRUE(tick) << tick.error();
  EXPECT_FALSE(tick->changed);
  EXPECT_EQ(opens.load(), before + 1);
  fail_open = false;
  tick = bridge->tick_scheduler_now(60s);
  ASSERT_TRUE(tick);
  EXPECT_FALSE(tick->changed);  // nothing due, nothing restored
  EXPECT_TRUE(app_events.empty());
  // An activation that finds the thread alive leaves it in place.
  activate();
  EXPECT_EQ(bridge->tick_scheduler_now(60s)->tick, tick->tick + 1);

  // A suspend ends it at its next tick; the same binding starts a new one.
  bridge->suspend();
  EXPECT_EQ(bridge->tick_scheduler_now(60s).error(), "feed_scheduler_unavailable");
  EXPECT_FALSE(*bridge->scheduler_running());
  activate();
  EXPECT_TRUE(*bridge->scheduler_running());
  ASSERT_TRUE(bridge->tick_scheduler_now(60s));

  // A fence ends a sleeping thread, which would otherwise sleep its hour.
  ASSERT_TRUE(bridge->fence());
  EXPECT_TRUE(eventually([&] { return !*bridge->scheduler_running(); }, 120s));
  // Two absent activations in a row: the second fence still counts.
  const auto generation = bridge->gate().generation();
  bridge->activation(std::nullopt);
  EXPECT_EQ(bridge->gate().generation(), generation + 1);
}

TEST_F(Bridge, ARetiredActivationIsReportedAndStartsNothing) {
  activate();
  ASSERT_TRUE(bridge->fence());
  EXPECT_TRUE(eventually([&] { return !*bridge->scheduler_running(); }));
  ::testing::internal::CaptureStderr();
  activate();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Feed projection activation rejected: feed_generation_retired\n");
  EXPECT_FALSE(*bridge->scheduler_running());
}

TEST_F(Bridge, TheSchedulerTellsTheWholeApplicationWhenItRefreshed) {
  testing::FeedServer server;
  ASSERT_TRUE(server.listening());
  loopback_port = server.port;
  // A store with one subscription that is due, made through the service.
  activate();
  settle();
  {
    auto permit = bridge->gate().permit();
    auto service = bridge->service(*permit);
    ASSERT_TRUE(service);
    auto created = (*service)->command(
        "feed.subscription.create",
        Json{{"input",
              {{"title", "T"},
               {"url", "http://feed.test:" + std::to_string(server.port) + "/news.xml"}}}},
        *permit);
    ASSERT_TRUE(created) << created.error();
  }
  ASSERT_EQ(testing::sqlite(dir.path() / "feed" / "feed.sqlite",
                            "UPDATE fetch_cursors SET next_fetch_at='2000-01-01T00:00:00.000Z'")
                .code,
            0);
  auto tick = bridge->tick_scheduler_now(30s);
  ASSERT_TRUE(tick) << tick.error();
  EXPECT_TRUE(tick->changed);
  EXPECT_EQ(server.served("feed.test /news.xml 304"), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(app_events, (std::vector<std::string>{"ostrel-feed-signals-changed",
                                                  "ostrel-feed-subscriptions-changed"}));
  for (const auto& p : app_payloads) EXPECT_EQ(p, (Json{{"source", "feed-owner"}}));
}

}  // namespace
}  // namespace ostrel::desktop::feeds
