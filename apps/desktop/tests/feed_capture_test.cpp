// The feed capture port driven through the vault bridge, as the feed side
// will call it: targets listed and confirmed, a capture published once into
// a registered vault, and a stored capture located after its note moved.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "contexts/knowledge-base/capture/capture_journal.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Every capture in these tests carries this one id, so a second publish counts as a retry, and a
// lookup by the id finds the note the first publish made.
constexpr char kPublication[] = "5d7a3c2e-1b4f-4a6d-9e8c-7f2a1b3c4d5e";

// The feed side's permit: valid until `expired`; counts the effects it ran.
class Permit final : public feed::EffectPermit {
 public:
  core::Status<> current() const override {
    if (expired) return core::fail("feed_generation_unavailable");
    return {};
  }
  // The permit is checked before anything else, so an expired one neither raises the count nor
  // runs the action. The count goes up before the action runs, so an action that fails is still
  // counted.
  feed::JsonResult effect(const std::function<feed::JsonResult()>& action) const override {
    OSTREL_TRY(current());
    ++effects;
    return action();
  }
  bool expired = false;
  // Mutable because effect() is const in the interface, yet has to count.
  mutable int effects = 0;
};

// The digest is taken over the canonical JSON of the request without its digest field, so an old
// digest has to be erased first or it would feed into the new one. A field changed after sealing
// no longer matches.
Json sealed(Json request) {
  request.erase("payloadDigest");
  request["payloadDigest"] = kb::capture::digest(*core::canonical_json(request));
  return request;
}

// Gives each test its own temporary root with data, home and vault folders. The bridge is created
// over the first two; the vault stays unknown to it until registered() is called.
class FeedCapturePort : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place with the
    // name it chose.
    char tmpl[] = "/tmp/ostrel-feed-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "vault");
    bridge_ = KnowledgeVaultBridge::create(root_ / "data", root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  KnowledgeCapturePort& port() { return *bridge_; }
  // A failed registration is recorded and gives an empty id, so the entry is never read when it
  // holds an error.
  std::string registered() {
    auto entry = bridge_->register_vault(root_ / "vault");
    EXPECT_TRUE(entry);
    return entry ? entry->recent_id : std::string();
  }
  // The Markdown names its image by asset id: src="pic" matches assetId "pic". The asset's digest
  // covers the six raw bytes, not their base64 text, and sealing comes last because it must cover
  // the finished request.
  Json request(const std::string& recent_id, const std::string& instance) {
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '7', 'a'};
    return sealed(Json{{"publicationId", kPublication},
                       {"target", {{"recentId", recent_id}, {"vaultInstanceId", instance}}},
                       {"relPath", "Inbox/Feed/story.md"},
                       {"markdown", "# Story\n<img src=\"pic\">\n"},
                       {"assets", Json::array({Json{{"assetId", "pic"},
                                                    {"mime", "image/gif"},
                                                    {"bytesBase64", core::base64_encode(gif)},
                                                    {"digest", kb::capture::digest(gif)}}})}});
  }

  fs::path root_;
  std::shared_ptr<KnowledgeVaultBridge> bridge_;
  Permit permit_;
};

TEST_F(FeedCapturePort, ListsAndConfirmsTargetsOnlyUnderAValidPermit) {
  // With no vault registered the answer is an empty array, not an error.
  auto none = port().targets(permit_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());

  const std::string rid = registered();
  auto listed = port().targets(permit_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["recentId"], rid);
  EXPECT_EQ((*listed)[0]["name"], "vault");

  auto confirmed = port().target(rid, permit_);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ((*confirmed)["recentId"], rid);
  const std::string instance = (*confirmed)["vaultInstanceId"];
  EXPECT_FALSE(instance.empty());
  EXPECT_TRUE(fs::exists(root_ / "vault/.ostrel/objectref-registry.json"));
  // Two listings and one confirmation have run by now, and the count is 1: only target() goes
  // through effect(), which fits its leaving a registry file in the vault.
  EXPECT_EQ(permit_.effects, 1);

  permit_.expired = true;
  // The braces run all three calls before the loop body starts, so each answer is made under the
  // expired permit.
  for (auto answer : {port().targets(permit_), port().target(rid, permit_),
                      port().publish(request(rid, instance), permit_)}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "feed_generation_unavailable");
  }
}

