// Cross-vault moves over real vaults: prepare, commit, acknowledgements,
// cancel, the fence they raise, and moving a note back.
#include <gtest/gtest.h>

#include "contexts/knowledge-base/attachments/video_assets.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/moves/move_metadata.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::testing {
namespace {

using cvm::MovePhase;

// Drives moves between two vaults on disk, A and B, through the calls cvm offers: prepare, commit,
// acknowledge, cancel and marker clearing. A move runs Prepared, Committing, TargetPublished,
// Completed, or ends as Cancelled from Prepared. The tests share one fixture (paths, ids, the
// request and its plan) and one pair of open stores, from which forward() gives A to B and
// backward() B to A. Results are judged both through the stores and by reading the vault files
// directly, so a store that only remembers a change does not pass.
class MoveLifecycle : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests use both stores and the
  // stable id without checking them again.
  void SetUp() override {
    fixture = make_fixture(dir_a.path(), dir_b.path());
    ASSERT_FALSE(fixture.stable_id.empty());
    stores = open_pair(fixture);
    ASSERT_TRUE(stores.a && stores.b);
  }

  // Parses the file anew on each call, so a value taken from it is a snapshot that later moves
  // cannot change.
  core::Json json_at(const std::string& root, const std::string& rel) {
    return core::parse_json(read_file(root + "/" + rel)).value();
  }

  // Members are destroyed in reverse order, so the stores close before the directories they work
  // in are removed. Keep the directories declared first.
  TempDir dir_a, dir_b;
  MoveFixture fixture;
  OpenPair stores;
};

