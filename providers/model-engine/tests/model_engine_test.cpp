/*
 * Runs the model engine against an HTTPS fake and checks what it sends, which events it emits and
 * what its dispatch journal remembers. A typical test scripts the fake, opens a payload under a
 * request id and waits in a line collector for that id's "end" event, then compares the events
 * with the state that control reports and with the requests the fake recorded. The scenario has to
 * be set before the open, since the engine starts calling at once. Two tests build the engine
 * without the fixture, to see it fail to start and to count what it leaves behind. The last two
 * drive the output queue alone, with sinks that block until the test lets them go.
 */
#include "providers/model-engine/model_engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/core/sqlite.hpp"
#include "providers/model-engine/diagnostic_line.hpp"
#include "providers/model-engine/dispatch_journal.hpp"
#include "providers/model-engine/model_stream.hpp"
#include "providers/model-engine/output_queue.hpp"
#include "providers/model-engine/request_body.hpp"
#include "providers/model-engine/tests/engine_support.hpp"

namespace ostrel::models {
namespace {

using core::Json;
using network::testing::HttpsFake;
using namespace testing;

const char* kChatPath = "/v1/chat/completions";
const char* kRequestUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Gives each test an engine of its own with a fresh journal directory, while the fake is one
// shared instance. A test therefore sets its own scenario before it opens anything.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = &HttpsFake::instance();
    dir_ = temp_dir("model-engine");
    secrets_ = test_secrets();
    ASSERT_TRUE(secrets_);
    start();
  }

  // Called by SetUp, and again by the journal test once it has destroyed the first engine. The
  // path depends only on dir_, so the second engine opens the journal the first one wrote.
  void start() {
    EngineOptions options;
    options.journal_path = (dir_ / kDispatchJournalFile).string();
    options.sink = [this](std::string_view line) { lines_.add(line); };
    options.secrets = secrets_;
    options.proxies = std::make_shared<NoProxy>();
    options.fatal = [] { ADD_FAILURE() << "fatal handler ran"; };
    auto engine = ModelEngine::create(std::move(options));
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }

  // Asks for a call's state by its two ids alone, without the request id. With cancel set the same
  // query also requests cancellation, so some tests call it just for that effect and drop the
  // answer.
  Json status(const Json& payload, bool cancel = false) {
    auto r = engine_->control(
        kGeneration, {{"runId", payload["runId"]}, {"invocationId", payload["invocationId"]}},
        cancel);
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }

  // A refused open fails the test but does not stop it: the wait then runs to its 90-second limit
  // and returns an empty list. Callers that index the result check its size or contents first
  // where that matters.
  std::vector<Json> run(const Json& payload, const std::string& request_id) {
    auto opened = engine_->open(request_id, kGeneration, payload);
    EXPECT_TRUE(opened) << (opened ? "" : code_text(opened.error()));
    return lines_.wait_end(request_id);
  }

  HttpsFake* fake_ = nullptr;
  std::filesystem::path dir_;
  std::shared_ptr<SecretPort> secrets_;
  Lines lines_;
  // Declared last so that it is destroyed first. The sink writes into lines_ through this, so the
  // collector has to outlive the engine.
  std::unique_ptr<ModelEngine> engine_;
};

// One fake rule that answers 200 with a generated event stream. Fields absent from sse are left to
// the fake's defaults.
Json sse_rule(Json sse, Json headers = Json::object(), const char* path = kChatPath) {
  return {{"path", path}, {"response", {{"status", 200}, {"headers", headers}, {"sse", sse}}}};
}

