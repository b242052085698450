// The real program with the real extension runtime host, driven line by
// line on the headless backend, against nginx on loopback reached through
// the test connect-to setting: the feed application's activation admits
// feed_rpc; a subscription is made and fetched; the scheduler's tick
// (driven by the test command, so nothing waits out its sleep) refreshes
// what is due with a conditional request answered 304; a 429 with
// Retry-After and a feed that times out are put off; signals are triaged and
// the decision undone; a hostile feed's markup and script link never reach
// the store. Inside the resolver rig (with_dns_rig.sh) a name that dnsmasq
// answers with a public address is fetched through the real resolver path
// too, and one answered with a private address is refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "contexts/feed/domain/error.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::desktop::feeds {
namespace {

using core::Json;
using testing::FeedServer;
using testing::SilentServer;
using testing::sqlite;

// The event names among `lines`, in order.
std::vector<std::string> events_of(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.contains("event") && l["event"].is_string() &&
        l["event"].get<std::string>().starts_with("ostrel-feed-"))
      out.push_back(l["event"]);
  return out;
}

class Program {
 public:
  Program(const std::filesystem::path& root, const std::string& connect_to)
      : driver_({{"PATH", "/usr/bin:/bin"},
                 {"HOME", (root / "home").string()},
                 {"OSTREL_APP_DATA_DIR", (root / "data").string()},
                 {"OSTREL_TEST_COMMANDS", "1"},
                 {"OSTREL_TEST_CONNECT_TO", connect_to}},
                desktop::testing::LiveOptions{.program = (root / "bin" / "ostrel-desktop").string(),
                                              .stderr_mode = core::Stdio::null,
                                              .bound = std::chrono::seconds(120)}) {
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line())
      if (line.value("event", Json()) == "vesko-host-ready") return;
    ADD_FAILURE() << "the runtime host never became ready";
  }

  Json call(const std::string& command, const Json& args, std::vector<Json>* events = nullptr,
            const char* window = "main") {
    return driver_.call(++id_, command, args, events, window);
  }
  Json rpc(const std::string& method, Json input, std::vector<Json>* events = nullptr,
           const char* window = "main") {
    if (input.is_object() && !session.empty() && !input.contains("sessionRef"))
      input["sessionRef"] = session;
    return call("feed_rpc", {{"method", method}, {"input", input}}, events, window);
  }
  Json ok(const std::string& method, const Json& input, std::vector<Json>* events = nullptr) {
    Json reply = rpc(method, input, events);
    EXPECT_TRUE(reply.contains("ok")) << method << " -> " << reply.dump().substr(0, 400);
    return reply.value("ok", Json());
  }
  // Enables the feed application; its activeTuple.
  Json enable_feed() {
    Json reply = call("vesko_rpc_v1", {{"method", "action"},
                                       {"input",
                                        {{"action",
                                          {{"type", "enable"},
                                           {"extensionId", "ostrel.feed"},
                                           {"idempotencyKey", "f" + std::to_string(id_)}}}}}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    for (const auto& app : reply["ok"].value("applications", Json::array()))
      if (app.value("packageId", "") == "ostrel.feed") return app.value("activeTuple", Json());
    return Json();
  }
  void send(const Json& line) { driver_.send_line(line); }
  bool finish() { return driver_.finish(); }

  std::string session;

 private:
  desktop::testing::LiveDriver driver_;
  int id_ = 0;
};

class FeedsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::make_program_install(dir.path());
    ASSERT_TRUE(server.listening());
    ASSERT_NE(silent.port, 0);
  }
  std::string connect_to() const {
    const std::string p = std::to_string(server.port);
    return "feeds.example:80:127.0.0.1:" + p + ",other.example:80:127.0.0.1:" + p +
           ",slow.example:80:127.0.0.1:" + std::to_string(silent.port);
  }
  std::filesystem::path store() const { return dir.path() / "data" / "feed" / "feed.sqlite"; }
  std::string cursor(const std::string& id, const std::string& column) {
    return sqlite(store(),
                  "SELECT " + column + " FROM fetch_cursors WHERE subscription_id='" + id + "'")
        .out;
  }
  void make_due(const std::string& id) {
    ASSERT_EQ(sqlite(store(),
                     "UPDATE fetch_cursors SET next_fetch_at='2000-01-01T00:00:00.000Z' "
                     "WHERE subscription_id='" +
                         id + "'")
                  .code,
              0);
  }
  // Seconds from now to the stored next fetch.
  std::int64_t seconds_until_next_fetch(const std::string& id) {
    const std::string at = sqlite(store(),
                                  "SELECT CAST((julianday(next_fetch_at)-julianday('now'))*86400 "
                                  "AS INTEGER) FROM fetch_cursors WHERE subscription_id='" +
                                      id + "'")
                               .out;
    return at.empty() ? -1 : std::stoll(at);
  }

  extension::testing::TempDir dir;
  FeedServer server;
  SilentServer silent;
};

