// One vault's identity registry through real `ostrel-desktop --headless`
// programs: two programs taking turns on one vault (creates, renames, a
// cross-vault move by one and a create by the other) keep every identity
// their receipts gave, and the live registry file read alone holds every
// identity once a program ends (input closed, SIGTERM) or has been quiet.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "apps/desktop/tests/live_driver.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace kbt = kb::testing;
using core::Json;
using testing::LiveProgram;
using namespace std::chrono_literals;

// path -> stableId of the live registry file alone.
std::map<std::string, std::string> live_entries(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::ifstream in(folder / std::string(kb::identity::kRegistryPath));
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("entries")) return out;
  for (const auto& [path, entry] : (*parsed)["entries"].items())
    out[path] = entry["stableId"].get<std::string>();
  return out;
}

class RegistryProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-registry-processes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(vault());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path vault() const { return root_ / "vault"; }
  // Each program keeps its own application data, as two users' programs
  // sharing a synced vault would.
  std::unique_ptr<LiveProgram> program(const std::string& name) {
    return std::make_unique<LiveProgram>(root_ / ("data-" + name), root_ / "home");
  }
  static std::string pick(LiveProgram& app, const fs::path& folder) {
    app.send(Json{{"dialogAnswer", {folder.string()}}});
    auto picked = app.call("knowledge_pick_vault");
    EXPECT_TRUE(picked.contains("ok")) << picked.dump();
    return picked.contains("ok") ? picked["ok"]["recentId"].get<std::string>() : "";
  }
  static std::string create(LiveProgram& app, const std::string& rid, const std::string& rel) {
    auto made = app.call(
        "knowledge_vault_create",
        {{"command", Json::array({rid, rel, "text of " + rel, true, nullptr, nullptr, nullptr})}});
    EXPECT_TRUE(made.contains("ok")) << made.dump();
    return made.contains("ok") ? made["ok"]["objectRef"]["stableId"].get<std::string>() : "";
  }
  static void rename(LiveProgram& app, const std::string& rid, const std::string& id,
                     const std::string& name) {
    auto renamed =
        app.call("knowledge_vault_rename",
                 {{"command", {{"stableId", id}, {"recentId", rid}, {"newName", name}}}});
    EXPECT_TRUE(renamed.contains("ok")) << renamed.dump();
  }
  // Every listed note of a fresh program, by path.
  std::map<std::string, std::string> listed_by_fresh_program(const fs::path& folder,
                                                             const std::string& sub = "") {
    auto fresh = program("fresh");
    const std::string rid = pick(*fresh, folder);
    Json args{{"recentId", rid}};
    if (!sub.empty()) args["subPath"] = sub;
    auto listed = fresh->call("knowledge_vault_list", args);
    EXPECT_TRUE(listed.contains("ok")) << listed.dump();
    std::map<std::string, std::string> out;
    for (const auto& node : listed.value("ok", Json::array())) {
      if (node["objectRef"].is_object())
        out[node["relPath"]] = node["objectRef"]["stableId"].get<std::string>();
    }
    EXPECT_TRUE(fresh->finish());
    return out;
  }

  fs::path root_;
};

TEST_F(RegistryProcesses, TwoProgramsTakingTurnsKeepTheIdentityEveryReceiptGave) {
  std::map<std::string, std::string> issued;
  {
    auto first = program("first");
    auto second = program("second");
    const std::string rid_first = pick(*first, vault());
    const std::string rid_second = pick(*second, vault());
    for (int i = 0; i < 10; ++i) {
      const std::string a = "a" + std::to_string(i) + ".md";
      const std::string b = "b" + std::to_string(i) + ".md";
      issued[a] = create(*first, rid_first, a);
      issued[b] = create(*second, rid_second, b);
    }
    // Each renames a note the other created.
    rename(*second, rid_second, issued["a1.md"], "a1-renamed.md");
    issued["a1-renamed.md"] = issued["a1.md"];
    issued.erase("a1.md");
    rename(*first, rid_first, issued["b1.md"], "b1-renamed.md");
    issued["b1-renamed.md"] = issued["b1.md"];
    issued.erase("b1.md");
    auto read = first->call("knowledge_vault_read",
                            {{"stableId", issued["b2.md"]}, {"recentId", rid_first}});
    EXPECT_EQ(read["ok"]["relPath"], "b2.md") << read.dump();
    EXPECT_TRUE(first->finish());
    EXPECT_TRUE(second->finish());
  }
  EXPECT_EQ(live_entries(vault()), issued);
  EXPECT_EQ(listed_by_fresh_program(vault()), issued);
}