TEST_F(Engine, StreamsToCompletionAndAnswersRepeatsFromTheJournal) {
  fake_->scenario(Json::array({sse_rule({{"model", "gpt-4o-2024-08-06"}, {"count", 3}},
                                        {{"x-request-id", kRequestUuid}})}));
  Json payload = payload_for(service_binding("openai", "gpt-4o"));
  std::string state_at_end;
  // Runs inside Lines::add with the collector's mutex held, so it may query the engine but must
  // not call back into lines_, whose mutex is not recursive. The waiter below can only see the end
  // after this callback has returned, which makes state_at_end ready to read.
  lines_.on_end = [&](const std::string&) { state_at_end = status(payload)["state"]; };
  auto events = run(payload, "r1");
  // Three content chunks give three data events. The usage chunk gives two events, first usage and
  // then its own data, which is why a fourth data event stands before the end.
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"start", "data", "data", "data", "usage", "data", "end"}));
  EXPECT_EQ(events[0],
            Json({{"kind", "start"}, {"modelId", "gpt-4o"}, {"requestId", kRequestUuid}}));
  // The fake streams the dated name, yet the event carries the name that was requested.
  EXPECT_EQ(events[1]["data"]["model"], "gpt-4o");
  EXPECT_EQ(events[4]["usage"], Json({{"inputTokens", 11}, {"outputTokens", 3}}));
  EXPECT_EQ(events.back(),
            Json({{"kind", "end"}, {"state", "completed"}, {"cleanup", true}, {"code", nullptr}}));
  EXPECT_EQ(state_at_end, "completed");  // written before the end line

  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], kChatPath);
  // Rebuilt from the payload and compared in canonical form, so key order and spacing on the wire
  // count as well as the values.
  auto expected = request_body(payload, unix_now_ms());
  ASSERT_TRUE(expected);
  EXPECT_EQ(HttpsFake::body_of(requests[0]), *core::canonical_json(*expected));
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : HttpsFake::headers_of(requests[0])) headers[name] = value;
  // The whole map is compared, so an added header fails the test just as a missing one does.
  EXPECT_EQ(headers,
            (std::map<std::string, std::string>{
                {"Host", "api.openai.com"},
                {"Authorization", std::string("Bearer ") + kSecret},
                {"Content-Type", "application/json"},
                {"Content-Length", std::to_string(HttpsFake::body_of(requests[0]).size())}}));

  // A new request id with the same payload does not start a second call. The open answers with the
  // recorded outcome, r2 gets no events and the fake still counts one request.
  auto repeat = engine_->open("r2", kGeneration, payload);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, Json({{"invocationId", payload["invocationId"]},
                           {"outcome", "completed"},
                           {"state", "existing"}}));
  // Cancelling a finished call is accepted but leaves its state at completed.
  EXPECT_EQ(status(payload, true), Json({{"cancelRequested", true}, {"state", "completed"}}));
  // Leaves time for a wrongly emitted event of r2 to arrive before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(lines_.events("r2").empty());
  EXPECT_EQ(fake_->requests().size(), 1u);
  for (const auto& text : lines_.texts()) EXPECT_EQ(text.find(kSecret), std::string::npos);
}

// A refusal gives an error event and an end without a start. The end state is unknown, and the
// error's code is repeated on the end event.
TEST_F(Engine, ProviderRefusalsCarryTheirDiagnostics) {
  struct Case {
    int status;
    std::string body;
    Json headers;
    std::string code;
    std::string provider_code;
    Json request_id;
  };
  // The first two rows differ only in the response header, so they show that the request id comes
  // from it and is null without it. The provider code is taken from the error's code, or from its
  // type when only that is present, and is "unknown" for a body that is not JSON or is empty.
  const Case cases[] = {
      {429, R"({"error":{"code":"rate_limit_exceeded"}})", Json::object(), "provider_error",
       "rate_limit_exceeded", nullptr},
      {429,
       R"({"error":{"code":"rate_limit_exceeded"}})",
       {{"x-request-id", kRequestUuid}},
       "provider_error",
       "rate_limit_exceeded",
       kRequestUuid},
      {401, "<html>denied</html>", Json::object(), "authentication_failed", "unknown", nullptr},
      {403, R"({"error":{"type":"access_denied"}})", Json::object(), "authentication_failed",
       "access_denied", nullptr},
      {302, "", {{"location", "https://elsewhere.example/"}}, "provider_error", "unknown", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Replaces the previous case's rule. The count of one request checked at the end of each case
    // relies on the fake starting a new record here.
    fake_->scenario(Json::array(
        {{{"path", kChatPath},
          {"response", {{"status", c.status}, {"headers", c.headers}, {"body", c.body}}}}}));
    Json payload = payload_for(service_binding("openai", "gpt-4o"));
    std::string id = "refused-" + std::to_string(n++);
    auto events = run(payload, id);
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"error", "end"})) << c.status;
    EXPECT_EQ(events[0], Json({{"kind", "error"},
                               {"code", c.code},
                               {"httpStatus", c.status},
                               {"providerCode", c.provider_code},
                               {"requestId", c.request_id}}));
    EXPECT_EQ(events[1]["state"], "unknown");
    EXPECT_EQ(events[1]["code"], c.code);
    EXPECT_EQ(status(payload)["state"], "unknown");
    EXPECT_EQ(fake_->requests().size(), 1u);  // a redirect is not followed
  }
}

