#include "apps/desktop/shell/headless_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_runner.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/reply_buffers.hpp"

namespace ostrel::desktop {
namespace {

using core::Json;
using testing::ChildResult;
using testing::parse_lines;
using testing::run_program;

const Json* reply_for(const std::vector<Json>& lines, const Json& id) {
  for (const auto& l : lines) {
    if (l.contains("id") && l["id"] == id && !l.contains("event")) return &l;
  }
  return nullptr;
}

// A data folder of this test process's own: start-up opens the reader's
// database in it.
std::filesystem::path scratch_data_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-runner-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

std::string run_in_process(const std::string& input, int* status = nullptr) {
  AssemblyOptions options;
  options.app_data_dir = scratch_data_dir();
  options.home_dir = "/nonexistent-home";
  options.test_commands = true;
  options.resource_dir = OSTREL_RESOURCE_DIR;
  auto assembly = assemble_application(options);
  EXPECT_TRUE(assembly);
  // The input as a file of its own, read through its descriptor.
  int in = ::memfd_create("headless-input", MFD_CLOEXEC);
  EXPECT_GE(in, 0);
  EXPECT_TRUE(core::write_all(in, input));
  EXPECT_EQ(::lseek(in, 0, SEEK_SET), 0);
  std::ostringstream out, err;
  int rc = run_headless(std::move(assembly->spec), in, out, err);
  ::close(in);
  if (status) *status = rc;
  return out.str();
}

TEST(HeadlessRunner, AnswersEveryLineOnceAndBadLinesWithAnError) {
  const std::string input =
      R"({"id":1,"command":"test_echo_sync","args":{"value":{"k":"v"}}})"
      "\n"
      "\n"
      "not json\n"
      "[1,2]\n"
      R"({"command":"test_echo_sync"})"
      "\n"
      R"({"id":2,"command":5})"
      "\n"
      R"({"id":3,"window":7,"command":"test_echo_sync"})"
      "\n"
      R"({"id":{"nested":[1]},"command":"test_echo_sync","args":{"value":null}})"
      "\n"
      R"({"id":4,"command":"test_fail_with","args":{"failure":"unauthorized"}})"
      "\n"
      R"({"id":5,"command":"Test_echo_sync"})"
      "\n"
      R"({"id":6,"command":"test_raw_bytes","args":{"bytes":[0,255,16]}})"
      "\n"
      R"({"id":7,"window":"elsewhere","command":"test_echo_sync","args":{"value":1}})"
      "\n"
      R"({"id":8,"command":"test_echo_sync","args":null,"extra":true})"
      "\n"
      R"({"id":9,"command":"test_echo_async","args":{"value":"last line, no newline"}})";
  int rc = -1;
  auto lines = parse_lines(run_in_process(input, &rc));
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(reply_for(lines, 1)->at("ok"), Json({{"k", "v"}}));
  EXPECT_EQ(reply_for(lines, Json({{"nested", {1}}}))->at("ok"), Json(nullptr));
  EXPECT_EQ(reply_for(lines, 4)->at("error"), "unauthorized");
  EXPECT_EQ(reply_for(lines, 5)->at("error"), "Command Test_echo_sync not found");
  EXPECT_EQ(reply_for(lines, 6)->at("bytes"), "AP8Q");
  EXPECT_EQ(reply_for(lines, 7)->at("error"), "no webview labelled `elsewhere`");
  EXPECT_EQ(reply_for(lines, 8)->at("error"),
            "invalid args `value` for command `test_echo_sync`: command test_echo_sync missing "
            "required key value");
  EXPECT_EQ(reply_for(lines, 9)->at("ok"), "last line, no newline");
  std::multiset<std::string> input_errors;
  for (const auto& l : lines) {
    if (l["id"].is_null()) input_errors.insert(l["error"].get<std::string>());
  }
  EXPECT_EQ(input_errors, (std::multiset<std::string>{
                              "invalid input line: invalid JSON at byte 2",
                              "invalid input line: expected a JSON object",
                              "invalid input line: missing \"id\"",
                              "invalid input line: \"command\" must be a string",
                              "invalid input line: \"window\" must be a string",
                          }));
}

// A value reply is its id and its value in one compact line, byte for byte,
// from either kind of row; its non-ASCII text and escapes are kept as sent.
TEST(HeadlessRunner, ValueRepliesAreTheIdAndTheValueByteForByte) {
  const std::string value = R"({"b":[1,-2.5,"会议 \"x\"\n\u0001"],"a":{"n":null,"t":true}})";
  struct Case {
    std::string id;
    std::string command;
  };
  const std::vector<Case> cases = {
      {R"("s1")", "test_echo_sync"}, {"7", "test_echo_async"}, {R"({"k":[1]})", "test_echo_sync"}};
  for (const auto& c : cases) {
    const std::string input = R"({"id":)" + c.id + R"(,"command":")" + c.command +
                              R"(","args":{"value":)" + value + "}}\n";
    EXPECT_EQ(run_in_process(input),
              R"({"id":)" + c.id +
                  R"(,"ok":{"a":{"n":null,"t":true},"b":[1,-2.5,"会议 \"x\"\n\u0001"]}})"
                  "\n")
        << c.command;
  }
}

// The arguments are handed on as the text they were sent as, found at the
// line's top level whatever their place, spacing or the strings inside.
TEST(HeadlessRunner, ArgumentsReachTheCommandWhereverTheyStandInTheLine) {
  const std::string input =
      R"({ "args" : { "value" : ["a}\"]{,b", {"x":"]"}, -1.5e3, true] } , "id":1,)"
      R"( "command":"test_echo_sync" })"
      "\n"
      R"({"id":2,"\u0061rgs":{"value":"escaped key"},"command":"test_echo_sync"})"
      "\n"
      R"({"id":3,"command":"test_echo_sync","args":null})"
      "\n"
      R"({"id":4,"command":"test_echo_sync","args":{"value":1,"value":2}})"
      "\n"
      R"({"id":5,"command":"test_echo_sync","args":{"value":{"a":1,"a":2}}})"
      "\n"
      // Strings that end in an escaped backslash, before and inside the args.
      R"({"id":"6\\","args":{"value":"c:\\dir\\","z":"\\\"}"},"command":"test_echo_sync"})"
      "\n"
      // The line's own names and texts written with escapes.
      R"({"id":7,"comm\u0061nd":"test_echo_s\u0079nc","w\u0069ndow":"m\u0061in",)"
      R"("args":{"value":"escaped names"}})"
      "\n";
  auto lines = parse_lines(run_in_process(input));
  ASSERT_EQ(lines.size(), 7u);
  ASSERT_NE(reply_for(lines, 7), nullptr);
  EXPECT_EQ(reply_for(lines, 7)->at("ok"), "escaped names");
  EXPECT_EQ(reply_for(lines, 1)->at("ok"),
            Json::parse(R"(["a}\"]{,b", {"x":"]"}, -1500.0, true])"));
  EXPECT_EQ(reply_for(lines, 2)->at("ok"), "escaped key");
  EXPECT_EQ(reply_for(lines, Json("6\\"))->at("ok"), "c:\\dir\\");
  EXPECT_EQ(reply_for(lines, 3)->at("error"),
            "invalid args `value` for command `test_echo_sync`: command test_echo_sync missing "
            "required key value");
  // A key repeated inside the arguments is the command's answer, to its id.
  ASSERT_NE(reply_for(lines, 4), nullptr);
  ASSERT_NE(reply_for(lines, 5), nullptr);
  EXPECT_EQ(reply_for(lines, 4)->at("error"),
            "invalid args `value` for command `test_echo_sync`: duplicate object key");
  EXPECT_EQ(reply_for(lines, 5)->at("error"),
            "invalid args `value` for command `test_echo_sync`: duplicate field `a`");
}

