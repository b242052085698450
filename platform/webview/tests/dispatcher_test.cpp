/*
 * Checks the dispatcher and the command table through a headless application: how arguments are
 * decoded, which thread a body runs on, and that an invocation gets one reply. TestApp brings
 * sample commands and a probe that counts body calls; tests that need a lane, deferred rows or a
 * small pool fill their own table, wrap it in a Dispatcher and pass its handler as
 * AppSpec::invoke. Replies are mostly compared as rendered text: compact JSON, `error: ` with the
 * failure, or `bytes: ` with a count.
 */
#include "platform/webview/dispatcher.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core/thread_priority.hpp"
#include "platform/webview/tests/test_app.hpp"

namespace ostrel::webview {
namespace {

using testing::TestApp;

// One call and the reply it must give. `expected` is compared whole, so a changed word in an error
// text fails its row.
struct DecodeCase {
  std::string command;
  std::string args;
  std::string expected;  // compact JSON, or "error: <text>"
};

// Builds a rendered decoding failure: key `value`, name `take_u64` and rest `missing` give "error:
// invalid args `value` for command `take_u64`: missing".
std::string invalid(std::string key, std::string name, std::string rest) {
  return "error: invalid args `" + key + "` for command `" + name + "`: " + rest;
}

// A missing key is a decoding failure whose reason names the command and the key once more, so
// both appear twice in the text.
std::string missing(std::string key, std::string name) {
  return invalid(key, name, "command " + name + " missing required key " + key);
}

// A failure is reported under the parameter being decoded when it was found. Trouble with the
// payload as a whole, such as broken JSON or a key given twice, therefore appears under the first
// parameter that reads the payload, even when the fault lies in another member.
TEST(Dispatcher, DecodesEveryPayloadTypeByItsRules) {
  const std::vector<DecodeCase> cases = {
      // text
      {"take_text", R"({"value":"hi"})", R"("hi")"},
      {"take_text", R"({})", missing("value", "take_text")},
      {"take_text", R"({"value":null})",
       invalid("value", "take_text", "invalid type: null, expected a string")},
      {"take_text", R"({"value":5})",
       invalid("value", "take_text", "invalid type: integer, expected a string")},
      {"take_text", R"({"value":"a","other":[1,2]})", R"("a")"},
      // escapes decode to their bytes, wherever they stand in a long text
      {"take_text",
       R"({"value":")" + std::string(5000, 'a') + R"(\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z"})",
       R"(")" + std::string(5000, 'a') +
           R"(\"\\/\b\f\n\r\t)"
           "\xC3\xA9\xF0\x9F\x98\x80"
           R"(z")"},
      // a key read again after a text parameter took its value is intact
      {"take_text_thrice", R"({"value":"a\nb"})", R"(["a\nb","a\nb","a\nb"])"},
      {"take_text_thrice", R"({"value":5})",
       invalid("value", "take_text_thrice", "invalid type: integer, expected a string")},
      // unsigned 64-bit
      {"take_u64", R"({"value":18446744073709551615})", "18446744073709551615"},
      {"take_u64", R"({"value":0})", "0"},
      {"take_u64", R"({"value":-1})",
       invalid("value", "take_u64",
               "invalid value: negative integer, expected an unsigned 64-bit integer")},
      {"take_u64", R"({"value":1.0})",
       invalid("value", "take_u64",
               "invalid type: floating-point number, expected an unsigned 64-bit integer")},
      {"take_u64", R"({"value":"7"})",
       invalid("value", "take_u64", "invalid type: string, expected an unsigned 64-bit integer")},
      {"take_u64", R"({"value":null})",
       invalid("value", "take_u64", "invalid type: null, expected an unsigned 64-bit integer")},
      // 64-bit float: integers are numbers too
      {"take_f64", R"({"value":2.5})", "2.5"},
      {"take_f64", R"({"value":-3})", "-3.0"},
      {"take_f64", R"({"value":true})",
       invalid("value", "take_f64", "invalid type: boolean, expected a number")},
      // boolean
      {"take_bool", R"({"value":false})", "false"},
      {"take_bool", R"({"value":"true"})",
       invalid("value", "take_bool", "invalid type: string, expected a boolean")},
      {"take_bool", R"({"value":1})",
       invalid("value", "take_bool", "invalid type: integer, expected a boolean")},
      // byte list
      {"take_bytes", R"({"value":[0,1,255]})", "[0,1,255]"},
      {"take_bytes", R"({"value":[]})", "[]"},
      {"take_bytes", R"({"value":[1,256]})",
       invalid("value", "take_bytes",
               "invalid value: integer out of range at index 1, expected a byte (0 to 255)")},
      {"take_bytes", R"({"value":[-1]})",
       invalid("value", "take_bytes",
               "invalid value: integer out of range at index 0, expected a byte (0 to 255)")},
      {"take_bytes", R"({"value":[1,2.0]})",
       invalid("value", "take_bytes",
               "invalid type: floating-point number at index 1, expected a byte (0 to 255)")},
      {"take_bytes", R"({"value":"AAEC"})",
       invalid("value", "take_bytes", "invalid type: string, expected an array of bytes")},
      // list of texts
      {"take_texts", R"({"value":["a","b"]})", R"(["a","b"])"},
      {"take_texts", R"({"value":["a",1]})",
       invalid("value", "take_texts", "invalid type: integer at index 1, expected a string")},
      {"take_texts", R"({"value":{"a":"b"}})",
       invalid("value", "take_texts", "invalid type: object, expected an array of strings")},
      // any JSON: null is a value, a missing key is not
      {"take_any_json", R"({"value":null})", "null"},
      {"take_any_json", R"({"value":{"k":[1,"x"]}})", R"({"k":[1,"x"]})"},
      {"take_any_json", R"({})", missing("value", "take_any_json")},
      // record, read by the owning module's decoder
      {"take_record", R"({"point":{"x":1,"y":-2}})", R"({"x":1,"y":-2})"},
      {"take_record", R"({"point":{"x":1}})", invalid("point", "take_record", "missing field `y`")},
      {"take_record", R"({"point":null})",
       invalid("point", "take_record", "invalid type: expected struct Point")},
      {"take_record", R"({})", missing("point", "take_record")},
      // a key given twice inside a record is its decoder's duplicate field;
      // elsewhere in the payload it stays the parser's refusal
      {"take_record", R"({"point":{"x":1,"x":2,"y":3}})",
       invalid("point", "take_record", "duplicate field `x`")},
      {"take_record", R"({"point":{"x":1,"y":3},"point":{"x":1,"y":3}})",
       invalid("point", "take_record", "duplicate object key")},
      {"take_record", R"({"other":{"a":1,"a":2},"point":{"x":1,"y":3}})",
       invalid("point", "take_record", "duplicate object key")},
      // optional: missing and null are "no value"; a present value keeps its type rules
      {"take_optional_text", R"({})", R"("absent")"},
      {"take_optional_text", R"({"value":null})", R"("absent")"},
      {"take_optional_text", R"({"value":"x"})", R"("x")"},
      {"take_optional_text", R"({"value":3})",
       invalid("value", "take_optional_text", "invalid type: integer, expected a string")},
      {"take_optional_u64", R"({"value":-5})",
       invalid("value", "take_optional_u64",
               "invalid value: negative integer, expected an unsigned 64-bit integer")},
      // decoding stops at the first failing parameter in declaration order
      {"take_two_values", R"({"second":"x"})", missing("first", "take_two_values")},
      {"take_two_values", R"({"first":1,"second":"x"})",
       invalid("first", "take_two_values", "invalid type: integer, expected a string")},
      {"take_two_values", R"({"first":"a","second":"x"})",
       invalid("second", "take_two_values",
               "invalid type: string, expected an unsigned 64-bit integer")},
      // a payload that is not an object has no members
      {"take_optional_text", R"([1,2])", R"("absent")"},
      {"take_text", R"("value")", missing("value", "take_text")},
      // outside JSON is parsed strictly, under the command's name
      {"take_text", R"({"value":"a","value":"b"})",
       invalid("value", "take_text", "duplicate object key")},
      {"take_text", R"({"value":)", invalid("value", "take_text", "invalid JSON at byte 10")},
      // no payload parameters: the payload is not even read
      {"no_params_here", R"(not json)", "null"},
      {"body_refuses", R"({})", "error: unauthorized"},
  };
  TestApp t;
  for (const auto& c : cases) {
    EXPECT_EQ(t.call("main", c.command, c.args), c.expected) << c.command << " " << c.args;
  }
}

// Two refused calls leave the counter at 0 and one good call brings it to 1. take_two_values fails
// at its second parameter, after the first was decoded, so a partly decoded call does not reach
// the body either.
TEST(Dispatcher, FailedDecodingNeverCallsTheBody) {
  TestApp t;
  EXPECT_NE(t.call("main", "take_u64", R"({"value":"x"})").find("error:"), std::string::npos);
  EXPECT_NE(t.call("main", "take_two_values", R"({"first":"a"})").find("error:"),
            std::string::npos);
  EXPECT_EQ(t.probe->body_calls.load(), 0);
  EXPECT_EQ(t.call("main", "take_u64", R"({"value":4})"), "4");
  EXPECT_EQ(t.probe->body_calls.load(), 1);
}

// Puts a marker wherever a decoder or the parser might quote its input: a value of the wrong type,
// an array element, an object key and a record's field.
TEST(Dispatcher, FailureTextsNeverEchoTheOffendingValue) {
  const std::string secret = "sk-secret-token-4242";
  // The last two calls fail in the parser, not in a decoder: one payload stops after a comma, the
  // other gives its key twice. In both the marker has been read before the fault is met.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"take_u64", R"({"value":")" + secret + R"("})"},
      {"take_bool", R"({"value":")" + secret + R"("})"},
      {"take_bytes", R"({"value":[1,")" + secret + R"("]})"},
      {"take_texts", R"({"value":{")" + secret + R"(":1}})"},
      {"take_record", R"({"point":{"x":")" + secret + R"("}})"},
      {"take_text", R"({"value":")" + secret + R"(",)"},
      {"take_text", R"({"value":")" + secret + R"(","value":")" + secret + R"("})"},
  };
  TestApp t;
  for (const auto& [command, args] : calls) {
    std::string reply = t.call("main", command, args);
    // rfind at position 0 tests for a prefix. It makes sure the reply is a decoding failure, so
    // the search below looks at the kind of text this test is about.
    EXPECT_EQ(reply.rfind("error: invalid args `", 0), 0u) << reply;
    // Looks for the marker's last four digits alone, so an echo that was shortened but kept its
    // end is caught too.
    EXPECT_EQ(reply.find("4242"), std::string::npos) << reply;
  }
}

