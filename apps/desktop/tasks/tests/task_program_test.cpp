// Document tasks through the whole program: the real agent host, native
// host and extension runtime host, driven line by line on the headless
// backend. A vault note and a reader file are opened as task sources; a
// task begins, its events come in sequence, its job is cancelled, the task
// resumed and aborted; a source edited on disk is refused afterwards, and
// a reader PDF is no task source. With a Secret Service, the loopback
// provider's streamed answer becomes the job's text.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "apps/desktop/tests/support/task_program_support.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/network/tests/https_fake.hpp"

namespace ostrel::desktop::tasks {
namespace {

using namespace testing;

constexpr const char* kRequest = "3b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f";
constexpr const char* kRequestV1 = "3b3f1c2e-6a1d-1c8e-9f00-0a1b2c3d4e5f";

// A vault holding note.md, opened as a task source: its reader selection.
Json open_vault_selection(Program& program, const std::filesystem::path& vault) {
  program.send(Json{{"dialogAnswer", {vault.string()}}});
  const std::string recent_id =
      ok(program.call("knowledge_pick_vault", Json::object()))["recentId"];
  const Json rows = ok(program.call("knowledge_vault_list", Json{{"recentId", recent_id}}));
  std::string stable_id;
  std::string hint;
  for (const auto& row : rows)
    if (row["relPath"] == "note.md") {
      stable_id = row["objectRef"]["stableId"];
      hint = row["revisionHint"];
    }
  const std::string digest = digest_of(vault / "note.md");
  Json args{{"recentId", recent_id},
            {"stableId", stable_id},
            {"sourceVersion", hint},
            {"contentDigest", digest}};
  // A digest of the wrong form opens nothing; one of another version is a
  // changed file.
  Json bad = args;
  bad["contentDigest"] = digest.substr(0, 70);
  EXPECT_EQ(error_of(program.call("knowledge_vault_open_tabra", bad)), "unauthorized");
  bad["contentDigest"] = "sha256:" + std::string(64, '0');
  EXPECT_EQ(error_of(program.call("knowledge_vault_open_tabra", bad)), "reader_file_changed");
  const Json selection = ok(program.call("knowledge_vault_open_tabra", args));
  EXPECT_EQ(selection["title"], "note.md");
  EXPECT_EQ(selection["tabraRevisionHint"], hint + ":revision:none");
  Json out = selection;
  out["recentId"] = recent_id;
  out["vaultStableId"] = stable_id;
  return out;
}

// The same, the session id only.
std::string open_vault_note(Program& program, const std::filesystem::path& vault) {
  return open_vault_selection(program, vault).value("sessionId", std::string());
}

std::vector<std::string> event_kinds(const Json& events) {
  std::vector<std::string> kinds;
  for (const auto& event : events["events"]) kinds.push_back(event["kind"]);
  return kinds;
}

// The task's events until one satisfies `done`, read again and again.
Json events_until(Program& program, const std::string& task_id,
                  const std::function<bool(const Json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  Json events;
  while (std::chrono::steady_clock::now() < deadline) {
    events = ok(program.call("tabra_events", Json{{"taskId", task_id}, {"afterSequence", 0}}));
    for (const auto& event : events["events"])
      if (done(event)) return events;
  }
  ADD_FAILURE() << "no such event: " << events.dump().substr(0, 4000);
  return events;
}

TEST(TaskProgram, AVaultNoteTaskBeginsCancelsResumesAndAbortsAndAChangedNoteIsRefused) {
  desktop::testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "note.md", "# Note\n\nSome text to rework.\n");
  Program program(environment_for(dir.path()));
  activate_reader(program);
  const std::string session = open_vault_note(program, vault);
  ASSERT_EQ(session.size(), 32u);

  // The form checks refuse before anything reaches the host.
  const Json begin{{"sessionId", session},
                   {"kind", "revision"},
                   {"assignments", Json::array()},
                   {"requestId", kRequest}};
  program.send(Json{{"addWebview", "side"}});
  EXPECT_EQ(error_of(program.call("tabra_begin", begin, "side")), "unauthorized");
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"requestId", kRequestV1},
                                                 {"sessionId", session.substr(1)},
                                                 {"kind", "Revision"},
                                                 {"assignments", Json::object()},
                                                 {"retryOfJobId", kRequest}}) {
    Json refused = begin;
    refused[key] = value;
    EXPECT_EQ(error_of(program.call("tabra_begin", refused)), "unauthorized") << key;
  }
  Json proofread = begin;
  proofread["kind"] = "proofread";
  EXPECT_EQ(error_of(program.call("tabra_begin", proofread)), "proofread_agent_entry_required");

  const Json task = ok(program.call("tabra_begin", begin));
  const std::string task_id = task["taskId"];
  const std::string first_job = task["jobId"];
  EXPECT_EQ(task["state"], "running");
  // Without a model service the job ends at once; its events come in order.
  Json events =
      events_until(program, task_id, [](const Json& e) { return e["kind"] == "job.failed"; });
  EXPECT_EQ(event_kinds(events),
            (std::vector<std::string>{"task.started", "job.started", "job.permitted", "job.issued",
                                      "job.failed"}));
  for (std::size_t i = 0; i < events["events"].size(); ++i)
    EXPECT_EQ(events["events"][i]["sequence"], i + 1);
  // The job held a permit of the runtime and had its effect issued, both
  // granted through the desktop.
  EXPECT_EQ(events["events"][4]["payload"]["code"], "provider_unavailable");

  // Two cancels of one job at once cannot both run: each holds the job's
  // lock for its whole exchange, so at most one of the pair is refused.
  const Json cancelled = program.call("tabra_cancel", Json{{"jobId", first_job}});
  EXPECT_EQ(ok(cancelled)["jobId"], first_job);

  const Json resumed =
      ok(program.call("tabra_resume", Json{{"sessionId", session}, {"taskId", task_id}}));
  EXPECT_NE(resumed["jobId"], first_job);
  events = events_until(program, task_id, [&](const Json& e) {
    return e["kind"] == "job.failed" && e["jobId"] == resumed["jobId"];
  });
  const auto after =
      ok(program.call("tabra_events", Json{{"taskId", task_id}, {"afterSequence", 5}}));
  EXPECT_EQ(event_kinds(after),
            (std::vector<std::string>{"task.resumed", "job.started", "job.permitted", "job.issued",
                                      "job.failed"}));

  EXPECT_EQ(ok(program.call("tabra_abort", Json{{"requestId", kRequest}}))["aborted"], true);
  EXPECT_EQ(
      ok(program.call("tabra_task", Json{{"sessionId", session}, {"taskId", task_id}}))["state"],
      "aborted");
  EXPECT_EQ(ok(program.call("tabra_inspect", Json{{"sessionId", session}}))["format"], "md");
  EXPECT_TRUE(ok(program.call("tabra_templates", Json{{"action", "list"}})).contains("templates"));
  EXPECT_EQ(error_of(program.call("tabra_templates", Json{{"action", "List"}})), "unauthorized");
  EXPECT_EQ(error_of(program.call(
                "tabra_choose", Json{{"jobId", first_job}, {"revision", 0}, {"choice", nullptr}})),
            "unauthorized");

  // The note edited on disk: nothing about it reaches the host any more.
  write_text(vault / "note.md", "# Note\n\nEdited elsewhere.\n");
  EXPECT_EQ(error_of(program.call("tabra_task", Json{{"sessionId", session}, {"taskId", task_id}})),
            "reader_file_changed");
  Json again = begin;
  again["requestId"] = "4c4f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f";
  EXPECT_EQ(error_of(program.call("tabra_begin", again)), "reader_file_changed");
  EXPECT_TRUE(program.finish());
}