// A repeat among the line's own members refuses the whole line, wherever it
// stands beside a repeat inside the arguments.
TEST(HeadlessRunner, ALineThatRepeatsItsOwnMembersIsRefusedWhole) {
  const std::string input =
      R"({"id":1,"id":2,"command":"test_echo_sync","args":{"value":1}})"
      "\n"
      R"({"id":3,"command":"test_echo_sync","args":{"value":1,"value":2},"id":4})"
      "\n"
      R"({"id":5,"command":"test_echo_sync","args":{"value":1},"args":{"value":2}})"
      "\n";
  auto lines = parse_lines(run_in_process(input));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l["id"].is_null()) << l;
    EXPECT_EQ(l["error"], "invalid input line: duplicate object key") << l;
  }
}

TEST(HeadlessRunner, EventsAreLinesOfTheirOwn) {
  auto lines = parse_lines(run_in_process(
      R"({"id":1,"command":"test_emit_event","args":{"event":"vault:changed","payload":{"relPath":"a.md"}}})"
      "\n"
      R"({"id":2,"command":"test_emit_event","args":{"event":"x","payload":1,"target":"main"}})"
      "\n"
      R"({"id":3,"command":"test_emit_event","args":{"event":"x","payload":1,"target":"ghost"}})"
      "\n"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[0],
      Json({{"event", "vault:changed"}, {"window", nullptr}, {"payload", {{"relPath", "a.md"}}}}));
  EXPECT_EQ(lines[1], Json({{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(lines[2], Json({{"event", "x"}, {"window", "main"}, {"payload", 1}}));
  EXPECT_EQ(lines[4], Json({{"id", 3}, {"error", "no webview labelled `ghost`"}}));
}

TEST(HeadlessRunner, DeeplyNestedLinesAreRefusedNotCrashed) {
  std::string deep =
      R"({"id":1,"command":"test_echo_sync","args":{"value":)" + std::string(200000, '[') + "\n";
  auto lines = parse_lines(run_in_process(deep));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "invalid input line: nesting deeper than 128");
}

// A line that is not JSON is still answered under its id when the id can
// be read, so a caller waiting on it is not left hanging.
TEST(HeadlessRunner, ALineThatIsNotJsonIsAnsweredUnderItsIdWhenTheIdReads) {
  struct Case {
    std::string line;
    Json id;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"command":"test_echo_sync","args":{"value":"\ud800"}})", 1},
      {R"({"command":"test_echo_sync","args":{"value":["\udc00",{"k":"]"}]},"id":"two"})", "two"},
      {"{\"id\":{\"n\":[3]},\"command\":\"test_echo_sync\",\"args\":{\"value\":\"\xff\"}}",
       Json({{"n", {3}}})},
      {R"({"id":4,"command":"test_echo_sync","args":{"value":)", 4},
      {R"({"id":"\ud800","command":"test_echo_sync"})", nullptr},
      {R"({"id":6,"command":"\ud800","id":7})", nullptr},
      {R"(["id",8,"\ud800"])", nullptr},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  auto lines = parse_lines(run_in_process(input));
  ASSERT_EQ(lines.size(), cases.size());
  std::multiset<std::string> ids, expected;
  for (const auto& c : cases) expected.insert(c.id.dump());
  for (const auto& l : lines) {
    ids.insert(l["id"].dump());
    EXPECT_EQ(l["error"].get<std::string>().rfind("invalid input line: invalid JSON at byte ", 0),
              0u)
        << l.dump();
  }
  EXPECT_EQ(ids, expected);
}

TEST(HeadlessRunner, InputThatCannotBeReadIsAFailureNotAnEnd) {
  auto assembly = assemble_application({.app_data_dir = scratch_data_dir(),
                                        .home_dir = "/nonexistent-home",
                                        .resource_dir = OSTREL_RESOURCE_DIR});
  ASSERT_TRUE(assembly);
  // A write-only descriptor refuses every read.
  int in = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  std::ostringstream out, err;
  EXPECT_EQ(run_headless(std::move(assembly->spec), in, out, err), 1);
  ::close(in);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("cannot read standard input"), std::string::npos) << err.str();
}

// Start-up work left running by setup (as the agent host's launch is) that
// fails once the test lets it: what it would have made is withdrawn with
// its error and start-up is abandoned.
struct LateStartUp {
  struct Host {};
  std::promise<void> gate;
  std::thread work;
  ~LateStartUp() {
    if (work.joinable()) work.join();
  }

  webview::AppSpec spec() {
    namespace wv = ostrel::webview;
    auto table = std::make_shared<wv::CommandTable>();
    EXPECT_TRUE(table->add(wv::command("plain_answer", wv::CommandMode::sync, wv::params(),
                                       [] { return wv::reply_json("now"); })));
    EXPECT_TRUE(table->add(wv::command(
        "needs_host", wv::CommandMode::async, wv::params(wv::app()), [](const wv::AppHandle& app) {
          auto host = app->state().get<Host>("Host", "needs_host");
          return host ? wv::reply_json("host") : wv::reply_failure(host.error());
        })));
    wv::AppSpec spec;
    spec.windows.push_back(wv::WindowConfig{.label = "main"});
    spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
    spec.setup = [this](const wv::AppHandle& app) -> core::Status<> {
      app->state().expect<Host>();
      work = std::thread([app, opened = gate.get_future()] {
        opened.wait();
        app->state().withdraw<Host>("bundle_integrity");
        app->abandon_startup("bundle_integrity");
      });
      return {};
    };
    return spec;
  }
};

// The run ends when start-up is abandoned, though its input stays open:
// what was asked before is answered (a command waiting for what failed with
// its error), and the failure is the run's end, as a failing setup's is.
TEST(HeadlessRunner, AStartUpAbandonedAfterSetupAnswersWhatWasAskedAndEndsTheRun) {
  LateStartUp late;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_TRUE(core::write_all(ends[1], R"({"id":"a","command":"plain_answer"})"
                                       "\n"
                                       R"({"id":"b","command":"needs_host"})"
                                       "\n"));
  std::ostringstream out, err;
  std::atomic<int> writer = ends[1];
  auto ran = std::async(std::launch::async, [&] {
    return run_headless(late.spec(), ends[0], out, err, [&] { ::close(writer.exchange(-1)); });
  });
  late.gate.set_value();
  const bool ended = ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) ::close(writer.exchange(-1));
  ASSERT_TRUE(ended) << "the run went on after start-up was abandoned";
  EXPECT_EQ(ran.get(), 1);
  ::close(ends[0]);
  EXPECT_EQ(err.str(), "ostrel-desktop: start-up failed: bundle_integrity\n");
  auto lines = parse_lines(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_EQ(*reply_for(lines, "a"), Json({{"id", "a"}, {"ok", "now"}}));
  EXPECT_EQ(*reply_for(lines, "b"), Json({{"id", "b"}, {"error", "bundle_integrity"}}));
}

// The work start-up defers (the hosts' launches) waits for the first
// answer when a command is waiting, so it takes no processor from it; with
// no command waiting, or an input that ends, it runs at once.
TEST(HeadlessRunner, DeferredStartWaitsForTheFirstAnswerOrRunsWhenNoCommandWaits) {
  namespace wv = ostrel::webview;
  struct Case {
    const char* name;
    std::string input;
    bool close_at_once;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a command waiting",
       R"({"id":1,"command":"deferred_ran"})"
       "\n",
       false,
       R"({"id":1,"ok":false})"
       "\n"},
      {"no command, input open", "", false, ""},
      {"only blank lines, input open", "\n  \n", false, ""},
      {"input ended", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<void>>();
    auto table = std::make_shared<wv::CommandTable>();
    ASSERT_TRUE(table->add(wv::command("deferred_ran", wv::CommandMode::sync, wv::params(),
                                       [ran] { return wv::reply_json(ran->load()); })));
    wv::AppSpec spec;
    spec.windows.push_back(wv::WindowConfig{.label = "main"});
    spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
    spec.setup = [ran, done](const wv::AppHandle& app) -> core::Status<> {
      app->deferred_start()->defer([ran, done] {
        ran->store(true);
        done->set_value();
      });
      return {};
    };
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_TRUE(core::write_all(ends[1], c.input));
    if (c.close_at_once) ::close(ends[1]);
    std::ostringstream out, err;
    auto run = std::async(std::launch::async,
                          [&] { return run_headless(std::move(spec), ends[0], out, err); });
    // The deferred work runs while the input stays open (or as it ends).
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the deferred work never ran";
    if (!c.close_at_once) ::close(ends[1]);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0) << err.str();
    ::close(ends[0]);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// A driver that asks for more right after its first answer (a search after
// the Home vault's resolution) has those answered before start-up's
// deferred work takes the processor.
TEST(HeadlessRunner, DeferredStartWaitsUntilTheFirstCommandsAreAnswered) {
  namespace wv = ostrel::webview;
  auto parked = std::make_shared<std::promise<wv::ReplyHandle>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto table = std::make_shared<wv::CommandTable>();
  ASSERT_TRUE(table->add(wv::command("first_answer", wv::CommandMode::sync, wv::params(),
                                     [] { return wv::reply_json("first"); })));
  ASSERT_TRUE(table->add(wv::deferred_command(
      "park_for_later", wv::CommandMode::async, wv::params(),
      [parked](wv::ReplyHandle reply) { parked->set_value(std::move(reply)); })));
  // Whether the command after the first had its answer when the deferred work ran.
  auto ran_after_answer = std::make_shared<std::promise<bool>>();
  wv::AppSpec spec;
  spec.windows.push_back(wv::WindowConfig{.label = "main"});
  spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
  spec.setup = [answered, ran_after_answer](const wv::AppHandle& app) -> core::Status<> {
    app->deferred_start()->defer(
        [answered, ran_after_answer] { ran_after_answer->set_value(answered->load()); });
    return {};
  };
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Both lines wait before the run starts: the second is in flight when
  // the first is answered.
  ASSERT_TRUE(core::write_all(ends[1], R"({"id":1,"command":"first_answer"})"
                                       "\n"
                                       R"({"id":2,"command":"park_for_later"})"
                                       "\n"));
  std::ostringstream out, err;
  auto run = std::async(std::launch::async,
                        [&] { return run_headless(std::move(spec), ends[0], out, err); });
  auto reply = parked->get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  answered->store(true);
  reply.get().reply(wv::reply_json("parked"));
  auto ran = ran_after_answer->get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the deferred work never ran";
  EXPECT_TRUE(ran.get()) << "the deferred work ran while a command was in flight";
  ::close(ends[1]);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0) << err.str();
  ::close(ends[0]);
  EXPECT_EQ(out.str(), R"({"id":1,"ok":"first"})"
                       "\n"
                       R"({"id":2,"ok":"parked"})"
                       "\n");
}

// Rows whose replies come after their bodies returned, from another thread.
struct LateAnswers {
  std::mutex mutex;
  std::condition_variable parked_changed;
  std::vector<std::pair<std::string, webview::ReplyHandle>> parked;  // (value, handle)
  std::vector<std::string> parking_order;

  void park(std::string value, webview::ReplyHandle reply) {
    {
      std::lock_guard hold(mutex);
      parking_order.push_back(value);
      parked.emplace_back(std::move(value), std::move(reply));
    }
    parked_changed.notify_all();
  }
  // Once `count` are parked, answers them newest first.
  void answer_when_parked(std::size_t count) {
    std::unique_lock hold(mutex);
    if (!parked_changed.wait_for(hold, std::chrono::seconds(60),
                                 [&] { return parked.size() >= count; }))
      return;
    auto taken = std::exchange(parked, {});
    hold.unlock();
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
      it->second.reply(webview::reply_json(core::OrderedJson("late " + it->first)));
  }
};

webview::AppSpec late_answer_spec(const std::shared_ptr<LateAnswers>& late) {
  namespace wv = ostrel::webview;
  auto table = std::make_shared<wv::CommandTable>();
  EXPECT_TRUE(table->add(wv::deferred_command(
      "park_for_later", wv::CommandMode::async, wv::params(wv::text("value")),
      [late](wv::ReplyHandle reply, std::string value) { late->park(value, std::move(reply)); })));
  // Its window closes before the answer comes.
  EXPECT_TRUE(table->add(wv::deferred_command(
      "close_then_park", wv::CommandMode::async, wv::params(wv::plain_window(), wv::app()),
      [late](wv::ReplyHandle reply, const wv::WebviewInfo& caller, const wv::AppHandle& app) {
        EXPECT_TRUE(app->close_window(caller.window_label));
        late->park(caller.label, std::move(reply));
      })));
  EXPECT_TRUE(table->add(wv::deferred_command("drop_the_reply", wv::CommandMode::async,
                                              wv::params(), [](wv::ReplyHandle) {})));
  EXPECT_TRUE(table->add(wv::command("plain_answer", wv::CommandMode::sync, wv::params(),
                                     [] { return wv::reply_json("now"); })));
  wv::AppSpec spec;
  spec.windows.push_back(wv::WindowConfig{.label = "main"});
  spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
  return spec;
}

TEST(HeadlessRunner, LateRepliesComeOnceEachUnderTheirOwnIdBeforeTheRunEnds) {
  auto late = std::make_shared<LateAnswers>();
  const std::string input = R"({"addWebview":"side"})"
                            "\n"
                            R"({"id":"a","command":"park_for_later","args":{"value":"a"}})"
                            "\n"
                            R"({"id":"b","command":"park_for_later","args":{"value":"b"}})"
                            "\n"
                            R"({"id":"c","window":"side","command":"close_then_park"})"
                            "\n"
                            R"({"id":"d","command":"drop_the_reply"})"
                            "\n"
                            R"({"id":"e","command":"plain_answer"})"
                            "\n";
  int in = ::memfd_create("headless-input", MFD_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(core::write_all(in, input));
  ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
  std::thread answering([late] { late->answer_when_parked(3); });
  std::ostringstream out, err;
  // Returns only once every reply is out: the late ones included.
  const int rc = run_headless(late_answer_spec(late), in, out, err);
  answering.join();
  ::close(in);
  EXPECT_EQ(rc, 0) << err.str();
  auto lines = parse_lines(out.str());
  std::map<std::string, int> seen;
  std::vector<std::string> late_order;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.contains("id")) << line.dump();
    const std::string id = line["id"].get<std::string>();
    ++seen[id];
    if (id == "a" || id == "b" || id == "c") late_order.push_back(line["ok"].get<std::string>());
  }
  ASSERT_EQ(seen, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}));
  EXPECT_EQ(*reply_for(lines, "a"), Json({{"id", "a"}, {"ok", "late a"}}));
  EXPECT_EQ(*reply_for(lines, "c"), Json({{"id", "c"}, {"ok", "late side"}}));
  EXPECT_EQ(*reply_for(lines, "d"),
            Json({{"id", "d"}, {"error", "command ended without a reply"}}));
  EXPECT_EQ(*reply_for(lines, "e"), Json({{"id", "e"}, {"ok", "now"}}));
  // Answered newest first, and written in that order.
  std::vector<std::string> expected;
  for (auto it = late->parking_order.rbegin(); it != late->parking_order.rend(); ++it)
    expected.push_back("late " + *it);
  EXPECT_EQ(late_order, expected);
}