TEST(Dispatcher, NestingBeyondTheLimitIsRefusedUnderTheCommandsName) {
  TestApp t;
  // nested(2) gives {"value":[[]]}: that many arrays, one inside the other, under one key.
  auto nested = [](std::size_t arrays) {
    return R"({"value":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The object itself is one level: 127 arrays inside make 128.
  EXPECT_EQ(t.call("main", "take_any_json", nested(127)).rfind("[[", 0), 0u);
  EXPECT_EQ(t.call("main", "take_any_json", nested(128)),
            invalid("value", "take_any_json", "nesting deeper than 128"));
  // The text names the limit and not the depth found, so it stays the same far beyond it. A parser
  // that went down all levels before counting them could run out of stack here.
  EXPECT_EQ(t.call("main", "take_any_json", nested(100000)),
            invalid("value", "take_any_json", "nesting deeper than 128"));
}

// The name is echoed as it was sent. For the empty one this leaves two spaces in a row: "error:
// Command  not found".
TEST(Dispatcher, NamesMatchExactly) {
  TestApp t;
  // Variations of a real name by case, by a space at either end and by one byte less or more, then
  // names outside the 8 to 40 bytes that the table accepts. agent_rpc is well formed but not
  // registered. The \xff escape ends before `t`, which is no hex digit, and makes a name that is
  // not valid UTF-8.
  const std::vector<std::string> unknown = {
      "Take_text",
      "take_text ",
      " take_text",
      "take_tex",
      "take_textt",
      "TAKE_TEXT",
      "take_u6",  // 7 bytes
      std::string(41, 'a'),
      "",
      "agent_rpc",
      "take\xfftext",
  };
  for (const auto& name : unknown) {
    EXPECT_EQ(t.call("main", name, R"({"value":"x"})"), "error: Command " + name + " not found");
  }
  // No near miss ran the body of the command it resembles.
  EXPECT_EQ(t.probe->body_calls.load(), 0);
}

// A bytes payload has no keys. Even an optional parameter fails on it rather than counting as
// absent, because the caller used the wrong kind of payload, while a command that reads nothing
// from the payload runs as usual.
TEST(Dispatcher, BytesPayloadFailsEveryPayloadParameterButNotParameterlessCommands) {
  TestApp t;
  // Calls invoke directly, as a BytesPayload has to take the place of the JSON arguments; get()
  // blocks until the reply is there.
  auto bytes_call = [&](std::string command) {
    return TestApp::render(t.app->invoke("main", command, BytesPayload{Bytes{1, 2, 3}}).get());
  };
  EXPECT_EQ(bytes_call("take_text"), invalid("value", "take_text",
                                             "command take_text expected a value for key value but "
                                             "the IPC call used a bytes payload"));
  EXPECT_EQ(
      bytes_call("take_optional_text"),
      invalid("value", "take_optional_text",
              "command take_optional_text expected a value for key value but the IPC call used a "
              "bytes payload"));
  EXPECT_EQ(bytes_call("no_params_here"), "null");
  // 4 is the size of the body's own reply, not of the three bytes sent.
  EXPECT_EQ(bytes_call("raw_bytes_reply"), "bytes: 4");
}

// Fixes the order of the checks: the kind of the calling webview, then the payload, then the label
// check inside the body. Calls that are wrong in two ways at once must be answered with the
// earlier failure.
TEST(Dispatcher, CallingWindowMustBeAWebviewWindowAndIsCheckedFirst) {
  TestApp t;
  // `panel` is a child webview inside the window `main`, which is why plain_window_label answers
  // "main" for it below; `helper` is a window of its own.
  t.app->add_webview(WebviewInfo{"panel", "main", WebviewKind::child_webview});
  t.app->add_webview(WebviewInfo{"helper", "helper", WebviewKind::webview_window});
  const std::string not_window =
      "error: command `window_and_text` needs a webview window, but the calling webview is not a "
      "webview window";
  EXPECT_EQ(t.call("panel", "window_and_text", R"({"url":"x"})"), not_window);
  EXPECT_EQ(t.call("panel", "window_and_text", R"({})"), not_window);  // context first
  EXPECT_EQ(t.call("main", "window_and_text", R"({})"), missing("url", "window_and_text"));
  // The body's own label check comes after decoding.
  EXPECT_EQ(t.call("helper", "window_and_text", R"({"url":"x"})"), "error: unauthorized");
  EXPECT_EQ(t.call("helper", "window_and_text", R"({})"), missing("url", "window_and_text"));
  EXPECT_EQ(t.call("main", "window_and_text", R"({"url":"x"})"), "null");
  // The plain window never fails.
  EXPECT_EQ(t.call("panel", "plain_window_label"), R"("main")");
}

// Counter was not announced with expect, so the lookup fails at once instead of waiting. It is
// made anew for each call: the same command works as soon as a value is managed.
TEST(Dispatcher, MissingManagedStateIsAnAnswerUntilItIsManaged) {
  TestApp t;
  EXPECT_EQ(t.call("main", "counter_bump"),
            "error: state `Counter` is not managed (needed by command `counter_bump`)");
  EXPECT_EQ(t.probe->body_calls.load(), 0);
  ASSERT_TRUE(t.app->state().manage(std::make_shared<testing::Counter>()));
  EXPECT_FALSE(t.app->state().manage(std::make_shared<testing::Counter>()));  // once per type
  EXPECT_EQ(t.call("main", "counter_bump"), "1");
  // 2 and not 1 again: both calls worked on the same Counter.
  EXPECT_EQ(t.call("main", "counter_bump"), "2");
}

// Compares the thread noted by the probe with the test's own. A synchronous body must have run on
// the thread that called invoke, an async one on some other.
TEST(Dispatcher, SyncRunsOnTheDeliveringThreadAsyncNever) {
  TestApp t;
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(t.call("main", "take_text", R"({"value":"s"})"), R"("s")");
  {
    // The scope ends the lock before the next call, whose body records its thread in the same
    // probe from a pool thread.
    std::lock_guard lock(t.probe->mutex);
    EXPECT_EQ(t.probe->last_thread, here);
  }
  // Repeated, so that a pool which runs a body on the caller just now and then has more chances to
  // be caught.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(t.call("main", "async_echo_text", R"({"value":"a"})"), R"("a")");
    std::lock_guard lock(t.probe->mutex);
    EXPECT_NE(t.probe->last_thread, here);
  }
}

