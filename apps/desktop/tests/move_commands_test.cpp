// Cross-vault moves through the real program: a note with 20 attachments,
// properties, three versions, a pin and a draft moved between two picked
// vaults and back; the command's refusals; and a target vault whose disk
// fills up while the move stages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/moves/move_records.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace kbt = kb::testing;
using core::Json;
using testing::LiveProgram;

class MoveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-move-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string pick(LiveProgram& app, const fs::path& vault) {
    app.send(Json{{"dialogAnswer", {vault.string()}}});
    auto picked = app.call("knowledge_pick_vault");
    EXPECT_TRUE(picked.contains("ok")) << picked.dump();
    return picked.contains("ok") ? picked["ok"]["recentId"].get<std::string>() : "";
  }

  static Json move(LiveProgram& app, const Json& command, std::string_view window = "main") {
    return app.call("knowledge_cross_vault_move", {{"command", command}}, window);
  }
  static Json step(std::string_view action, const std::string& source, const std::string& op) {
    return Json{{"action", action}, {"sourceRecentId", source}, {"operationId", op}};
  }
  static Json prepare(const kbt::cvm::MoveRequest& request, const kbt::cvm::SemanticPlan& plan) {
    return Json{
        {"action", "prepare"},
        {"request",
         core::parse_json(core::dump_compact(kbt::cvm::to_json(request)).value()).value()},
        {"plan", core::parse_json(core::dump_compact(kbt::cvm::to_json(plan)).value()).value()}};
  }
  static Json error_of(const Json& reply) {
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    if (!reply.contains("error")) return Json();
    auto parsed = core::parse_json(reply["error"].get<std::string>());
    return parsed ? *parsed : reply["error"];
  }

  fs::path root_;
};