TEST_F(FeedsProgram, SubscribeRefreshOnTheTickBackOffAndTriage) {
  Program program(dir.path(), connect_to());
  // Nothing runs before the feed application is active, nor from another
  // window; closing a session needs no activation.
  EXPECT_EQ(program.rpc("feed.session.open", Json::object())["error"],
            "feed_generation_unavailable");
  EXPECT_EQ(program.rpc("feed.session.close", {{"sessionRef", "nope"}})["ok"], Json());
  program.send(Json{{"addWebview", "side"}});
  EXPECT_EQ(program.rpc("feed.session.open", Json::object(), nullptr, "side")["error"],
            "feed_window_denied");

  Json tuple = program.enable_feed();
  ASSERT_TRUE(tuple.is_object());
  // A tuple whose generation is a text is another binding.
  Json text_generation = tuple;
  text_generation["bindingGeneration"] = std::to_string(tuple["bindingGeneration"].get<int>());
  EXPECT_EQ(program.rpc("feed.session.open", {{"activeTuple", text_generation}})["error"],
            "feed_generation_unavailable");
  Json opened = program.ok("feed.session.open", {{"activeTuple", tuple}});
  ASSERT_TRUE(opened["sessionRef"].is_string());
  program.session = opened["sessionRef"];
  EXPECT_EQ(program.call("feed_rpc",
                         {{"method", "feed.signal.list"}, {"input", Json::object()}})["error"],
            "feed_session_invalid");

  // Subscribe: the first fetch runs at once; the change is announced.
  std::vector<Json> lines;
  Json news = program.ok(
      "feed.subscription.create",
      {{"input", {{"title", "Morning News"}, {"url", "http://feeds.example/news.xml"}}}}, &lines);
  ASSERT_TRUE(news.is_object());
  EXPECT_EQ(news["initialFetchStatus"], "success");
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"ostrel-feed-subscriptions-changed",
                                                        "ostrel-feed-signals-changed"}));
  const std::string news_id = news["id"];
  EXPECT_EQ(server.served("feeds.example /news.xml 200"), 1u);
  lines.clear();
  Json listed = program.ok("feed.signal.list", {{"view", "all"}}, &lines);
  ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
  EXPECT_TRUE(events_of(lines).empty());

  // The tick refreshes what is due, with the validators of the last fetch.
  make_due(news_id);
  lines.clear();
  Json tick = program.call("test_feed_scheduler_tick", Json::object(), &lines);
  ASSERT_TRUE(tick.contains("ok")) << tick.dump();
  EXPECT_EQ(tick["ok"]["changed"], true);
  EXPECT_EQ(server.served("feeds.example /news.xml 304"), 1u);
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"ostrel-feed-signals-changed",
                                                        "ostrel-feed-subscriptions-changed"}));
  for (const auto& l : lines) {
    if (l.value("event", "").starts_with("ostrel-feed-")) {
      EXPECT_EQ(l["payload"], (Json{{"source", "feed-owner"}}));
    }
  }
  EXPECT_GT(seconds_until_next_fetch(news_id), 3000);
  // Nothing due: the tick fetches nothing and says nothing.
  lines.clear();
  tick = program.call("test_feed_scheduler_tick", Json::object(), &lines);
  EXPECT_EQ(tick["ok"]["changed"], false);
  EXPECT_TRUE(events_of(lines).empty());
  EXPECT_EQ(server.log().size(), 2u);

  // 429 with Retry-After: kept, put off for at least the time asked.
  Json limited =
      program.ok("feed.subscription.create",
                 {{"input", {{"title", "Limited"}, {"url", "http://feeds.example/limited"}}}});
  EXPECT_EQ(limited["initialFetchStatus"], "partial_failure");
  EXPECT_EQ(limited["initialFetchCode"], "http_429");
  const std::string limited_id = limited["id"];
  EXPECT_GE(seconds_until_next_fetch(limited_id), testing::kRetryAfterSeconds - 60);
  EXPECT_EQ(cursor(limited_id, "consecutive_failures"), "1\n");

  // A feed that never answers times out and is put off too.
  Json slow = program.ok("feed.subscription.create",
                         {{"input", {{"title", "Slow"}, {"url", "http://slow.example/feed.xml"}}}});
  EXPECT_EQ(slow["initialFetchStatus"], "partial_failure");
  EXPECT_EQ(slow["initialFetchCode"], "timeout");
  const std::string slow_id = slow["id"];
  EXPECT_EQ(cursor(slow_id, "last_error"), "timeout\n");
  EXPECT_EQ(cursor(slow_id, "consecutive_failures"), "1\n");
  EXPECT_GT(seconds_until_next_fetch(slow_id), 3000);
  EXPECT_EQ(silent.accepted.load(), 1);
  // The next ticks leave both alone.
  tick = program.call("test_feed_scheduler_tick", Json::object());
  EXPECT_EQ(tick["ok"]["changed"], false);
  EXPECT_EQ(server.served("feeds.example /limited 429"), 1u);
  EXPECT_EQ(silent.accepted.load(), 1);

  // Triage and undo.
  const std::string first = listed["items"][0]["id"];
  lines.clear();
  Json saved = program.ok("feed.triage.apply", {{"signalId", first}, {"action", "later"}}, &lines);
  EXPECT_EQ(saved["newStatus"], "later");
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"ostrel-feed-subscriptions-changed",
                                                        "ostrel-feed-signals-changed"}));
  EXPECT_EQ(program.ok("feed.signal.get", {{"id", first}})["status"], "later");
  EXPECT_EQ(program.ok("feed.signal.list", {{"view", "later"}})["items"].size(), 1u);
  // A refused decision announces nothing.
  lines.clear();
  EXPECT_TRUE(program.rpc("feed.triage.apply", {{"signalId", first}, {"action", "nope"}}, &lines)
                  .contains("error"));
  EXPECT_TRUE(events_of(lines).empty());
  Json undone = program.ok("feed.triage.undo", Json::object());
  EXPECT_EQ(undone["newStatus"], "unseen");
  EXPECT_EQ(program.ok("feed.signal.get", {{"id", first}})["status"], "unseen");
  const std::string second = listed["items"][1]["id"];
  EXPECT_EQ(
      program.ok("feed.triage.apply", {{"signalId", second}, {"action", "dismiss"}})["newStatus"],
      "dismissed");

  // A hostile feed: its markup is reduced to text and its script link to "".
  Json hostile =
      program.ok("feed.subscription.create",
                 {{"input", {{"title", "Hostile"}, {"url", "http://other.example/hostile.xml"}}}});
  EXPECT_EQ(hostile["initialFetchStatus"], "success");
  Json items = program.ok("feed.signal.list", {{"view", "all"}, {"sourceId", hostile["id"]}});
  ASSERT_EQ(items["items"].size(), 1u);
  Json signal = program.ok("feed.signal.get", {{"id", items["items"][0]["id"]}});
  EXPECT_EQ(signal["url"], "");
  const std::string content = signal.value("content", "") + signal.value("summary", "");
  EXPECT_EQ(content.find('<'), std::string::npos) << content;
  EXPECT_NE(content.find("Hello"), std::string::npos) << content;

  EXPECT_EQ(program.ok("feed.lifecycle.census", Json::object()),
            (Json{{"pending", 1}, {"scheduler", true}}));
  // Private addresses are refused before the opener is asked.
  EXPECT_EQ(program.rpc("feed.article.open_external", {{"url", "http://127.0.0.1/"}})["error"],
            "feed_private_address");
  EXPECT_EQ(program.ok("feed.session.close", Json::object()), Json());
  EXPECT_EQ(program.rpc("feed.signal.list", Json::object())["error"],
            "feed_generation_unavailable");
  EXPECT_TRUE(program.finish());

  // Everything the program wrote is in the store, read by sqlite3.
  EXPECT_EQ(sqlite(store(), "SELECT COUNT(*) FROM subscriptions").out, "4\n");
  EXPECT_EQ(sqlite(store(), "SELECT status FROM signals WHERE id='" + second + "'").out,
            "dismissed\n");
}