// However the stream breaks, one end event arrives, and an error event with the same code stands
// directly before it. Data received before the fault is still delivered, and each case counts it.
TEST_F(Engine, MalformedStreamsEndOnce) {
  // Has no choices, yet it yields a data event besides its usage event, so the last case below
  // expects two data events: one from data and one from this.
  std::string usage =
      R"(data: {"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})"
      "\n\n";
  std::string data = R"(data: {"model":"gpt-4o","choices":[{"delta":{"content":"x"}}]})"
                     "\n\n";
  // An empty code stands for a stream that must complete.
  struct Case {
    Json response;
    std::string code;
    std::size_t data_events;
  };
  // Without the [DONE] marker the four data events are three content chunks and the usage chunk;
  // without usage only the three remain. The mismatching model differs from the dated name
  // accepted earlier only in its unpadded month and day. The oversized line is six characters over
  // the limit, because "data: " comes before kMaxStreamLine characters. The last case completes
  // although only one line break follows [DONE], so the closing blank line is not required.
  const Case cases[] = {
      {{{"status", 200}, {"sse", {{"done", false}}}}, "outcome_unknown", 4},
      {{{"status", 200}, {"sse", {{"usage", false}}}}, "outcome_unknown", 3},
      {{{"status", 200}, {"sse", {{"model", "gpt-4o-2024-8-6"}}}}, "model_mismatch", 0},
      {{{"status", 200}, {"chunks", {{{"data", data + "data: [DONE]\n\ndata: {}\n\n"}}}}},
       "protocol_error",
       1},
      {{{"status", 200}, {"chunks", {{{"data", data}}, {{"data", "data: \n\n"}}}}},
       "protocol_error",
       1},
      {{{"status", 200},
        {"chunks", {{{"data", data}}, {{"data", ""}, {"delayMs", 200}}}},
        {"end", "destroy"}},
       "outcome_unknown",
       1},
      {{{"status", 200},
        {"chunks",
         {{{"data", data + R"(data: {"model":"gpt-4o","error":{"code":"server_error"}})"
                           "\n"}}}}},
       "provider_error",
       1},
      {{{"status", 200},
        {"chunks", {{{"data", "data: " + std::string(kMaxStreamLine, 'x') + "\n"}}}}},
       "resource_limit",
       0},
      {{{"status", 200}, {"chunks", {{{"data", data + usage + "data: [DONE]\n"}}}}}, "", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake_->scenario(Json::array({{{"path", kChatPath}, {"response", c.response}}}));
    Json payload = payload_for(service_binding("openai", "gpt-4o"));
    std::string id = "faulty-" + std::to_string(n++);
    auto events = run(payload, id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(lines_.ends(id), 1);
    const Json& end = events.back();
    EXPECT_EQ(end["kind"], "end");
    std::size_t data_events = 0;
    // Counts data events only, since start and usage events also appear in some of these streams.
    for (const auto& e : events) data_events += e["kind"] == "data" ? 1 : 0;
    EXPECT_EQ(data_events, c.data_events) << n;
    if (c.code.empty()) {
      EXPECT_EQ(end["state"], "completed");
    } else {
      EXPECT_EQ(end["code"], c.code) << n;
      EXPECT_EQ(end["state"], "unknown");
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2]["kind"], "error");
      EXPECT_EQ(events[events.size() - 2]["code"], c.code);
    }
  }
}