TEST(TaskProgram, AReaderFileIsATaskSourceAndAReaderPdfIsNot) {
  desktop::testing::TempDir dir;
  write_text(dir.path() / "files" / "draft.md", "draft text\n");
  write_text(dir.path() / "files" / "paper.pdf", "%PDF-1.4\n%%EOF\n");
  Program program(environment_for(dir.path()));
  activate_reader(program);
  auto open = [&](const char* name) {
    program.send(Json{{"dialogAnswer", {(dir.path() / "files" / name).string()}}});
    const Json selection = ok(program.call("select_reader_pdf", Json::object()));
    return selection.is_object() ? selection.value("sessionId", std::string()) : std::string();
  };
  const std::string markdown = open("draft.md");
  const std::string pdf = open("paper.pdf");
  ASSERT_EQ(markdown.size(), 32u);
  ASSERT_EQ(pdf.size(), 32u);
  Json begin{{"sessionId", pdf},
             {"kind", "format"},
             {"assignments", Json::array()},
             {"requestId", kRequest}};
  EXPECT_EQ(error_of(program.call("tabra_begin", begin)), "reader_format_unsupported");
  begin["sessionId"] = markdown;
  const Json task = ok(program.call("tabra_begin", begin));
  EXPECT_EQ(task["revisionHint"].get<std::string>().ends_with(":revision:none"), true);
  // The host names the document's running task, if its job still runs.
  EXPECT_TRUE(
      ok(program.call("tabra_active_task", Json{{"sessionId", markdown}, {"runId", kRequest}}))
          .contains("task"));
  write_text(dir.path() / "files" / "draft.md", "draft text, edited\n");
  EXPECT_EQ(error_of(program.call("tabra_stage",
                                  Json{{"sessionId", markdown}, {"jobId", task["jobId"]}})),
            "reader_file_changed");
  EXPECT_TRUE(program.finish());
}