// One full round trip: A to B with each phase checked, then B to A under a second operation id,
// ending with the same path, properties entry and pinned version as at the start.
TEST_F(MoveLifecycle, CarriesTheNoteWithItsMetadataAndBack) {
  // The user tree leaves out .ostrel/cross-vault-moves, so it can be compared after prepare has
  // already written its records there.
  const auto before_a = user_tree_of(fixture.root_a);
  const auto version_count = stores.a->versions(fixture.stable_id)->size();
  // The element is copied out before the temporary parsed document goes away; binding a reference
  // here would dangle.
  const auto entry =
      json_at(fixture.root_a, ".ostrel-properties.json")["documents"][fixture.stable_id];
  // Shows that the entry holds real data; otherwise the later equality checks could pass by
  // comparing two missing entries.
  ASSERT_EQ(entry["overrides"], core::Json::array({"tags"}));
  auto p = stores.forward();
  auto prepared = cvm::prepare_planned(p, fixture.request(), fixture.plan());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->phase, MovePhase::Prepared);
  EXPECT_EQ(prepared->authoritative_location, prepared->source);
  EXPECT_EQ(prepared->affected_vault_ids, (std::vector<std::string>{"recent-a", "recent-b"}));
  // Both vaults are fenced and nothing user-visible has changed yet.
  EXPECT_EQ(user_tree_of(fixture.root_a), before_a);
  // The fence covers the target as well as the source, and even a plain listing meets it.
  for (auto* store : {stores.a.get(), stores.b.get()}) {
    auto listed = store->list(std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), cvm::kRecoveryRequired);
  }
  auto committed = cvm::commit_with(p, fixture.operation_id);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(committed->phase, MovePhase::TargetPublished);
  // Commit is the point where authority passes from the source to the target; after prepare it was
  // still the source.
  EXPECT_EQ(committed->authoritative_location, committed->target);
  // A repeated commit returns the state already reached and does not run the move again, so a
  // caller that lost the first answer can just ask once more.
  EXPECT_EQ(cvm::commit_with(p, fixture.operation_id).value(), *committed);
  // "workspace" alone, then "projections", do not complete the move.
  ASSERT_TRUE(cvm::acknowledge_with(p, fixture.operation_id, "workspace", "updated"));
  // The receipt "rebuild-pending" counts like "updated": the move reaches Completed below although
  // this consumer has not reported a finished rebuild.
  auto partial = cvm::acknowledge_with(p, fixture.operation_id, "projections", "rebuild-pending");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->phase, MovePhase::TargetPublished);
  ASSERT_TRUE(cvm::acknowledge_with(p, fixture.operation_id, "reader", "updated"));
  auto done = cvm::acknowledge_with(p, fixture.operation_id, "sources", "updated");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, MovePhase::Completed);
  // One receipt for each consumer acknowledged above: workspace, projections, reader and sources.
  EXPECT_EQ(done->consumer_receipts.size(), 4u);

  // The target holds the note under the same identity, with everything.
  const std::string target_path = "inbox/trip.md";
  auto moved = stores.b->read(fixture.stable_id);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->rel_path, target_path);
  EXPECT_EQ(moved->text, fixture.note_text);
  EXPECT_FALSE(stores.a->read(fixture.stable_id));
  auto versions = stores.b->versions(fixture.stable_id);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size(), version_count);
  // The pin is part of the version history, so an equal count alone would not show that it came
  // along.
  EXPECT_TRUE(versions->front().pinned);
  auto draft = stores.b->read_revision_draft(fixture.stable_id);
  // Two checks in one: the read succeeded, and it found a draft.
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->state.draft, fixture.note_text);
  // A's copies are still there to compare with after the move has completed: attachments are
  // copied to the target, not taken from the source.
  for (const auto& rel : fixture.attachments) {
    EXPECT_EQ(read_file(fixture.root_b + "/" + rel), read_file(fixture.root_a + "/" + rel));
  }
  ASSERT_TRUE(stores.b->read_properties(fixture.stable_id));
  const auto q = json_at(fixture.root_b, ".ostrel-properties.json");
  EXPECT_EQ(q["documents"][fixture.stable_id], entry);
  // The note's entry needs its custom field defined in the target too, so the definition travels
  // with it, and only once.
  EXPECT_EQ(q["customDefinitions"].size(), 1u);
  EXPECT_EQ(q["customDefinitions"][0]["key"], "mood");
  const auto p_after = json_at(fixture.root_a, ".ostrel-properties.json");
  EXPECT_FALSE(p_after["documents"].contains(fixture.stable_id));
  const auto reg_a = json_at(fixture.root_a, std::string(identity::kRegistryPath));
  EXPECT_FALSE(reg_a["entries"].contains(fixture.note_path));
  // The backup must follow the registry byte for byte; one left a write behind would still list
  // the note in A.
  EXPECT_EQ(read_file(fixture.root_a + "/" + std::string(identity::kRegistryBackupPath)),
            read_file(fixture.root_a + "/" + std::string(identity::kRegistryPath)));
  // The operation's folder in the source vault keeps the original text after the move is complete.
  EXPECT_EQ(read_file(fixture.root_a + "/.ostrel/cross-vault-moves/" + fixture.operation_id +
                      "/source.md"),
            fixture.note_text);
  // A reopened target sees the same identity.
  auto reopened = open_store(fixture.root_b);
  // stores.b was open during the move and could answer from memory; a new store has only what is
  // on disk.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->read(fixture.stable_id)->rel_path, target_path);

  // And back again: the files the note left behind in A do not block it.
  const std::string back_op = "0b9a4c3e-7d21-4f6a-b5c8-1e2d3f4a5b6c";
  // The fields go by position: the recent ids are swapped, "notes" is the destination folder, and
  // the empty new name keeps the file name. The hash must be the one just read from B, since
  // prepare refuses a stale one.
  cvm::MoveRequest back{back_op, fixture.stable_id, "recent-b", "recent-a",
                        "notes", std::nullopt,      moved->hash};
  auto plan = fixture.plan();
  auto pb = stores.backward();
  auto back_prepared = cvm::prepare_planned(pb, back, plan);
  ASSERT_TRUE(back_prepared) << back_prepared.error().message();
  ASSERT_TRUE(cvm::commit_with(pb, back_op));
  acknowledge_all(pb, back_op);
  // The status is asked of B this time, because the journal belongs to the vault the move starts
  // from.
  EXPECT_EQ(cvm::status(*stores.b, back_op)->phase, MovePhase::Completed);
  auto home = stores.a->read(fixture.stable_id);
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->rel_path, fixture.note_path);
  EXPECT_EQ(json_at(fixture.root_a, ".ostrel-properties.json")["documents"][fixture.stable_id],
            entry);
  EXPECT_TRUE(stores.a->versions(fixture.stable_id)->front().pinned);
  EXPECT_FALSE(stores.b->read(fixture.stable_id));
  // The listing that the fence refused after the first prepare works again once the move is
  // complete.
  EXPECT_TRUE(stores.b->list(std::nullopt));
}