TEST_F(MoveCommands, MovesANoteWithEverythingBetweenPickedVaultsAndBack) {
  const auto a = root_ / "vault-a";
  const auto b = root_ / "vault-b";
  auto f = kbt::make_fixture(a.string(), b.string(), 20);
  ASSERT_FALSE(f.stable_id.empty());
  ASSERT_EQ(f.attachments.size(), 20u);
  LiveProgram app(root_ / "data", root_ / "home");
  f.recent_a = pick(app, a);
  f.recent_b = pick(app, b);
  ASSERT_FALSE(f.recent_a.empty() || f.recent_b.empty());
  const auto versions_before = app.call("knowledge_vault_list_versions",
                                        {{"stableId", f.stable_id}, {"recentId", f.recent_a}});
  ASSERT_TRUE(versions_before.contains("ok")) << versions_before.dump();
  ASSERT_EQ(versions_before["ok"]["versions"].size(), 4u);

  // Only "main" may move; a malformed command is refused before that.
  app.send(Json{{"addWebview", "verifier"}});
  EXPECT_EQ(move(app, prepare(f.request(), f.plan()), "verifier")["error"], "unauthorized");
  auto malformed = move(app, Json{{"action", "Commit"}}, "verifier");
  EXPECT_EQ(
      malformed["error"],
      "invalid args `command` for command `knowledge_cross_vault_move`: unknown variant "
      "`Commit`, expected one of `prepare`, `commit`, `cancel`, `status`, `workspaceApplied`");
  EXPECT_EQ(app.call("knowledge_pending_vault_moves", Json::object(), "verifier")["error"],
            "unauthorized");

  auto prepared = move(app, prepare(f.request(), f.plan()));
  ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
  EXPECT_EQ(prepared["ok"]["receipt"]["phase"], "prepared");
  EXPECT_TRUE(prepared["ok"]["recoveryError"].is_null());
  auto pending = app.call("knowledge_pending_vault_moves");
  EXPECT_EQ(pending["ok"], Json::array({Json::array({f.recent_a, f.operation_id})}));
  auto fenced = app.call("knowledge_vault_list", {{"recentId", f.recent_b}});
  EXPECT_EQ(error_of(fenced)["message"], std::string(kbt::cvm::kRecoveryRequired));
  auto status = move(app, step("status", f.recent_a, f.operation_id));
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["plan"]["managedAttachments"].size(), 20u);

  auto committed = move(app, step("commit", f.recent_a, f.operation_id));
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  EXPECT_TRUE(committed["ok"]["recoveryError"].is_null()) << committed.dump();
  const auto& receipt = committed["ok"]["receipt"];
  EXPECT_EQ(receipt["phase"], "targetPublished");
  EXPECT_EQ(
      receipt["consumerReceipts"],
      (Json{{"projections", "rebuild-pending"}, {"reader", "updated"}, {"sources", "updated"}}));
  bool announced = false;
  for (const auto& event : app.raw_events()) {
    if (event["event"] == "knowledge:cross-vault-moved") announced = event["payload"] == receipt;
  }
  EXPECT_TRUE(announced);
  auto applied = move(app, step("workspaceApplied", f.recent_a, f.operation_id));
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["receipt"]["phase"], "completed");
  EXPECT_EQ(app.call("knowledge_pending_vault_moves")["ok"], Json::array());

  auto read =
      app.call("knowledge_vault_read", {{"stableId", f.stable_id}, {"recentId", f.recent_b}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_EQ(read["ok"]["relPath"], "inbox/trip.md");
  EXPECT_EQ(read["ok"]["text"], f.note_text);
  auto moved_versions = app.call("knowledge_vault_list_versions",
                                 {{"stableId", f.stable_id}, {"recentId", f.recent_b}});
  ASSERT_TRUE(moved_versions.contains("ok")) << moved_versions.dump();
  EXPECT_EQ(moved_versions["ok"]["versions"], versions_before["ok"]["versions"]);
  for (const auto& rel : f.attachments) {
    EXPECT_EQ(kbt::read_file((b / rel).string()), kbt::read_file((a / rel).string())) << rel;
  }
  EXPECT_TRUE(
      app.call("knowledge_vault_read", {{"stableId", f.stable_id}, {"recentId", f.recent_a}})
          .contains("error"));

  // And back to where it came from.
  const std::string back_op = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
  kbt::cvm::MoveRequest back{back_op,
                             f.stable_id,
                             f.recent_b,
                             f.recent_a,
                             "notes",
                             std::nullopt,
                             read["ok"]["hash"].get<std::string>()};
  auto back_prepared = move(app, prepare(back, f.plan()));
  ASSERT_TRUE(back_prepared.contains("ok")) << back_prepared.dump();
  auto back_committed = move(app, step("commit", f.recent_b, back_op));
  ASSERT_TRUE(back_committed.contains("ok")) << back_committed.dump();
  EXPECT_TRUE(back_committed["ok"]["recoveryError"].is_null()) << back_committed.dump();
  auto back_applied = move(app, step("workspaceApplied", f.recent_b, back_op));
  EXPECT_EQ(back_applied["ok"]["receipt"]["phase"], "completed") << back_applied.dump();
  auto home =
      app.call("knowledge_vault_read", {{"stableId", f.stable_id}, {"recentId", f.recent_a}});
  ASSERT_TRUE(home.contains("ok")) << home.dump();
  EXPECT_EQ(home["ok"]["relPath"], f.note_path);
  auto home_versions = app.call("knowledge_vault_list_versions",
                                {{"stableId", f.stable_id}, {"recentId", f.recent_a}});
  EXPECT_EQ(home_versions["ok"]["versions"], versions_before["ok"]["versions"]);
  auto props = app.call("knowledge_vault_properties_read",
                        {{"stableId", f.stable_id}, {"recentId", f.recent_a}});
  EXPECT_TRUE(props.contains("ok")) << props.dump();
  EXPECT_TRUE(app.finish());
}

TEST_F(MoveCommands, PendingListingReportsADamagedMarkerBesideTheOtherMoves) {
  const auto a = root_ / "vault-a";
  const auto b = root_ / "vault-b";
  const auto c = root_ / "vault-c";
  auto f = kbt::make_fixture(a.string(), b.string(), 1);
  fs::create_directories(c / ".ostrel/cross-vault-moves");
  {
    auto store = kbt::open_store(c.string());
    ASSERT_TRUE(store && store->ensure_identity_persisted());
  }
  LiveProgram app(root_ / "data", root_ / "home");
  f.recent_a = pick(app, a);
  f.recent_b = pick(app, b);
  const std::string recent_c = pick(app, c);
  ASSERT_TRUE(move(app, prepare(f.request(), f.plan())).contains("ok"));
  // A marker that cannot be read at all (a folder in its place) is an
  // error of its vault's own, beside the moves.
  fs::create_directories(c / ".ostrel/cross-vault-moves/pending.json");
  auto pending = app.call("knowledge_pending_vault_moves");
  ASSERT_TRUE(pending.contains("ok")) << pending.dump();
  ASSERT_EQ(pending["ok"].size(), 2u) << pending.dump();
  EXPECT_EQ(pending["ok"][0], Json::array({f.recent_a, f.operation_id}));
  EXPECT_EQ(pending["ok"][1][0], recent_c);
  EXPECT_TRUE(pending["ok"][1][1].is_null());
  EXPECT_NE(pending["ok"][1][2]["code"], "marker-cleared") << pending.dump();
  EXPECT_TRUE(fs::is_directory(c / ".ostrel/cross-vault-moves/pending.json"));
  auto cancelled = move(app, step("cancel", f.recent_a, f.operation_id));
  EXPECT_EQ(cancelled["ok"]["receipt"]["phase"], "cancelled") << cancelled.dump();
  EXPECT_TRUE(app.finish());
}

// Markers that name no move which could go on (one whose source vault has
// no journal of it, one whose source vault is not registered, one that is
// no marker record) fence their vaults until the listing finds them: then
// each is removed and reported, while a real move's markers stay and the
// move still cancels.
TEST_F(MoveCommands, AMarkerWithoutItsJournalIsReportedAndCleared) {
  const auto a = root_ / "vault-a";
  const auto b = root_ / "vault-b";
  auto f = kbt::make_fixture(a.string(), b.string(), 1);
  std::vector<fs::path> others;
  for (const char* name : {"vault-c", "vault-d", "vault-e"}) {
    others.push_back(root_ / name);
    fs::create_directories(others.back());
    kbt::write_file((others.back() / "note.md").string(), "# note\n");
  }
  LiveProgram app(root_ / "data", root_ / "home");
  f.recent_a = pick(app, a);
  f.recent_b = pick(app, b);
  std::vector<std::string> ids;
  for (const auto& vault : others) ids.push_back(pick(app, vault));
  ASSERT_TRUE(move(app, prepare(f.request(), f.plan())).contains("ok"));
  const std::string foreign_op = "6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c85";
  const std::string unknown_op = "7a2d3b58-9e4f-4c6a-8b1d-3f8e6a2c4d96";
  const std::string markers[] = {
      kbt::cvm::marker_text({foreign_op, f.recent_a, "instance-of-a"}),
      kbt::cvm::marker_text({unknown_op, "a-vault-nobody-registered", "instance"}),
      "{\"operationId\":\"6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c85\",\"planted\":true}"};
  for (std::size_t i = 0; i < others.size(); ++i) {
    fs::create_directories(others[i] / ".ostrel/cross-vault-moves");
    kbt::write_file((others[i] / ".ostrel/cross-vault-moves/pending.json").string(), markers[i]);
    auto fenced = app.call("knowledge_vault_list", {{"recentId", ids[i]}});
    ASSERT_TRUE(fenced.contains("error")) << fenced.dump();
    EXPECT_NE(fenced["error"].get<std::string>().find("MOVE_RECOVERY_REQUIRED"), std::string::npos);
  }

  auto pending = app.call("knowledge_pending_vault_moves");
  ASSERT_TRUE(pending.contains("ok")) << pending.dump();
  ASSERT_EQ(pending["ok"].size(), 4u) << pending.dump();
  EXPECT_EQ(pending["ok"][0], Json::array({f.recent_a, f.operation_id}));
  std::map<std::string, Json> reported;  // in the registry's order
  for (std::size_t n = 1; n < pending["ok"].size(); ++n)
    reported[pending["ok"][n][0].get<std::string>()] = pending["ok"][n];
  const Json cleared_ids[] = {foreign_op, unknown_op, nullptr};
  for (std::size_t i = 0; i < others.size(); ++i) {
    ASSERT_TRUE(reported.contains(ids[i])) << pending.dump();
    const Json& entry = reported[ids[i]];
    EXPECT_EQ(entry[1], cleared_ids[i]) << entry.dump();
    EXPECT_EQ(entry[2]["code"], "marker-cleared") << entry.dump();
    EXPECT_FALSE(fs::exists(others[i] / ".ostrel/cross-vault-moves/pending.json"));
    auto listed = app.call("knowledge_vault_list", {{"recentId", ids[i]}});
    EXPECT_TRUE(listed.contains("ok")) << listed.dump();
  }
  // The real move keeps its markers and is cancelled as before.
  EXPECT_TRUE(fs::exists(a / ".ostrel/cross-vault-moves/pending.json"));
  EXPECT_TRUE(fs::exists(b / ".ostrel/cross-vault-moves/pending.json"));
  auto cancelled = move(app, step("cancel", f.recent_a, f.operation_id));
  EXPECT_EQ(cancelled["ok"]["receipt"]["phase"], "cancelled") << cancelled.dump();
  EXPECT_EQ(app.call("knowledge_pending_vault_moves")["ok"], Json::array());
  EXPECT_TRUE(app.finish());
}

TEST_F(MoveCommands, AFullTargetDiskDuringStagingLeavesBothVaultsAndCancelUnfences) {
  if (std::system("unshare -r -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "neither mount namespaces nor a tmpfs mount are available here";
  }
  const auto a = root_ / "vault-a";
  const auto b = root_ / "vault-b";
  auto f = kbt::make_fixture(a.string(), b.string(), 20);
  ASSERT_FALSE(f.stable_id.empty());
  // 20 attachments of 40 KiB do not fit a target disk of 256 KiB.
  for (std::size_t i = 0; i < f.attachments.size(); ++i) {
    const std::string& rel = f.attachments[i];
    kbt::write_file((a / rel).string(), rel.ends_with(".mp4")
                                            ? kbt::padded_mp4(40 * 1024, rel.back())
                                            : kbt::padded_png(kbt::real_png(static_cast<int>(i)),
                                                              40 * 1024, rel.back()));
  }
  const std::string script = "mount -t tmpfs -o size=256k tmpfs '" + b.string() + "' && mkdir '" +
                             b.string() + "/inbox' && exec \"$0\" \"$@\"";
  LiveProgram app(root_ / "data", root_ / "home",
                  {"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c", script});
  // The target's tmpfs is seen through the program's own mount namespace.
  const std::string b_inside = "/proc/" + std::to_string(app.pid()) + "/root" + b.string();
  f.recent_a = pick(app, a);
  f.recent_b = pick(app, b);
  ASSERT_FALSE(f.recent_a.empty() || f.recent_b.empty());
  ASSERT_TRUE(app.call("knowledge_vault_list", {{"recentId", f.recent_b}}).contains("ok"));
  const auto tree_a = kbt::user_tree_of(a.string());
  const auto tree_b = kbt::user_tree_of(b_inside);
  ASSERT_FALSE(tree_b.empty());

  auto prepared = move(app, prepare(f.request(), f.plan()));
  ASSERT_TRUE(prepared.contains("error")) << prepared.dump();
  EXPECT_EQ(kbt::user_tree_of(a.string()), tree_a);
  EXPECT_EQ(kbt::user_tree_of(b_inside), tree_b);
  EXPECT_TRUE(fs::exists(b_inside + "/.ostrel/cross-vault-moves/pending.json"));
  auto pending = app.call("knowledge_pending_vault_moves");
  EXPECT_EQ(pending["ok"], Json::array({Json::array({f.recent_a, f.operation_id})}));
  auto commit = move(app, step("commit", f.recent_a, f.operation_id));
  EXPECT_EQ(commit["ok"]["recoveryError"],
            "MOVE_RECOVERY_REQUIRED: preparation incomplete; cancel and retry")
      << commit.dump();

  auto cancelled = move(app, step("cancel", f.recent_a, f.operation_id));
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  EXPECT_EQ(cancelled["ok"]["receipt"]["phase"], "cancelled");
  EXPECT_EQ(app.call("knowledge_pending_vault_moves")["ok"], Json::array());
  EXPECT_FALSE(fs::exists(b_inside + "/.ostrel/cross-vault-moves/pending.json"));
  EXPECT_TRUE(app.call("knowledge_vault_list", {{"recentId", f.recent_b}}).contains("ok"));
  EXPECT_TRUE(
      app.call("knowledge_vault_read", {{"stableId", f.stable_id}, {"recentId", f.recent_a}})
          .contains("ok"));
  EXPECT_EQ(kbt::user_tree_of(a.string()), tree_a);
  EXPECT_EQ(kbt::user_tree_of(b_inside), tree_b);
  EXPECT_TRUE(app.finish());
}

}  // namespace
}  // namespace ostrel::desktop