// A failed decoding, an exception and a bytes reply each have to come back from the pool as an
// answer. For the exception the answer names the command and leaves out the exception's own text.
TEST(Dispatcher, AsyncDecodingFailuresAndThrowingBodiesStillReplyOnce) {
  TestApp t;
  EXPECT_EQ(t.call("main", "async_echo_text", R"({})"), missing("value", "async_echo_text"));
  EXPECT_EQ(t.call("main", "body_throws"), "error: command body_throws failed unexpectedly");
  EXPECT_EQ(t.call("main", "raw_bytes_reply"), "bytes: 4");
  // The rendered form shows the count alone, so the bytes are compared here: 0 and 255 must arrive
  // unchanged.
  auto raw = t.app->invoke_wait("main", "raw_bytes_reply");
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<RawBytes>(*raw).bytes, (Bytes{0, 1, 2, 255}));
}

// Two hundred calls are in flight at once, and callback `i` writes slot `i`. A reply that went to
// the wrong invocation shows as a wrong text, a doubled one as a count above 1.
TEST(Dispatcher, ConcurrentAsyncInvocationsEachGetExactlyTheirOwnReply) {
  TestApp t;
  constexpr int kCalls = 200;
  // Sized once and starting at zero; atomics cannot be moved, so this vector could not grow later.
  std::vector<std::atomic<int>> replies(kCalls);
  std::vector<std::string> got(kCalls);
  std::mutex mutex;
  std::promise<void> all_done;
  std::atomic<int> remaining{kCalls};
  for (int i = 0; i < kCalls; ++i) {
    t.app->invoke("main", "async_echo_text",
                  JsonPayload{R"({"value":"v)" + std::to_string(i) + R"("})"},
                  [&, i](InvokeReply reply) {
                    // Counted and stored before `remaining` drops, so the results of all calls are
                    // in place when all_done is set.
                    replies[i]++;
                    {
                      std::lock_guard lock(mutex);
                      got[i] = TestApp::render(reply);
                    }
                    // Decrement and comparison use one atomic step, so a single callback sees 0.
                    // Setting the promise twice would throw.
                    if (--remaining == 0) all_done.set_value();
                  });
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no late second replies
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(replies[i].load(), 1) << i;
    EXPECT_EQ(got[i], "\"v" + std::to_string(i) + "\"");
  }
}