TEST_F(RegistryProcesses, ANoteMovedInByOneProgramKeepsItsIdentityWhenTheOtherCreates) {
  const auto a = root_ / "vault-a";
  const auto b = root_ / "vault-b";
  auto f = kbt::make_fixture(a.string(), b.string(), 2);
  ASSERT_FALSE(f.stable_id.empty());
  std::string created;
  {
    auto mover = program("mover");
    auto other = program("other");
    f.recent_a = pick(*mover, a);
    f.recent_b = pick(*mover, b);
    const std::string other_b = pick(*other, b);
    // The other program has the target vault open before the move.
    create(*other, other_b, "inbox/before.md");
    const auto move = [&](const Json& command) {
      return mover->call("knowledge_cross_vault_move", {{"command", command}});
    };
    auto prepared = move(
        Json{{"action", "prepare"},
             {"request",
              core::parse_json(core::dump_compact(kbt::cvm::to_json(f.request())).value()).value()},
             {"plan",
              core::parse_json(core::dump_compact(kbt::cvm::to_json(f.plan())).value()).value()}});
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
    const Json step{{"sourceRecentId", f.recent_a}, {"operationId", f.operation_id}};
    Json commit = step;
    commit["action"] = "commit";
    auto committed = move(commit);
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    Json applied = step;
    applied["action"] = "workspaceApplied";
    ASSERT_TRUE(move(applied).contains("ok"));
    // Now the other program creates beside the moved note.
    created = create(*other, other_b, "inbox/after.md");
    auto read =
        other->call("knowledge_vault_read", {{"stableId", f.stable_id}, {"recentId", other_b}});
    EXPECT_EQ(read["ok"]["relPath"], "inbox/trip.md") << read.dump();
    EXPECT_TRUE(mover->finish());
    EXPECT_TRUE(other->finish());
  }
  EXPECT_EQ(live_entries(b)["inbox/trip.md"], f.stable_id);
  const auto listed = listed_by_fresh_program(b, "inbox");
  ASSERT_TRUE(listed.contains("inbox/trip.md"));
  EXPECT_EQ(listed.at("inbox/trip.md"), f.stable_id);
  EXPECT_EQ(listed.at("inbox/after.md"), created);
  // What hangs on the identity is still reached through it.
  auto fresh = program("check");
  const std::string rid = pick(*fresh, b);
  auto props = fresh->call("knowledge_vault_properties_read",
                           {{"stableId", f.stable_id}, {"recentId", rid}});
  ASSERT_TRUE(props.contains("ok")) << props.dump();
  // The manifest entry is keyed by the identity: a new identity would read
  // as a document nothing was ever recorded for.
  EXPECT_TRUE(props["ok"]["document"]["audit"]["createdAt"].is_number()) << props.dump();
  auto versions =
      fresh->call("knowledge_vault_list_versions", {{"stableId", f.stable_id}, {"recentId", rid}});
  ASSERT_TRUE(versions.contains("ok")) << versions.dump();
  EXPECT_GE(versions["ok"]["versions"].size(), 3u);
  auto draft = fresh->call("knowledge_vault_read_revision_draft",
                           {{"stableId", f.stable_id}, {"recentId", rid}});
  ASSERT_TRUE(draft.contains("ok")) << draft.dump();
  EXPECT_FALSE(draft["ok"].is_null());
}

// Waits, without sleeping, until the live registry file holds `expected`
// (it is replaced by a rename, which inotify reports), or `limit` passes.
bool live_file_reaches(const fs::path& folder, const std::map<std::string, std::string>& expected,
                       std::chrono::milliseconds limit) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  const bool added =
      ::inotify_add_watch(watch, (folder / ".ostrel").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reached = false;
  while (added && !(reached = live_entries(folder) == expected)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      char buffer[4096];
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
    }
  }
  ::close(watch);
  return reached;
}

TEST_F(RegistryProcesses, TheLiveFileHoldsEveryIdentityAfterSigtermAndAfterAQuietPeriod) {
  std::map<std::string, std::string> issued;
  {
    auto app = program("quiet");
    const std::string rid = pick(*app, vault());
    for (int i = 0; i < 5; ++i) {
      const std::string rel = "q" + std::to_string(i) + ".md";
      issued[rel] = create(*app, rid, rel);
    }
    // About two seconds after the last change, with the program still
    // running and nothing more asked of it.
    EXPECT_TRUE(live_file_reaches(vault(), issued, 120s));
    for (int i = 0; i < 5; ++i) {
      const std::string rel = "t" + std::to_string(i) + ".md";
      issued[rel] = create(*app, rid, rel);
    }
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    EXPECT_TRUE(app->finish());
  }
  EXPECT_EQ(live_entries(vault()), issued);
  EXPECT_FALSE(fs::exists(vault() / ".ostrel/object-identity/registry-journal"));
}

}  // namespace
}  // namespace ostrel::desktop