// Covers both sides of the boundary: a Prepared move can be cancelled, for good, while one whose
// commit has begun cannot.
TEST_F(MoveLifecycle, CancelEndsAPreparedMoveOnly) {
  const auto before_a = user_tree_of(fixture.root_a);
  const auto before_b = user_tree_of(fixture.root_b);
  auto p = stores.forward();
  ASSERT_TRUE(cvm::prepare_planned(p, fixture.request(), fixture.plan()));
  // Acknowledging before publication is refused.
  auto early = cvm::acknowledge_with(p, fixture.operation_id, "reader", "updated");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "MOVE_RECOVERY_REQUIRED: target not published");
  auto cancelled = cvm::cancel_with(p, fixture.operation_id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->phase, MovePhase::Cancelled);
  EXPECT_EQ(cancelled->authoritative_location, cancelled->source);
  EXPECT_EQ(user_tree_of(fixture.root_a), before_a);
  EXPECT_EQ(user_tree_of(fixture.root_b), before_b);
  EXPECT_TRUE(stores.a->read(fixture.stable_id));
  EXPECT_TRUE(stores.b->list(std::nullopt));
  auto again = cvm::commit_with(p, fixture.operation_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "MOVE_RECOVERY_REQUIRED: operation was cancelled");
  // Preparing again with the same id and the same request reports the stored outcome and starts
  // nothing new. A cancelled move is retried under a new id, as below.
  EXPECT_EQ(cvm::prepare_planned(p, fixture.request(), fixture.plan())->phase,
            MovePhase::Cancelled);
  auto other = fixture.request();
  // The id is bound to the whole request, so changing just the destination makes it another
  // request.
  other.destination_path = "";
  auto reused = cvm::prepare_planned(p, other, fixture.plan());
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message(),
            "MOVE_RECOVERY_REQUIRED: operationId belongs to another request");
  // Cancelling twice succeeds, so this call can be repeated like commit.
  EXPECT_TRUE(cvm::cancel_with(p, fixture.operation_id));

  // Once commit has begun, only commit carries the move on.
  const std::string op = "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a";
  ASSERT_TRUE(cvm::prepare_planned(p, fixture.request(op), fixture.plan()));
  // Rewrites the journal by hand to look like a commit that stopped right after recording its
  // start. Both load and persist go through A, the source, where the journal is kept.
  auto journal = cvm::load(cvm::metadata::access(*stores.a), stores.a->vault_instance_id(), op);
  ASSERT_TRUE(journal);
  journal->phase = MovePhase::Committing;
  ASSERT_TRUE(cvm::persist(cvm::metadata::access(*stores.a), *journal));
  auto refused = cvm::cancel_with(p, op);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "MOVE_RECOVERY_REQUIRED: 提交已经开始，正在恢复；不能取消已发生的移动");
  // Commit accepts the Committing phase as a starting point and carries the move through to
  // publication.
  EXPECT_EQ(cvm::commit_with(p, op)->phase, MovePhase::TargetPublished);
}