// ---- the hosts' own requests, sent through their test methods ---------------

constexpr const char* kInvocation = "8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e14";
constexpr const char* kRun = "9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e15";

// The hosts send their requests to the desktop only when asked to in tests.
std::vector<core::EnvironmentVariable> host_request_environment(const std::filesystem::path& root) {
  return environment_for(root, {{"OSTREL_TEST_HOST_REQUESTS", "1"}});
}

// The agent host's request as its own work would send it: the desktop's whole
// reply ({requestId, ok, value} or {requestId, ok, reason, diagnostic}).
int start_host_request(Program& program, const std::string& key, const Json& request) {
  return program.start(
      "test_agent_exchange",
      Json{{"method", "test.desktopRequest"}, {"input", {{"key", key}, {"request", request}}}});
}

Json host_request(Program& program, const std::string& key, const Json& request) {
  return ok(program.reply(start_host_request(program, key, request)));
}

Json diagnostic(const char* outcome, const char* reason) {
  return Json{{"outcome", outcome}, {"reason", reason}};
}

// A refusal of a task request: the one reason, the cause in the diagnostic.
void expect_refused(const Json& reply, const Json& expected) {
  EXPECT_EQ(reply.value("ok", Json()), false) << reply.dump().substr(0, 400);
  EXPECT_EQ(reply.value("reason", Json()), "tabra_capability_unavailable");
  EXPECT_EQ(reply.value("diagnostic", Json()), expected) << reply.dump().substr(0, 400);
}

