// The feed owner's requests in process, over a real feed store and a real
// vault: dispatch, fence and drain; agent tool jobs checked against the
// binding and the authorisation, run once per invocation id (a second
// request for a running id is refused; a finished one is retired),
// cancelled before they start or while they run; the four tools confined to
// the proof's signal and revision; a capture by the agent into the approved
// vault; the target proof.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "apps/desktop/feeds/feed_bridge.hpp"
#include "apps/desktop/feeds/feed_rpc.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/registered_vault.hpp"
#include "contexts/feed/application/service.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::feeds {
namespace {

using feed::FeedService;
namespace fs = std::filesystem;

// Runs a FeedBridge over a temporary data directory and compares its answers and error strings
// exactly. The fixture registers a vault, creates the bridge, activates it with this binding,
// waits for the scheduler's tick and saves one clip, in that order. Tests build requests with
// job(), whose authorisation matches the binding by default, and then spoil one part to see which
// refusal comes back. Signal revisions link the steps: proof_for() reads the current one, and a
// write to the signal can make an earlier proof stale. The store's opener, the event sink and the
// test thread share one mutex.
constexpr char kBinding[] =
    R"(["ostrel.feed","ostrel.feed.surface.feed","feed","sha256:ab",3,"fence-3","epoch-1"])";

class FeedOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "vault");
    auto vault = desktop::testing::register_vault(dir.path() / "data", dir.path() / "home",
                                                  dir.path() / "vault");
    ASSERT_TRUE(vault);
    vaults = vault->capture;
    recent = vault->recent_id;
    FeedApp app;
    app.vaults = [this] { return vaults; };
    // Keeps the event names only, in order of arrival; the payload is dropped. The lock is needed
    // because a bridge thread may emit while the test thread reads the list through take_events().
    app.emit = [this](std::string_view event, const core::OrderedJson&) {
      std::lock_guard lock(mutex);
      events.emplace_back(event);
    };
    // The bridge calls this opener when it needs the store. With hold_open set it reports
    // `opening` and sleeps until the flag is cleared, which lets a test freeze a job at a known
    // point. The wait gives the mutex up while it sleeps, so the test can still lock it to clear
    // the flag.
    bridge = FeedBridge::create(dir.path() / "data", app, [this](const fs::path& d) {
      std::unique_lock lock(mutex);
      if (hold_open) {
        opening = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold_open; });
      }
      return feed::open_feed_owner(d);
    });
    // The activation expires 600'000 ms, ten minutes, from now, so it outlasts the test's own
    // waits, which are bounded at 60 seconds.
    bridge->activation(FeedActivation{kBinding, *system_millis() + 600'000});
    // The scheduler's first tick runs at once with a permit of its own; the
    // tests start once it has ended and the thread sleeps.
    auto tick = bridge->tick_scheduler_now(std::chrono::seconds(60));
    ASSERT_TRUE(tick) << tick.error();
    // The script element is there on purpose: the read and capture tests check that it is gone
    // from what the agent and the note receive, while the bold text survives.
    signal = clip("Harbour notes", "<p>The tide <b>turned</b>.</p><script>x()</script>");
  }
  // The result is dropped because a test may have fenced the bridge already, as the dispatch test
  // does.
  void TearDown() override { (void)bridge->fence(); }

  // A saved web clip in the store; its id.
  std::string clip(const std::string& title, const std::string& html) {
    auto permit = bridge->gate().permit();
    auto service = bridge->service(*permit);
    // The counter gives every clip its own preview id and address, preview-1, preview-2 and so on,
    // so a second clip in one test is a separate item and not a repeat of the first.
    const std::string preview = "preview-" + std::to_string(++clips);
    auto& repository = (*service)->repository();
    // A clip takes two commits under one permit: the first stores the preview, the second confirms
    // it by id and yields the signal. Both go straight to the repository, past the bridge's
    // requests, so no event is announced for them.
    EXPECT_TRUE(repository.commit("feed.web_clip.preview.store",
                                  {{"id", preview},
                                   {"preview",
                                    {{"title", title},
                                     {"url", "https://example.org/" + preview},
                                     {"contentHtml", html},
                                     {"siteName", "Example"}}},
                                   {"imageSources", Json::array()}},
                                  *permit));
    auto made = repository.commit("feed.web_clip.confirm", {{"previewId", preview}}, *permit);
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["id"].get<std::string>() : std::string();
  }
  // Reads the signal afresh on every call, so the revision is the one in the store at that moment.
  // A failed read marks the test as failed and gives a null Json. It needs a permit and the
  // service, and so opens a closed store.
  Json current(const std::string& id) {
    auto permit = bridge->gate().permit();
    auto service = bridge->service(*permit);
    auto read = (*service)->read("feed.signal.get", {{"id", id}}, *permit);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : Json();
  }
  // An execute request for `tool` as the runtime sends it.
  Json job(const std::string& id, const std::string& tool, const Json& input, Json proof,
           const std::string& expires = "2099-01-01T00:00:00Z") {
    // The authorisation carries this pair as compact JSON text inside a string, not as an array,
    // hence the dump below.
    const Json capability_ref = Json::array({"ostrel.feed.surface.feed", tool});
    // The invocation id, digest and handle stand in both halves, and the checks compare them. The
    // dependency follows `generation`: 3 gives "fence-3", which agrees with kBinding. A test that
    // binds another generation must set the field before it calls this.
    return Json{{"request",
                 {{"invocationId", id},
                  {"payloadDigest", "sha256:input"},
                  {"opaqueHandle", "handle-1"},
                  {"input", input}}},
                {"authorization",
                 {{"hostEpoch", "epoch-1"},
                  {"invocationId", id},
                  {"inputDigest", "sha256:input"},
                  {"opaqueHandle", "handle-1"},
                  {"expiresAt", expires},
                  {"capabilityRef", *core::dump_compact(capability_ref)},
                  {"dependency",
                   {{"contentDigest", "sha256:ab"},
                    {"generation", generation},
                    {"fenceToken", "fence-" + std::to_string(generation)},
                    {"capabilityId", tool}}}}},
                {"proof", std::move(proof)}};
  }
  Json proof_for(const std::string& id) {
    return Json{{"sourceSignalId", id}, {"sourceVersion", current(id)["revision"]}};
  }
  Reply execute(const Json& request) { return bridge->owner_request("feed.tool.execute", request); }
  // Empties the list as it returns it, so the next call sees only events emitted since this one.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  // Declared first and so destroyed last: the directory is still there when the fixture lets go of
  // the bridge whose store lies in it.
  testing::TempDir dir;
  std::shared_ptr<KnowledgeCapturePort> vaults;
  std::shared_ptr<FeedBridge> bridge;
  std::string recent, signal;
  int clips = 0;
  int generation = 3;
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex` and signalled through `changed`. The test sets hold_open;
  // the opener answers with opening.
  bool hold_open = false, opening = false;
  std::vector<std::string> events;
};

TEST_F(FeedOwner, DispatchReadinessFenceAndDrain) {
  EXPECT_EQ(
      *bridge->owner_request("feed.ready", Json::object()),
      (Json{{"ready", true}, {"feedContractVersion", 1}, {"knowledgeCaptureContractVersion", 1}}));
  // An empty FeedApp has no vaults callback, so the owner cannot report itself ready.
  auto without = FeedBridge::create(dir.path() / "other", FeedApp{});
  EXPECT_EQ(without->owner_request("feed.ready", Json::object()).error(),
            "feed_dependency_unavailable");
  // The next three refusals separate two checks. An unknown operation without an operationId is
  // invalid; the same one with a text id is denied; a known operation with the number 7 as its id
  // is invalid again.
  EXPECT_EQ(bridge->owner_request("feed.other", Json::object()).error(),
            "feed_owner_operation_invalid");
  EXPECT_EQ(bridge->owner_request("feed.other", {{"operationId", "o1"}}).error(),
            "feed_owner_operation_denied");
  EXPECT_EQ(bridge->owner_request("feed.fence", {{"operationId", 7}}).error(),
            "feed_owner_operation_invalid");
  auto fenced = bridge->owner_request("feed.fence", {{"operationId", "o2"}});
  ASSERT_TRUE(fenced) << fenced.error();
  EXPECT_EQ((*fenced)["blocked"], true);
  EXPECT_EQ((*fenced)["operationId"], "o2");
  EXPECT_TRUE((*fenced)["pending"].is_number_unsigned());
  // The scheduler thread is asleep at this point. The drain has to end it within the thirty
  // seconds allowed, and scheduler_running() must be false afterwards. The receipt is named after
  // the drain's own id, o3, not the fence's o2.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(*bridge->owner_request("feed.drain", {{"operationId", "o3"}}),
            (Json{{"databaseHandles", 0},
                  {"jobs", 0},
                  {"pending", 0},
                  {"receiptRef", "native-feed-drain:o3"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(*bridge->scheduler_running());
}

// What the window (feed_rpc), the runtime (the owner request) and the agent
// (its context read) are answered when the feed core refuses, to the byte.
TEST_F(FeedOwner, CoreRefusalsReachEveryCallerWordForWord) {
  // The same values as in kBinding, spelled as named fields, which is the form a window session is
  // opened with.
  const Json tuple{{"sourceDigest", "sha256:ab"},
                   {"bindingGeneration", 3},
                   {"fenceToken", "fence-3"},
                   {"hostEpoch", "epoch-1"}};
  auto opened = feed_rpc(*bridge, "main", "feed.session.open", {{"activeTuple", tuple}}, nullptr);
  ASSERT_TRUE(opened) << opened.error();
  const Json session = (*opened)["sessionRef"];
  const Json revision = current(signal)["revision"];
  struct Case {
    const char* method;
    Json input;
    const char* error;
  };
  // The clip starts out saved, which is why "later" is an illegal move for it. For a missing or
  // wrongly typed input the error names the key: signalIds given as 3 yields feed_input_list, a
  // missing id yields feed_input_id. The last row is the store's own wording, passed on without a
  // feed_ code.
  const Case cases[] = {
      {"feed.triage.apply",
       {{"signalId", signal}, {"action", "later"}},
       "illegal state transition: saved \u2192 later"},
      {"feed.triage.apply", {{"signalId", "nope"}, {"action", "save"}}, "signal not found: nope"},
      {"feed.triage.apply", {{"signalId", signal}, {"action", "jump"}}, "feed_triage_invalid"},
      {"feed.triage.apply",
       {{"signalId", signal}, {"action", "save"}, {"expectedRevision", "r-old"}},
       "feed_agent_source_changed"},
      {"feed.triage.batch",
       {{"signalIds", Json(std::vector<std::string>(501, "x"))}, {"action", "save"}},
       "feed_batch_limit"},
      {"feed.signal.delete", {{"signalIds", 3}}, "feed_input_list"},
      {"feed.signal.get", Json::object(), "feed_input_id"},
      {"feed.signal.get", {{"id", "nope"}}, "feed_signal_not_found"},
      {"feed.dedup.group", Json::object(), "feed_input_signalId"},
      {"feed.subscription.update", {{"id", "s"}, {"patch", {{"paused", 1}}}}, "feed_input_paused"},
      {"feed.subscription.create",
       {{"input", {{"title", "T"}, {"url", "ftp://example.org/feed"}}}},
       "feed_url_invalid"},
      {"feed.fetch.refresh_one", Json::object(), "feed_input_subscriptionId"},
      {"feed.fetch.refresh_one", {{"subscriptionId", "nope"}}, "query returned no rows"},
  };
  for (const auto& c : cases) {
    // Copied because the session reference must be added; the failure message prints the case's
    // input without it.
    Json input = c.input;
    input["sessionRef"] = session;
    auto result = feed_rpc(*bridge, "main", c.method, input, nullptr);
    ASSERT_FALSE(result) << c.method << " " << c.input.dump();
    EXPECT_EQ(result.error(), c.error) << c.method << " " << c.input.dump();
  }

  EXPECT_EQ(execute(job("pin-triage", "feed.triage",
                        {{"signalId", signal}, {"expectedRevision", revision}, {"action", "later"}},
                        proof_for(signal)))
                .error(),
            "illegal state transition: saved \u2192 later");
  // The proof names the unknown signal too. With a proof for another signal the scope check would
  // refuse first, and the core's own not-found answer would never be seen.
  EXPECT_EQ(execute(job("pin-read", "feed.read", {{"signalId", "nope"}},
                        {{"sourceSignalId", "nope"}, {"sourceVersion", revision}}))
                .error(),
            "feed_signal_not_found");
  EXPECT_EQ(bridge->read_context("nope").error(), "feed_signal_not_found");
  EXPECT_EQ(current(signal)["status"], "saved");

  // A failure of the store below a method reaches the window as its
  // database error text.
  {
    auto permit = bridge->gate().permit();
    ASSERT_TRUE(permit);
    auto service = bridge->service(*permit);
    ASSERT_TRUE(service);
    // Reaches below the repository interface to the SQLite connection. The item is put in group
    // 'g' and the members table dropped, so the following feed.dedup.group fails inside the
    // database and not in a check on its input.
    auto* store = dynamic_cast<feed::SqliteFeedRepository*>(&(*service)->repository());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store
                    ->with_connection([&](core::Database& db) {
                      return db
                          .exec(("UPDATE signals SET duplicate_group = 'g' WHERE id = '" + signal +
                                 "'; DROP TABLE dedup_members")
                                    .c_str())
                          .has_value();
                    })
                    .value_or(false));
  }
  auto broken = feed_rpc(*bridge, "main", "feed.dedup.group",
                         {{"signalId", signal}, {"sessionRef", session}}, nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "database error: no such table: dedup_members");
}

TEST_F(FeedOwner, ToolJobsAreCheckedAndRunOnce) {
  const Json read_input{{"signalId", signal}};
  struct Case {
    const char* what;
    // Spoils one field of a request that is otherwise valid, so the refusal can only come from
    // that field.
    std::function<void(Json&)> change;
    const char* error;
  };
  // A value that disagrees with the binding or the request counts as changed; an expiry in the
  // wrong format or a capability reference for another tool counts as invalid. The generation is
  // not converted: the text "3" is refused although the number 3 would match.
  const Case cases[] = {
      {"generation", [](Json& j) { j["authorization"]["dependency"]["generation"] = 4; },
       "feed_agent_authorization_changed"},
      {"generation as text", [](Json& j) { j["authorization"]["dependency"]["generation"] = "3"; },
       "feed_agent_authorization_changed"},
      {"invocation", [](Json& j) { j["authorization"]["invocationId"] = "other"; },
       "feed_agent_authorization_changed"},
      {"digest", [](Json& j) { j["request"]["payloadDigest"] = "sha256:else"; },
       "feed_agent_authorization_changed"},
      {"expiry", [](Json& j) { j["authorization"]["expiresAt"] = "2099-01-01 00:00:00"; },
       "feed_agent_authorization_invalid"},
      {"capability ref",
       [](Json& j) { j["authorization"]["capabilityRef"] = R"(["ostrel.feed.surface.feed","x"])"; },
       "feed_agent_authorization_invalid"},
  };
  // Every case gets a new invocation id, so none can be refused merely because its id was used
  // before.
  int n = 0;
  for (const auto& c : cases) {
    Json request = job("inv-" + std::to_string(++n), "feed.read", read_input, proof_for(signal));
    c.change(request);
    EXPECT_EQ(execute(request).error(), c.error) << c.what;
  }
  // Expired: the checks pass, the permit refuses, and the id is retired.
  const Json expired =
      job("inv-expired", "feed.read", read_input, proof_for(signal), "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(execute(expired).error(), "feed_agent_authorization_expired");
  EXPECT_EQ(execute(expired).error(), "feed_agent_invocation_retired");

  auto read = execute(job("inv-read", "feed.read", read_input, proof_for(signal)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["id"], signal);
  EXPECT_EQ((*read)["complete"], true);
  EXPECT_EQ((*read)["content"].get<std::string>().find("<script"), std::string::npos);
  ASSERT_EQ((*read)["captureTargets"].size(), 1u);
  EXPECT_EQ((*read)["captureTargets"][0]["recentId"], recent);
  // A read announces nothing, and neither did the clip saved in SetUp.
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(execute(job("inv-read", "feed.read", read_input, proof_for(signal))).error(),
            "feed_agent_invocation_retired");
  // Cancelling a finished id succeeds but the answer has no `cancelled` member, unlike the cancel
  // of an id that has not run yet, just below.
  EXPECT_EQ(*bridge->owner_request("feed.tool.cancel", {{"operationId", "inv-read"}}),
            (Json{{"operationId", "inv-read"}, {"remainingCount", 0}}));

  // Cancelled before it ran: refused when it starts.
  EXPECT_EQ(*bridge->owner_request("feed.tool.cancel", {{"operationId", "inv-early"}}),
            (Json{{"cancelled", true}, {"operationId", "inv-early"}, {"remainingCount", 0}}));
  EXPECT_EQ(execute(job("inv-early", "feed.read", read_input, proof_for(signal))).error(),
            "feed_agent_cancelled");
  EXPECT_EQ(bridge->owner_request("feed.tool.cancel", {{"operationId", 3}}).error(),
            "feed_agent_invocation_invalid");

  // Triage changes the item and announces it.
  const Json revision = current(signal)["revision"];
  auto triaged =
      execute(job("inv-triage", "feed.triage",
                  {{"signalId", signal}, {"expectedRevision", revision}, {"action", "unsave"}},
                  proof_for(signal)));
  ASSERT_TRUE(triaged) << triaged.error();
  EXPECT_EQ(take_events(), (std::vector<std::string>{"ostrel-feed-signals-changed",
                                                     "ostrel-feed-subscriptions-changed"}));
  EXPECT_EQ(current(signal)["status"], "unseen");
}

TEST_F(FeedOwner, ARunningIdIsRefusedAndACancelWaitsForIt) {
  // The store closed, so the job's first permit opens it again and blocks
  // there while the id is active.
  (void)bridge->owner_request("feed.fence", {{"operationId", "f"}});
  (void)bridge->owner_request("feed.drain", {{"operationId", "d"}});
  // Bound at the gate alone: no scheduler races the job to the store.
  generation = 4;
  ASSERT_TRUE(bridge->gate().activate(
      R"(["ostrel.feed","ostrel.feed.surface.feed","feed","sha256:ab",4,"fence-4","epoch-1"])",
      *system_millis() + 600'000));
  // The proof is written by hand because proof_for() would open the store itself, and the job
  // would then no longer block in the opener. The version "x" never matters: the job ends as
  // cancelled.
  const Json request = job("inv-slow", "feed.read", {{"signalId", signal}},
                           Json{{"sourceSignalId", signal}, {"sourceVersion", "x"}});
  {
    // Must be set before the job starts, or the opener could run through without stopping.
    std::lock_guard lock(mutex);
    hold_open = true;
  }
  auto first = std::async(std::launch::async, [&] { return execute(request); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [this] { return opening; }));
  }
  // Runs on the test thread while the store is still held, so the refusal has to come before any
  // access to the store; otherwise this call would block too.
  EXPECT_EQ(execute(request).error(), "feed_agent_invocation_active");
  auto cancel = std::async(std::launch::async, [&] {
    return bridge->owner_request("feed.tool.cancel", {{"operationId", "inv-slow"}});
  });
  // The cancel waits for the job; once it has asked, let the job go on.
  {
    // Nothing signals `changed` when a cancel is recorded, so this polls every 5 ms, for 60
    // seconds at most. The wait also releases the mutex between the looks.
    std::unique_lock lock(mutex);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!bridge->cancel_requested("inv-slow").value_or(false) &&
           std::chrono::steady_clock::now() < end)
      changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(bridge->cancel_requested("inv-slow").value_or(false));
  // A zero wait only asks for the state: timeout means the cancel has not answered while its job
  // is still blocked.
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    hold_open = false;
  }
  changed.notify_all();
  EXPECT_EQ(first.get().error(), "feed_agent_cancelled");
  EXPECT_EQ(*cancel.get(),
            (Json{{"cancelled", true}, {"operationId", "inv-slow"}, {"remainingCount", 0}}));
  EXPECT_EQ(execute(request).error(), "feed_agent_invocation_retired");
}

TEST_F(FeedOwner, ToolsStayInTheProofsScope) {
  // Revisions are random hex; one of digits alone shows that the number
  // with the same digits is another version.
  ASSERT_EQ(testing::sqlite(
                dir.path() / "data" / "feed" / "feed.sqlite",
                "UPDATE feed_signal_versions SET revision='4021' WHERE signal_id='" + signal + "'")
                .code,
            0);
  // Taken after the update above, so it carries the revision 4021 as text.
  const Json proof = proof_for(signal);
  ASSERT_EQ(proof["sourceVersion"], "4021");
  const Json revision = proof["sourceVersion"];
  const std::string other = clip("Other", "<p>Other</p>");
  struct Case {
    const char* tool;
    Json input;
    Json proof;
    const char* error;
  };
  Json number_version = proof;
  number_version["sourceVersion"] = std::stoll(revision.get<std::string>());
  // The three feed.other rows fix the order of the checks: a foreign signal is refused for scope,
  // then an old revision for its source, and only a request that passes both learns that the tool
  // does not exist.
  const Case cases[] = {
      {"feed.read", {{"signalId", signal}}, Json::object(), "feed_agent_source_required"},
      {"feed.read", {{"signalId", signal}}, number_version, "feed_agent_source_changed"},
      {"feed.read", {{"signalId", other}}, proof, "feed_agent_scope_denied"},
      {"feed.refresh", {{"subscriptionId", "sub-else"}}, proof, "feed_agent_scope_denied"},
      {"feed.triage",
       {{"signalId", signal}, {"expectedRevision", "0"}},
       proof,
       "feed_agent_source_changed"},
      {"feed.capture",
       {{"signalId", signal}, {"expectedRevision", revision}},
       proof,
       "capture_target_invalid"},
      {"feed.other",
       {{"signalId", signal}, {"expectedRevision", revision}},
       proof,
       "feed_agent_tool_unavailable"},
      {"feed.other",
       {{"signalId", other}, {"expectedRevision", revision}},
       proof,
       "feed_agent_scope_denied"},
      {"feed.other",
       {{"signalId", signal}, {"expectedRevision", "0"}},
       proof,
       "feed_agent_source_changed"},
  };
  int n = 0;
  for (const auto& c : cases)
    EXPECT_EQ(execute(job("scope-" + std::to_string(++n), c.tool, c.input, c.proof)).error(),
              c.error)
        << c.tool << " " << c.input.dump();
  EXPECT_EQ(current(signal)["status"], "saved");

  // Read of long content: 12000 characters are complete, 12001 are not.
  for (const std::size_t length : {std::size_t{12000}, std::size_t{12001}}) {
    std::string text;
    // The letter takes two bytes in UTF-8, so the limit is shown to count characters: 12000 of
    // them are 24000 bytes and complete, while 12001 are cut back to the same 24000 bytes and
    // marked incomplete.
    for (std::size_t i = 0; i < length; ++i) text += "\xC3\xA9";
    const std::string id = clip("Long", text);
    auto read = execute(
        job("long-" + std::to_string(length), "feed.read", {{"signalId", id}}, proof_for(id)));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["complete"], length == 12000);
    EXPECT_EQ((*read)["content"].get<std::string>().size(), 24000u);
  }
}

TEST_F(FeedOwner, TheAgentCapturesIntoTheApprovedVaultOnce) {
  auto proof = bridge->target_proof(recent);
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ((*proof)["recentId"], recent);
  EXPECT_EQ((*proof)["name"], "vault");
  EXPECT_TRUE((*proof)["vaultInstanceId"].is_string());
  Json scope = proof_for(signal);
  // The approval names the vault by its recent id and by its instance id, so a different vault
  // under the same recent id does not pass.
  scope["target"] = Json{{"recentId", recent}, {"vaultInstanceId", (*proof)["vaultInstanceId"]}};
  const Json input{
      {"signalId", signal}, {"expectedRevision", scope["sourceVersion"]}, {"recentId", recent}};
  auto captured = execute(job("cap-1", "feed.capture", input, scope));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ((*captured)["status"], "completed");
  EXPECT_EQ(take_events().size(), 2u);
  std::size_t notes = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "vault" / "Inbox" / "Feed")) {
    ++notes;
    const Json front = testing::front_matter(entry.path());
    EXPECT_EQ(front["site_name"], "Example");
    EXPECT_EQ(front["source_app"], "web_clip");
    // The clip's HTML is Markdown in the note, its script gone.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\n\nThe tide **turned**.\n"), std::string::npos) << text;
    EXPECT_EQ(entry.path().filename(), "Harbour notes.md");
  }
  EXPECT_EQ(notes, 1u);
  // The capture changed the item: the agent's view of it is stale now.
  EXPECT_EQ(execute(job("cap-2", "feed.capture", input, scope)).error(),
            "feed_agent_source_changed");
  // An approval for another vault instance is refused.
  Json fresh = proof_for(signal);
  // Only the instance id is wrong here. The revision was read again after the first capture, so
  // staleness cannot be what refuses the request.
  fresh["target"] = Json{{"recentId", recent}, {"vaultInstanceId", "vault-replaced"}};
  Json again = input;
  again["expectedRevision"] = fresh["sourceVersion"];
  EXPECT_EQ(execute(job("cap-3", "feed.capture", again, fresh)).error(),
            "capture_approved_target_changed");
  // With the approved target restored, the capture under a new invocation id succeeds but is
  // recognised as a repeat, and the folder still holds one note.
  fresh["target"] = scope["target"];
  auto repeated = execute(job("cap-4", "feed.capture", again, fresh));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["idempotentHit"], true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "vault" / "Inbox" / "Feed"),
                          fs::directory_iterator()),
            1);
  // A vault missing from the list is named after its recent id.
  auto missing = bridge->target_proof("rv-missing");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace ostrel::desktop::feeds