// Each case gets new vaults, spoils one thing in the files or the request, and expects an exact
// code and message with both trees unchanged.
TEST_F(MoveLifecycle, PrepareRefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(cvm::MoveRequest&)> edit;
    // Takes no argument: it reaches the vaults through the fixture member, which the loop must
    // therefore set first.
    std::function<void()> arrange;
    StoreErrorCode code;
    std::string message;
  };
  const std::string fence(cvm::kRecoveryRequired);
  // Attachments 0 and 1 are images and 2 is a video. The size cases go one byte over a limit, 16
  // MiB + 1 = 16777217 and 10 MiB + 1 = 10485761 bytes, with files that are still valid in their
  // format, so size is the only ground for refusal.
  std::vector<Case> cases = {
      {"operation id", [](auto& r) { r.operation_id = "not-a-uuid"; }, [] {},
       StoreErrorCode::WriteFailed, "MOVE_RECOVERY_REQUIRED: operationId must be UUID"},
      {"stale hash", [](auto& r) { r.expected_source_hash = content_hash("other"); }, [] {},
       StoreErrorCode::WriteFailed, "MOVE_RECOVERY_REQUIRED: 源笔记已变化；请重新检查"},
      {"not markdown", [](auto& r) { r.new_name = "trip.txt"; }, [] {}, StoreErrorCode::Unsupported,
       "首版跨库移动仅支持单篇 Markdown"},
      {"same vault", [](auto& r) { r.target_recent_id = r.source_recent_id; }, [] {},
       StoreErrorCode::WriteFailed,
       "MOVE_RECOVERY_REQUIRED: cross-vault command requires distinct registered vaults"},
      {"target exists", [](auto&) {},
       [&] { write_file(fixture.root_b + "/inbox/trip.md", "taken"); },
       StoreErrorCode::TargetExists, "目标已存在，请更改本次目标名称"},
      {"foreign marker", [](auto&) {},
       [&] {
         fs::create_directories(fixture.root_b + "/.ostrel/cross-vault-moves");
         // The text is not JSON and names no operation, yet its presence alone fences the vault.
         write_file(fixture.root_b + "/.ostrel/cross-vault-moves/pending.json", "{not json");
       },
       StoreErrorCode::WriteFailed, fence},
      {"attachment over the staging budget", [](auto&) {},
       [&] {
         // A video may be larger than an image; the staging budget still holds.
         write_file(fixture.root_a + "/" + fixture.attachments[2],
                    padded_mp4(16 * 1024 * 1024 + 1, 'x'));
       },
       StoreErrorCode::TooLarge, std::string(cvm::metadata::kStagingBudgetMessage)},
      {"image over the image limit", [](auto&) {},
       [&] {
         write_file(fixture.root_a + "/" + fixture.attachments[0],
                    padded_png(real_png(0), 10 * 1024 * 1024 + 1, 'x'));
       },
       StoreErrorCode::TooLarge, "the attachment exceeds 10 MiB"},
      {"image that is not what its extension says", [](auto&) {},
       [&] { write_file(fixture.root_a + "/" + fixture.attachments[1], real_mp4()); },
       StoreErrorCode::Unsupported, "the attachment bytes do not match its image extension"},
      {"video that is not what its extension says", [](auto&) {},
       [&] { write_file(fixture.root_a + "/" + fixture.attachments[2], real_png(2)); },
       StoreErrorCode::Unsupported, std::string(video_assets::kBadFormat)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir a, b;
    auto f = make_fixture(a.path(), b.path());
    // The arrange lambdas read this member, not f. Without the assignment they would spoil the
    // vaults made by SetUp, and prepare would succeed on the untouched ones.
    fixture = f;
    c.arrange();
    // Taken after arrange, so planted files are part of the expected state, and before the stores
    // open, so opening them must not alter the trees either.
    const auto tree_a = tree_of(a.path());
    const auto tree_b = tree_of(b.path());
    auto pair = open_pair(f);
    auto request = f.request();
    c.edit(request);
    auto prepared = cvm::prepare_planned(pair.forward(), request, f.plan());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code(), c.code);
    EXPECT_EQ(prepared.error().message(), c.message);
    // Here the whole tree is compared, the move's own folder included, so a leftover journal or
    // marker fails the case.
    EXPECT_EQ(tree_of(a.path()), tree_a);
    EXPECT_EQ(tree_of(b.path()), tree_b);
  }
}

// The journal has a limit on its total, apart from the limit on one file: 5 x 13 MiB = 65 MiB is
// refused though each file is under 16 MiB.
TEST_F(MoveLifecycle, JournalThatWouldOutgrowItsBudgetIsRefusedAtPrepare) {
  // Five videos of 13 MiB fit the staging budget one by one, but their
  // after-images together are more than the journal may hold.
  write_file(fixture.root_a + "/" + fixture.attachments[2], padded_mp4(13 * 1024 * 1024, 'c'));
  auto plan = fixture.plan();
  const std::string folder = attachment_dir(fixture.note_path, fixture.stable_id);
  // Adds four files to the fixture's own video, for i from 3 to 6, filled with 'd' to 'g' where
  // the first has 'c', so no two have the same content.
  for (int i = 3; i < 7; ++i) {
    const std::string rel = folder + "/big-" + std::to_string(i) + ".mp4";
    write_file(fixture.root_a + "/" + rel,
               padded_mp4(13 * 1024 * 1024, static_cast<char>('a' + i)));
    // The plan lists what is carried, so a file written to the folder also has to be entered here.
    plan.managed_attachments.push_back(rel);
  }
  const auto tree_b = tree_of(fixture.root_b);
  auto prepared = cvm::prepare_planned(stores.forward(), fixture.request(), plan);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "MOVE_RECOVERY_REQUIRED: journal exceeds recovery budget");
  // The size is checked before the operation's folder is made, so the refusal leaves nothing to
  // cancel or clean up.
  EXPECT_FALSE(fs::exists(fixture.root_a + "/.ostrel/cross-vault-moves"));
  EXPECT_EQ(tree_of(fixture.root_b), tree_b);
}