TEST(TaskProgram, TheAgentHostsSourceConsentAndFinalAuthorizeRequestsAreAnswered) {
  desktop::testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "note.md", "# Note\n\nSome text.\n");
  Program program(host_request_environment(dir.path()));
  activate_reader(program);
  const Json selection = open_vault_selection(program, vault);
  const std::string session = selection["sessionId"];
  const std::string document = selection["stableId"];

  // "source": the document and the fence the agent may act under.
  const Json source =
      host_request(program, "tabraAgentRequest",
                   Json{{"action", "source"}, {"sessionId", session}, {"objectRef", document}});
  ASSERT_EQ(source.value("ok", Json()), true) << source.dump().substr(0, 400);
  EXPECT_EQ(source["value"]["source"]["documentId"], document);
  EXPECT_EQ(source["value"]["source"]["format"], "md");
  const std::string fence = source["value"]["fence"];
  const std::string digest = source["value"]["source"]["contentDigest"];
  EXPECT_EQ(digest, digest_of(vault / "note.md"));
  expect_refused(host_request(program, "tabraAgentRequest",
                              Json{{"action", "source"},
                                   {"sessionId", session},
                                   {"objectRef", "6b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f"}}),
                 diagnostic("unavailable", "source_unavailable"));
  expect_refused(
      host_request(program, "tabraAgentRequest",
                   Json{{"action", "source"}, {"sessionId", "abc"}, {"objectRef", document}}),
      diagnostic("rejected", "protocol_error"));

  // "consent": refused at once when the fence moved; otherwise the user is
  // asked in "main" and only their approval grants it.
  const Json consent{{"action", "consent"},   {"sessionId", session},
                     {"objectRef", document}, {"sourceDigest", digest},
                     {"fence", fence},        {"invocationId", kInvocation}};
  Json moved = consent;
  moved["fence"] = fence + "x";
  expect_refused(host_request(program, "tabraAgentRequest", moved),
                 diagnostic("rejected", "capability_changed"));
  EXPECT_EQ(ok(program.call("tabra_pending_consents", Json::object())), Json::array());
  for (const bool approve : {true, false}) {
    const int asked = start_host_request(program, "tabraAgentRequest", consent);
    const Json shown = program.take_event("tabra:consent");
    ASSERT_EQ(shown.value("window", Json()), "main") << shown.dump();
    const std::string consent_id = shown["payload"]["consentId"];
    EXPECT_EQ(shown["payload"]["objectRef"], document);
    EXPECT_EQ(shown["payload"]["title"], "note.md");
    const Json pending = ok(program.call("tabra_pending_consents", Json::object()));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["consentId"], consent_id);
    program.send(Json{{"addWebview", "side"}});
    EXPECT_EQ(error_of(program.call("tabra_answer_consent",
                                    Json{{"consentId", consent_id}, {"approved", true}}, "side")),
              "unauthorized");
    ok(program.call("tabra_answer_consent",
                    Json{{"consentId", consent_id}, {"approved", approve}}));
    const Json answered = ok(program.reply(asked));
    if (approve) {
      EXPECT_EQ(answered.value("ok", Json()), true) << answered.dump();
      EXPECT_EQ(answered["value"], (Json{{"approved", true}}));
    } else {
      expect_refused(answered, diagnostic("rejected", "consent_declined"));
    }
  }

  // "finalAuthorize": the runtime finalizes what it issued, then the source
  // is checked; a changed digest refuses and the issue is spent.
  const Json issue{{"action", "issue"},  {"scopeRef", document},  {"snapshotDigest", digest},
                   {"toolVersion", "1"}, {"inputDigest", digest}, {"effectId", "effect-1"}};
  auto issued = [&] {
    const Json reply = host_request(program, "tabraAgentRequest", issue);
    EXPECT_EQ(reply.value("ok", Json()), true) << reply.dump().substr(0, 400);
    return reply["value"].value("opaqueHandle", std::string());
  };
  Json final_request{
      {"action", "finalAuthorize"}, {"scopeRef", document},
      {"opaqueHandle", issued()},   {"sessionId", session},
      {"objectRef", document},      {"sourceDigest", "sha256:" + std::string(64, '0')}};
  expect_refused(host_request(program, "tabraAgentRequest", final_request),
                 diagnostic("rejected", "capability_changed"));
  expect_refused(host_request(program, "tabraAgentRequest", final_request),
                 diagnostic("rejected", "authorization_unknown"));
  final_request["opaqueHandle"] = issued();
  final_request["sourceDigest"] = digest;
  const Json allowed = host_request(program, "tabraAgentRequest", final_request);
  ASSERT_EQ(allowed.value("ok", Json()), true) << allowed.dump().substr(0, 400);
  EXPECT_EQ(allowed["value"]["allowed"], true);
  EXPECT_EQ(allowed["value"]["authorization"]["scopeRef"], document);
  EXPECT_EQ(allowed["value"]["authorization"]["effectId"], "effect-1");

  // The note edited on disk: the agent's source and consent are refused.
  write_text(vault / "note.md", "# Note\n\nEdited.\n");
  expect_refused(
      host_request(program, "tabraAgentRequest",
                   Json{{"action", "source"}, {"sessionId", session}, {"objectRef", document}}),
      diagnostic("rejected", "unspecified"));
  EXPECT_TRUE(program.finish());
}

