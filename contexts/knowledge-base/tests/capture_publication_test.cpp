// Capture publication on real vault folders: a captured article becomes one
// note with its images and identity, a repeat is answered from the stored
// outcome, every refusal comes before the first write, and a publication
// stopped between its effects is finished by the next identical request.
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contexts/knowledge-base/capture/capture_artifact.hpp"
#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/tests/capture_test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;
using capture::capture_publication;

// Gives each test an empty vault with an open store. Tests stop a publication midway through the
// number given to TestPermit: on a first request without assets, 2 stops it once the intent is
// stored, 3 once the note is staged and 4 once the note is in place. dir_ is declared before
// store_, so the store is destroyed before its folder.
class CapturePublication : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_capture_store(dir_.path());
    ASSERT_TRUE(store_);
    // Requests must name this vault as their target, or they are refused with
    // capture_target_changed.
    instance_ = store_->vault_instance_id();
  }
  capture::CaptureResult publish(const Json& request, const TestPermit& permit = TestPermit()) {
    return capture_publication(*store_, request, permit);
  }
  std::string root() const { return dir_.path(); }
  bool exists(const std::string& rel) const { return fs::exists(dir_ / rel); }
  // The stored intent of the publication: note path and id.
  Json intent(const std::string& id = kPublication) {
    // Yields a null Json when the record is missing or unreadable, so a test that relies on it
    // should check is_object() first.
    auto key = capture::capture_key(id, "publication");
    auto read = capture::read_capture_effect(store_->scope(), id, *key, "intent");
    return read && *read ? **read : Json();
  }

  TempDir dir_;
  std::unique_ptr<DocumentStore> store_;
  std::string instance_;
};

TEST_F(CapturePublication, PublishesTheNoteAndItsImagesOnceAndAnswersARepeatFromTheOutcome) {
  const auto image = png_bytes(300, 1);
  const auto second = png_bytes(40, 2);
  // The hero image is referenced twice but supplied once: one file is written and both references
  // must be rewritten to it.
  const Json request = capture_request(
      instance_, "# Title\n<img src=\"hero\"> and <img src=\"hero\"> <img src=\"tail\">\n",
      Json::array({asset("hero", "image/png", image), asset("tail", "image/png", second)}));
  auto done = publish(request);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["outcome"], "complete");
  // The flag belongs to repeats only; a publication that did the work itself does not carry it.
  EXPECT_FALSE(done->contains("idempotentHit"));
  EXPECT_EQ((*done)["relPath"], "Inbox/Feed/article.md");
  EXPECT_EQ((*done)["receiptId"], kPublication);
  EXPECT_EQ((*done)["payloadDigest"], request["payloadDigest"]);
  EXPECT_EQ((*done)["target"], request["target"]);
  const std::string id = (*done)["objectRef"]["stableId"];
  EXPECT_EQ((*done)["objectRef"]["objectType"], "vault-document");
  const std::string& completed = (*done)["completedAt"].get_ref<const std::string&>();
  EXPECT_FALSE(completed.empty());
  // The completion time is a string of decimal digits, not a JSON number or a formatted date.
  EXPECT_EQ(completed.find_first_not_of("0123456789"), std::string::npos);

  // The attachment folder follows from the note's path and its stable id together, so both have to
  // be settled before any image path can be written into the text.
  const std::string folder = attachment_dir("Inbox/Feed/article.md", id);
  const std::string hero = folder + "/hero.png";
  ASSERT_EQ((*done)["assets"].size(), 2u);
  EXPECT_EQ((*done)["assets"][0]["assetId"], "hero");
  EXPECT_EQ((*done)["assets"][0]["relPath"], hero);
  EXPECT_EQ((*done)["assets"][0]["digest"], capture::digest(image));
  EXPECT_EQ(read_file(dir_ / hero), text_of(image));
  EXPECT_EQ(read_file(dir_ / (folder + "/tail.png")), text_of(second));
  const std::string expected = "# Title\n<img src=\"" + hero + "\"> and <img src=\"" + hero +
                               "\"> <img src=\"" + folder + "/tail.png\">\n";
  // The hash covers the note as written, with its image links replaced, not the markdown that was
  // sent.
  EXPECT_EQ((*done)["hash"], capture::digest(expected));

  // The note reads through the store under the identity the outcome names.
  auto read = store_->read(id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->text, expected);
  EXPECT_EQ(registry_id(root(), "Inbox/Feed/article.md"), id);
  EXPECT_TRUE(registry_manages(root(), folder));
  EXPECT_FALSE(exists(".ostrel/capture-staging"));

  auto again = publish(request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["idempotentHit"], true);
  // Apart from this flag, the repeat must equal the first answer in every member, completedAt
  // included, which shows that it was stored and not built again.
  again->erase("idempotentHit");
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(files_under(root(), "Inbox"), std::vector<std::string>{"Inbox/Feed/article.md"});
  auto status = capture::capture_publication_status(*store_, kPublication);
  ASSERT_TRUE(status && *status);
  // The status call returns the outcome as stored, so the repeat flag is not in it.
  EXPECT_EQ(**status, *done);
}

