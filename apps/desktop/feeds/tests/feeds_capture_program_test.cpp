// Capture into a vault through the real program on the headless backend:
// a feed item becomes one note whose front matter python3-yaml parses back,
// even for a feed and an item titled with every control character, U+2028
// and sixty four-byte letters; a hostile feed's script never reaches the
// note; promoting again, and again after the program stopped between the
// vault's publication and the store's completion, writes no second note;
// another vault is refused. The extension runtime killed in the middle of a
// capture fences the feed owner, and turning the feed off drains it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "apps/desktop/feeds/tests/feed_program.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds {
namespace {

using core::Json;
using testing::FeedServer;
using testing::sqlite;
namespace fs = std::filesystem;

class CaptureProgram : public testing::FeedProgram {
 public:
  using FeedProgram::FeedProgram;
  std::string pick_vault(const fs::path& vault) {
    Json picked = pick(vault);
    EXPECT_TRUE(picked.contains("ok")) << picked.dump();
    return picked["ok"].value("recentId", "");
  }
  // Sends a promote without waiting for its answer.
  void send_promote(int id, const std::string& signal, const std::string& recent) {
    FeedProgram::send_promote(std::to_string(id), signal, recent);
  }
};

// SQLite's char() of every C0 control but NUL, DEL, every C1 control,
// U+2028, U+2029, a quote and a backslash, then sixty U+1D400.
std::string hostile_sql() {
  std::string out = "char(84";
  for (int c = 1; c < 0x20; ++c) out += "," + std::to_string(c);
  for (int c = 0x7F; c < 0xA0; ++c) out += "," + std::to_string(c);
  // Split: SQLite takes at most 100 arguments per function.
  out += ",8232,8233,34,92,32)||char(119808";
  for (int i = 1; i < 60; ++i) out += ",119808";
  return out + ")";
}

std::string hostile_text() {
  std::string out = "T";
  for (char32_t c = 1; c < 0x20; ++c) core::append_utf8(out, c);
  for (char32_t c = 0x7F; c < 0xA0; ++c) core::append_utf8(out, c);
  out += "\xE2\x80\xA8\xE2\x80\xA9\"\\ ";
  for (int i = 0; i < 60; ++i) out += "\xF0\x9D\x90\x80";
  return out;
}

std::vector<fs::path> notes_in(const fs::path& vault) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(vault / "Inbox" / "Feed", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".md") out.push_back(it->path());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program's child running the extension runtime's host script.
pid_t runtime_of(pid_t program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != program) continue;
    if (read_file(entry.path() / "cmdline").find("vesko-host.mjs") != std::string::npos)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// Killed, and gone once this returns (bounded).
bool kill_and_wait(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 || ::kill(pid, SIGKILL) != 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool gone = ::poll(&p, 1, 60'000) == 1;
  ::close(fd);
  return gone;
}

// Whether the program holds `file` open.
bool holds_open(pid_t program, const fs::path& file) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(file, ec);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(program) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == wanted) return true;
  }
  return false;
}

class FeedsCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::make_program_install(dir.path());
    ASSERT_TRUE(server.listening());
  }
  std::string connect_to() const {
    return "feeds.example:80:127.0.0.1:" + std::to_string(server.port);
  }
  fs::path store() const { return dir.path() / "data" / "feed" / "feed.sqlite"; }

  extension::testing::TempDir dir;
  FeedServer server;
};