TEST_F(FeedsProgram, ThroughTheResolverRig) {
  const char* names = std::getenv("OSTREL_DNS_RIG_NAMES");
  const char* dnsmasq = std::getenv("OSTREL_DNS_RIG_PID");
  const char* private_address = std::getenv("OSTREL_DNS_RIG_PRIVATE");
  if (!names || !dnsmasq || !private_address || server.rig_address.empty())
    GTEST_SKIP() << "runs inside with_dns_rig.sh";
  std::ofstream(names) << server.rig_address << " rig-news.example\n"
                       << private_address << " inside.example\n";
  ASSERT_EQ(::kill(std::stoi(dnsmasq), SIGHUP), 0);
  // dnsmasq rereads its hosts file on the signal; wait until it answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::system("getent hosts rig-news.example >/dev/null 2>&1") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Program program(dir.path(), connect_to());
  Json tuple = program.enable_feed();
  program.session =
      program.ok("feed.session.open", {{"activeTuple", tuple}}).value("sessionRef", "");
  ASSERT_FALSE(program.session.empty());
  Json news =
      program.ok("feed.subscription.create",
                 {{"input", {{"title", "Rig"}, {"url", "http://rig-news.example/news.xml"}}}});
  EXPECT_EQ(news["initialFetchStatus"], "success");
  EXPECT_EQ(server.served("rig-news.example /news.xml 200"), 1u);
  EXPECT_EQ(program
                .rpc("feed.subscription.create",
                     {{"input", {{"title", "Inside"}, {"url", "http://inside.example/news.xml"}}}})
                .value("error", ""),
            "feed_private_address");
  EXPECT_EQ(program.ok("feed.subscription.list", Json::object()).size(), 1u);
  EXPECT_TRUE(program.finish());
}