TEST_F(CapturePublication, RefusesABadRequestBeforeWritingAnything) {
  // One byte above the limit needs no more base64 than the limit itself: 5242880 and 5242881 bytes
  // both fill 1747627 groups of four, or 6990508 characters. The length check on the text cannot
  // see the difference, so the refusal comes after decoding, with the digest error.
  const auto five_mib = png_bytes(capture::kAssetMaxBytes + 1);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // Whether the payload digest is computed again after the change. Without that, most cases
    // would stop at the digest check and never reach the rule they are meant for; the two digest
    // cases leave it off on purpose.
    bool reseal;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no identity", [](Json& r) { r.erase("publicationId"); }, true, "capture_id_invalid"},
      {"version 1 publicationId with a valid receiptId",
       [](Json& r) {
         // An invalid publicationId is not passed over in favour of the valid receiptId next to
         // it.
         r["publicationId"] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
         r["receiptId"] = kPublication;
       },
       true, "capture_id_invalid"},
      {"other vault", [](Json& r) { r["target"]["vaultInstanceId"] = "someone-else"; }, true,
       "capture_target_changed"},
      {"no target", [](Json& r) { r.erase("target"); }, true, "capture_target_changed"},
      {"no digest", [](Json& r) { r.erase("payloadDigest"); }, false, "capture_payload_invalid"},
      {"digest of other content", [](Json& r) { r["markdown"] = "changed"; }, false,
       "capture_payload_digest_invalid"},
      {"subfolder", [](Json& r) { r["relPath"] = "Inbox/Feed/deep/a.md"; }, true,
       "capture_path_invalid"},
      {"not markdown", [](Json& r) { r["relPath"] = "Inbox/Feed/a.txt"; }, true,
       "capture_path_invalid"},
      {"elsewhere", [](Json& r) { r["relPath"] = "Notes/Feed/a.md"; }, true,
       "capture_path_invalid"},
      {"markdown too long",
       [](Json& r) { r["markdown"] = std::string(capture::kMarkdownMaxBytes + 1, 'a'); }, true,
       "capture_content_limit"},
      {"assets not an array", [](Json& r) { r["assets"] = Json::object(); }, true,
       "capture_assets_invalid"},
      {"51 assets",
       [](Json& r) {
         r["assets"] = Json::array();
         // The entries are invalid as well, since an id must be a string, but the error is the one
         // for the whole array: the count is checked before any entry.
         for (int i = 0; i < 51; ++i) r["assets"].push_back(Json{{"assetId", 1}});
       },
       true, "capture_assets_invalid"},
      {"asset id not a string", [](Json& r) { r["assets"][0]["assetId"] = 3; }, true,
       "capture_asset_invalid"},
      {"asset id with an underscore", [](Json& r) { r["assets"][0]["assetId"] = "a_b"; }, true,
       "capture_id_invalid"},
      {"asset id twice", [](Json& r) { r["assets"].push_back(r["assets"][0]); }, true,
       "capture_asset_duplicate"},
      {"no bytes", [](Json& r) { r["assets"][0].erase("bytesBase64"); }, true,
       "capture_asset_limit"},
      {"bytes too long",
       [](Json& r) {
         // Adds one whole base64 group, so that the length is at fault and not the padding. The
         // next case is the opposite: 11 characters, which is short but no multiple of four.
         r["assets"][0]["bytesBase64"] = std::string(capture::kAssetBase64MaxChars + 4, 'A');
       },
       true, "capture_asset_limit"},
      {"bytes not base64", [](Json& r) { r["assets"][0]["bytesBase64"] = "iVBORw0KGgo"; }, true,
       "capture_asset_invalid"},
      {"one byte over 5 MiB",
       [&](Json& r) { r["assets"][0] = asset("big", "image/png", five_mib); }, true,
       "capture_asset_digest_invalid"},
      {"other digest", [](Json& r) { r["assets"][0]["digest"] = std::string(64, '0'); }, true,
       "capture_asset_digest_invalid"},
      {"png declared, jpeg bytes",
       [](Json& r) {
         // These bytes open a JPEG file. The type is judged by the content, so the declared
         // image/png does not carry it through.
         r["assets"][0] = asset("a", "image/png", {0xff, 0xd8, 0xff, 0xe0});
       },
       true, "capture_asset_type_invalid"},
      {"type in capitals", [](Json& r) { r["assets"][0]["mime"] = "image/PNG"; }, true,
       "capture_asset_type_invalid"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one change cannot hide another.
    Json request =
        capture_request(instance_, "text", Json::array({asset("a", "image/png", png_bytes(20))}));
    c.change(request);
    if (c.reseal) request = sealed(std::move(request));
    auto refused = publish(request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    // Neither a journal record nor a note folder may exist, because a refused request must not
    // leave an intent that later binds its identity.
    EXPECT_FALSE(exists(".ostrel/feed-capture-effects")) << c.name;
    EXPECT_FALSE(exists("Inbox")) << c.name;
  }
  // A permit that is no longer current stops the capture first.
  TestPermit expired;
  // An expired permit gives an error, unlike one that runs out after the intent, where the caller
  // gets a result with outcome "unknown".
  expired.expired = true;
  auto refused = publish(capture_request(instance_, "x"), expired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "feed_generation_unavailable");
  EXPECT_FALSE(exists(".ostrel/feed-capture-effects"));
}

TEST_F(CapturePublication, AcceptsAnAssetOfExactlyFiveMebibytesAndAReceiptIdentity) {
  Json request = capture_request(
      instance_, "x", Json::array({asset("a", "image/png", png_bytes(capture::kAssetMaxBytes))}));
  // With publicationId gone, receiptId serves as the identity. The request is sealed again because
  // its content has changed.
  request.erase("publicationId");
  request["receiptId"] = kPublication;
  auto done = publish(sealed(request));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["receiptId"], kPublication);
}