// An application whose one row answers with the text it was given, as JSON
// text of its own making; and two lines for it, the first longer than the
// reader's buffer, with escapes and multi-byte characters throughout, so
// that they fall on its edges too.
struct TextBack {
  webview::AppSpec spec;
  std::string input;
  std::string first;   // the long line's reply line
  std::string second;  // the short one's

  TextBack() {
    namespace wv = ostrel::webview;
    auto table = std::make_shared<wv::CommandTable>();
    EXPECT_TRUE(table->add(wv::command(
        "text_back", wv::CommandMode::async, wv::params(wv::text("value")), [](std::string value) {
          return wv::reply_json_text(core::dump_compact(Json(value)).value_or("null"));
        })));
    spec.windows.push_back(wv::WindowConfig{.label = "main"});
    spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) {
      text += "line " + std::to_string(i) +
              " \"quoted\" \\ tab\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
    }
    const std::string arg = core::dump_compact(Json(text)).value_or("");
    input = R"({"id":7,"command":"text_back","args":{"value":)" + arg + "}}\n" +
            R"({"id":8,"command":"text_back","args":{"value":"x"}})" + "\n";
    first = R"({"id":7,"ok":)" + arg + "}\n";
    second = R"({"id":8,"ok":"x"})"
             "\n";
  }

  // The input as a file of its own, read through its descriptor.
  int input_fd() const {
    int in = ::memfd_create("headless-input", MFD_CLOEXEC);
    EXPECT_GE(in, 0);
    EXPECT_TRUE(core::write_all(in, input));
    EXPECT_EQ(::lseek(in, 0, SEEK_SET), 0);
    return in;
  }
};

