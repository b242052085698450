/*
 * Checks how files handed to the program reach the reader, whether they come from the command
 * line, a second launch or an open event. `build` makes a headless application with just the
 * open-path ingress installed. With no ReaderOpenTarget managed, requests stay in the
 * OpenPathInbox; once a test manages a recording reader, `flush` or `receive` hands them over. The
 * tests observe three things: the inbox snapshot, the requests the reader stored, and the events
 * and window requests the application recorded.
 */
#include "apps/desktop/reader/reader_open_ingress.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/app/reader_wiring.hpp"
#include "apps/desktop/reader/open_path_inbox.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// `fail_next` makes exactly one call fail and stores nothing for it, so a retry can be told from a
// duplicate. There is no lock, so use it only from one thread.
class RecordingReader : public ReaderOpenTarget {
 public:
  core::Result<std::size_t> enqueue_open_paths(const std::vector<std::string>& paths,
                                               const std::string& origin) override {
    if (fail_next) {
      fail_next = false;
      return core::fail("reader store locked");
    }
    stored.push_back({paths, origin});
    return paths.size();
  }
  bool fail_next = false;
  std::vector<OpenPathRequest> stored;
};

// The inbox and its hooks without a reader: what reaches the program before
// a reader exists.
class LockedRecordingReader : public ReaderOpenTarget {
 public:
  core::Result<std::size_t> enqueue_open_paths(const std::vector<std::string>& paths,
                                               const std::string& origin) override {
    // Two sender threads can lead here, so appends take the lock; `stored` copies the list under
    // the same lock, and the caller can then read it freely.
    std::lock_guard lock(mutex_);
    stored_.push_back({paths, origin});
    return paths.size();
  }
  std::vector<OpenPathRequest> stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::vector<OpenPathRequest> stored_;
};

// Runs the ingress installation the way an assembly would: the start steps it collects are moved
// into the setup hook and run in order, stopping at the first failure. The pool is handed to
// HeadlessAssembly along with the application.
HeadlessAssembly build(AssemblyOptions options = {}) {
  wv::AppSpec spec;
  spec.windows = {wv::WindowConfig{.label = std::string(kMainWindow)}};
  wv::CommandTable table;
  auto pool = wv::make_thread_pool();
  Installation installation{options, spec, table, pool, {}};
  EXPECT_TRUE(install_open_path_ingress(installation, true));
  spec.setup = [steps = std::move(installation.start)](const wv::AppHandle& app) -> core::Status<> {
    for (const auto& step : steps) OSTREL_TRY_VOID(step(app));
    return {};
  };
  auto app = wv::HeadlessApp::build(std::move(spec));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  return HeadlessAssembly(app ? *app : nullptr, pool);
}

// Reading the snapshot does not drain the inbox, so a test can look at it and still flush the same
// requests afterwards.
std::vector<OpenPathRequest> queued(wv::HeadlessApp& app) {
  return app.state().try_get<OpenPathInbox>()->snapshot().value();
}

std::size_t intent_events(const wv::HeadlessApp& app) {
  std::size_t count = 0;
  for (const auto& e : app.events()) count += e.event == kReaderOpenIntentEvent;
  return count;
}

TEST(ReaderOpenIngress, WithoutReaderEveryOriginWaitsInArrivalOrder) {
  // The .exe argument is filtered out, leaving one cold request with one path.
  auto app = build({.argv = {"ostrel-desktop", "/docs/cold.pdf", "/docs/skip.exe"}});
  // A relative argument is resolved against the second launch's directory: "warm.md" with
  // "/home/u" becomes "/home/u/warm.md".
  app->second_launch({"ostrel-desktop", "warm.md"}, std::string("/home/u"));
  app->open_files({"file:///docs/opened.pdf", "file:///docs/noext"});
  // No supported path remains here, so nothing is queued and the window is not brought forward
  // either.
  app->open_files({"file:///docs/only-unsupported.exe"});
  EXPECT_EQ(queued(*app),
            (std::vector<OpenPathRequest>{{{"/docs/cold.pdf"}, "open-with-cold"},
                                          {{"/home/u/warm.md"}, "open-with-warm"},
                                          {{"/docs/opened.pdf"}, "open-with-macos"}}));
  // The intent event announces files the reader has taken, so waiting requests raise none.
  EXPECT_EQ(intent_events(*app), 0u);
  // The second launch and the one useful open event each bring main forward.
  EXPECT_EQ(app->window_requests().size(), 6u);
}