TEST_F(CapturePublication, ATakenNameGetsTheNextNumberKeptAcrossARetry) {
  fs::create_directories(dir_ / "Inbox/Feed");
  // A note that did not come from a capture holds the wanted name and must not be overwritten.
  write_file(dir_ / "Inbox/Feed/article.md", "someone's own note");
  const Json request = capture_request(instance_, "captured");
  // The permit goes away after the intent: the note is not written.
  auto stopped = publish(request, TestPermit(2));
  // Stopping after the intent counts as a result and not as an error: it reports the path already
  // chosen and the reason for the stop.
  ASSERT_TRUE(stopped) << stopped.error();
  const std::string suffixed = "Inbox/Feed/article 2.md";
  EXPECT_EQ((*stopped)["outcome"], "unknown");
  EXPECT_EQ((*stopped)["diagnosis"], "feed_generation_unavailable");
  EXPECT_EQ((*stopped)["relPath"], suffixed);

  // Frees the original name on purpose. The retry must still use "article 2.md" from the stored
  // intent; choosing again would give a path other than the one already reported.
  fs::remove(dir_ / "Inbox/Feed/article.md");
  auto done = publish(request);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["relPath"], suffixed);
  EXPECT_EQ(read_file(dir_ / suffixed), "captured");
  EXPECT_FALSE(exists("Inbox/Feed/article.md"));
}