// A saved news page and a blog post served by nginx become previews through
// the real runtime host's extractor: the story without the page around it,
// the lead image kept as a local copy, a missing page and a page that is not
// UTF-8 refused.
TEST_F(FeedsProgram, SavedPagesBecomePreviewsThroughTheRuntimesExtractor) {
  const std::filesystem::path pages =
      std::filesystem::path(OSTREL_SOURCE_DIR) / "hosts" / "extension-runtime" / "tests" / "pages";
  std::filesystem::create_directories(server.www() / "news");
  std::filesystem::create_directories(server.www() / "images" / "2026" / "12");
  std::filesystem::create_directories(server.www() / "2026" / "01" / "sauerteig-im-winter");
  std::filesystem::copy_file(pages / "harbour-news.html", server.www() / "news" / "harbour.html");
  std::filesystem::copy_file(pages / "slow-bread-blog.html",
                             server.www() / "2026" / "01" / "sauerteig-im-winter" / "index.html");
  // A real PNG (1x1, one grey pixel).
  const auto decoded = core::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg="
      "=");
  ASSERT_TRUE(decoded);
  const std::string png(decoded->begin(), decoded->end());
  ASSERT_FALSE(png.empty());
  std::ofstream(server.www() / "images" / "2026" / "12" / "harbour-breach.png", std::ios::binary)
      << png;
  std::ofstream(server.www() / "news" / "latin1.html", std::ios::binary)
      << "<html><body><p>Caf\xE9 cr\xE8me</p></body></html>";

  Program program(dir.path(), connect_to());
  Json tuple = program.enable_feed();
  program.session =
      program.ok("feed.session.open", {{"activeTuple", tuple}}).value("sessionRef", "");
  ASSERT_FALSE(program.session.empty());

  Json news =
      program.ok("feed.web_clip.preview", {{"url", "http://feeds.example/news/harbour.html"}});
  ASSERT_TRUE(news.is_object());
  EXPECT_EQ(news["title"], "Harbour wall to be rebuilt after winter storms");
  EXPECT_EQ(news["siteName"], "The Coastal Courier");
  EXPECT_EQ(news["author"], "Mairi Campbell");
  EXPECT_EQ(news["language"], "en-GB");
  EXPECT_EQ(news["url"], "http://feeds.example/news/harbour.html");
  const std::string id = news["id"];
  EXPECT_TRUE(id.starts_with("preview-"));
  EXPECT_EQ(news["snapshotPath"], "feed-assets:" + id);
  const std::string html = news["contentHtml"];
  for (const char* kept : {"The council has approved", "Fishermen count the cost",
                           "The wall was built in 1872", "Residents of Shore Street"})
    EXPECT_NE(html.find(kept), std::string::npos) << kept;
  for (const char* gone : {"We use cookies", "Advertisement", "SeaDog42", "Most read", "<script",
                           "Share on", "All rights reserved"})
    EXPECT_EQ(html.find(gone), std::string::npos) << gone;
  EXPECT_EQ(news["imageCount"], 1);
  EXPECT_EQ(news["localImageCount"], 1);
  EXPECT_EQ(news["localImageSize"], png.size());
  EXPECT_EQ(server.served("feeds.example /images/2026/12/harbour-breach.png 200"), 1u);
  EXPECT_EQ(sqlite(store(),
                   "SELECT mime||' '||length(bytes) FROM feed_assets WHERE owner_id='" + id + "'")
                .out,
            "image/png " + std::to_string(png.size()) + "\n");

  Json blog = program.ok("feed.web_clip.preview",
                         {{"url", "http://other.example/2026/01/sauerteig-im-winter/"}});
  EXPECT_EQ(blog["title"], "Sauerteig im Winter");
  EXPECT_EQ(blog["author"], "Greta");
  EXPECT_NE(blog.value("contentHtml", "").find("<li>350 g Wasser, 35 °C</li>"), std::string::npos);
  // Its image is missing on the server: the preview is made without it.
  EXPECT_EQ(blog["imageCount"], 1);
  EXPECT_EQ(blog["localImageCount"], 0);

  EXPECT_EQ(program.rpc("feed.web_clip.preview", {{"url", "http://feeds.example/news/gone.html"}})
                .value("error", ""),
            "feed_article_unavailable");
  EXPECT_EQ(program.rpc("feed.web_clip.preview", {{"url", "http://feeds.example/news/latin1.html"}})
                .value("error", ""),
            "feed_article_encoding_unsupported");
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::feeds
