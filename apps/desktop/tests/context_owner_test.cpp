/*
 * Drives context_owner_request with JSON requests and checks the answers and error codes it gives
 * for vault, feed and reader sources. The fixture builds a real vault in a temporary directory and
 * wires it into a ContextOwners value, which single tests extend with a feed or reader bridge or
 * another activation callback. Requests mostly go through ask, which wraps a source made by
 * publication; one test sends them through a launched Bridge and a scripted host instead. Tests
 * change files on disk between requests to make earlier cursors and revisions go stale, so the
 * order of steps within a test matters.
 */
#include "apps/desktop/agent/services/context_owner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/desktop/feeds/feed_bridge.hpp"
#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/knowledge/tabra_sources.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "contexts/feed/application/service.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the byte count the same on each platform, so "alpha" is five bytes. The stream
// is a temporary that closes at the end of its statement, so the text is written out before the
// next request looks at the file. An existing file is replaced.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Googletest builds a new fixture for each test, so files added or removed by one test do not
// reach the next.
class ContextOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "vault";
    write_file(root / "a.md", "alpha");
    write_file(root / "Deck.DOCX", "docx-bytes");
    write_file(root / "notes" / "n1.txt", "note one");
    // These 130 files and the three above make 133 documents, enough to overflow a page of 128 and
    // leave five for a second one. The zero padding makes text order agree with number order: f002
    // comes before f010.
    for (int i = 0; i < 130; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "bulk/f%03d.txt", i);
      write_file(root / name, "bulk " + std::to_string(i));
    }
    // The home and data directories sit beside the vault, not inside it, so nothing stored there
    // adds to the 133 documents the tests count.
    fs::create_directories(dir.path() / "home");
    vaults = knowledge::OpenVaults::create(dir.path() / "data", dir.path() / "home");
    owners.vaults = vaults;
    auto entry = vaults->register_vault(root);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an empty
    // recent_id.
    ASSERT_TRUE(entry) << entry.error().code_text();
    recent_id = entry->recent_id;
    // Each surface answers with its own activation text. A surface not named here, such as
    // "reader", fails with source_unavailable, and one of the tests below counts on that.
    owners.activation = [this](std::string_view surface) -> Result<std::string> {
      if (surface == "knowledge") return std::string("knowledge-embedded/v1");
      if (surface == "note") return note_activation;
      return core::fail(std::string("source_unavailable"));
    };
  }

  // Builds a source that lies in the registered vault by default. For the vault itself, callers
  // pass recent_id as the object too, so rootRef and objectRef are equal.
  Json publication(const std::string& kind, const std::string& object,
                   const std::string& surface = "knowledge") const {
    Json out{{"surface", surface},   {"rootRef", recent_id}, {"objectRef", object},
             {"parentRef", nullptr}, {"kind", kind},         {"paneRef", "p"},
             {"title", "t"},         {"text", ""},           {"complete", true}};
    // Only folders get an origin here; tests that send a selection set it themselves, together
    // with the read mode and range.
    if (kind == "folder") out["origin"] = "explicit";
    return out;
  }
  // The activation key is left out unless a value is given, so a request without one differs from
  // a request with a wrong one. The source may be null for operations that need none, as
  // releaseTabra shows.
  Result<Json> ask(const std::string& operation, const Json& source, Json object = Json::object(),
                   std::optional<std::string> activation = std::nullopt) {
    Json request{{"requestId", "r"},
                 {"operation", operation},
                 {"publication", source},
                 {"object", std::move(object)}};
    if (activation) request["activation"] = *activation;
    return context_owner_request(owners, request, "gen");
  }
  // Every document of the vault, walking the pages.
  std::vector<Json> walk_vault() {
    // Feeds each nextCursor into the next request until it comes back null. For the fixture's
    // vault that means two pages, 128 documents and then 5. The limit of ten pages ends the loop
    // if a cursor never turns null.
    std::vector<Json> all;
    Json cursor = nullptr;
    for (int pages = 0; pages < 10; ++pages) {
      Json object = Json::object();
      if (!cursor.is_null()) object["cursor"] = cursor;
      auto page = ask("enumerate", publication("vault", recent_id), object);
      // ASSERT macros need a function that returns void, so the failure is recorded here and the
      // break below keeps the failed result from being dereferenced.
      EXPECT_TRUE(page) << page.error();
      if (!page) break;
      for (const auto& item : (*page)["objects"]) all.push_back(item);
      cursor = (*page)["nextCursor"];
      if (cursor.is_null()) break;
    }
    return all;
  }
  std::string id_of(const std::vector<Json>& items, const std::string& title) {
    for (const auto& item : items)
      if (item["title"] == title) return item["identity"]["objectRef"];
    // The failure is recorded but does not stop the caller, which carries on with an empty
    // reference.
    ADD_FAILURE() << title;
    return "";
  }

  // Declared first and so destroyed last, after the vaults and owners that work with paths beneath
  // it.
  TempDir dir;
  fs::path root;
  std::shared_ptr<knowledge::OpenVaults> vaults;
  // Passed to each request by reference, so a test can swap the activation or add feeds or a
  // reader between calls.
  ContextOwners owners;
  std::string recent_id;
  std::string note_activation = "note-activation-1";
};