TEST(Dispatcher, BlockingAsyncBodiesDoNotStarveEachOther) {
  // Eight bodies that can only finish together: the pool must grow past its
  // idle threads rather than queue them behind each other.
  auto table = std::make_shared<CommandTable>();
  // arrive_and_wait returns once eight threads have arrived. If the pool ran fewer bodies at a
  // time, none of them would return and the waits below would time out.
  auto meeting = std::make_shared<std::barrier<>>(8);
  ASSERT_TRUE(table->add(command("wait_for_all", CommandMode::async, params(), [meeting] {
    meeting->arrive_and_wait();
    return reply_null();
  })));
  AppSpec spec;
  spec.windows.push_back(WindowConfig{.label = "main"});
  // The upper limit of 16 leaves room for all eight bodies; with a limit below 8 they could not
  // meet.
  spec.invoke = Dispatcher(table, make_thread_pool(1, 16)).handler();
  auto app = *HeadlessApp::build(std::move(spec));
  std::vector<std::future<InvokeReply>> futures;
  for (int i = 0; i < 8; ++i)
    futures.push_back(app->invoke("main", "wait_for_all", JsonPayload{"{}"}));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(f.get().has_value());
  }
}

TEST(Dispatcher, RowsOnALaneAnswerInTheOrderSentWhileThePoolAnswersMeanwhile) {
  // A slow row and a fast one on one lane, and a row on the pool: the fast
  // one sent behind the slow one waits for it and is answered after it,
  // the pool's is answered while the lane is busy.
  auto table = std::make_shared<CommandTable>();
  auto lane = make_background_lane("test-lane");
  // lane_slow blocks until the test opens this gate, so the order of events is set by the test and
  // not by timing.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto classes = std::make_shared<std::vector<std::string>>();
  auto classes_mutex = std::make_shared<std::mutex>();
  // Makes a row that runs `wait`, notes whether its thread has lowered priority and echoes its
  // argument. The body keeps copies of what it uses, since it runs long after this helper has
  // returned.
  auto on_lane = [&](std::string name, std::function<void()> wait) {
    auto spec =
        command(std::move(name), CommandMode::async, params(text("value")),
                [wait, classes, classes_mutex](const std::string& value) {
                  wait();
                  std::lock_guard lock(*classes_mutex);
                  classes->push_back(core::current_thread_is_lowered() ? "lowered" : "other");
                  return reply_json(core::OrderedJson(value));
                });
    // Sends the row to the lane instead of the pool given to the Dispatcher.
    spec.executor = lane;
    return spec;
  };
  ASSERT_TRUE(table->add(on_lane("lane_slow", [opened] { opened.wait(); })));
  ASSERT_TRUE(table->add(on_lane("lane_fast", [] {})));
  ASSERT_TRUE(table->add(
      command("pool_text", CommandMode::async, params(text("value")), [](const std::string& value) {
        return reply_json(
            core::OrderedJson(value + (core::current_thread_is_lowered() ? " lowered" : "")));
      })));
  // A synchronous row runs on the delivering thread, so an executor on it would contradict its
  // mode, and the table refuses the row.
  CommandSpec sync_on_lane =
      command("sync_lane", CommandMode::sync, params(), [] { return reply_null(); });
  sync_on_lane.executor = lane;
  auto refused = table->add(sync_on_lane);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "synchronous command `sync_lane` names an executor");

  AppSpec spec;
  spec.windows.push_back(WindowConfig{.label = "main"});
  spec.invoke = Dispatcher(table, make_thread_pool()).handler();
  auto app = *HeadlessApp::build(std::move(spec));
  std::mutex mutex;
  std::vector<std::string> answered;
  std::promise<void> both;
  // Receives both lane replies in the order they are delivered. The second one sets the promise.
  auto collect = [&](InvokeReply reply) {
    std::lock_guard lock(mutex);
    answered.push_back(TestApp::render(reply));
    if (answered.size() == 2) both.set_value();
  };
  app->invoke("main", "lane_slow", JsonPayload{R"({"value":"slow"})"}, collect);
  app->invoke("main", "lane_fast", JsonPayload{R"({"value":"fast"})"}, collect);
  // This returns while lane_slow still stands at the closed gate, so the pool does not wait for
  // the lane. The reply has no " lowered" at its end: the row ran at normal priority.
  EXPECT_EQ(TestApp::render(app->invoke_wait("main", "pool_text", R"({"value":"pool"})")),
            R"("pool")");
  {
    std::lock_guard lock(mutex);
    // lane_fast has no answer either, although its body waits for nothing: it is queued behind
    // lane_slow.
    EXPECT_TRUE(answered.empty());
  }
  gate.set_value();
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Read without the lock: the promise was set after the second entry went in, no third call uses
  // `collect`, and each body filled `classes` before it replied.
  EXPECT_EQ(answered, (std::vector<std::string>{R"("slow")", R"("fast")"}));
  EXPECT_EQ(*classes, (std::vector<std::string>{"lowered", "lowered"}));
}