TEST_F(FeedsCapture, IntoAVaultExactlyOnceWithFrontMatterThatParses) {
  const fs::path vault = dir.path() / "vault";
  std::string signal, hostile_signal, recent;
  {
    CaptureProgram program(dir.path(), connect_to());
    Json news = program.ok(
        "feed.subscription.create",
        {{"input", {{"title", "Morning News"}, {"url", "http://feeds.example/news.xml"}}}});
    Json hostile = program.ok(
        "feed.subscription.create",
        {{"input", {{"title", "Hostile"}, {"url", "http://feeds.example/hostile.xml"}}}});
    Json listed = program.ok("feed.signal.list", {{"view", "all"}, {"sourceId", news["id"]}});
    ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
    signal = listed["items"][0]["id"];
    const std::string url = listed["items"][0]["url"];
    const std::string body = url.ends_with("/1") ? "The sun rose over the harbour at six."
                                                 : "Boats returned before noon.";
    hostile_signal = program.ok("feed.signal.list",
                                {{"view", "all"}, {"sourceId", hostile["id"]}})["items"][0]["id"];
    // The item and its feed as a careless (or older) writer could leave
    // them in the store.
    ASSERT_EQ(sqlite(store(), "UPDATE signals SET title=" + hostile_sql() +
                                  ",source_name=" + hostile_sql() + " WHERE id='" + signal + "'")
                  .code,
              0);
    recent = program.pick_vault(vault);
    ASSERT_FALSE(recent.empty());

    EXPECT_EQ(program.rpc("feed.capture.promote", {{"signalId", signal}})["error"],
              "capture_target_invalid");
    // The vault's index is up before the capture, so only being told finds the note.
    const std::string word = url.ends_with("/1") ? "harbour" : "Boats";
    auto found = [&] {
      Json reply = program.call("knowledge_search", {{"recentId", recent}, {"query", word}});
      EXPECT_TRUE(reply.contains("ok")) << reply.dump();
      return reply["ok"].value("documents", Json::array()).size();
    };
    EXPECT_EQ(found(), 0u);
    Json captured =
        program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
    EXPECT_EQ(captured["status"], "completed") << captured.dump();
    EXPECT_EQ(found(), 1u);
    EXPECT_EQ(captured["idempotentHit"], false);
    ASSERT_EQ(notes_in(vault).size(), 1u);
    const fs::path note = notes_in(vault).front();
    EXPECT_EQ(captured["rawPath"], fs::relative(note, vault).string());
    EXPECT_LE(note.filename().string().size(), 255u);
    const Json front = testing::front_matter(note);
    ASSERT_TRUE(front.is_object()) << read_file(note);
    EXPECT_EQ(front["feed_title"], hostile_text());
    EXPECT_EQ(front["source_url"], url);
    EXPECT_EQ(front["source_app"], "feed");
    EXPECT_EQ(front["author"], "");
    const std::string text = read_file(note);
    EXPECT_NE(text.find("\n\n" + body + "\n"), std::string::npos) << text;
    EXPECT_EQ(program.ok("feed.signal.get", {{"id", signal}})["status"], "promoted");

    // Again: the stored request is published again and recognised.
    Json again = program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
    EXPECT_EQ(again["status"], "completed");
    EXPECT_EQ(again["idempotentHit"], true);
    EXPECT_EQ(notes_in(vault).size(), 1u);
    Json opened = program.ok("feed.capture.open", {{"receiptId", captured["receiptId"]}});
    EXPECT_EQ(opened["relPath"], captured["rawPath"]);

    // Another vault is refused for a captured item.
    const std::string other = program.pick_vault(dir.path() / "other");
    EXPECT_EQ(
        program.rpc("feed.capture.promote", {{"signalId", signal}, {"recentId", other}})["error"],
        "capture_target_conflict");

    // The hostile feed's item: its script never reaches the note.
    Json clean =
        program.ok("feed.capture.promote", {{"signalId", hostile_signal}, {"recentId", recent}});
    EXPECT_EQ(clean["status"], "completed") << clean.dump();
    EXPECT_TRUE(program.finish());
  }
  ASSERT_EQ(notes_in(vault).size(), 2u);
  for (const auto& note : notes_in(vault)) {
    const std::string text = read_file(note);
    EXPECT_EQ(text.find("<script"), std::string::npos) << text;
    EXPECT_EQ(text.find("onerror"), std::string::npos) << text;
    EXPECT_EQ(text.find("javascript:"), std::string::npos) << text;
  }

  // The program stopped after the vault published but before the store
  // recorded it: the receipt is back to its prepared state.
  ASSERT_EQ(sqlite(store(),
                   "UPDATE capture_receipts SET status='prepared',raw_path=NULL,captured_at=NULL "
                   "WHERE signal_id='" +
                       signal + "'")
                .code,
            0);
  CaptureProgram program(dir.path(), connect_to());
  Json resumed = program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
  EXPECT_EQ(resumed["status"], "completed") << resumed.dump();
  EXPECT_EQ(resumed["idempotentHit"], true);
  const Json receipt = program.ok("feed.capture.retry", {{"receiptId", resumed["receiptId"]}});
  EXPECT_EQ(receipt["idempotentHit"], true);
  EXPECT_TRUE(program.finish());
  EXPECT_EQ(notes_in(vault).size(), 2u);
  EXPECT_EQ(
      sqlite(store(), "SELECT status FROM capture_receipts WHERE signal_id='" + signal + "'").out,
      "completed\n");
}