TEST_F(ContextOwnerTest, AVaultScopeIsEnumeratedInPagesAndItsDocumentsRead) {
  auto first = ask("enumerate", publication("vault", recent_id));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["objects"].size(), 128U);
  EXPECT_EQ((*first)["truncated"], true);
  ASSERT_TRUE((*first)["nextCursor"].is_string());
  auto cursor = core::parse_json((*first)["nextCursor"].get<std::string>());
  ASSERT_TRUE(cursor);
  EXPECT_EQ((*cursor)["offset"], 128);
  // Parsing accepts any key order and spacing, so this pins the text itself: offset first, no
  // blanks, then the revision.
  EXPECT_EQ((*first)["nextCursor"].get<std::string>().find(R"({"offset":128,"revision":")"), 0U);

  auto items = walk_vault();
  ASSERT_EQ(items.size(), 133U);
  // The comparison is by bytes, so capitals sort before small letters. That is why "Deck.DOCX"
  // precedes "a.md" and is item 0 below.
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return a["title"].get<std::string>() < b["title"].get<std::string>();
  }));
  EXPECT_EQ(items[0]["title"], "Deck.DOCX");
  EXPECT_EQ(items[0]["identity"]["rootRef"], recent_id);
  EXPECT_EQ(items[0]["identity"]["ownerRef"], "knowledge");

  const std::string a = id_of(items, "a.md");
  Json identity{
      {"kind", "document"}, {"objectRef", a}, {"ownerRef", "knowledge"}, {"rootRef", recent_id}};
  // readObject wants the revision that the listing gave for this document. If no title matched,
  // this would stay null.
  Json revision;
  for (const auto& item : items)
    if (item["title"] == "a.md") revision = item["revision"];
  auto read = ask("readObject", publication("vault", recent_id),
                  Json{{"identity", identity}, {"revision", revision}});
  ASSERT_TRUE(read) << read.error();
  // File bytes travel as a JSON array of numbers, here 97, 108, 112, 104, 97.
  EXPECT_EQ((*read)["binary"]["bytes"], Json(std::vector<int>{'a', 'l', 'p', 'h', 'a'}));
  EXPECT_EQ((*read)["binary"]["name"], "a.md");
  EXPECT_EQ((*read)["identity"], identity);

  // A stale revision, another vault's identity, a document outside a folder.
  EXPECT_EQ(ask("readObject", publication("vault", recent_id),
                Json{{"identity", identity}, {"revision", "1:1"}})
                .error(),
            "source_stale");
  // Only the identity's root changes; the publication still names the right vault. The refusal
  // therefore comes from the two disagreeing.
  Json foreign = identity;
  foreign["rootRef"] = "another";
  EXPECT_EQ(ask("readObject", publication("vault", recent_id),
                Json{{"identity", foreign}, {"revision", revision}})
                .error(),
            "scope_denied");
  EXPECT_EQ(ask("readObject", publication("folder", "notes"),
                Json{{"identity", identity}, {"revision", revision}})
                .error(),
            "scope_denied");
  auto folder = ask("enumerate", publication("folder", "notes"));
  ASSERT_TRUE(folder);
  ASSERT_EQ((*folder)["objects"].size(), 1U);
  // Titles stay relative to the vault even when the scope is a folder, so the "notes/" prefix
  // remains.
  EXPECT_EQ((*folder)["objects"][0]["title"], "notes/n1.txt");
  EXPECT_EQ((*folder)["nextCursor"], Json());
  EXPECT_EQ((*folder)["truncated"], false);
}