// Changes made between prepare and commit, past the stores, must stop the commit while the move
// can still be cancelled.
TEST_F(MoveLifecycle, CommitChecksWhatPrepareRecorded) {
  auto p = stores.forward();
  ASSERT_TRUE(cvm::prepare_planned(p, fixture.request(), fixture.plan()));
  // A version added behind the move's back keeps the note in place.
  const std::string extra = fixture.root_a + "/.ostrel/versions/" + fixture.stable_id + "/x";
  write_file(extra, "x");
  auto refused = cvm::commit_with(p, fixture.operation_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "MOVE_RECOVERY_REQUIRED: 版本记录已变化，请重新检查；原文保留");
  // Restores the recorded version list, so that the next refusal can only come from the
  // attachment.
  fs::remove(extra);
  // An attachment rewritten since prepare fails its read guard.
  const std::string att = fixture.root_a + "/" + fixture.attachments[1];
  write_file(att, "changed");
  refused = cvm::commit_with(p, fixture.operation_id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("MOVE_RECOVERY_REQUIRED: 版本已变化："));
  // The checks run before the journal enters Committing. Were the phase moved first, the cancel
  // below would be refused and the vaults would stay fenced.
  EXPECT_EQ(cvm::status(*stores.a, fixture.operation_id)->phase, MovePhase::Prepared);
  EXPECT_TRUE(fs::exists(fixture.root_a + "/" + fixture.note_path));
  EXPECT_TRUE(cvm::cancel_with(p, fixture.operation_id));
  EXPECT_TRUE(stores.a->read(fixture.stable_id));
}

// Clears markers over three vaults, visited in the order A, B, C. The third argument says whether
// another operation's marker is passed over or ends the run with an error.
TEST_F(MoveLifecycle, MarkersAreClearedPerParticipant) {
  TempDir c;
  auto store_c = open_store(c.path());
  ASSERT_TRUE(store_c);
  // The participants hold a plain pointer to the third store, so store_c must outlive p.
  cvm::Participants p{*stores.a, *stores.b, {{"recent-c", store_c.get()}}};
  const std::string op = fixture.operation_id;
  const std::string mine =
      cvm::marker_text(cvm::Marker{op, "recent-a", stores.a->vault_instance_id()});
  const std::string theirs =
      cvm::marker_text(cvm::Marker{"1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "recent-x", "i"});
  auto put = [&](const std::string& root, const std::string& text) {
    fs::create_directories(root + "/.ostrel/cross-vault-moves");
    write_file(root + "/" + std::string(cvm::kPendingMarker), text);
  };
  auto has = [](const std::string& root) {
    return fs::exists(root + "/" + std::string(cvm::kPendingMarker));
  };
  put(fixture.root_a, mine);
  put(fixture.root_b, theirs);
  put(c.path(), mine);
  // A is cleared before B's foreign marker stops the run, and C is never reached. A strict failure
  // can thus leave the work half done, and a later call picks up the rest.
  auto strict = cvm::clear_markers(p, op, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "MOVE_RECOVERY_REQUIRED: another operation owns this marker");
  EXPECT_FALSE(has(fixture.root_a));
  EXPECT_TRUE(has(fixture.root_b));
  EXPECT_TRUE(has(c.path()));
  ASSERT_TRUE(cvm::clear_markers(p, op, true));
  EXPECT_TRUE(has(fixture.root_b));
  EXPECT_FALSE(has(c.path()));
  // Nothing of this operation is left to remove by now; a vault without a marker is no error.
  ASSERT_TRUE(cvm::clear_markers(p, op, true));
  // The pending marker reader is strict; the fence is not.
  put(c.path(),
      R"({"operationId":")" + op + R"(","sourceRecentId":"a","sourceInstanceId":"b","x":1})");
  auto pending = cvm::pending_move(store_c->scope());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), "MOVE_RECOVERY_REQUIRED: invalid pending marker");
  EXPECT_FALSE(cvm::assert_available(store_c->scope()));
  // The marker carries this operation's id, but the extra member "x" makes it invalid, and passing
  // over foreign markers does not extend to invalid ones.
  auto bad = cvm::clear_markers(p, op, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "MOVE_RECOVERY_REQUIRED: invalid marker");
  // A first part of this move's own marker (a create torn by a crash) is
  // this move's to remove; a first part of another's is not.
  put(c.path(), mine.substr(0, 10));
  // The fourth argument is the full text this move would have written; a marker that is a first
  // part of it counts as its own.
  ASSERT_TRUE(cvm::clear_markers(p, op, true, mine));
  EXPECT_FALSE(has(c.path()));
  // The cut must reach past the point where the two texts begin to differ, or the piece would be a
  // first part of this move's marker too.
  put(c.path(), theirs.substr(0, 30));
  EXPECT_FALSE(cvm::clear_markers(p, op, true, mine));
  EXPECT_TRUE(has(c.path()));
}

}  // namespace
}  // namespace ostrel::kb::testing