// A clip written as Markdown, named by a Chinese title that two notes
// already hold: the third number, and its image links point at the
// attachment folder, percent-encoded so the spaces and Chinese survive.
TEST_F(CapturePublication, AMarkdownClipUnderATakenTitleGetsANumberAndLinkedImages) {
  fs::create_directories(dir_ / "Inbox/Feed");
  write_file(dir_ / "Inbox/Feed/潮汐 报告.md", "one");
  write_file(dir_ / "Inbox/Feed/潮汐 报告 2.md", "two");
  const auto image = png_bytes(30, 3);
  auto done = publish(capture_request(instance_, "# 潮汐\n\n![低潮](hero) 与 ![低潮](hero)\n",
                                      Json::array({asset("hero", "image/png", image)}),
                                      "Inbox/Feed/潮汐 报告.md"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["relPath"], "Inbox/Feed/潮汐 报告 3.md");
  const std::string folder = attachment_dir("Inbox/Feed/潮汐 报告 3.md",
                                            (*done)["objectRef"]["stableId"].get<std::string>());
  std::string encoded;
  // Encodes byte by byte, so a space becomes %20 and 潮 becomes %E6%BD%AE. The unsigned type
  // matters: a negative char would be undefined for isalnum and would print wrongly as hex.
  for (const unsigned char c : folder + "/hero.png") {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_')
      encoded += static_cast<char>(c);
    else encoded += fmt::format("%{:02X}", c);
  }
  EXPECT_EQ(read_file(dir_ / "Inbox/Feed/潮汐 报告 3.md"),
            "# 潮汐\n\n![低潮](" + encoded + ") 与 ![低潮](" + encoded + ")\n");
  EXPECT_EQ(read_file(dir_ / (folder + "/hero.png")), text_of(image));
  // The notes that held the lower numbers are left as they were.
  EXPECT_EQ(read_file(dir_ / "Inbox/Feed/潮汐 报告 2.md"), "two");
}

TEST_F(CapturePublication, IdentitiesAreTakenAsWrittenAndAChangedPayloadIsAConflict) {
  std::string upper = kPublication;
  // Uppercase hex is the same UUID by value but another string, and so another publication.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto lower = publish(capture_request(instance_, "one"));
  ASSERT_TRUE(lower) << lower.error();
  auto other =
      publish(capture_request(instance_, "two", Json::array(), "Inbox/Feed/article.md", upper));
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*lower)["objectRef"]["stableId"], (*other)["objectRef"]["stableId"]);
  // Both requests ask for article.md. The second is not taken for a repeat of the first, so it
  // gets the next free number.
  EXPECT_EQ((*other)["relPath"], "Inbox/Feed/article 2.md");

  // The braced and URN forms of the same UUID are publications of their own.
  for (const std::string& spelled :
       {std::string("{") + kPublication + "}", std::string("urn:uuid:") + kPublication}) {
    // The identity doubles as the note's text, which lets the check below tell whose note was
    // written. Its first four characters name the file.
    auto done = publish(capture_request(instance_, spelled,
                                        Json::array({asset("p", "image/png", png_bytes(9))}),
                                        "Inbox/Feed/" + spelled.substr(0, 4) + ".md", spelled));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["outcome"], "complete") << spelled;
    EXPECT_EQ(read_file(dir_ / (*done)["relPath"].get<std::string>()).find(spelled), 0u);
  }
  EXPECT_FALSE(exists(".ostrel/capture-staging"));
  // One note each for the lowercase, uppercase, braced and URN spellings.
  EXPECT_EQ(files_under(root(), "Inbox").size(), 4u);

  // The first identity already has an outcome. Other content under it is refused; it neither
  // updates the note nor gets the old answer.
  auto changed = publish(capture_request(instance_, "one, edited"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "capture_key_conflict");

  // Also while only the intent is stored.
  const std::string third = "0b5c2a44-7d1e-4f3a-9c6b-2e8d4f1a7c3e";
  // Permit 2 ends this publication right after its intent, so the conflict that follows can only
  // come from comparing with the intent.
  ASSERT_TRUE(publish(capture_request(instance_, "a", Json::array(), "Inbox/Feed/t.md", third),
                      TestPermit(2)));
  auto conflict = publish(capture_request(instance_, "b", Json::array(), "Inbox/Feed/t.md", third));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "capture_key_conflict");
}

