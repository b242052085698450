// The vault watch commands through the real program, driven live: outside
// changes made on the disk while `ostrel-desktop --headless` runs come back
// as "vault:changed" lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::LiveProgram;
using namespace std::chrono_literals;

// Creates the parent folders first, so "notes/keep.md" works in a vault that has no "notes" yet.
// The stream is a temporary, closed at the end of the statement, so the whole text has been handed
// to the file system before the caller goes on.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string hash_of(std::string_view text) { return kb::content_hash(text); }

// relPath -> changeKind of the last report of each path, in one vault.
std::map<std::string, std::string> kinds(const std::vector<Json>& changes) {
  std::map<std::string, std::string> out;
  for (const auto& c : changes) out[c["relPath"].get<std::string>()] = c["changeKind"];
  return out;
}

class WatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to the
    // literal.
    char tmpl[] = "/tmp/ostrel-watch-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Data and home both lie under root_, so a test's program shares no state with another test's.
  // The caller owns the program; as a local of the test body it is destroyed before TearDown
  // removes the folders.
  std::unique_ptr<LiveProgram> start(std::vector<std::string> prefix = {}) {
    return std::make_unique<LiveProgram>(root_ / "data", root_ / "home", std::move(prefix));
  }

  // Registers the folder as a vault; its recentId.
  static std::string add_vault(LiveProgram& app, const fs::path& folder) {
    fs::create_directories(folder);
    // The dialog's answer has to be sent before the command, because call() does not come back
    // until the command has replied.
    app.send(Json{{"dialogAnswer", {folder.string()}}});
    auto reply = app.call("knowledge_pick_vault");
    // EXPECT, not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply["ok"]["recentId"].get<std::string>();
  }

  static Json watch(LiveProgram& app, const std::string& rid) {
    return app.call("knowledge_vault_watch_start", {{"recentId", rid}});
  }

  fs::path root_;
};

TEST_F(WatchCommands, StartStopAndOneWatchedVaultAtATime) {
  auto app = start();
  const fs::path a = root_ / "A", b = root_ / "B";
  const auto rid_a = add_vault(*app, a);
  const auto rid_b = add_vault(*app, b);

  // Never opened: false, and nothing is opened for it.
  EXPECT_EQ(app->call("knowledge_vault_watch_stop", {{"recentId", rid_b}})["ok"], false);
  EXPECT_EQ(watch(*app, rid_a)["ok"], nullptr);
  EXPECT_EQ(watch(*app, rid_a)["ok"], nullptr);
  write_file(a / "one.md", "one");
  // One report is enough to end the wait. The size checks below still catch a duplicate, since
  // changes_until also gathers what follows shortly after.
  const auto some = [](const std::vector<Json>& changes) { return !changes.empty(); };
  auto first = app->changes_until(some);
  // Two starts, one watcher: the change is reported once.
  ASSERT_EQ(first.size(), 1u) << Json(first).dump();
  // Compares the whole object, so an additional or missing key fails as well as a wrong value.
  EXPECT_EQ(first[0], Json({{"changeKind", "created"},
                            {"observedHash", hash_of("one")},
                            {"recentId", rid_a},
                            {"relPath", "one.md"}}));
  // The payload's keys are sorted and it goes to "main" alone.
  for (const auto& e : app->raw_events()) EXPECT_EQ(e["window"], "main") << e.dump();

  // Watching B stops A.
  EXPECT_EQ(watch(*app, rid_b)["ok"], nullptr);
  // A is written before B: were A still watched, "two.md" would be reported too and the size below
  // would be 2.
  write_file(a / "two.md", "two");
  write_file(b / "three.md", "three");
  auto second = app->changes_until(some);
  ASSERT_EQ(second.size(), 1u) << Json(second).dump();
  EXPECT_EQ(second[0]["recentId"], rid_b);
  EXPECT_EQ(second[0]["relPath"], "three.md");

  // Stop answers true just for the vault being watched at that moment: B once, then false on the
  // repeat. A is false as well, because starting B had already ended its watch.
  EXPECT_EQ(app->call("knowledge_vault_watch_stop", {{"recentId", rid_b}})["ok"], true);
  EXPECT_EQ(app->call("knowledge_vault_watch_stop", {{"recentId", rid_b}})["ok"], false);
  EXPECT_EQ(app->call("knowledge_vault_watch_stop", {{"recentId", rid_a}})["ok"], false);
  write_file(b / "four.md", "four");
  EXPECT_TRUE(app->changes().empty());

  // Errors: an unknown vault, another window.
  auto unknown = watch(*app, "rv-0000000000000000");
  // This error is a JSON text inside a string, so it is parsed a second time to reach its code;
  // the refusal of another window below is a bare word.
  ASSERT_TRUE(unknown.contains("error")) << unknown.dump();
  EXPECT_EQ(core::parse_json(unknown["error"].get<std::string>())->at("code"), "vault-not-found");
  app->send(Json{{"addWebview", "verifier"}});
  // rid_b is a registered vault that "main" could watch a moment ago, so the refusal here comes
  // from the calling window and not from the id.
  EXPECT_EQ(app->call("knowledge_vault_watch_start", {{"recentId", rid_b}}, "verifier")["error"],
            "unauthorized");
  // Unlike start, stop with an unknown id is no error: it answers false.
  EXPECT_EQ(app->call("knowledge_vault_watch_stop", {{"recentId", "nope"}})["ok"], false);
  EXPECT_TRUE(app->finish());
}