// While a RunNextHere is alive, the next pool row dispatched on its thread may run there, if the
// hand_on function agrees. Each case below checks how often hand_on was asked, what ran() reports
// and which thread each body used.
TEST(Dispatcher, RunNextHereRunsOnePoolRowOnTheCallingThreadAfterHandingOn) {
  // Each row reports the thread it ran on; the nested rows dispatch a pool
  // row of their own from inside their bodies.
  auto table = std::make_shared<CommandTable>();
  auto lane = make_background_lane("test-lane");
  auto threads = std::make_shared<std::vector<std::thread::id>>();
  auto threads_mutex = std::make_shared<std::mutex>();
  // Takes a lock, as bodies record from pool threads, from the lane and from the calling thread.
  auto record = [threads, threads_mutex] {
    std::lock_guard lock(*threads_mutex);
    threads->push_back(std::this_thread::get_id());
  };
  const auto reply_thread = [record] {
    record();
    return reply_null();
  };
  ASSERT_TRUE(table->add(command("pool_row", CommandMode::async, params(), reply_thread)));
  ASSERT_TRUE(table->add(command("sync_row", CommandMode::sync, params(), reply_thread)));
  CommandSpec lane_row = command("lane_row", CommandMode::async, params(), reply_thread);
  lane_row.executor = lane;
  ASSERT_TRUE(table->add(std::move(lane_row)));
  // Records before it dispatches, so the outer row is entry 0 and the inner one entry 1. It also
  // waits for the inner reply, so both entries are there when the outer reply arrives.
  const auto nested = [record](const AppHandle& handle) {
    record();
    // The static cast holds because this table is used with a HeadlessApp alone; it gives access
    // to the invoke that returns a future.
    auto inner = std::static_pointer_cast<HeadlessApp>(handle)->invoke("main", "pool_row",
                                                                       JsonPayload{"{}"});
    (void)inner.wait_for(std::chrono::seconds(60));
    return reply_null();
  };
  ASSERT_TRUE(table->add(command("nested_row", CommandMode::async, params(app()), nested)));
  ASSERT_TRUE(table->add(command("nested_sync_row", CommandMode::sync, params(app()), nested)));
  AppSpec spec;
  spec.windows.push_back(WindowConfig{.label = "main"});
  spec.invoke = Dispatcher(table, make_thread_pool()).handler();
  auto app = *HeadlessApp::build(std::move(spec));
  const auto here = std::this_thread::get_id();

  // One command under one answer of hand_on. `on_caller` has an entry for each body that runs, so
  // its length is part of the expectation: {true, false} means an outer row on the calling thread
  // and an inner one elsewhere.
  struct Case {
    const char* command;
    bool hand_on_succeeds;
    int hand_ons;                 // times hand_on was called
    bool ran_here;                // RunNextHere::ran()
    std::vector<bool> on_caller;  // per recorded row, in order
  };
  // Two cases traced: nested_row asks hand_on once and runs here, and its inner pool_row goes to
  // the pool because the scope is used up. nested_sync_row would run here anyway, so hand_on is
  // not asked, yet it uses the scope up too and its inner row is posted as well.
  const std::vector<Case> cases = {
      {"pool_row", true, 1, true, {true}},
      {"pool_row", false, 1, false, {false}},              // refused: posted as before
      {"sync_row", true, 0, false, {true}},                // synchronous rows are untouched
      {"lane_row", true, 0, false, {false}},               // a row's own executor keeps it
      {"nested_row", true, 1, true, {true, false}},        // spent on the outer row
      {"nested_sync_row", true, 0, false, {true, false}},  // and on a synchronous one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    {
      // All bodies of the table share this vector, so each case has to start from an empty one.
      std::lock_guard lock(*threads_mutex);
      threads->clear();
    }
    int hand_ons = 0;
    std::future<InvokeReply> reply;
    bool ran = false;
    {
      // The scope surrounds the dispatch alone. ran() has to be read before it ends, while the
      // reply is awaited outside, where a posted row may take its time.
      RunNextHere scope([&] {
        ++hand_ons;
        return c.hand_on_succeeds;
      });
      reply = app->invoke("main", c.command, JsonPayload{"{}"});
      ran = scope.ran();
    }
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A reply comes in every case, also when hand_on refuses.
    EXPECT_TRUE(reply.get().has_value());
    EXPECT_EQ(hand_ons, c.hand_ons);
    EXPECT_EQ(ran, c.ran_here);
    std::lock_guard lock(*threads_mutex);
    // Has to hold before the loop, which uses one index for both vectors.
    ASSERT_EQ(threads->size(), c.on_caller.size());
    for (std::size_t i = 0; i < c.on_caller.size(); ++i)
      EXPECT_EQ((*threads)[i] == here, c.on_caller[i]) << i;
  }
  // Outside any scope a pool row is posted again.
  {
    std::lock_guard lock(*threads_mutex);
    threads->clear();
  }
  // The scopes above must leave nothing behind on this thread, although rows have run on it.
  EXPECT_TRUE(app->invoke_wait("main", "pool_row", "{}").has_value());
  std::lock_guard lock(*threads_mutex);
  ASSERT_EQ(threads->size(), 1u);
  EXPECT_NE(threads->front(), here);
}