TEST_F(CapturePublication, AFileInAnAssetsPlaceGivesAPartialResultAndNoOutcome) {
  const Json request = capture_request(instance_, "<img src=\"a\">",
                                       Json::array({asset("a", "image/png", png_bytes(30))}));
  // The stop leaves an intent but no image. This succeeds because an interrupted publication still
  // returns a result.
  ASSERT_TRUE(publish(request, TestPermit(2)));
  const Json stored = intent();
  ASSERT_TRUE(stored.is_object());
  // The intent already holds the path and the stable id, so the test can work out where the image
  // will go before it is placed.
  const std::string folder =
      attachment_dir(stored["relPath"].get<std::string>(), stored["stableId"].get<std::string>());
  fs::create_directories(dir_ / folder);
  write_file(dir_ / (folder + "/a.png"), "not ours");

  auto partial = publish(request);
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ((*partial)["outcome"], "partial");
  EXPECT_EQ((*partial)["diagnosis"], "capture_artifact_replaced");
  // Lists only images that were really placed, which here is none.
  EXPECT_EQ((*partial)["assets"], Json::array());
  EXPECT_EQ(read_file(dir_ / (folder + "/a.png")), "not ours");
  // The note is held back when an image cannot be placed, so no note appears with a link to a file
  // that is not its own.
  EXPECT_FALSE(exists("Inbox/Feed/article.md"));
  auto status = capture::capture_publication_status(*store_, kPublication);
  ASSERT_TRUE(status);
  // A partial result is not stored as an outcome, so status finds nothing for this publication.
  EXPECT_FALSE(*status);
}

TEST_F(CapturePublication, WithoutAssetsNoAttachmentFolderIsMadeOrRegistered) {
  // The reference names no supplied asset, so it stays in the text unchanged and causes no
  // refusal.
  auto done = publish(capture_request(instance_, "plain <img src=\"nothing\">"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["assets"], Json::array());
  EXPECT_FALSE(exists("attachments"));
  const std::string folder =
      attachment_dir("Inbox/Feed/article.md", (*done)["objectRef"]["stableId"].get<std::string>());
  EXPECT_FALSE(registry_manages(root(), folder));
  EXPECT_EQ(read_file(dir_ / "Inbox/Feed/article.md"), "plain <img src=\"nothing\">");
}

// The staged note vanishes before its commit (the permit stopped the commit
// effect): the next request stages it again under a new attempt key instead
// of failing the same way for good.
TEST_F(CapturePublication, ALostStagedFileIsStagedAgainUnderANewAttemptKey) {
  const Json request = capture_request(instance_, "the note");
  for (int lost = 1; lost <= 2; ++lost) {
    // Both rounds stop just before the commit. The first spends permits on the intent and the
    // staging, so the third is refused; in the second the intent already exists, so the same point
    // comes one permit earlier.
    auto stopped = publish(request, TestPermit(lost == 1 ? 3 : 2));
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ((*stopped)["outcome"], "unknown");
    const auto staged = files_under(root(), ".ostrel/capture-staging");
    ASSERT_EQ(staged.size(), 1u) << lost;
    fs::remove(dir_ / staged[0]);
  }
  auto done = publish(request);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["outcome"], "complete");
  EXPECT_EQ(read_file(dir_ / "Inbox/Feed/article.md"), "the note");
  // The first staging used attempt 0. Losing it led to attempt 1, and losing that to attempt 2,
  // which was committed. Each repeated attempt has a checkpoint under its own key, since a written
  // record cannot be replaced.
  for (std::uint32_t attempt : {1u, 2u}) {
    auto key = capture::capture_attempt_key(kPublication, "markdown", attempt);
    auto checkpoint = capture::read_capture_effect(store_->scope(), kPublication, *key, "intent");
    ASSERT_TRUE(checkpoint && *checkpoint) << attempt;
  }
  EXPECT_FALSE(exists(".ostrel/capture-staging"));
  auto again = publish(request);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["idempotentHit"], true);
}