// Standard error of this process while it lives, read back as lines.
class CapturedStderr {
 public:
  // Swaps the descriptor rather than a stream object, so text written by the engine's threads is
  // captured too. The flush comes first so that text already buffered still goes to the old
  // target.
  CapturedStderr() : path_(temp_dir("stderr") / "err") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so the file holds all that was buffered. Only what was
  // written before this call is seen, so the tests wait for the end event first.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Runs from both lines() and the destructor. The negative saved_ makes the second run do
  // nothing; otherwise it would use a descriptor that is already closed.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// The model name comes from the response and ends up in a diagnostic line, so each case sends a
// name that could break that line or leak the key and checks how it is quoted.
TEST_F(Engine, ReceivedTextInDiagnosticsIsEscapedCappedAndRedacted) {
  struct Case {
    std::string model;
    std::string quoted;  // as the mismatch line shows it
  };
  // The first name holds a line break followed by what looks like another diagnostic; escaped as
  // \x0a, it stays on one line. In the second, control characters are escaped byte by byte, so
  // U+2028 becomes three escapes, and the backslash is escaped as well. The limit counts escaped
  // output: 199 letters plus the four characters of \x0a would pass it, so the escape is dropped
  // whole rather than cut. In the last, "gpt-" and the two-byte é take six bytes, leaving the
  // limit less six for the x's.
  const Case cases[] = {
      {std::string(kSecret) + "\n[ostrel-native] provider rejected request: status=200 code=x",
       "[redacted]\\x0a[ostrel-native] provider rejected request: status=200 code=x"},
      {"gpt\r\x1b[2K\x7f\u0085\u2028\\", "gpt\\x0d\\x1b[2K\\x7f\\xc2\\x85\\xe2\\x80\\xa8\\x5c"},
      {std::string(300, 'm'), std::string(kQuotedTextLimit, 'm') + "..."},
      {std::string(199, 'm') + "\n", std::string(199, 'm') + "..."},
      {"gpt-\u00e9" + std::string(kQuotedTextLimit, 'x'),
       "gpt-\u00e9" + std::string(kQuotedTextLimit - 6, 'x') + "..."},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake_->scenario(Json::array({sse_rule({{"model", c.model}})}));
    Json payload = payload_for(service_binding("openai", "gpt-4o"));
    std::string id = "quoted-" + std::to_string(n++);
    // Made after the open payload is ready and before the run, one per case, so each case reads
    // only its own diagnostics.
    CapturedStderr err;
    auto events = run(payload, id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["code"], "model_mismatch");
    std::vector<std::string> mismatches;
    for (const auto& line : err.lines()) {
      EXPECT_TRUE(line.starts_with("[ostrel-native] ")) << line;
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      // Would match if the line break in the first case's model name had reached the output
      // unescaped.
      EXPECT_FALSE(line.starts_with("[ostrel-native] provider rejected")) << line;
      if (line.starts_with("[ostrel-native] response model mismatch")) mismatches.push_back(line);
    }
    ASSERT_EQ(mismatches.size(), 1u) << n;
    EXPECT_EQ(mismatches[0],
              "[ostrel-native] response model mismatch: requested=gpt-4o received=" + c.quoted);
  }
  // Overlapping secrets: the longer "a-key" has to win although "key" is listed first. Replacing
  // "key" first would give "a-[redacted]-b" and leave part of the other secret readable.
  EXPECT_EQ(quoted_text("a-key-b", std::vector<std::string_view>{"key", "a-key"}), "[redacted]-b");
}

// The body stall lets the response headers through, so the start event shows that the call is
// under way when it is cancelled. A cancelled call ends with code cancelled and no error event.
TEST_F(Engine, CancelStopsTheCallWithoutAnError) {
  fake_->scenario(Json::array(
      {{{"path", kChatPath},
        {"response", {{"status", 200}, {"bodyStallMs", 60000}, {"body", "data: x\n"}}}}}));
  Json payload = payload_for(service_binding("openai", "gpt-4o"));
  ASSERT_TRUE(engine_->open("c1", kGeneration, payload));
  ASSERT_TRUE(lines_.wait_kind("c1", "start"));
  EXPECT_EQ(status(payload), Json({{"cancelRequested", false}, {"state", "dispatching"}}));
  // Opening the same payload while its call runs reports dispatching instead of starting another
  // call.
  auto again = engine_->open("c1-again", kGeneration, payload);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["outcome"], "dispatching");
  auto started = std::chrono::steady_clock::now();
  status(payload, true);
  auto events = lines_.wait_end("c1");
  // Well before the body's stall would end the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(
      events.back(),
      Json({{"kind", "end"}, {"state", "cancelled"}, {"cleanup", true}, {"code", "cancelled"}}));
  // cancelRequested follows the flag of this query, not the call's history, so it is false here
  // although the call was cancelled.
  EXPECT_EQ(status(payload), Json({{"cancelRequested", false}, {"state", "cancelled"}}));
  EXPECT_EQ(engine_->active(), 0u);
}