TEST(ReaderOpenIngress, NoFileArgumentsQueueNothing) {
  auto app = build({.argv = {"ostrel-desktop"}});
  app->second_launch({"ostrel-desktop"}, std::nullopt);
  EXPECT_TRUE(queued(*app).empty());
  // A second launch focuses main even without files: show, unminimize and set_focus make three
  // requests.
  EXPECT_EQ(app->window_requests().size(), 3u);
}

TEST(ReaderOpenIngress, FlushHandsOverInOrderAndKeepsTheFailedRequest) {
  auto app = build({.argv = {"ostrel-desktop", "/a.pdf"}});
  app->second_launch({"ostrel-desktop", "/b.pdf"}, std::nullopt);
  auto reader = std::make_shared<RecordingReader>();
  // The first handover fails while two requests wait, which shows whether a failure loses the
  // first or lets the second overtake it.
  reader->fail_next = true;
  ASSERT_TRUE(app->state().manage<ReaderOpenTarget>(reader));

  auto failed = reader_open_ingress::flush(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "reader store locked");
  // Both requests are still queued, including the one whose handover failed.
  EXPECT_EQ(queued(*app).size(), 2u);
  EXPECT_EQ(intent_events(*app), 0u);

  ASSERT_TRUE(reader_open_ingress::flush(app));
  EXPECT_EQ(reader->stored, (std::vector<OpenPathRequest>{{{"/a.pdf"}, "open-with-cold"},
                                                          {{"/b.pdf"}, "open-with-warm"}}));
  EXPECT_TRUE(queued(*app).empty());
  // One event covers the whole flush, although it delivered two requests.
  EXPECT_EQ(intent_events(*app), 1u);

  // With the reader present a new request passes straight through.
  ASSERT_TRUE(reader_open_ingress::receive(app, {"/c.pdf"}, "open-with-macos"));
  EXPECT_EQ(reader->stored.back(), (OpenPathRequest{{"/c.pdf"}, "open-with-macos"}));
  EXPECT_TRUE(queued(*app).empty());
  EXPECT_EQ(intent_events(*app), 2u);
}

// A second launch (pool thread) and an open event (main thread) flush at the
// same time: each request reaches the reader once, none is lost.
TEST(ReaderOpenIngress, ConcurrentFlushesHandOverEveryRequestOnce) {
  // Started without arguments, so the inbox is empty and only the threads' requests count.
  auto app = build();
  auto reader = std::make_shared<LockedRecordingReader>();
  ASSERT_TRUE(app->state().manage<ReaderOpenTarget>(reader));
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and index make each path distinct, such as "/t1/7.pdf", so a repeated delivery
        // can be recognised.
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i) + ".pdf";
        EXPECT_TRUE(reader_open_ingress::receive(app, {path}, "open-with-warm"));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const auto stored = reader->stored();
  EXPECT_EQ(stored.size(), 2u * kPerThread);
  std::set<std::string> unique;
  for (const auto& request : stored) unique.insert(request.paths.front());
  // The total of 400 alone would also hold if one request were lost and another delivered twice;
  // 400 distinct paths rule that out.
  EXPECT_EQ(unique.size(), 2u * kPerThread);
  EXPECT_TRUE(queued(*app).empty());
}

}  // namespace
}  // namespace ostrel::desktop