TEST_F(ContextOwnerTest, CursorsDetectChangesAndBadOffsets) {
  auto first = ask("enumerate", publication("vault", recent_id));
  ASSERT_TRUE(first);
  const std::string cursor = (*first)["nextCursor"];
  auto parsed = core::parse_json(cursor).value();
  const std::string revision = parsed["revision"];
  // Sends a hand-made cursor text against the same vault, so the cases below differ only in the
  // cursor.
  const auto with = [&](const std::string& text) {
    return ask("enumerate", publication("vault", recent_id), Json{{"cursor", text}});
  };
  EXPECT_EQ(with("not json").error(), "source_stale");
  // The offset is fine but the revision is not the vault's, which counts as stale rather than
  // denied.
  EXPECT_EQ(with(R"({"offset":1,"revision":"x"})").error(), "source_stale");
  // From here the revision is the real one, so the offset decides. One that is too large,
  // negative, fractional or absent is denied.
  EXPECT_EQ(with(R"({"offset":10001,"revision":")" + revision + "\"}").error(), "scope_denied");
  EXPECT_EQ(with(R"({"offset":-1,"revision":")" + revision + "\"}").error(), "scope_denied");
  EXPECT_EQ(with(R"({"offset":1.5,"revision":")" + revision + "\"}").error(), "scope_denied");
  EXPECT_EQ(with(R"({"revision":")" + revision + "\"}").error(), "scope_denied");
  // 200 is an acceptable offset in itself but lies past the 133 documents, so the answer is stale,
  // not denied.
  EXPECT_EQ(with(R"({"offset":200,"revision":")" + revision + "\"}").error(), "source_stale");
  // A cursor that is not text is ignored.
  auto numbered = ask("enumerate", publication("vault", recent_id), Json{{"cursor", 5}});
  ASSERT_TRUE(numbered);
  EXPECT_EQ((*numbered)["objects"], (*first)["objects"]);

  // A new file changes the vault's revision, so a cursor that was good a moment ago fails. This
  // has to come last, because the cases above rely on the old revision.
  write_file(root / "added.md", "new");
  EXPECT_EQ(with(cursor).error(), "source_stale");
}