// Here stallMs holds back the whole response, so no start event comes before the error. The
// request has already gone out, so the result is unknown rather than cancelled.
TEST_F(Engine, DeadlineEndsAStalledCall) {
  fake_->scenario(
      Json::array({{{"path", kChatPath}, {"response", {{"status", 200}, {"stallMs", 60000}}}}}));
  Json payload = payload_for(service_binding("openai", "gpt-4o"));
  // An absolute time in Unix milliseconds, 700 ms ahead, and not a duration.
  payload["deadline"] = unix_now_ms() + 700;
  auto started = std::chrono::steady_clock::now();
  auto events = run(payload, "d1");
  // At the deadline, well before the stall would end the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"error", "end"}));
  EXPECT_EQ(events.back()["code"], "outcome_unknown");
  EXPECT_EQ(status(payload)["state"], "unknown");
}

TEST_F(Engine, ConflictsAndControlShapes) {
  fake_->scenario(Json::array({sse_rule({{"model", "gpt-4o"}})}));
  Json payload = payload_for(service_binding("openai", "gpt-4o"));
  // Completes one call first, so that its ticket is recorded. The three opens below reuse that
  // ticket and change one thing each: the invocation, the content, then the generation.
  run(payload, "k1");
  Json other_invocation = payload;
  other_invocation["invocationId"] = fresh_uuid();
  EXPECT_EQ(engine_->open("k2", kGeneration, other_invocation).error(), Code::command_conflict);
  Json changed = payload;
  changed["systemPrompt"] = "other";
  EXPECT_EQ(engine_->open("k3", kGeneration, changed).error(), Code::command_conflict);
  EXPECT_EQ(engine_->open("k4", "1a2f3e1c-5b7d-4e9f-a1c3-2d4e6f8a0b1c", payload).error(),
            Code::command_conflict);  // another generation: the ticket is taken

  // Well-formed ids that were never opened are a normal answer, not_found, and not an error.
  Json never = {{"runId", fresh_uuid()}, {"invocationId", fresh_uuid()}};
  EXPECT_EQ(*engine_->control(kGeneration, never, false),
            Json({{"cancelRequested", false}, {"state", "not_found"}}));
  // The query must hold the two ids and nothing else; one extra key makes it a protocol error.
  Json third = never;
  third["x"] = 1;
  EXPECT_EQ(engine_->control(kGeneration, third, false).error(), Code::protocol_error);
  // One character short of a UUID's 36.
  Json short_run = never;
  short_run["runId"] = std::string(35, 'a');
  EXPECT_EQ(engine_->control(kGeneration, short_run, true).error(), Code::protocol_error);
  EXPECT_EQ(engine_->open("k5", kGeneration, Json{{"runId", 1}}).error(), Code::protocol_error);
}