// The page's origin is checked before the command's name: a registered command and an unknown one
// get the same text, so the answer does not tell such a page which commands exist.
TEST(Dispatcher, PagesOfOtherOriginsAreRefusedBeforeAnyLookup) {
  TestApp t;
  ASSERT_TRUE(t.app->navigate("main", "https://example.com/page"));
  EXPECT_EQ(t.call("main", "take_text", R"({"value":"x"})"),
            "error: " + std::string(kOriginRefusedText));
  EXPECT_EQ(t.call("main", "no_such_command"), "error: " + std::string(kOriginRefusedText));
  // The host merely begins with the application's own host name. Comparing origins by prefix would
  // let this page through.
  ASSERT_TRUE(t.app->navigate("main", "ostrel://localhost.example.com/index.html"));
  EXPECT_EQ(t.call("main", "take_text", R"({"value":"x"})"),
            "error: " + std::string(kOriginRefusedText));
  EXPECT_EQ(t.probe->body_calls.load(), 0);
  // The page shown at the time of the call decides: back on the application's origin, under
  // another path, the same window may call again.
  ASSERT_TRUE(t.app->navigate("main", "ostrel://localhost/settings"));
  EXPECT_EQ(t.call("main", "take_text", R"({"value":"x"})"), R"("x")");
}

// A refused row leaves the table unchanged. Of all rows tried here three stay, which is the size
// checked near the end: feed_rpc, the name of 40 bytes, and two_bodies once it has a single body.
TEST(CommandTable, RefusesBadRowsAndFindsOnlyExactNames) {
  CommandTable table;
  auto row = [](std::string name) {
    return command(std::move(name), CommandMode::sync, params(), [] { return reply_null(); });
  };
  EXPECT_TRUE(table.add(row("feed_rpc")));  // 8 bytes, the shortest allowed
  EXPECT_TRUE(table.add(row(std::string(40, 'k'))));
  // 7 bytes, one too few; the next name has 41, one too many.
  EXPECT_FALSE(table.add(row("agent_r")));
  EXPECT_FALSE(table.add(row(std::string(41, 'k'))));
  // This name and the next have 10 bytes, so it is the capital letter and the hyphens that are
  // refused, not the length.
  EXPECT_FALSE(table.add(row("Feed_rpc_x")));
  EXPECT_FALSE(table.add(row("feed-rpc-x")));
  auto duplicate = table.add(row("feed_rpc"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "command `feed_rpc` is already registered");
  // Neither body is set here and both are set in the row below. The table wants exactly one of the
  // two.
  EXPECT_FALSE(table.add(CommandSpec{"empty_body", CommandMode::sync, nullptr, {}}));
  CommandSpec both = row("two_bodies");
  both.deferred_body = [](CallContext&, ReplyHandle) {};
  auto refused = table.add(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "command `two_bodies` has two bodies");
  // With the ordinary body gone the same row is accepted, so a deferred body is allowed on a
  // synchronous command too.
  both.body = nullptr;
  EXPECT_TRUE(table.add(both));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_NE(table.find("feed_rpc"), nullptr);
  EXPECT_EQ(table.find("feed_rpc "), nullptr);
  EXPECT_EQ(table.find("FEED_RPC"), nullptr);
}

// The list keeps declaration order and includes what does not come from the payload, here the
// window and the state, so `b` is at index 3. optional() keeps the name of the parameter it wraps
// and sets a flag. The body's arguments follow the same order, with std::optional for the wrapped
// one.
TEST(CommandTable, RowsListTheirDeclaredParameters) {
  auto spec = command("declared_params", CommandMode::async,
                      params(window(), state<testing::Counter>("Counter"), text("a"),
                             optional(u64("b")), byte_list("c")),
                      [](const WebviewInfo&, std::shared_ptr<testing::Counter>, std::string,
                         std::optional<std::uint64_t>, Bytes) { return reply_null(); });
  ASSERT_EQ(spec.params.size(), 5u);
  EXPECT_EQ(spec.params[0].source, ParamInfo::Source::window);
  EXPECT_EQ(spec.params[1].name, "Counter");
  EXPECT_EQ(spec.params[3].name, "b");
  EXPECT_TRUE(spec.params[3].optional);
  EXPECT_EQ(spec.params[4].type, "byte list");
}

// Deferred rows that park their reply handle here; the test answers them.
struct Parking {
  // Guards `parked`, which bodies fill from their threads and the test empties from its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, ReplyHandle>> parked;  // (argument, handle)

  void park(std::string value, ReplyHandle reply) {
    {
      std::lock_guard lock(mutex);
      parked.emplace_back(std::move(value), std::move(reply));
    }
    // Notifies after the lock is released, so the woken thread does not run straight into it.
    changed.notify_all();
  }
  // True once at least `count` handles are parked, false after 60 seconds. Handles already removed
  // by take() no longer count.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return parked.size() >= count; });
  }
  // Empties the list in one step under the lock. The caller then owns the handles: a command whose
  // last handle is destroyed unanswered is answered with kNoReplyText.
  std::vector<std::pair<std::string, ReplyHandle>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(parked, {});
  }
};