// A publication of the vault note for the "tabra" owner operation.
Json note_publication(const Json& selection) {
  return Json{{"surface", "knowledge"},
              {"rootRef", selection["recentId"]},
              {"objectRef", selection["vaultStableId"]},
              {"parentRef", nullptr},
              {"kind", "document"},
              {"paneRef", "pane-1"},
              {"title", "note.md"},
              {"text", ""},
              {"complete", true}};
}

TEST(TaskProgram, TheHostLeasesAVaultNoteToARunAndReleasesIt) {
  desktop::testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "note.md", "# Note\n\nSome text.\n");
  Program program(host_request_environment(dir.path()));
  activate_reader(program);
  const Json selection = open_vault_selection(program, vault);
  const Json publication = note_publication(selection);
  const Json version = Json::array({selection["tabraRevisionHint"], digest_of(vault / "note.md")});
  auto lease = [&](const Json& object) {
    return host_request(program, "ownerRequest",
                        Json{{"operation", "tabra"},
                             {"publication", publication},
                             {"activation", "knowledge-embedded/v1"},
                             {"object", object}});
  };
  const Json object{{"runId", kRun}, {"sourceDigest", version.dump()}};
  const Json lent = lease(object);
  ASSERT_EQ(lent.value("ok", Json()), true) << lent.dump().substr(0, 400);
  const std::string leased = lent["value"]["sessionId"];
  EXPECT_EQ(leased.size(), 32u);
  EXPECT_NE(Json(leased), selection["sessionId"]);
  // The vault document id the reader knows the note by.
  EXPECT_EQ(lent["value"]["objectRef"], selection["stableId"]);
  EXPECT_EQ(lease(object)["value"], lent["value"]);

  // The leased session is a task source like the one the UI opened.
  const Json source = host_request(
      program, "tabraAgentRequest",
      Json{{"action", "source"}, {"sessionId", leased}, {"objectRef", selection["stableId"]}});
  EXPECT_EQ(source.value("ok", Json()), true) << source.dump().substr(0, 400);

  // A stale version, no digest, no run: the host learns only what it may.
  Json stale = object;
  stale["sourceDigest"] = Json::array({"1:1:revision:none", version[1]}).dump();
  const Json refused = lease(stale);
  EXPECT_EQ(refused.value("ok", Json()), false);
  EXPECT_EQ(refused.value("reason", Json()), "source_unavailable");
  EXPECT_EQ(lease(Json{{"runId", kRun}}).value("reason", Json()), "source_unavailable");

  const Json released = host_request(
      program, "ownerRequest", Json{{"operation", "releaseTabra"}, {"object", {{"runId", kRun}}}});
  EXPECT_EQ(released.value("value", Json()), (Json{{"released", true}})) << released.dump();
  expect_refused(
      host_request(
          program, "tabraAgentRequest",
          Json{{"action", "source"}, {"sessionId", leased}, {"objectRef", selection["stableId"]}}),
      diagnostic("unavailable", "source_unavailable"));
  // A released run is lent nothing again.
  EXPECT_EQ(lease(object).value("reason", Json()), "source_unavailable");
  EXPECT_TRUE(program.finish());
}