// Destroys the engine in the middle of a call and starts another on the same file. The interrupted
// call comes back as unknown, and a repeat of its payload gets that outcome instead of being sent
// again.
TEST_F(Engine, JournalKeepsDigestsAndRecoversInterruptedCalls) {
  fake_->scenario(
      Json::array({{{"path", kChatPath}, {"response", {{"status", 200}, {"stallMs", 10000}}}}}));
  Json payload =
      payload_for(service_binding("openai", "gpt-4o"), unix_now_ms(), "my private prompt");
  payload["reasoningPreference"] = "lightweight";
  ASSERT_TRUE(engine_->open("j1", kGeneration, payload));
  engine_.reset();  // the process ends with the call running
  start();
  EXPECT_EQ(status(payload)["state"], "unknown");
  auto repeat = engine_->open("j2", kGeneration, payload);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, Json({{"invocationId", payload["invocationId"]},
                           {"outcome", "unknown"},
                           {"state", "existing"}}));

  // Opens the journal directly to check what is stored, not just what the engine reports.
  auto db = core::Database::open((dir_ / kDispatchJournalFile).string());
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT ticket, identity, payload, state FROM model_dispatch");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), payload["dispatchTicket"].get<std::string>());
  EXPECT_EQ(stmt->column_text(1), std::string(kGeneration) + ":" +
                                      payload["runId"].get<std::string>() + ":" +
                                      payload["invocationId"].get<std::string>());
  // The payload column holds a digest, not the request. It covers the reasoning policy revision
  // along with the request, so a change in either gives another digest.
  std::string wrapped = *core::canonical_json(
      Json{{"reasoningPolicyRevision", kReasoningPolicyRevision}, {"request", payload}});
  EXPECT_EQ(stmt->column_text(2), core::content_hash(wrapped));
  EXPECT_EQ(stmt->column_text(3), "unknown");
  // The second step finds no row: the repeat after the restart added none.
  EXPECT_FALSE(*stmt->step());
  // Searches the file's raw bytes, which also covers space that no query returns.
  std::ifstream raw(dir_ / kDispatchJournalFile, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("my private prompt"), std::string::npos);
}

// No directory can be made under /proc, even by root, so the journal cannot be created whichever
// user runs the test.
TEST(EngineStart, UnwritableJournalIsStorageUnavailable) {
  EngineOptions options;
  options.journal_path = "/proc/ostrel-no-such-dir/model-dispatch.sqlite3";
  options.sink = [](std::string_view) {};
  options.proxies = std::make_shared<NoProxy>();
  auto engine = ModelEngine::create(std::move(options));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), Code::storage_unavailable);
}