// An application with a table of deferred rows that park, answer, drop or throw, and one ordinary
// row beside them. The bodies capture copies of the shared pointers and not `this`, so they do not
// depend on where this struct lives or on its `app` member still being set.
struct DeferredApp {
  std::shared_ptr<Parking> parking = std::make_shared<Parking>();
  std::shared_ptr<std::atomic<int>> body_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Executor> pool;
  std::shared_ptr<HeadlessApp> app;

  // `max_threads` is the pool's upper limit; a limit of 1 shows whether a parked command holds its
  // thread.
  explicit DeferredApp(std::size_t max_threads = 64) : pool(make_thread_pool(1, max_threads)) {
    auto table = std::make_shared<CommandTable>();
    auto add = [&](CommandSpec spec) {
      auto added = table->add(std::move(spec));
      // Throws because googletest's fatal assertions return from the function they are in and
      // cannot be used in a constructor.
      if (!added) throw std::runtime_error(added.error());
    };
    add(deferred_command("park_reply", CommandMode::async, params(text("value")),
                         [parking = parking, calls = body_calls](ReplyHandle reply, std::string v) {
                           ++*calls;
                           parking->park(std::move(v), std::move(reply));
                         }));
    // A deferred body gets the handle first and its declared parameters after it. The first reply
    // uses the handle up, so the second returns false and is not delivered.
    add(deferred_command("answer_at_once", CommandMode::sync, params(plain_window()),
                         [](ReplyHandle reply, const WebviewInfo& caller) {
                           EXPECT_TRUE(reply.reply(reply_json(core::OrderedJson(caller.label))));
                           EXPECT_FALSE(reply.reply(reply_null()));
                         }));
    // The handle is destroyed when the body returns, so nobody is left who could answer.
    add(deferred_command("drop_reply", CommandMode::async, params(), [](ReplyHandle) {}));
    add(deferred_command("throw_after_parking", CommandMode::async, params(),
                         [parking = parking](ReplyHandle reply) {
                           parking->park("thrown", reply);
                           throw std::runtime_error("boom");
                         }));
    add(command("plain_echo_text", CommandMode::async, params(text("value")),
                [](std::string v) { return reply_json(core::OrderedJson(v)); }));
    AppSpec spec;
    spec.windows.push_back(WindowConfig{.label = "main"});
    spec.invoke = Dispatcher(table, pool).handler();
    app = *HeadlessApp::build(std::move(spec));
  }
};

// Copies of a handle share one reply. After the answering thread has used one, the other reports
// replied() and has its own answer refused.
TEST(Dispatcher, DeferredRowsAnswerLaterFromAnotherThreadExactlyOnce) {
  DeferredApp t;
  std::atomic<int> deliveries{0};
  std::promise<InvokeReply> got;
  t.app->invoke("main", "park_reply", JsonPayload{R"({"value":"later"})"}, [&](InvokeReply r) {
    // Setting the promise a second time would throw inside the callback. With this test a doubled
    // reply shows in the counter instead.
    if (deliveries++ == 0) got.set_value(std::move(r));
  });
  auto reply = got.get_future();
  ASSERT_TRUE(t.parking->wait_for(1));
  // Parked: the body has returned and nothing was answered.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto parked = t.parking->take();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].first, "later");
  ReplyHandle copy = parked[0].second;
  std::thread answering([handle = parked[0].second] {
    EXPECT_TRUE(handle.reply(reply_json(core::OrderedJson("answered"))));
  });
  answering.join();
  EXPECT_TRUE(copy.replied());
  EXPECT_FALSE(copy.reply(reply_failure("second")));
  // This and the next line destroy the handles the test still holds, before `deliveries` is read:
  // a fallback sent by mistake on destruction would make it 2.
  parked.clear();
  copy = ReplyHandle();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(TestApp::render(reply.get()), R"("answered")");
  EXPECT_EQ(deliveries.load(), 1);

  // A synchronous deferred row answering inside its body replies before
  // invoke returns.
  std::optional<std::string> inline_reply;
  t.app->invoke("main", "answer_at_once", JsonPayload{"{}"},
                [&](InvokeReply r) { inline_reply = TestApp::render(r); });
  // Read without waiting for anything. An empty optional is not equal to the text, so a reply that
  // came later would fail here.
  EXPECT_EQ(inline_reply, R"("main")");
}