TEST(HeadlessRunner, ALongTextArgumentArrivesWholeAndItsJsonTextReplyIsSplicedExactly) {
  TextBack run;
  const int in = run.input_fd();
  std::ostringstream out, err;
  EXPECT_EQ(run_headless(std::move(run.spec), in, out, err), 0) << err.str();
  ::close(in);
  const std::string written = out.str();
  EXPECT_TRUE(written == run.first + run.second || written == run.second + run.first)
      << written.size() << " bytes written";
}

// A JSON text reply that breaks its lines (as whitespace, as a dataset
// snapshot does for its readers) is still one reply line, and the same value.
TEST(HeadlessRunner, AJsonTextReplyWithLineBreaksIsWrittenOnOneLine) {
  namespace wv = ostrel::webview;
  webview::AppSpec spec;
  auto table = std::make_shared<wv::CommandTable>();
  const std::string lined = "{\"a\":[\n{\"t\":\"x\\ny\"}\n,2\n]\n}";
  EXPECT_TRUE(
      table->add(wv::command("lined_reply", wv::CommandMode::async, wv::params(wv::text("value")),
                             [lined](const std::string&) { return wv::reply_json_text(lined); })));
  spec.windows.push_back(wv::WindowConfig{.label = "main"});
  spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
  int in = ::memfd_create("headless-input", MFD_CLOEXEC);
  ASSERT_GE(in, 0);
  EXPECT_TRUE(core::write_all(
      in, std::string(R"({"id":9,"command":"lined_reply","args":{"value":"v"}})") + "\n"));
  EXPECT_EQ(::lseek(in, 0, SEEK_SET), 0);
  std::ostringstream out, err;
  EXPECT_EQ(run_headless(std::move(spec), in, out, err), 0) << err.str();
  ::close(in);
  const std::string written = out.str();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  EXPECT_EQ(Json::parse(written), Json::parse(R"({"id":9,"ok":{"a":[{"t":"x\ny"},2]}})"));
}

// Runs the lines of `in` with the replies written to a pipe, drained
// meanwhile (a long reply is more than it holds at once); what was written.
std::string run_into_pipe(webview::AppSpec spec, int in) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string written;
  std::thread reader([&] {
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) written.append(buffer, got);
  });
  std::ostringstream err;
  EXPECT_EQ(run_headless(std::move(spec), in, ends[1], err), 0) << err.str();
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  ::close(in);
  return written;
}