TEST_F(Engine, ThirtyTwoStreamsWithCancelsAndDeadlines) {
  // Streams of three kinds, told apart by their prompt text; none ends
  // before the 33rd open has been refused, with ten seconds for the opens
  // on a loaded machine.
  fake_->scenario(
      Json::array({{{"path", kChatPath},
                    {"bodyContains", "kind-stream"},
                    {"response",
                     {{"status", 200},
                      {"stallMs", 10000},
                      {"sse", {{"model", "gpt-4o"}, {"count", 40}, {"delayMs", 5}}}}}},
                   {{"path", kChatPath},
                    {"bodyContains", "kind-stall"},
                    {"response", {{"status", 200}, {"bodyStallMs", 30000}, {"body", "data: x\n"}}}},
                   {{"path", kChatPath},
                    {"bodyContains", "kind-deadline"},
                    {"response", {{"status", 200}, {"stallMs", 30000}}}}}));
  std::vector<Json> payloads;
  std::vector<std::string> kind_of;
  // The remainder of i by 3 picks the kind, giving 11 stalled calls, 11 with a deadline and 10
  // full streams.
  for (int i = 0; i < 32; ++i) {
    std::string kind = i % 3 == 0 ? "kind-stall" : i % 3 == 1 ? "kind-deadline" : "kind-stream";
    Json p = payload_for(service_binding("openai", "gpt-4o"), unix_now_ms(), kind);
    if (kind == "kind-deadline") p["deadline"] = unix_now_ms() + 10000;
    ASSERT_TRUE(engine_->open("m" + std::to_string(i), kGeneration, p));
    payloads.push_back(p);
    kind_of.push_back(kind);
  }
  Json extra = payload_for(service_binding("openai", "gpt-4o"), unix_now_ms(), "kind-stream");
  // The 33rd call at once is refused. The not_found that follows shows that the refusal leaves
  // nothing in the journal.
  EXPECT_EQ(engine_->open("m32", kGeneration, extra).error(), Code::resource_limit);
  EXPECT_EQ(status(extra)["state"], "not_found");
  for (int i = 0; i < 32; ++i) {
    if (kind_of[i] == "kind-stall") {
      // Waits for the start event so that the cancel reaches a call whose response has begun.
      ASSERT_TRUE(lines_.wait_kind("m" + std::to_string(i), "start"));
      status(payloads[i], true);
    }
  }
  for (int i = 0; i < 32; ++i) {
    std::string id = "m" + std::to_string(i);
    auto events = lines_.wait_end(id);
    ASSERT_FALSE(events.empty()) << id;
    EXPECT_EQ(events.back()["kind"], "end");
    const std::string expected = kind_of[i] == "kind-stall"      ? "cancelled"
                                 : kind_of[i] == "kind-deadline" ? "unknown"
                                                                 : "completed";
    EXPECT_EQ(events.back()["state"], expected) << id;
    EXPECT_EQ(status(payloads[i])["state"], expected);
    if (expected == "completed") {
      // One start, 40 content chunks, the usage chunk's two events and one end: 44 in all.
      EXPECT_EQ(events.size(), 1u + 40u + 2u + 1u);
    }
  }
  // Leaves time for a second end event to show up before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(lines_.ends("m" + std::to_string(i)), 1);
  EXPECT_EQ(engine_->active(), 0u);
}

// Listing /proc/self/fd opens a descriptor that is itself counted. That happens in every listing,
// so two counts can still be compared.
std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Counts the process's open descriptors and threads before and after an engine's whole life, with
// four completed streams and one cancelled call in between.
TEST(EngineStart, LeavesNoDescriptorsOrThreadsBehind) {
  auto& fake = HttpsFake::instance();
  auto secrets = test_secrets();
  ASSERT_TRUE(secrets);
  fake.scenario(Json::array(
      {sse_rule({{"model", "gpt-4o"}, {"count", 5}}),
       {{"path", "/compatible-mode/v1/chat/completions"},
        {"response", {{"status", 200}, {"bodyStallMs", 5000}, {"body", "data: x\n"}}}}}));
  auto dir = temp_dir("model-leaks");
  // Taken after the fake and the secret store exist, so that what they hold open belongs to the
  // baseline.
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = entries("/proc/self/task");
  {
    // Declared before the engine in this block, so it is still there for the sink while the engine
    // shuts down.
    Lines lines;
    EngineOptions options;
    options.journal_path = (dir / kDispatchJournalFile).string();
    options.sink = [&](std::string_view line) { lines.add(line); };
    options.secrets = secrets;
    options.proxies = std::make_shared<NoProxy>();
    auto engine = ModelEngine::create(std::move(options));
    ASSERT_TRUE(engine);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE((*engine)->open("l" + std::to_string(i), kGeneration,
                                  payload_for(service_binding("openai", "gpt-4o"))));
    }
    // This service is called on another path, which matches the stalling rule, so one scenario
    // serves both kinds of call.
    Json stalled = payload_for(service_binding("aliyun", "qwen3.5-plus"));
    ASSERT_TRUE((*engine)->open("stalled", kGeneration, stalled));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(lines.wait_end("l" + std::to_string(i)).back()["state"], "completed");
    ASSERT_TRUE(lines.wait_kind("stalled", "start"));
    (void)(*engine)->control(
        kGeneration, {{"runId", stalled["runId"]}, {"invocationId", stalled["invocationId"]}},
        true);
    EXPECT_EQ(lines.wait_end("stalled").back()["state"], "cancelled");
  }
  // The end lines' waiters return and their threads end, however slowly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until both counts match exactly, because threads may finish a little after the block
  // ends. If they never do, the checks below report the difference.
  while (std::chrono::steady_clock::now() < deadline &&
         (entries("/proc/self/fd") != fds || entries("/proc/self/task") != threads))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
}