TEST_F(ContextOwnerTest, DocumentsAnswerReadMetadataAndDirectory) {
  auto items = walk_vault();
  const std::string a = id_of(items, "a.md");
  const std::string deck = id_of(items, "Deck.DOCX");
  const std::string note = id_of(items, "notes/n1.txt");

  auto read = ask("read", publication("document", a));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["complete"], true);
  EXPECT_EQ((*read)["binary"]["name"], "a.md");
  EXPECT_EQ((*read)["binary"]["bytes"].size(), 5U);

  // A DOCX document reports a revision with its name, while the exact comparison for the text file
  // below shows that it reports a name alone.
  auto docx = ask("metadata", publication("document", deck));
  ASSERT_TRUE(docx);
  EXPECT_EQ((*docx)["name"], "Deck.DOCX");
  EXPECT_TRUE((*docx)["revision"].is_string());
  auto txt = ask("metadata", publication("document", note));
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, (Json{{"name", "notes/n1.txt"}}));
  // A draft reference gets a fixed name although no such file was written to the vault.
  auto draft = ask("metadata", publication("document", "draft:abc"));
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["name"], "draft.md");

  auto directory = ask("directory", publication("vault", recent_id));
  ASSERT_TRUE(directory);
  // Both sides are made canonical because the temporary directory may be reached through a
  // symbolic link, which would make equal places differ as text.
  EXPECT_EQ(fs::canonical((*directory)["root"].get<std::string>()), fs::canonical(root));
  EXPECT_EQ(ask("directory", publication("document", a, "note")).error(), "scope_denied");
  EXPECT_EQ(ask("directory", publication("folder", "notes")).error(), "scope_denied");

  // A selection is checked as the document it came from.
  Json selection = publication("selection", a);
  selection["origin"] = "explicit";
  selection["readMode"] = "visible-buffer";
  selection["text"] = "alp";
  // The version "v1" matches no revision of the file, yet validation passes: for a vault selection
  // it is not compared. The feed test below shows the opposite for articles.
  selection["selection"] = Json{{"rangeRef", "r1"}, {"sourceVersion", "v1"}};
  auto validated = ask("validate", selection);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(*validated, Json());
  // This reference has the right form but names no document.
  selection["objectRef"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(ask("validate", selection).error(), "source_unavailable");
}

TEST_F(ContextOwnerTest, SourcesAreCheckedBeforeAndActivationsCompared) {
  auto items = walk_vault();
  const std::string a = id_of(items, "a.md");
  // No operation means validate.
  auto plain = context_owner_request(
      owners, Json{{"requestId", "r"}, {"publication", publication("document", a)}}, "gen");
  ASSERT_TRUE(plain) << plain.error();
  // A successful validation carries no data, so its value is JSON null.
  EXPECT_EQ(*plain, Json());

  EXPECT_EQ(ask("read", publication("document", a, "note"), Json::object(), "old").error(),
            "scope_denied");
  EXPECT_TRUE(ask("read", publication("document", a, "note"), Json::object(), note_activation));
  // The outdated activation that made read fail is accepted by restore, which answers with the
  // current one.
  auto restored = ask("restore", publication("document", a, "note"), Json::object(), "old");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["activation"], note_activation);

  EXPECT_EQ(ask("read", publication("document", "00000000-0000-4000-8000-000000000000")).error(),
            "source_unavailable");
  EXPECT_EQ(ask("enumerate", publication("vault", "not-the-vault")).error(), "scope_denied");
  // The fixture has neither an activation for "reader" nor a reader bridge, so the source is
  // unavailable although the document exists.
  EXPECT_EQ(ask("read", publication("document", a, "reader")).error(), "source_unavailable");
  Json bad = publication("document", a);
  bad.erase("paneRef");
  EXPECT_EQ(ask("read", bad).error(), "protocol_error");
  EXPECT_EQ(ask("tally", publication("document", a)).error(), "scope_denied");

  // The run id must have UUID form, so "nope" is a malformed request. A well-formed id that holds
  // no leases is still reported as released, so releasing needs no earlier lease.
  EXPECT_EQ(ask("releaseTabra", Json(), Json{{"runId", "nope"}}).error(), "protocol_error");
  auto released =
      ask("releaseTabra", Json(), Json{{"runId", "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e"}});
  ASSERT_TRUE(released);
  EXPECT_EQ((*released)["released"], true);

  // A document that disappears while the operation runs yields nothing: the
  // second check answers for it.
  fs::remove(root / "a.md");
  EXPECT_EQ(ask("read", publication("document", a)).error(), "source_unavailable");
}