TEST_F(WatchCommands, OwnSavesAreSilentAndOutsideChangesReachSearch) {
  const fs::path vault = root_ / "V";
  write_file(vault / "notes/keep.md", "apricot keep");
  write_file(vault / "notes/gone.md", "apricot gone");
  auto app = start();
  const auto rid = add_vault(*app, vault);
  auto found = app->call("knowledge_search", {{"recentId", rid}, {"query", "apricot"}});
  // Both notes must be found before anything changes; otherwise the final search could not show
  // that one was dropped and another added.
  ASSERT_EQ(found["ok"]["documents"].size(), 2u) << found.dump();
  auto listed = app->call("knowledge_vault_list", {{"recentId", rid}, {"subPath", "notes"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::string keep_id;
  for (const auto& node : listed["ok"])
    if (node["name"] == "keep.md") keep_id = node["objectRef"]["stableId"];
  ASSERT_FALSE(keep_id.empty()) << listed.dump();
  // The watch starts before the save, so the silence checked below cannot come from an unwatched
  // vault.
  ASSERT_EQ(watch(*app, rid)["ok"], nullptr);

  // The store's own save: no event.
  auto saved = app->call("knowledge_vault_write", {{"recentId", rid},
                                                   {"stableId", keep_id},
                                                   {"text", "apricot kept"},
                                                   {"beforeHash", hash_of("apricot keep")}});
  ASSERT_EQ(saved["ok"]["outcome"], "written") << saved.dump();
  EXPECT_TRUE(app->changes().empty());

  // An outside deletion and an outside note.
  fs::remove(vault / "notes/gone.md");
  write_file(vault / "notes/fresh.md", "apricot fresh");
  // Counts distinct paths, not reports: two reports of "notes/fresh.md" alone give a size of 1 and
  // the wait goes on for the deletion.
  auto changes =
      app->changes_until([](const std::vector<Json>& so_far) { return kinds(so_far).size() >= 2; });
  EXPECT_EQ(kinds(changes), (std::map<std::string, std::string>{{"notes/fresh.md", "created"},
                                                                {"notes/gone.md", "removed"}}));
  for (const auto& c : changes) {
    if (c["relPath"] == "notes/gone.md") {
      // A removed file has no content left to hash, so its hash is null.
      EXPECT_EQ(c["observedHash"], nullptr);
    }
  }
  // The index follows (its updates may trail the event by a moment).
  std::set<std::string> paths;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto after = app->call("knowledge_search", {{"recentId", rid}, {"query", "apricot"}});
    // Emptied on each round; otherwise "notes/gone.md" from an early answer would stay in the set
    // and the comparison could never succeed.
    paths.clear();
    for (const auto& d : after["ok"]["documents"]) paths.insert(d["relPath"]);
    if (paths == std::set<std::string>{"notes/keep.md", "notes/fresh.md"}) break;
    std::this_thread::sleep_for(100ms);
  }
  // Repeats the loop's condition, so that running out of time fails the test and prints the last
  // set seen.
  EXPECT_EQ(paths, (std::set<std::string>{"notes/keep.md", "notes/fresh.md"}));
  EXPECT_TRUE(app->finish());
}

}  // namespace
}  // namespace ostrel::desktop