TEST_F(CapturePublication, ATamperedStagedFileIsRefusedAndNothingIsCommitted) {
  const Json request = capture_request(instance_, "original");
  // Stops between staging and commit, with the staged file and its checkpoint in place.
  ASSERT_TRUE(publish(request, TestPermit(3)));
  const auto staged = files_under(root(), ".ostrel/capture-staging");
  ASSERT_EQ(staged.size(), 1u);
  {
    // Same file, other content.
    const int fd = ::open((dir_ / staged[0]).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // Both texts are 8 bytes long and the file keeps its inode, so only a check of the content can
    // notice the change.
    ASSERT_EQ(::write(fd, "changed!", 8), 8);
    ::close(fd);
  }
  auto changed = publish(request);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["diagnosis"], "capture_staging_changed");
  // Another file in its place (made before the old one goes, so it cannot
  // reuse its inode).
  write_file(dir_ / (staged[0] + ".new"), "original");
  // The content is right again but the inode is another. The diagnosis differs from the one above,
  // so the staged file is recognized as an object and not by its bytes alone.
  fs::rename(dir_ / (staged[0] + ".new"), dir_ / staged[0]);
  auto replaced = publish(request);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["diagnosis"], "capture_staging_replaced");
  // Neither request committed the note.
  EXPECT_FALSE(exists("Inbox/Feed/article.md"));
}

TEST_F(CapturePublication, StagingLeftByAFinishedPublicationIsRemoved) {
  const Json request = capture_request(instance_, "n");
  ASSERT_TRUE(publish(request));
  // A staged file that was never committed (a staging interrupted before its
  // checkpoint), found when the finished publication is asked again.
  const std::string staging = std::string(".ostrel/capture-staging/") + kPublication;
  // The orphan has no checkpoint, so no record points to it. It has to be found through the
  // publication's own staging folder.
  fs::create_directories(dir_ / staging);
  write_file(dir_ / (staging + "/orphan.part"), "lost");
  auto again = publish(request);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["idempotentHit"], true);
  // Cleaning up is also part of answering from a stored outcome, where nothing else is left to do.
  EXPECT_FALSE(exists(".ostrel/capture-staging"));
}

// A listing after an interrupted publication gave the committed note an
// identity of its own; the retry gives it the identity the capture promised.
TEST_F(CapturePublication, ANoteListedBeforeItsOutcomeTakesThePromisedIdentity) {
  const Json request = capture_request(instance_, "listed early");
  auto stopped = publish(request, TestPermit(4));
  // Past the commit, a refused permit is an error and no longer an "unknown" result, though the
  // note already stands in the inbox.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "feed_generation_unavailable");
  ASSERT_TRUE(exists("Inbox/Feed/article.md"));
  auto listed = store_->list("Inbox/Feed");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::string promised = intent()["stableId"];
  // Without two differing identities the rest would prove nothing, as there would be none to
  // replace.
  ASSERT_NE((*listed)[0].object_ref->stable_id, promised);

  auto done = publish(request);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["objectRef"]["stableId"], promised);
  // The registry now maps the path to the promised id, in place of the one the listing gave.
  EXPECT_EQ(registry_id(root(), "Inbox/Feed/article.md"), promised);
  auto read = store_->read(promised);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "listed early");
}

TEST_F(CapturePublication, AnArtifactAskedWithOtherBytesIsAConflictAndTouchesNothing) {
  TestPermit permit;
  const auto bytes = bytes_of("first");
  // Calls the step for a single artifact directly, with no publication around it. The identity and
  // the step name "asset:x" select its record.
  auto first = capture::publish_capture_artifact(*store_, kPublication, "asset:x",
                                                 "attachments/x/x.png", bytes, permit);
  ASSERT_TRUE(first) << first.error();
  auto again = capture::publish_capture_artifact(*store_, kPublication, "asset:x",
                                                 "attachments/x/x.png", bytes, permit);
  ASSERT_TRUE(again);
  // The repeat returns an equal result, as the record and the bytes agree.
  EXPECT_EQ(*again, *first);
  auto other = capture::publish_capture_artifact(*store_, kPublication, "asset:x",
                                                 "attachments/x/x.png", bytes_of("second"), permit);
  ASSERT_FALSE(other);
  // The step is bound to the bytes it was first asked with, so a second content under the same
  // name is refused before the placed file is touched.
  EXPECT_EQ(other.error(), "capture_artifact_conflict");
  EXPECT_EQ(read_file(dir_ / "attachments/x/x.png"), "first");
}