TEST_F(ContextOwnerTest, TheHostGetsOwnerRepliesThroughTheBridge) {
  auto items = walk_vault();
  const std::string a = id_of(items, "a.md");
  testing::make_runtime(dir.path(), testing::kScriptedHost);
  fs::create_directories(dir.path() / "data");
  BridgePorts ports;
  // The bridge calls the same function the other tests call directly, but passes the host's
  // generation instead of the fixed "gen".
  ports.services.owner = [this](const Json& request, const HostIdentity& host) {
    return context_owner_request(owners, request, host.generation);
  };
  auto bridge = Bridge::launch(testing::options_for(dir.path()), std::move(ports));
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE((*bridge)->initialize_startup());
  // Wraps the request in the line sent to the scripted host. The exchange itself succeeds even
  // when the owner refuses, so a refusal has to be read from ok and reason inside ownerReply.
  const auto ask_host = [&](Json request) {
    return (*bridge)->exchange("hostRequest", Json{{"line", {{"ownerRequest", request}}}}, true);
  };
  auto read = ask_host(Json{
      {"requestId", "q1"}, {"operation", "read"}, {"publication", publication("document", a)}});
  ASSERT_TRUE(read) << read.error();
  const Json& reply = (*read)["ownerReply"];
  EXPECT_EQ(reply["requestId"], "q1");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"]["binary"]["name"], "a.md");
  // Finer codes stay inside: the host learns only stale or unavailable.
  auto denied = ask_host(Json{{"requestId", "q2"},
                              {"operation", "enumerate"},
                              {"publication", publication("vault", "not-the-vault")}});
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["ownerReply"]["ok"], false);
  // Asked directly, the same request gives scope_denied, as the test above shows.
  EXPECT_EQ((*denied)["ownerReply"]["reason"], "source_unavailable");
  // The cursor is taken before the file is added and used after it, so the host's request carries
  // an outdated revision.
  auto first = ask("enumerate", publication("vault", recent_id));
  ASSERT_TRUE(first);
  write_file(root / "late.md", "late");
  auto stale = ask_host(Json{{"requestId", "q3"},
                             {"operation", "enumerate"},
                             {"publication", publication("vault", recent_id)},
                             {"object", {{"cursor", (*first)["nextCursor"]}}}});
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["ownerReply"]["reason"], "source_stale");
}

TEST(SameTabraSource, ComparesTheThreeIdentityFields) {
  const Json a{{"documentId", "d"},
               {"revisionHint", "1:2"},
               {"contentDigest", "x"},
               {"format", "md"},
               {"bytes", 3}};
  Json b = a;
  // Format and size differ here, yet the two still count as the same source. Changing the digest
  // afterwards is what separates them.
  b["format"] = "docx";
  b["bytes"] = 9;
  EXPECT_TRUE(same_tabra_source(a, b));
  b["contentDigest"] = "y";
  EXPECT_FALSE(same_tabra_source(a, b));
}