TEST(HeadlessRunner, LinesWrittenToADescriptorAreTheSameBytesEachLineWhole) {
  TextBack run;
  const std::string written = run_into_pipe(std::move(run.spec), run.input_fd());
  EXPECT_TRUE(written == run.first + run.second || written == run.second + run.first)
      << written.size() << " bytes written";
}

// Raw byte replies of several lengths, around the edges of a Base64 group
// and of the pieces the runner encodes at a time, each answered as one line
// whose text decodes to exactly the bytes, on a stream and on a drained pipe.
TEST(HeadlessRunner, RawByteRepliesAreOneLineEachDecodingToTheBytes) {
  namespace wv = ostrel::webview;
  const std::vector<std::size_t> lengths = {0, 1, 2, 3, 4, 786'431, 786'432, 786'433, 2'500'001};
  const auto pattern = [](std::size_t length) {
    wv::Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
  };
  std::string input;
  for (std::size_t n = 0; n < lengths.size(); ++n)
    input += R"({"id":)" + std::to_string(n) + R"(,"command":"bytes_of","args":{"length":)" +
             std::to_string(lengths[n]) + "}}\n";
  const auto spec = [&] {
    auto table = std::make_shared<wv::CommandTable>();
    EXPECT_TRUE(table->add(wv::command("bytes_of", wv::CommandMode::async,
                                       wv::params(wv::u64("length")), [&](std::uint64_t length) {
                                         return wv::reply_bytes(
                                             pattern(static_cast<std::size_t>(length)));
                                       })));
    webview::AppSpec out;
    out.windows.push_back(wv::WindowConfig{.label = "main"});
    out.invoke = wv::Dispatcher(table, wv::make_thread_pool(2, 8)).handler();
    return out;
  };
  const auto input_fd = [&] {
    int in = ::memfd_create("headless-input", MFD_CLOEXEC);
    EXPECT_TRUE(core::write_all(in, input));
    EXPECT_EQ(::lseek(in, 0, SEEK_SET), 0);
    return in;
  };
  const auto check = [&](const std::string& written, const char* where) {
    SCOPED_TRACE(where);
    const auto lines = parse_lines(written);
    ASSERT_EQ(lines.size(), lengths.size());
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'),
              static_cast<std::ptrdiff_t>(lengths.size()));
    for (std::size_t n = 0; n < lengths.size(); ++n) {
      const Json* line = reply_for(lines, Json(n));
      ASSERT_NE(line, nullptr) << n;
      EXPECT_EQ(line->size(), 2u);
      ASSERT_TRUE(line->contains("bytes") && line->at("bytes").is_string()) << line->dump();
      auto decoded = core::base64_decode(line->at("bytes").get<std::string>());
      ASSERT_TRUE(decoded) << lengths[n];
      EXPECT_TRUE(*decoded == pattern(lengths[n])) << lengths[n];
    }
  };
  {
    const int in = input_fd();
    std::ostringstream out, err;
    EXPECT_EQ(run_headless(spec(), in, out, err), 0) << err.str();
    ::close(in);
    check(out.str(), "stream");
  }
  check(run_into_pipe(spec(), input_fd()), "descriptor");
}

// Replies written into kept buffers: each line is its own text, never a
// longer one's that held the buffer before, and the runner hands the
// buffer back once the line is out.
// An executor that counts what is handed to it.
class CountingExecutor final : public webview::Executor {
 public:
  explicit CountingExecutor(std::shared_ptr<webview::Executor> inner) : inner_(std::move(inner)) {}
  bool post(std::function<void()> task) override {
    ++posts;
    return inner_->post(std::move(task));
  }
  bool post_stoppable(std::function<void(std::stop_token)> task) override {
    ++posts;
    return inner_->post_stoppable(std::move(task));
  }
  void shutdown() override { inner_->shutdown(); }
  std::atomic<int> posts{0};

 private:
  std::shared_ptr<webview::Executor> inner_;
};

// A line sent alone runs on the thread that read it, with no other thread
// woken to run it, and the lines after it are still read and answered while
// it runs; lines sent together are each handed to the pool but the last.
TEST(HeadlessRunner, ALineSentAloneRunsWhereItWasReadAndTheNextIsReadMeanwhile) {
  namespace wv = ostrel::webview;
  auto table = std::make_shared<wv::CommandTable>();
  auto started = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  ASSERT_TRUE(table->add(wv::command(
      "echo_text", wv::CommandMode::async, wv::params(wv::text("value")),
      [](const std::string& value) { return wv::reply_json(core::OrderedJson(value)); })));
  ASSERT_TRUE(table->add(wv::command("hold_line", wv::CommandMode::async, wv::params(), [=] {
    started->set_value();
    const bool let_go = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    return wv::reply_json(core::OrderedJson(let_go ? "held" : "never let go"));
  })));
  ASSERT_TRUE(table->add(wv::command("open_hold", wv::CommandMode::async, wv::params(), [gate] {
    gate->set_value();
    return wv::reply_json(core::OrderedJson("opened"));
  })));
  auto pool = std::make_shared<CountingExecutor>(wv::make_thread_pool(1, 8));
  wv::AppSpec spec;
  spec.windows.push_back(wv::WindowConfig{.label = "main"});
  spec.invoke = wv::Dispatcher(table, pool).handler();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::ostringstream err;
  auto run = std::async(std::launch::async,
                        [&] { return run_headless(std::move(spec), in[0], out[1], err); });
  core::LineReader replies(out[0], 1 << 20);
  const auto next = [&]() -> Json {
    auto line = replies.next();
    if (!line || !*line) return "no reply";
    return Json::parse((*line)->text);
  };
  const auto send = [&](const std::string& lines) { ASSERT_TRUE(core::write_all(in[1], lines)); };

  for (int id = 1; id <= 3; ++id) {
    send(R"({"id":)" + std::to_string(id) +
         R"(,"command":"echo_text","args":{"value":"v"}})"
         "\n");
    EXPECT_EQ(next(), Json({{"id", id}, {"ok", "v"}}));
  }
  EXPECT_EQ(pool->posts.load(), 0);

  send(R"({"id":10,"command":"hold_line"})"
       "\n");
  ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Only the next line's command lets the first go: both are answered.
  send(R"({"id":11,"command":"open_hold"})"
       "\n");
  std::set<std::string> held;
  for (int i = 0; i < 2; ++i) held.insert(next().dump());
  EXPECT_EQ(held,
            (std::set<std::string>{R"({"id":10,"ok":"held"})", R"({"id":11,"ok":"opened"})"}));
  EXPECT_EQ(pool->posts.load(), 0);

  send(R"({"id":20,"command":"echo_text","args":{"value":"a"}})"
       "\n"
       R"({"id":21,"command":"echo_text","args":{"value":"b"}})"
       "\n"
       R"({"id":22,"command":"echo_text","args":{"value":"c"}})"
       "\n");
  std::set<std::string> together;
  for (int i = 0; i < 3; ++i) together.insert(next().dump());
  EXPECT_EQ(together, (std::set<std::string>{R"({"id":20,"ok":"a"})", R"({"id":21,"ok":"b"})",
                                             R"({"id":22,"ok":"c"})"}));
  EXPECT_EQ(pool->posts.load(), 2);

  ::close(in[1]);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0) << err.str();
  ::close(out[1]);
  EXPECT_EQ(next(), Json("no reply"));
  ::close(in[0]);
  ::close(out[0]);
}