TEST_F(CapturePublication, TheCaptureIdentityIsMadeDurableThroughThePermit) {
  TempDir fresh;
  // Opened directly, because the test needs a vault whose identity has not yet been saved to disk.
  auto opened = DocumentStore::open(fresh.path());
  ASSERT_TRUE(opened);
  auto& store = **opened;
  TestPermit refusing(1);
  auto refused = capture::ensure_capture_identity(store, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "feed_generation_unavailable");
  // The permit is asked before the registry is written, so a refusal leaves no file.
  EXPECT_FALSE(fs::exists(fresh / ".ostrel/objectref-registry.json"));
  ASSERT_TRUE(capture::ensure_capture_identity(store, TestPermit()));
  EXPECT_TRUE(fs::exists(fresh / ".ostrel/objectref-registry.json"));
  auto status = capture::capture_publication_status(store, kPublication);
  ASSERT_TRUE(status);
  // A publication nobody has asked for is an empty answer, while a malformed identity below is an
  // error.
  EXPECT_FALSE(*status);
  auto bad = capture::capture_publication_status(store, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "capture_id_invalid");
}

// What a listener of the store records: the notes it is told of with their
// text, the files by path, and whether it ever had to read one back.
class RecordingHooks final : public StoreListener {
 public:
  void upsert_after_mutation(DocumentStore&, std::string_view rel_path) override {
    files.emplace_back(rel_path);
  }
  void written_after_mutation(DocumentStore&, const WrittenDocument& written) override {
    // Copied into strings of its own, so the record does not depend on what the caller passed once
    // the call is over.
    notes.push_back(
        {std::string(written.stable_id), std::string(written.rel_path), std::string(written.text)});
  }
  // One entry per note, holding stable id, path and text in that order.
  std::vector<std::vector<std::string>> notes;
  std::vector<std::string> files;
};

TEST(CapturePublicationListeners, HearOfTheNoteWithItsTextAndOfItsImagesOnce) {
  TempDir dir;
  // Shared with the store, so the test can read the records while the store keeps using the
  // listener.
  auto hooks = std::make_shared<RecordingHooks>();
  auto store = DocumentStore::open(dir.path(), {hooks});
  ASSERT_TRUE(store);
  // The store was opened without the capture helper, so the vault identity is made durable here
  // before the request names it.
  ASSERT_TRUE((*store)->ensure_identity_persisted());
  const Json request =
      capture_request((*store)->vault_instance_id(), "# 标题\n<img src=\"hero\">\n",
                      Json::array({asset("hero", "image/png", png_bytes(64))}));
  auto done = capture_publication(**store, request, TestPermit());
  ASSERT_TRUE(done) << done.error();
  const std::string id = (*done)["objectRef"]["stableId"];
  const std::string hero = (*done)["assets"][0]["relPath"];
  ASSERT_EQ(hooks->notes.size(), 1u);
  EXPECT_EQ(hooks->notes[0], (std::vector<std::string>{id, "Inbox/Feed/article.md",
                                                       "# 标题\n<img src=\"" + hero + "\">\n"}));
  // Only the image is announced by path. The note is reported once, together with its text, and
  // not a second time as a file.
  EXPECT_EQ(hooks->files, std::vector<std::string>{hero});

  // A repeat answered from the stored outcome placed nothing new.
  ASSERT_TRUE(capture_publication(**store, request, TestPermit()));
  // Listeners would otherwise process the same note again each time a client repeats its request.
  EXPECT_EQ(hooks->notes.size(), 1u);
  EXPECT_EQ(hooks->files.size(), 1u);
}

}  // namespace
}  // namespace ostrel::kb
