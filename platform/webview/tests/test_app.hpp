/*
 * Most commands here send their decoded parameter back as JSON, so a test can pass argument text
 * and see what the decoder made of it. TestApp puts the table and a thread pool behind a
 * dispatcher, installs that as the app's invoke handler, and renders each reply as one string. The
 * bodies share one Probe, which separates a call refused during decoding from one that its own
 * body refused.
 */
#pragma once
// A headless application over a table of framework-level test commands, one
// per decoding rule, shared by the webview tests.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/core/json.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/headless/headless_app.hpp"
#include "platform/webview/reply_buffers.hpp"

namespace ostrel::webview::testing {

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// A record decoder as an owning module would write it.
inline core::Result<Point> decode_point(const core::Json& value) {
  // Tested before the fields, so a value that is no object gets a type error and not one about a
  // missing field.
  if (!value.is_object()) return core::fail("invalid type: expected struct Point");
  Point p;
  // The first bad field decides the error: {} and {"y": "a"} both answer "missing field `x`",
  // because y is not looked at until x has passed.
  for (const char* field : {"x", "y"}) {
    auto it = value.find(field);
    if (it == value.end()) return core::fail(std::string("missing field `") + field + "`");
    // A number with a fraction, such as 1.5, is refused here and not rounded.
    if (!it->is_number_integer())
      return core::fail(std::string("invalid type for field `") + field + "`");
    (std::string_view(field) == "x" ? p.x : p.y) = it->get<std::int64_t>();
  }
  return p;
}

// State for counter_bump. Nothing here registers one, so a test that uses the command has to
// manage it itself.
struct Counter {
  std::atomic<int> value{0};
};

// Written from whichever threads run the bodies. The mutex guards last_thread only; body_calls is
// atomic and rises before the lock is taken, so a reader can see the new count beside the previous
// thread id.
struct Probe {
  std::atomic<int> body_calls{0};
  std::thread::id last_thread;
  std::mutex mutex;
};

inline std::shared_ptr<CommandTable> make_test_table(std::shared_ptr<Probe> probe) {
  auto table = std::make_shared<CommandTable>();
  // A refused registration throws, so a bad entry stops the table from being built at all.
  auto add = [&](CommandSpec spec) {
    auto added = table->add(std::move(spec));
    if (!added) throw std::runtime_error(added.error());
  };
  // Holds the probe by shared pointer, and each body copies this lambda, so the probe lives as
  // long as the table does. Each body calls it first: a count that did not move means the body was
  // never entered.
  auto note = [probe] {
    probe->body_calls++;
    std::lock_guard lock(probe->mutex);
    probe->last_thread = std::this_thread::get_id();
  };
  using core::OrderedJson;
  add(command("take_text", CommandMode::sync, params(text("value")), [note](std::string v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  add(command("take_u64", CommandMode::sync, params(u64("value")), [note](std::uint64_t v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  add(command("take_f64", CommandMode::sync, params(f64("value")), [note](double v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  add(command("take_bool", CommandMode::sync, params(boolean("value")), [note](bool v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  add(command("take_bytes", CommandMode::sync, params(byte_list("value")), [note](Bytes v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  add(command("take_texts", CommandMode::sync, params(text_list("value")),
              [note](std::vector<std::string> v) {
                note();
                return reply_json(OrderedJson(v));
              }));
  add(command("take_any_json", CommandMode::sync, params(any_json("value")), [note](core::Json v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  add(command("take_record", CommandMode::sync, params(record<Point>("point", decode_point)),
              [note](Point p) {
                note();
                return reply_json(OrderedJson{{"x", p.x}, {"y", p.y}});
              }));
  // A missing value is answered as the string "absent", which looks the same as a caller sending
  // that very text.
  add(command("take_optional_text", CommandMode::sync, params(optional(text("value"))),
              [note](std::optional<std::string> v) {
                note();
                return reply_json(v ? OrderedJson(*v) : OrderedJson("absent"));
              }));
  add(command("take_optional_u64", CommandMode::sync, params(optional(u64("value"))),
              [note](std::optional<std::uint64_t> v) {
                note();
                return reply_json(v ? OrderedJson(*v) : OrderedJson("absent"));
              }));
  // One key read three times: each reader sees the whole value, though a
  // text parameter moves its string out of the payload.
  add(command("take_text_thrice", CommandMode::sync,
              params(text("value"), optional(text("value")), any_json("value")),
              [note](std::string a, std::optional<std::string> b, core::Json c) {
                note();
                // For the value "hi" the reply is the array ["hi","hi","hi"]; an empty or
                // shortened entry would show that an earlier reader had consumed the payload.
                return reply_json(
                    OrderedJson{a, b ? OrderedJson(*b) : OrderedJson("absent"), OrderedJson(c)});
              }));
  add(command("take_two_values", CommandMode::sync, params(text("first"), u64("second")),
              [note](std::string, std::uint64_t) {
                note();
                return reply_null();
              }));
  // The label is checked in the body, after decoding, so a call from another window still counts
  // in body_calls although it is answered with a failure.
  add(command("window_and_text", CommandMode::sync, params(window(), text("url")),
              [note](const WebviewInfo& caller, std::string) {
                note();
                if (caller.label != "main") return reply_failure("unauthorized");
                return reply_null();
              }));
  add(command("plain_window_label", CommandMode::sync, params(plain_window()),
              [note](const WebviewInfo& caller) {
                note();
                return reply_json(OrderedJson(caller.window_label));
              }));
  add(command("counter_bump", CommandMode::sync, params(state<Counter>("Counter")),
              [note](std::shared_ptr<Counter> c) {
                note();
                // The increment yields the new value in one atomic step, so a fresh counter
                // answers 1 and calls that overlap get different numbers.
                return reply_json(OrderedJson(++c->value));
              }));
  add(command("no_params_here", CommandMode::sync, params(), [note] {
    note();
    return reply_null();
  }));
  add(command("raw_bytes_reply", CommandMode::async, params(), [note] {
    note();
    // Includes 0 and 255, bytes that would not survive being handled as a C string or as UTF-8
    // text.
    return reply_bytes(Bytes{0, 1, 2, 255});
  }));
  add(command("body_refuses", CommandMode::sync, params(), [note] {
    note();
    return reply_failure("unauthorized");
  }));
  // The return type is spelled out because a body that only throws would otherwise be deduced to
  // return void.
  add(command("body_throws", CommandMode::async, params(), [note]() -> CommandResult {
    note();
    throw std::runtime_error("boom");
  }));
  add(command("async_echo_text", CommandMode::async, params(text("value")), [note](std::string v) {
    note();
    return reply_json(OrderedJson(v));
  }));
  // The text as JSON text written into a kept reply buffer.
  add(command("kept_text_reply", CommandMode::sync, params(text("value")), [note](std::string v) {
    note();
    // The buffer arrives empty but with its storage, so the text is appended; moving a new string
    // in would replace the storage the command is meant to use.
    std::string out = take_reply_buffer();
    out += core::dump_compact(core::Json(v)).value_or("null");
    return reply_json_text(std::move(out));
  }));
  return table;
}

// Member order matters: table is initialised from probe, so probe has to be declared before it.
struct TestApp {
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<CommandTable> table = make_test_table(probe);
  std::shared_ptr<Executor> pool = make_thread_pool(2, 64);
  std::shared_ptr<HeadlessApp> app;

  // The window "main" is added after those the caller listed, and an invoke handler already set in
  // the spec is replaced.
  explicit TestApp(AppSpec spec = {}) {
    spec.windows.push_back(WindowConfig{.label = "main"});
    spec.invoke = Dispatcher(table, pool).handler();
    auto built = HeadlessApp::build(std::move(spec));
    if (!built) throw std::runtime_error(built.error());
    app = *built;
  }

  // The reply as compact JSON text, or "error: <failure>", or "bytes: n".
  static std::string render(const InvokeReply& reply) {
    // Failure is tested first, since a failed reply holds no value to look into.
    if (!reply) return "error: " + reply.error();
    if (auto* raw = std::get_if<RawBytes>(&*reply))
      return "bytes: " + std::to_string(raw->bytes.size());
    return core::dump_compact(std::get<core::OrderedJson>(*reply)).value_or("<invalid>");
  }

  // The args are JSON text: take_u64 with {"value": 7} returns 7, while take_text returns its
  // string still in JSON quotes.
  std::string call(std::string_view label, std::string command, std::string args = "{}") {
    return render(app->invoke_wait(label, std::move(command), std::move(args)));
  }
};

}  // namespace ostrel::webview::testing