// A capture killed with SIGKILL in the middle: once before the vault
// published the note and once after it did but before the store recorded
// it. The receipt stays prepared each time, and the retry in a new program
// ends with exactly one note.
TEST_F(FeedsCapture, AKillInTheMiddleOfACaptureAndARetryLeaveOneNote) {
  const fs::path vault = dir.path() / "vault";
  std::string recent;
  std::vector<std::string> signals;
  {
    CaptureProgram program(dir.path(), connect_to());
    Json news = program.ok(
        "feed.subscription.create",
        {{"input", {{"title", "Morning News"}, {"url", "http://feeds.example/news.xml"}}}});
    const Json listed = program.ok("feed.signal.list", {{"view", "all"}, {"sourceId", news["id"]}});
    for (const auto& item : listed.value("items", Json::array())) signals.push_back(item["id"]);
    ASSERT_EQ(signals.size(), 2u);
    recent = program.pick_vault(vault);
    ASSERT_FALSE(recent.empty());
    EXPECT_TRUE(program.finish());
  }
  struct Case {
    const char* step;
    std::size_t notes_after_kill;
  };
  const Case cases[] = {{"before-publish", 0}, {"after-publish", 1}};
  std::size_t before = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& signal = signals[i];
    {
      CaptureProgram program(dir.path(), connect_to(), {{"OSTREL_TEST_COMMANDS", "1"}});
      std::ofstream(dir.path() / "data" / "feed" / "test-capture-stop") << c.step << "\n";
      program.send_promote(900, signal, recent);
      EXPECT_EQ(program.event("test-feed-capture-stopped"), (Json{{"step", c.step}}));
      ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
      EXPECT_TRUE(program.event("never").is_null());
      (void)program.finish();
    }
    EXPECT_EQ(notes_in(vault).size(), before + c.notes_after_kill) << c.step;
    EXPECT_EQ(
        sqlite(store(), "SELECT status FROM capture_receipts WHERE signal_id='" + signal + "'").out,
        "prepared\n")
        << c.step;
    CaptureProgram program(dir.path(), connect_to());
    Json resumed = program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
    EXPECT_EQ(resumed["status"], "completed") << c.step << " " << resumed.dump();
    EXPECT_EQ(resumed["idempotentHit"], c.notes_after_kill == 1) << c.step;
    EXPECT_TRUE(program.finish());
    before += 1;
    EXPECT_EQ(notes_in(vault).size(), before) << c.step;
    EXPECT_EQ(
        sqlite(store(), "SELECT status FROM capture_receipts WHERE signal_id='" + signal + "'").out,
        "completed\n");
  }
  for (const auto& note : notes_in(vault)) EXPECT_TRUE(testing::front_matter(note).is_object());
}

// The runtime killed while a capture waits before its publication: the
// desktop fences the feed owner (the old view session is refused; the
// capture, let go, records nothing under its stale permit and the receipt
// stays prepared). The feed enabled on the new runtime works again; turned
// off, the runtime fences and drains the owner, which waits for nothing
// running and closes its store. Enabled once more, the capture finishes
// into one note.
TEST_F(FeedsCapture, TheRuntimeKilledMidCaptureFencesTheOwnerAndTurningItOffDrainsIt) {
  const fs::path vault = dir.path() / "vault";
  const fs::path stop = dir.path() / "data" / "feed" / "test-capture-stop";
  CaptureProgram program(dir.path(), connect_to(), {{"OSTREL_TEST_COMMANDS", "1"}});
  Json news = program.ok(
      "feed.subscription.create",
      {{"input", {{"title", "Morning News"}, {"url", "http://feeds.example/news.xml"}}}});
  const Json listed = program.ok("feed.signal.list", {{"view", "all"}, {"sourceId", news["id"]}});
  ASSERT_FALSE(listed.value("items", Json::array()).empty());
  const std::string signal = listed["items"][0]["id"];
  const std::string recent = program.pick_vault(vault);
  ASSERT_FALSE(recent.empty());
  std::ofstream(stop) << "before-publish\n";
  program.send_promote(900, signal, recent);
  EXPECT_EQ(program.event("test-feed-capture-stopped"), (Json{{"step", "before-publish"}}));
  EXPECT_TRUE(holds_open(program.pid(), store()));

  const pid_t runtime = runtime_of(program.pid());
  ASSERT_GT(runtime, 0);
  ASSERT_TRUE(kill_and_wait(runtime));
  // The next call to the runtime finds it gone: the owner is fenced and a
  // new runtime started, where the feed is not enabled.
  const Json snapshot =
      program.call("vesko_rpc_v1", {{"method", "snapshot"}, {"input", Json::object()}});
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  for (const auto& app : snapshot["ok"].value("applications", Json::array()))
    EXPECT_FALSE(app.contains("activeTuple")) << app.dump();
  EXPECT_NE(runtime_of(program.pid()), runtime);
  const Json refused = program.rpc("feed.signal.list", {{"view", "all"}});
  EXPECT_NE(refused.dump().find("feed_generation_unavailable"), std::string::npos)
      << refused.dump();

  // Let go, the capture finds its permit stale and records nothing.
  std::ofstream(stop) << "release\n";
  program.activate();
  program.ok("feed.signal.list", {{"view", "all"}});
  EXPECT_EQ(
      sqlite(store(), "SELECT status FROM capture_receipts WHERE signal_id='" + signal + "'").out,
      "prepared\n");
  EXPECT_TRUE(notes_in(vault).empty());

  // Turned off: fenced, then drained once the capture has let its permit go;
  // the store is closed.
  EXPECT_TRUE(holds_open(program.pid(), store()));
  const Json off = program.switch_feed("disable");
  EXPECT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_FALSE(holds_open(program.pid(), store()));
  EXPECT_NE(
      program.rpc("feed.signal.list", {{"view", "all"}}).dump().find("feed_generation_unavailable"),
      std::string::npos);

  program.activate();
  const Json done =
      program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(notes_in(vault).size(), 1u);
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::feeds