// Covers a body that drops its handle, one that is never entered because decoding failed, and one
// that throws. In each case the reply has to come from outside the body, or invoke_wait would not
// return.
TEST(Dispatcher, DeferredRowsThatDropThrowOrFailDecodingStillReplyOnce) {
  DeferredApp t;
  EXPECT_EQ(TestApp::render(t.app->invoke_wait("main", "drop_reply")),
            "error: " + std::string(kNoReplyText));
  EXPECT_EQ(TestApp::render(t.app->invoke_wait("main", "park_reply", "{}")),
            missing("value", "park_reply"));
  // park_reply got `{}`, which lacks its key, so its body did not run.
  EXPECT_EQ(t.body_calls->load(), 0);
  // A body that throws is answered at once, though a copy of its handle
  // lives on; answering that copy later changes nothing.
  EXPECT_EQ(TestApp::render(t.app->invoke_wait("main", "throw_after_parking")),
            "error: command throw_after_parking failed unexpectedly");
  auto parked = t.parking->take();
  ASSERT_EQ(parked.size(), 1u);
  // False, because the failure text has already used up the reply that this copy shares.
  EXPECT_FALSE(parked[0].second.reply(reply_null()));
}

// A handle is tied to the invocation it was made for and not to a window's label, and it stays
// usable when the window and the application are gone.
TEST(Dispatcher, AParkedReplyReachesItsOwnInvocationAfterItsWindowClosed) {
  DeferredApp t;
  WebviewInfo side{"side", "side", WebviewKind::webview_window};
  t.app->add_webview(side);
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> seen;  // (invocation, reply)
  // Makes a callback that notes which invocation it belongs to. `which` is copied, as it is a
  // parameter of this outer function and is gone when the reply arrives; the test's own variables
  // are used by reference.
  auto sink = [&](int which) {
    return [&, which](InvokeReply r) {
      std::lock_guard lock(mutex);
      seen.emplace_back(which, TestApp::render(r));
    };
  };
  t.app->invoke("side", "park_reply", JsonPayload{R"({"value":"first"})"}, sink(1));
  ASSERT_TRUE(t.parking->wait_for(1));
  ASSERT_TRUE(t.app->close_window("side"));
  // A new window of the same label asks too; it must not get the first answer.
  t.app->add_webview(side);
  t.app->invoke("side", "park_reply", JsonPayload{R"({"value":"second"})"}, sink(2));
  ASSERT_TRUE(t.parking->wait_for(2));
  auto parked = t.parking->take();
  ASSERT_EQ(parked.size(), 2u);
  // Answered newest first, after the application itself is gone.
  t.app.reset();
  // Answering in reverse shows a mix-up: replies matched by arrival or by label would hand "to
  // second" to invocation 1.
  for (auto it = parked.rbegin(); it != parked.rend(); ++it)
    it->second.reply(reply_json(core::OrderedJson("to " + it->first)));
  // Destroys the handles before `seen` is read, so a stray fallback would show as a third entry.
  parked.clear();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  // Entries stand in order of delivery, so invocation 2, answered first, comes first.
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{2, R"("to second")"}));
  EXPECT_EQ(seen[1], (std::pair<int, std::string>{1, R"("to first")"}));
}

TEST(Dispatcher, ParkedRepliesHoldNoPoolThread) {
  // One pool thread in all: sixteen parked commands leave it free for an
  // ordinary one, and their replies still come once answered.
  DeferredApp t(1);
  std::vector<std::future<InvokeReply>> parked_replies;
  for (int i = 0; i < 16; ++i)
    parked_replies.push_back(t.app->invoke(
        "main", "park_reply", JsonPayload{R"({"value":")" + std::to_string(i) + R"("})"}));
  // With a single thread, sixteen parked handles mean that the earlier bodies have returned. A
  // body that held its thread until its reply came would leave the count at 1.
  ASSERT_TRUE(t.parking->wait_for(16));
  auto echo = t.app->invoke("main", "plain_echo_text", JsonPayload{R"({"value":"free"})"});
  ASSERT_EQ(echo.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(TestApp::render(echo.get()), R"("free")");
  // Each handle is answered with its own argument, so future `i` must give the text of `i`,
  // whatever order the bodies ran in.
  for (auto& [value, handle] : t.parking->take())
    handle.reply(reply_json(core::OrderedJson(value)));
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(parked_replies[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(TestApp::render(parked_replies[i].get()), "\"" + std::to_string(i) + "\"");
  }
}

// A Resolver sends its fallback when it is destroyed, so the inner scopes decide when that happens
// and `seen` can be checked right after them.
TEST(Resolver, DroppedWithoutReplyRejectsOnceAndLaterRepliesAreIgnored) {
  std::vector<std::string> seen;
  {
    Resolver r([&](InvokeReply reply) { seen.push_back(TestApp::render(reply)); });
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "error: " + std::string(kNoReplyText));
  {
    Resolver r([&](InvokeReply reply) { seen.push_back(TestApp::render(reply)); });
    // The first answer counts: 1 is delivered and the rejection after it is ignored. The move
    // takes the replied state along, so neither destructor adds a fallback and `seen` grows from 1
    // to 2.
    r.resolve(core::OrderedJson(1));
    r.reject("second");
    Resolver moved = std::move(r);
    EXPECT_TRUE(moved.replied());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "1");
}

}  // namespace
}  // namespace ostrel::webview