// Task commands race edits of their source and the end of the agent host
// (nothing restarts it): every command is answered, with a result or one of
// the codes that name the change, and the host's leases go with it.
TEST(TaskProgram, CommandsRacingSourceEditsAndTheHostsEndAreAllAnswered) {
  desktop::testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "note.md", "# Note\n\nSome text.\n");
  Program program(host_request_environment(dir.path()));
  activate_reader(program);
  const Json selection = open_vault_selection(program, vault);
  const std::string session = selection["sessionId"];
  const Json version = Json::array({selection["tabraRevisionHint"], digest_of(vault / "note.md")});
  const Json lent =
      host_request(program, "ownerRequest",
                   Json{{"operation", "tabra"},
                        {"publication", note_publication(selection)},
                        {"object", {{"runId", kRun}, {"sourceDigest", version.dump()}}}});
  ASSERT_EQ(lent.value("ok", Json()), true) << lent.dump().substr(0, 400);
  const std::string leased = lent["value"]["sessionId"];

  std::vector<int> hosts;
  for (int pid : desktop::testing::processes_with((dir.path() / "data").string()))
    if (desktop::testing::read_proc(pid, "cmdline").find("agent-host.mjs") != std::string::npos)
      hosts.push_back(pid);
  ASSERT_EQ(hosts.size(), 1u);

  std::vector<int> sent;
  for (int i = 0; i < 24; ++i) {
    char request[37];
    std::snprintf(request, sizeof request, "%08x-6a1d-4c8e-9f00-0a1b2c3d4e5f", i + 1);
    const Json begin{{"sessionId", i % 3 == 2 ? leased : session},
                     {"kind", "revision"},
                     {"assignments", Json::array()},
                     {"requestId", request}};
    sent.push_back(program.start("tabra_begin", begin));
    sent.push_back(program.start("tabra_inspect", Json{{"sessionId", session}}));
    if (i % 4 == 1) write_text(vault / "note.md", "# Note\n\nEdit " + std::to_string(i) + ".\n");
    if (i == 12) {
      ASSERT_EQ(::kill(hosts.front(), SIGKILL), 0);
    }
  }
  const std::set<std::string> named = {"host_unavailable", "outcome_unknown", "reader_file_changed",
                                       "tabra_capability_changed", "reader_session_missing"};
  std::size_t answered = 0;
  for (int id : sent) {
    const Json reply = program.reply(id);
    if (reply.contains("ok")) {
      ++answered;
      continue;
    }
    EXPECT_TRUE(named.contains(error_of(reply))) << reply.dump().substr(0, 300);
    if (named.contains(error_of(reply))) ++answered;
  }
  EXPECT_EQ(answered, sent.size());

  // Without its host a task command says so at once; the lent session went
  // with the host's generation; the rest of the program answers as before.
  EXPECT_TRUE(desktop::testing::eventually([&] {
    return error_of(program.call("tabra_templates", Json{{"action", "list"}})) ==
           "host_unavailable";
  }));
  EXPECT_EQ(error_of(program.call("tabra_inspect", Json{{"sessionId", leased}})),
            "reader_session_missing");
  EXPECT_TRUE(program.call("knowledge_vault_list", Json{{"recentId", selection["recentId"]}})
                  .contains("ok"));
  EXPECT_TRUE(program.finish());
}