// Feed articles: the check wants root "feed-local" and a document or
// selection; a selection must name the article's current revision; the
// article is read as "# title", body and link, and named by its title.
TEST_F(ContextOwnerTest, FeedArticlesAreCheckedNamedAndRead) {
  // Replaces the fixture's callback so that only the feed surface has an activation.
  owners.activation = [](std::string_view surface) -> Result<std::string> {
    if (surface == "feed") return std::string("feed-activation");
    return core::fail(std::string("source_unavailable"));
  };
  auto feed = feeds::FeedBridge::create(dir.path() / "data", feeds::FeedApp{});
  owners.feeds = feed;
  // The time given is 600,000 milliseconds, or ten minutes, ahead of now, well beyond what the
  // test needs. The activation is set before the permit is requested below.
  feed->activation(feeds::FeedActivation{
      R"(["ostrel.feed","ostrel.feed.surface.feed","feed","sha256:ab",1,"f","e"])",
      core::unix_millis_unsigned() + 10 * 60 * 1000});
  std::string id, revision;
  {
    // The permit and service are locals of this block, so they are gone before the requests below
    // reach the feed.
    auto permit = feed->gate().permit();
    ASSERT_TRUE(permit) << permit.error();
    auto service = feed->service(*permit);
    ASSERT_TRUE(service) << service.error();
    auto& repository = (*service)->repository();
    // An article is made in two steps: the preview is stored as "p1", then confirmed by that id.
    // The confirmation returns the id and revision that the rest of the test uses.
    ASSERT_TRUE(repository.commit("feed.web_clip.preview.store",
                                  {{"id", "p1"},
                                   {"preview",
                                    {{"title", "Tide tables"},
                                     {"url", "https://example.org/tides"},
                                     {"contentHtml", "<p>High water at six.</p>"}}},
                                   {"imageSources", Json::array()}},
                                  *permit));
    auto made = repository.commit("feed.web_clip.confirm", {{"previewId", "p1"}}, *permit);
    ASSERT_TRUE(made) << made.error();
    id = (*made)["id"];
    revision = (*made)["revision"];
  }
  Json source{
      {"surface", "feed"},  {"rootRef", "feed-local"}, {"objectRef", id}, {"parentRef", nullptr},
      {"kind", "document"}, {"paneRef", "p"},          {"title", "t"},    {"text", ""},
      {"complete", true}};
  auto meta = ask("metadata", source);
  ASSERT_TRUE(meta) << meta.error();
  // The name is the article's title with ".txt" added.
  EXPECT_EQ(
      *meta,
      (Json{{"name", "Tide tables.txt"}, {"revision", revision}, {"sourceId", "__web_clip__"}}));
  auto read = ask("read", source);
  ASSERT_TRUE(read) << read.error();
  // The clip's HTML goes into the text as it stands, with its tags.
  EXPECT_EQ((*read)["text"],
            "# Tide tables\n\n<p>High water at six.</p>\n\nSource: https://example.org/tides");
  EXPECT_EQ((*read)["complete"], true);
  EXPECT_EQ(ask("directory", source).error(), "scope_denied");
  Json other_root = source;
  other_root["rootRef"] = "elsewhere";
  EXPECT_EQ(ask("validate", other_root).error(), "scope_denied");
  Json missing = source;
  missing["objectRef"] = "signal-missing";
  EXPECT_FALSE(ask("validate", missing));

  Json selection = source;
  selection["kind"] = "selection";
  selection["origin"] = "explicit";
  selection["readMode"] = "visible-buffer";
  selection["text"] = "High water";
  selection["selection"] = Json{{"rangeRef", "r1"}, {"sourceVersion", revision}};
  EXPECT_TRUE(ask("validate", selection)) << ask("validate", selection).error();
  // Adding a character gives a version that differs from the current one whatever the revision is.
  selection["selection"]["sourceVersion"] = revision + "0";
  EXPECT_EQ(ask("validate", selection).error(), "source_stale");
  // Content of blanks alone counts as empty, so the summary takes its place. A missing title or
  // link leaves its spot empty but keeps the surrounding text.
  EXPECT_EQ(feed_article_text(Json{{"content", "  "}, {"summary", "s"}}), "# \n\ns\n\nSource: ");
  (void)feed->fence();
}

}  // namespace
}  // namespace ostrel::desktop::agent