// Ordinary lines are limited to 32 waiting behind the one being written, while a terminal line is
// still accepted when that share is full. Lines of a dead call are dropped, but its terminal line
// is written and its callback runs.
TEST(OutputQueueTest, ReservesRoomForTerminalEventsAndDropsDeadCalls) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool holding = false;
  std::vector<std::string> written;
  auto queue = OutputQueue::create(
      [&](std::string_view line) {
        // Holds the queue's writer on its first line until release is set. The wait gives up the
        // mutex, so the test can take it meanwhile.
        std::unique_lock lock(mutex);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        written.emplace_back(line);
      },
      [] { ADD_FAILURE() << "fatal"; });
  ASSERT_TRUE(queue);
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto dead = std::make_shared<std::atomic<bool>>(true);
  // The writer holds the first line; 32 more ordinary lines fill the share.
  ASSERT_TRUE(queue->emit("first", true, live));
  bool held = false;
  {
    std::unique_lock lock(mutex);
    held = cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; });
    release = !held;  // lets a writer that never started go, so the queue can end
  }
  cv.notify_all();
  ASSERT_TRUE(held) << "the writer never took the first line";
  // Even numbers queue 16 live lines and odd numbers 16 for the call that is about to die.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(queue->emit(i % 2 ? "dead-data" : "live", true, i % 2 ? dead : live));
  EXPECT_EQ(queue->emit("over", true, live).error(), Code::resource_limit);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(queue->terminal("end", dead, [&] { ran = true; }));
  // Set after the lines were queued and before the writer is let go, so dropping them requires the
  // flag to be read when a line's turn comes, not when it is queued.
  dead->store(false);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the callback as well as an empty queue, since ran is checked below.
  while (std::chrono::steady_clock::now() < deadline && (queue->pending() > 0 || !ran))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mutex);
  // The first line, the 16 live ones and the end.
  EXPECT_EQ(written.size(), 1u + 16u + 1u);
  EXPECT_EQ(written.back(), "end");
  EXPECT_TRUE(ran);
  for (const auto& w : written) EXPECT_NE(w, "dead-data");
}

// The sink blocks on a mutex the test already holds, so the end line waits behind "stuck" and
// cannot be written within the 200 ms given to the queue.
TEST(OutputQueueTest, TerminalEventNotWrittenInTimeIsFatal) {
  std::atomic<bool> fatal{false};
  std::mutex gate;
  gate.lock();
  auto queue = OutputQueue::create([&](std::string_view) { std::lock_guard held(gate); },
                                   [&] { fatal = true; }, std::chrono::milliseconds(200));
  ASSERT_TRUE(queue);
  auto live = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(queue->emit("stuck", false, live));
  ASSERT_TRUE(queue->terminal("end", live, [] {}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fatal && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fatal);
  // Has to come before the queue is destroyed at the end of the scope, since its sink is still
  // waiting for the gate.
  gate.unlock();
}

}  // namespace
}  // namespace ostrel::models