// The runner hooks: the agent host's "connectorRequest" reaches the connector
// runner and the extension runtime's "user-mcp." requests the user-MCP runner
// with the real native host.
TEST(TaskProgram, TheHostsRunnerRequestsAreAnsweredThroughTheWholeProgram) {
  desktop::testing::TempDir dir;
  Program program(host_request_environment(dir.path()));
  ASSERT_TRUE(program.event_seen("vesko-host-ready"));

  for (const Json& request :
       {Json{{"connectorId", "other"}, {"revision", "1"}, {"input", {{"operation", "projects"}}}},
        Json{{"connectorId", "ostrel.edgeone.connector.pages"},
             {"revision", "1"},
             {"input", {{"operation", "projects"}, {"region", "global"}}}}}) {
    const Json reply = host_request(program, "connectorRequest", request);
    EXPECT_EQ(reply.value("ok", Json()), false) << reply.dump();
    EXPECT_EQ(reply.value("reason", Json()), "owner_unavailable");
    EXPECT_TRUE(reply["requestId"].is_string());
  }

  auto owner_request = [&](const std::string& operation, const Json& input) {
    const Json sent = ok(program.call(
        "test_vesko_call", Json{{"method", "test.ownerRequest"},
                                {"input", {{"operation", operation}, {"input", input}}}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const Json seen = ok(program.call(
          "test_vesko_call", Json{{"method", "test.ownerResponse"},
                                  {"input", {{"correlationId", sent["correlationId"]}}}}));
      if (!seen["response"].is_null()) return seen["response"];
    }
    ADD_FAILURE() << "no owner response to " << operation;
    return Json();
  };
  const std::string operation_id = "0b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e16";
  EXPECT_EQ(owner_request("user-mcp.cancel", Json{{"operationId", operation_id}})["result"],
            (Json{{"observed", true}, {"remainingCount", 0}}));
  EXPECT_EQ(owner_request("user-mcp.info", Json{{"operationId", operation_id}})["error"],
            (Json{{"code", "USER_MCP_PROTOCOL_ERROR"}}));
  // A cancel that came first stops its execution before it starts.
  EXPECT_EQ(owner_request("user-mcp.execute", Json{{"operationId", operation_id}})["error"],
            (Json{{"code", "USER_MCP_CANCELLED"}}));
  // The native host runs and answers an execution it cannot start.
  const Json executed = owner_request("user-mcp.execute",
                                      Json{{"operationId", "1b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e17"},
                                           {"execution", {{"kind", "none"}}}});
  ASSERT_TRUE(executed["result"].is_object()) << executed.dump();
  EXPECT_TRUE(executed["result"]["ok"].is_boolean()) << executed.dump();
  // Other owner requests have no owner here.
  EXPECT_EQ(owner_request("feeds.unknown", Json::object())["error"],
            (Json{{"code", "owner_unavailable"}}));
  EXPECT_TRUE(program.finish());
}

// ---- with a Secret Service and the loopback provider -----------------------

constexpr const char* kCommandId = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e11";
constexpr const char* kServiceConfigId = "6b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e12";
constexpr const char* kCredentialRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e13";

// Named for the keyring run's filter: it needs the session bus's keyring.
TEST(AgentKeyring, ADocumentTaskStreamsTheLoopbackProvidersAnswerIntoItsEvents) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  (void)network::testing::HttpsFake::instance();
  store_secret(kCredentialRef, "sk-task-secret-4a1c");
  desktop::testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "note.md", "# Note\n\nteh text\n");
  const auto settings = keyring_settings();
  ASSERT_FALSE(settings.empty()) << "the keyring session or the provider is missing";
  Program program(environment_for(dir.path(), settings));
  activate_reader(program);
  configure_model(program, kCredentialRef, kServiceConfigId, kCommandId);
  const std::string session = open_vault_note(program, vault);

  // A slow answer is cancelled after its first piece.
  stream_answer({"# ", "Note", "\n\n", "the", " text", "\n", ".", ".", "."}, 400);
  const Json task = ok(program.call("tabra_begin", Json{{"sessionId", session},
                                                        {"kind", "proofread"},
                                                        {"assignments", Json::array()},
                                                        {"requestId", kRequest},
                                                        {"retryOfJobId", kRequest}}));
  // A proofread begins only as a retry; our host reserves and then begins.
  ASSERT_TRUE(task.contains("taskId")) << task.dump();
  const std::string task_id = task["taskId"];
  events_until(program, task_id, [](const Json& e) { return e["kind"] == "job.progress"; });
  const Json cancel = program.call("tabra_cancel", Json{{"jobId", task["jobId"]}});
  EXPECT_EQ(ok(cancel)["state"], "cancelled") << cancel.dump();
  events_until(program, task_id, [](const Json& e) { return e["kind"] == "job.cancelled"; });

  // Resumed, the whole answer streams into the new job.
  stream_answer({"Hel", "lo, ", "wor", "ld!"}, 20);
  const Json resumed =
      ok(program.call("tabra_resume", Json{{"sessionId", session}, {"taskId", task_id}}));
  Json events = events_until(program, task_id, [&](const Json& e) {
    return e["kind"] == "job.completed" && e["jobId"] == resumed["jobId"];
  });
  std::vector<std::string> kinds;
  for (const auto& event : events["events"])
    if (event.value("jobId", Json()) == resumed["jobId"]) kinds.push_back(event["kind"]);
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "job.started");
  EXPECT_EQ(kinds.back(), "job.completed");
  EXPECT_EQ(kinds[1], "job.permitted");
  EXPECT_EQ(kinds[2], "job.issued");
  for (std::size_t i = 3; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "job.progress");
  std::uint64_t sequence = 0;
  for (const auto& event : events["events"]) {
    EXPECT_GT(event["sequence"].get<std::uint64_t>(), sequence);
    sequence = event["sequence"];
  }
  EXPECT_EQ(ok(program.call("tabra_read", Json{{"jobId", resumed["jobId"]}}))["text"],
            "Hello, world!");
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::tasks
