// Streamed bodies as WebKit reads them: async reads on the main context.
#include "platform/webview/gtk/scheme_bridge.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webview/quiet_body.hpp"

namespace ostrel::webview::gtk {
namespace {

// One body read out part by part, each read asked when the last one came.
struct Reading {
  GInputStream* stream = nullptr;
  GCancellable* cancellable = nullptr;
  std::string got;
  std::vector<std::uint8_t> part = std::vector<std::uint8_t>(8192);
  bool done = false;
  bool cancelled = false;
  std::string error;

  ~Reading() {
    g_clear_object(&stream);
    g_clear_object(&cancellable);
  }
};

void read_next(Reading* r);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reading*>(data);
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    r->error = error->message;
    r->cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    r->done = true;
  } else if (n == 0) {
    r->done = true;
  } else {
    r->got.append(r->part.begin(), r->part.begin() + n);
    read_next(r);
  }
}

void read_next(Reading* r) {
  g_input_stream_read_async(r->stream, r->part.data(), r->part.size(), G_PRIORITY_DEFAULT,
                            r->cancellable, on_read, r);
}

// Runs this thread's main context until `done`; false after a minute, which
// only a hang takes.
bool run_until(const std::function<bool()>& done) {
  bool expired = false;
  guint bound = g_timeout_add_seconds(
      60,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(bound);
  return done();
}

TEST(SchemeBridge, AHeldBodyWaitsWithoutAWorkerThread) {
  auto typing = std::make_shared<std::atomic<bool>>(true);
  QuietWait wait;
  wait.last = [typing] { return *typing ? InputClock::now() : InputClock::time_point{}; };

  // Far more bodies than GIO has worker threads. When all of them are busy
  // it adds one every 100 ms or more, each later than the last: bodies held
  // on a thread each would keep other work waiting for a quarter of an hour.
  constexpr int kHeld = 200;
  std::vector<std::unique_ptr<Reading>> readings;
  std::vector<std::string> texts;
  for (int i = 0; i < kHeld; ++i) {
    texts.push_back("body " + std::to_string(i) + std::string(20000, 'x'));
    auto r = std::make_unique<Reading>();
    r->stream = new_body_stream(quiet_body(texts.back(), wait));
    read_next(r.get());
    readings.push_back(std::move(r));
  }
  Reading dropped;
  dropped.cancellable = g_cancellable_new();
  dropped.stream = new_body_stream(quiet_body(std::string(20000, 'y'), wait));
  read_next(&dropped);

  // Other work on GIO's threads still runs at once.
  bool other_ran = false;
  GTask* other = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer ran) { *static_cast<bool*>(ran) = true; }, &other_ran);
  g_task_run_in_thread(other, [](GTask* task, gpointer, gpointer, GCancellable*) {
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(other);
  EXPECT_TRUE(run_until([&] { return other_ran; }));
  for (const auto& r : readings) EXPECT_EQ(r->got, "");

  // A read given up on ends while the keys still come.
  g_cancellable_cancel(dropped.cancellable);
  EXPECT_TRUE(run_until([&] { return dropped.done; }));
  EXPECT_TRUE(dropped.cancelled) << dropped.error;
  EXPECT_EQ(dropped.got, "");

  // Once the keys stop, every body is read out whole.
  *typing = false;
  EXPECT_TRUE(run_until([&] {
    for (const auto& r : readings)
      if (!r->done) return false;
    return true;
  }));
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_EQ(readings[i]->error, "");
    EXPECT_EQ(readings[i]->got, texts[i]);
  }
}

}  // namespace
}  // namespace ostrel::webview::gtk