// A driver on two pipes, as a program's caller is: lines in, reply lines
// out, the run on a thread of its own.
class PipeDriver {
 public:
  explicit PipeDriver(webview::AppSpec spec) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    replies_.emplace(out_[0], 1 << 20);
    run_ = std::async(std::launch::async, [this, spec = std::move(spec)]() mutable {
      run_thread_.store(::gettid());
      return run_headless(std::move(spec), in_[0], out_[1], err_);
    });
  }
  // The kernel id of the thread that called run_headless.
  pid_t run_thread() const { return run_thread_.load(); }
  ~PipeDriver() {
    end_input();
    if (run_.valid()) (void)run_.wait_for(std::chrono::seconds(60));
    for (int fd : {in_[0], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  void send(const std::string& lines) { ASSERT_TRUE(core::write_all(in_[1], lines)); }
  Json next() {
    // Bounded against a hang only: a reply that never comes fails the test.
    pollfd ready{out_[0], POLLIN, 0};
    if (!replies_->buffered() && ::poll(&ready, 1, 60'000) <= 0) return "no reply in time";
    auto line = replies_->next();
    if (!line || !*line) return "no reply";
    return Json::parse((*line)->text);
  }
  void end_input() {
    if (in_[1] >= 0) ::close(std::exchange(in_[1], -1));
  }
  // The run's status once its input has ended, or -1 when it does not end.
  int finish() {
    end_input();
    if (run_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
    const int status = run_.get();
    ::close(std::exchange(out_[1], -1));
    EXPECT_EQ(next(), Json("no reply")) << "a line after the run";
    return status;
  }
  std::string errors() const { return err_.str(); }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::ostringstream err_;
  std::future<int> run_;
  std::atomic<pid_t> run_thread_{0};
  std::optional<core::LineReader> replies_;
};

// The commands of the interleaving tests: each answers its "value", a
// synchronous row, a pool row, a deferred row answered later from another
// thread, the kernel id of the thread a pool row ran on, and a row held
// until the test lets it go.
struct MixedRows {
  std::shared_ptr<CountingExecutor> pool =
      std::make_shared<CountingExecutor>(webview::make_thread_pool(1, 16));
  std::shared_ptr<webview::Executor> later = webview::make_thread_pool(1, 4);
  std::shared_ptr<std::promise<void>> held_started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> let_go = std::make_shared<std::promise<void>>();

  webview::AppSpec spec() const {
    namespace wv = ostrel::webview;
    auto table = std::make_shared<wv::CommandTable>();
    const auto echo = [](const std::string& value) {
      return wv::reply_json(core::OrderedJson(value));
    };
    EXPECT_TRUE(table->add(
        wv::command("echo_sync", wv::CommandMode::sync, wv::params(wv::text("value")), echo)));
    EXPECT_TRUE(table->add(
        wv::command("echo_async", wv::CommandMode::async, wv::params(wv::text("value")), echo)));
    EXPECT_TRUE(table->add(
        wv::deferred_command("echo_later", wv::CommandMode::async, wv::params(wv::text("value")),
                             [later = later](wv::ReplyHandle reply, const std::string& value) {
                               EXPECT_TRUE(later->post([reply, value] {
                                 reply.reply(wv::reply_json(core::OrderedJson(value)));
                               }));
                             })));
    EXPECT_TRUE(table->add(wv::command("thread_of", wv::CommandMode::async, wv::params(), [] {
      return wv::reply_json(core::OrderedJson(static_cast<std::int64_t>(::gettid())));
    })));
    std::shared_future<void> opened = let_go->get_future().share();
    EXPECT_TRUE(table->add(wv::command(
        "hold_line", wv::CommandMode::async, wv::params(), [started = held_started, opened] {
          started->set_value();
          const bool went = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
          return wv::reply_json(core::OrderedJson(went ? "held" : "never let go"));
        })));
    wv::AppSpec out;
    out.windows.push_back(wv::WindowConfig{.label = "main"});
    out.invoke = wv::Dispatcher(table, pool).handler();
    return out;
  }
};

std::string mixed_line(int id, int kind) {
  static const char* const kCommands[] = {"echo_sync", "echo_async", "echo_later"};
  return R"({"id":)" + std::to_string(id) + R"(,"command":")" + kCommands[kind % 3] +
         R"(","args":{"value":"v)" + std::to_string(id) + "\"}}\n";
}

// Commands sent one at a time, each once the one before is answered, all run
// on the one thread that reads, whatever kind came between them: no other
// thread is woken to read or to run them, and each reply is its own line's,
// in the order sent.
TEST(HeadlessRunner, CommandsSentOneAtATimeAllRunOnTheThreadThatReads) {
  MixedRows rows;
  PipeDriver driver(rows.spec());
  std::set<std::int64_t> threads;
  for (int id = 1; id <= 60; ++id) {
    if (id % 4 == 0) {
      driver.send(R"({"id":)" + std::to_string(id) + R"(,"command":"thread_of"})" + "\n");
      const Json reply = driver.next();
      ASSERT_EQ(reply.at("id"), Json(id)) << reply.dump();
      threads.insert(reply.at("ok").get<std::int64_t>());
      continue;
    }
    driver.send(mixed_line(id, id));
    EXPECT_EQ(driver.next(), Json({{"id", id}, {"ok", "v" + std::to_string(id)}}));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(rows.pool->posts.load(), 0);
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
}

// The first line is read, and its pool command run, by the thread that
// called the runner: the first reply waits for no thread to start. A line
// that comes while that command runs is still read meanwhile by another.
TEST(HeadlessRunner, TheFirstLineIsReadAndRunOnTheCallingThread) {
  MixedRows rows;
  PipeDriver driver(rows.spec());
  driver.send(R"({"id":1,"command":"thread_of"})"
              "\n");
  const Json first = driver.next();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first.at("ok").get<std::int64_t>(), driver.run_thread());
  driver.send(R"({"id":2,"command":"hold_line"})"
              "\n");
  ASSERT_EQ(rows.held_started->get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  driver.send(R"({"id":3,"command":"thread_of"})"
              "\n");
  const Json third = driver.next();
  ASSERT_TRUE(third.contains("ok")) << third.dump();
  EXPECT_NE(third.at("ok").get<std::int64_t>(), driver.run_thread());
  rows.let_go->set_value();
  EXPECT_EQ(driver.next(), Json({{"id", 2}, {"ok", "held"}}));
  EXPECT_EQ(rows.pool->posts.load(), 0);
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
}

// While a held command runs on the thread that read it, bursts of lines of
// every kind and lines sent alone are each answered once, with their own
// content; the held one is answered once let go, and an input that ends
// while a command runs ends the run after it.
TEST(HeadlessRunner, AHeldCommandBlocksNoLineAndEveryLineIsAnsweredOnceAsItsOwn) {
  MixedRows rows;
  PipeDriver driver(rows.spec());
  driver.send(R"({"id":0,"command":"hold_line"})"
              "\n");
  ASSERT_EQ(rows.held_started->get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  int id = 1;
  for (int burst = 0; burst < 40; ++burst) {
    // Bursts of 1 to 7 lines, sent in one write.
    const int size = 1 + (burst * 5) % 7;
    std::string lines;
    std::set<std::string> expected;
    for (int i = 0; i < size; ++i, ++id) {
      lines += mixed_line(id, id + burst);
      expected.insert(Json({{"id", id}, {"ok", "v" + std::to_string(id)}}).dump());
    }
    driver.send(lines);
    std::set<std::string> answered;
    for (int i = 0; i < size; ++i) answered.insert(driver.next().dump());
    ASSERT_EQ(answered, expected) << "burst " << burst;
  }
  // One more sent alone; then the input ends while the first is still held.
  driver.send(R"({"id":"last","command":"echo_later","args":{"value":"after"}})"
              "\n");
  EXPECT_EQ(driver.next(), Json({{"id", "last"}, {"ok", "after"}}));
  driver.end_input();
  rows.let_go->set_value();
  EXPECT_EQ(driver.next(), Json({{"id", 0}, {"ok", "held"}}));
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
}

// The input ends while a command sent alone runs with the input watched:
// the run answers it and ends.
TEST(HeadlessRunner, AnInputThatEndsWhileACommandRunsHereEndsTheRunAfterIt) {
  MixedRows rows;
  PipeDriver driver(rows.spec());
  driver.send(R"({"id":1,"command":"echo_async","args":{"value":"first"}})"
              "\n");
  EXPECT_EQ(driver.next(), Json({{"id", 1}, {"ok", "first"}}));
  driver.send(R"({"id":2,"command":"hold_line"})"
              "\n");
  ASSERT_EQ(rows.held_started->get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  driver.end_input();
  rows.let_go->set_value();
  EXPECT_EQ(driver.next(), Json({{"id", 2}, {"ok", "held"}}));
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
  EXPECT_EQ(rows.pool->posts.load(), 0);
}

TEST(HeadlessRunner, RepliesInKeptBuffersAreEachTheirOwnBytes) {
  namespace wv = ostrel::webview;
  auto table = std::make_shared<wv::CommandTable>();
  ASSERT_TRUE(table->add(wv::command("text_kept", wv::CommandMode::sync,
                                     wv::params(wv::text("value")), [](std::string value) {
                                       std::string out = wv::take_reply_buffer();
                                       out += core::dump_compact(Json(value)).value_or("null");
                                       return wv::reply_json_text(std::move(out));
                                     })));
  webview::AppSpec spec;
  spec.windows.push_back(wv::WindowConfig{.label = "main"});
  spec.invoke = wv::Dispatcher(table, wv::make_thread_pool(1, 8)).handler();
  const std::string long_text(wv::kMinKeptReplyBuffer + 1000, 'y');
  const std::string input = R"({"id":1,"command":"text_kept","args":{"value":")" + long_text +
                            "\"}}\n" + R"({"id":2,"command":"text_kept","args":{"value":"x"}})" +
                            "\n" + R"({"id":3,"command":"text_kept","args":{"value":"zz"}})" + "\n";
  while (wv::take_reply_buffer().capacity() >= wv::kMinKeptReplyBuffer) {
  }
  int in = ::memfd_create("headless-input", MFD_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(core::write_all(in, input));
  ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
  std::ostringstream out, err;
  EXPECT_EQ(run_headless(std::move(spec), in, out, err), 0) << err.str();
  ::close(in);
  EXPECT_EQ(out.str(), R"({"id":1,"ok":")" + long_text + "\"}\n" + R"({"id":2,"ok":"x"})" + "\n" +
                           R"({"id":3,"ok":"zz"})" + "\n");
  EXPECT_GE(wv::take_reply_buffer().capacity(), wv::kMinKeptReplyBuffer);
}

// ---- the real program, as a child process ----

// The extension runtime starts beside these lines and says when it is ready,
// whenever that falls; the line protocol under test is everything else.
bool runtime_ready_event(const Json& line) {
  return line.is_object() && line.value("event", Json()) == "vesko-host-ready";
}

std::vector<Json> without_runtime_ready(std::vector<Json> lines) {
  std::erase_if(lines, runtime_ready_event);
  return lines;
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-desktop-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string data_env() const { return "OSTREL_APP_DATA_DIR=" + (root_ / "app-data").string(); }
  std::string home_env() const { return "HOME=" + (root_ / "home").string(); }
  // The whole environment of a program kept running with its input open.
  std::vector<core::EnvironmentVariable> live_env() const {
    return {{"OSTREL_APP_DATA_DIR", (root_ / "app-data").string()},
            {"HOME", (root_ / "home").string()},
            {"OSTREL_TEST_COMMANDS", "1"},
            {"PATH", "/usr/bin:/bin"}};
  }
  std::filesystem::path root_;
};

TEST_F(DesktopProgram, HeadlessModeServesLinesAndRepliesInCompletionOrder) {
  const std::string input =
      R"({"id":"slow","command":"test_echo_async","args":{"value":1,"delayMs":400}})"
      "\n"
      R"({"id":"fast","command":"test_echo_async","args":{"value":2}})"
      "\n"
      R"({"id":"sync","command":"test_echo_sync","args":{"value":[true]}})"
      "\n"
      R"({"id":"bytes","command":"test_raw_bytes","args":{"bytes":[104,105]}})"
      "\n"
      R"({"id":"missing","command":"unknown_area_command","args":{}})"
      "\n"
      R"({"id":"event","command":"test_emit_event","args":{"event":"vault:changed","payload":{"n":1}}})"
      "\n"
      "{broken\n";
  auto r = run_program({OSTREL_DESKTOP_EXE, "--headless"}, input,
                       {data_env(), home_env(), "OSTREL_TEST_COMMANDS=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = without_runtime_ready(parse_lines(r.out));
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(*reply_for(lines, "sync"), Json({{"id", "sync"}, {"ok", {true}}}));
  EXPECT_EQ(*reply_for(lines, "bytes"), Json({{"id", "bytes"}, {"bytes", "aGk="}}));
  EXPECT_EQ(reply_for(lines, "missing")->at("error"), "Command unknown_area_command not found");
  // Waits for the slow reply before exiting, and it comes last.
  EXPECT_EQ(lines.back(), Json({{"id", "slow"}, {"ok", 1}}));
  auto fast = std::find(lines.begin(), lines.end(), Json({{"id", "fast"}, {"ok", 2}}));
  EXPECT_NE(fast, lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                Json({{"event", "vault:changed"}, {"window", nullptr}, {"payload", {{"n", 1}}}})),
      lines.end());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "app-data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The hosts start after the first answer, or at once when no command
// comes: with the input open and nothing asked, the extension runtime says
// it is ready and the agent host's handshake is recorded.
TEST_F(DesktopProgram, TheHostsStartWithoutAnyCommand) {
  testing::LiveDriver program(live_env());
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(runtime_ready_event(program.next_line()));
  const auto timings = root_ / "app-data" / "startup-timings.json";
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream in(timings, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("\"agent_control_ready\"") != std::string::npos;
  })) << "the agent host's handshake was never recorded";
  EXPECT_TRUE(program.finish());
}

// A first command that needs a host is answered by it: the agent host's
// launch starts for the command that waits for it, and the extension
// runtime, not started before the first answer, is ready after it.
TEST_F(DesktopProgram, ACommandThatNeedsAHostIsAnsweredAsTheFirstCommand) {
  testing::LiveDriver program(live_env());
  ASSERT_TRUE(program.running());
  std::vector<Json> before;
  auto health = program.call(1, "test_agent_exchange",
                             Json{{"method", "tabra.health"}, {"input", Json::object()}}, &before);
  ASSERT_TRUE(health.contains("ok")) << health.dump();
  EXPECT_TRUE(health["ok"].contains("visualVerifier")) << health.dump();
  bool ready = std::any_of(before.begin(), before.end(), runtime_ready_event);
  while (!ready) {
    auto line = program.next_line();
    ASSERT_FALSE(line.is_null()) << "output ended before the extension runtime was ready";
    ready = runtime_ready_event(line);
  }
  EXPECT_TRUE(program.finish());
}

TEST_F(DesktopProgram, HeadlessModeAnswersEachLineWhileInputStaysOpen) {
  testing::LiveDriver program(live_env());
  ASSERT_TRUE(program.running());
  auto next_line = [&] {
    auto line = program.next_line();
    while (runtime_ready_event(line)) line = program.next_line();
    return line;
  };
  auto send = [&](std::string_view text) { program.send(text); };

  send(R"({"id":1,"command":"test_echo_sync","args":{"value":"first"}})"
       "\n");
  EXPECT_EQ(next_line(), Json({{"id", 1}, {"ok", "first"}}));

  // Blank lines get nothing; an event is written before the reply of the
  // invocation that emitted it.
  send("\n   \n\r\n");
  send(R"({"id":2,"command":"test_emit_event","args":{"event":"vault:changed","payload":{"n":2}}})"
       "\n");
  EXPECT_EQ(next_line(),
            Json({{"event", "vault:changed"}, {"window", nullptr}, {"payload", {{"n", 2}}}}));
  EXPECT_EQ(next_line(), Json({{"id", 2}, {"ok", nullptr}}));

  // A slow invocation does not hold back the lines after it.
  send(R"({"id":3,"command":"test_echo_async","args":{"value":3,"delayMs":300}})"
       "\n");
  send(R"({"id":4,"command":"test_echo_sync","args":{"value":4}})"
       "\n");
  EXPECT_EQ(next_line(), Json({{"id", 4}, {"ok", 4}}));
  EXPECT_EQ(next_line(), Json({{"id", 3}, {"ok", 3}}));

  program.close_input();
  auto end = program.replies().next();
  while (end && *end) {
    auto parsed = core::parse_json((*end)->text);
    if (!parsed || !runtime_ready_event(*parsed)) break;
    end = program.replies().next();
  }
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << (*end)->text;
  auto status = program.child().wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// SIGTERM ends a run whose input stays open as the input's end would,
// whichever thread reads the input by then: after a synchronous line (read
// and run on one thread) and after asynchronous ones (run where they were
// read, the reading handed on), once start-up's deferred work has begun
// and the reader waits in its read with nothing more to look at.
TEST_F(DesktopProgram, SigtermWithTheInputOpenEndsTheRunAfterEveryKindOfLine) {
  testing::LiveDriver program(live_env());
  ASSERT_TRUE(program.running());
  std::vector<Json> before;
  EXPECT_EQ(program.call(1, "test_echo_sync", Json{{"value", 1}}, &before),
            Json({{"id", 1}, {"ok", 1}}));
  for (int id = 2; id <= 4; ++id)
    EXPECT_EQ(program.call(id, "test_echo_async", Json{{"value", id}}, &before),
              Json({{"id", id}, {"ok", id}}));
  bool ready = std::any_of(before.begin(), before.end(), runtime_ready_event);
  while (!ready) {
    auto line = program.next_line();
    ASSERT_FALSE(line.is_null()) << "output ended before the extension runtime was ready";
    ready = runtime_ready_event(line);
  }
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(program.next_line(std::chrono::seconds(60)).is_null());
  auto status = program.child().wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST_F(DesktopProgram, TestRowsExistOnlyWhenAskedFor) {
  auto r = run_program({OSTREL_DESKTOP_EXE, "--headless"},
                       R"({"id":1,"command":"test_echo_sync","args":{"value":1}})"
                       "\n",
                       {data_env(), home_env()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parse_lines(r.out),
            std::vector<Json>{Json({{"id", 1}, {"error", "Command test_echo_sync not found"}})});
}

TEST_F(DesktopProgram, WithoutAGraphicalBackendItSaysSoAndFails) {
  auto r = run_program({OSTREL_DESKTOP_EXE}, "", {data_env(), home_env()});
#if !defined(OSTREL_HAVE_GTK_BACKEND)
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no graphical backend"), std::string::npos);
#endif
  EXPECT_TRUE(r.out.empty());
}

TEST_F(DesktopProgram, AnUnusableDataDirectoryStopsStartUp) {
  std::ofstream(root_ / "file") << "x";
  auto r = run_program({OSTREL_DESKTOP_EXE, "--headless"}, "",
                       {"OSTREL_APP_DATA_DIR=" + (root_ / "file" / "sub").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a directory"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::desktop