namespace ostrel::desktop::agent {
namespace {

// The "tabra" operation with a run lends a vault or reader document to it;
// "releaseTabra" ends the run's leases. A reader Markdown file a vault owns
// is lent at the vault's revision of it.
TEST_F(ContextOwnerTest, ATabraRunLeasesVaultAndReaderDocumentsUntilReleased) {
  // The reader keeps its store in a directory of its own beside the vault.
  auto store = reader::KnowledgeReaderStore::open(dir.path() / "reader", reader_store_neighbours());
  ASSERT_TRUE(store) << store.error();
  auto reader = std::make_shared<ReaderBridge>(*store);
  owners.reader = reader;
  // The same "d1" is passed when the file is registered with the reader further down.
  reader->set_activation("d1");
  reader->attach_vault_owner(owners.vaults);
  owners.activation = [](std::string_view surface) -> Result<std::string> {
    if (surface == "knowledge") return std::string("knowledge-embedded/v1");
    if (surface == "reader") return std::string("reader-activation");
    return core::fail(std::string("scope_denied"));
  };
  const std::string a = id_of(walk_vault(), "a.md");
  // The digest a lease must name, taken from the vault's present version of the note.
  const std::string version = *knowledge::context_tabra_version(*vaults, recent_id, a);
  constexpr const char* kRun = "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";

  auto vault_lease =
      ask("tabra", publication("document", a), Json{{"runId", kRun}, {"sourceDigest", version}});
  ASSERT_TRUE(vault_lease) << vault_lease.error();
  // The lease does not use the vault's own reference but an id derived from the vault and the
  // document. The reader finds the lent document by that id and the session.
  EXPECT_EQ((*vault_lease)["objectRef"], vault_document_id(recent_id, a));
  const std::string vault_session = (*vault_lease)["sessionId"];
  EXPECT_TRUE(reader->context_identity(vault_document_id(recent_id, a), vault_session));
  // A lease without a digest is malformed, while one whose digest does not match the file means
  // the file has changed.
  EXPECT_EQ(ask("tabra", publication("document", a), Json{{"runId", kRun}}).error(),
            "protocol_error");
  EXPECT_EQ(ask("tabra", publication("document", a),
                Json{{"runId", kRun}, {"sourceDigest", "[\"1:1\",\"sha256:00\"]"}})
                .error(),
            "reader_file_changed");
  // The object carries no run id either, yet the answer is scope_denied, so the kind of source is
  // refused before the missing id matters.
  EXPECT_EQ(ask("tabra", publication("folder", "notes")).error(), "scope_denied");

  // The same note opened in the reader, owned by its vault.
  auto opened = reader->register_pdf_path(root / "a.md", "d1");
  ASSERT_TRUE(opened) << opened.error();
  const std::string reader_id = opened->stable_id;
  // Ties the reader's document to the vault's note, which makes it the vault-owned case described
  // above.
  ASSERT_TRUE(reader->store().bind_markdown_owner(reader_id, recent_id, a));
  auto revision = reader->context_revision(reader_id);
  ASSERT_TRUE(revision) << revision.error();
  // The revision is the hash of the file's content plus a fixed ending, so it can be worked out
  // from "alpha" alone.
  EXPECT_EQ(*revision, core::content_hash(std::string_view("alpha")) + ":revision:none");
  Json reader_source{{"surface", "reader"},    {"rootRef", "reader-local"},
                     {"objectRef", reader_id}, {"parentRef", nullptr},
                     {"kind", "document"},     {"paneRef", "p"},
                     {"title", "a.md"},        {"text", ""},
                     {"complete", true}};
  // The same run now holds a second lease. This one keeps the reader's own id as its objectRef.
  auto reader_lease =
      ask("tabra", reader_source, Json{{"runId", kRun}, {"sourceDigest", *revision}},
          std::string("reader-activation"));
  ASSERT_TRUE(reader_lease) << reader_lease.error();
  EXPECT_EQ((*reader_lease)["objectRef"], reader_id);
  EXPECT_EQ(
      ask("tabra", reader_source, Json{{"runId", kRun}}, std::string("reader-activation")).error(),
      "protocol_error");

  // Releasing ends the session that worked above and also closes the run: the next request repeats
  // the digest that was accepted before and is still refused.
  ASSERT_TRUE(ask("releaseTabra", Json(), Json{{"runId", kRun}}));
  EXPECT_EQ(reader->context_identity(vault_document_id(recent_id, a), vault_session).error(),
            "source_unavailable");
  EXPECT_EQ(
      ask("tabra", publication("document", a), Json{{"runId", kRun}, {"sourceDigest", version}})
          .error(),
      "source_unavailable");
  // Edited on disk, the note has no revision the run could hold.
  write_file(root / "a.md", "alpha, edited");
  EXPECT_FALSE(reader->context_revision(reader_id));
  // A new run id is used because the first run was released and would be refused anyway. The
  // failure here therefore comes from the edited file.
  EXPECT_FALSE(
      ask("tabra", reader_source,
          Json{{"runId", "1b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e"}, {"sourceDigest", *revision}},
          std::string("reader-activation")));
}

}  // namespace
}  // namespace ostrel::desktop::agent