TEST_F(FeedCapturePort, PublishesOnceIntoTheNamedVaultAndLocatesTheNoteLater) {
  const std::string rid = registered();
  const std::string instance = (*port().target(rid, permit_))["vaultInstanceId"];
  auto first = port().publish(request(rid, instance), permit_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["outcome"], "complete");
  // The key is absent on a first publish rather than false, so callers must test for its presence.
  EXPECT_FALSE(first->contains("idempotentHit"));
  const std::string id = (*first)["objectRef"]["stableId"];
  const std::string pic = (*first)["assets"][0]["relPath"];
  EXPECT_TRUE(fs::exists(root_ / "vault/Inbox/Feed/story.md"));
  EXPECT_TRUE(fs::exists(root_ / "vault" / pic));

  // A retry of the same capture (the feed side lost the answer) makes no
  // second note.
  auto retried = port().publish(request(rid, instance), permit_);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["idempotentHit"], true);
  EXPECT_EQ((*retried)["objectRef"]["stableId"], id);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(root_ / "vault/Inbox/Feed"), fs::directory_iterator()),
      1);

  auto located = bridge_->capture_location(rid, kPublication, permit_);
  ASSERT_TRUE(located) << located.error();
  EXPECT_EQ((*located)["relPath"], "Inbox/Feed/story.md");
  EXPECT_EQ((*located)["recentId"], rid);

  // The rename goes by stable id and gives only a file name. The note stays in Inbox/Feed, and the
  // capture is found again because its identity outlives the path.
  auto renamed = bridge_->with_store(
      rid, [&](kb::DocumentStore& s) { return s.rename_document(id, "moved.md"); });
  ASSERT_TRUE(renamed) << renamed.error().message;
  located = bridge_->capture_location(rid, kPublication, permit_);
  ASSERT_TRUE(located) << located.error();
  EXPECT_EQ((*located)["relPath"], "Inbox/Feed/moved.md");

  // Deleted directly on disk, without the store being told, so the lookup has to notice the
  // missing note itself. This error is JSON text with a code, unlike the bare codes expected
  // elsewhere.
  fs::remove(root_ / "vault/Inbox/Feed/moved.md");
  auto gone = bridge_->capture_location(rid, kPublication, permit_);
  ASSERT_FALSE(gone);
  auto error = core::parse_json(gone.error());
  ASSERT_TRUE(error) << gone.error();
  EXPECT_EQ((*error)["code"], "not-found");
}

TEST_F(FeedCapturePort, RefusesRequestsWithoutAReachableTarget) {
  const std::string rid = registered();
  const std::string instance = (*port().target(rid, permit_))["vaultInstanceId"];
  // Both requests are altered after sealing, so their digests are stale too. The expected code
  // shows that the target problem is the one reported.
  Json no_recent = request(rid, instance);
  no_recent["target"].erase("recentId");
  Json number = request(rid, instance);
  number["target"]["recentId"] = 7;
  for (const auto& bad : {no_recent, number, Json("not an object")}) {
    auto refused = port().publish(bad, permit_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "capture_target_unavailable");
  }
  // Here the request is well formed and sealed, and only the vault id is unknown. The error is
  // then JSON with a code and a message, and target() must give exactly the same text.
  auto unknown = port().publish(request("rv-unknown", instance), permit_);
  ASSERT_FALSE(unknown);
  auto error = core::parse_json(unknown.error());
  ASSERT_TRUE(error) << unknown.error();
  EXPECT_TRUE(error->contains("code") && error->contains("message")) << unknown.error();
  auto unconfirmed = port().target("rv-unknown", permit_);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), unknown.error());

  // Nothing has been published in this test, so a refused request must not have left a receipt
  // behind.
  auto never = bridge_->capture_location(rid, kPublication, permit_);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "capture_receipt_unavailable");
  // The vault's own checks answer through the port unchanged.
  auto moved = port().publish(request(rid, "another-vault"), permit_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "capture_target_changed");

  // A store left poisoned by an unwinding holder.
  EXPECT_THROW((void)bridge_->with_store(
                   rid, [](kb::DocumentStore&) -> bool { throw std::runtime_error("torn"); }),
               std::runtime_error);
  // The exception reached the caller, but the store stays closed to all three calls afterwards.
  // This part has to come last, since the vault cannot be used again in this test.
  for (auto answer : {port().publish(request(rid, instance), permit_), port().target(rid, permit_),
                      bridge_->capture_location(rid, kPublication, permit_)}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "capture_target_unavailable");
  }
}

}  // namespace
}  // namespace ostrel::desktop::knowledge
