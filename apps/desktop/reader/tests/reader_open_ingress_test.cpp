/*
 * Follows paths from the command line, a second launch and open-file events into the reader. While
 * no reader is registered, supported paths wait in the inbox in arrival order; a flush then passes
 * them on and emits one intent event. The tests watch the inbox, the recording reader, the events
 * and the window requests, since a request must be in exactly one of the first two places.
 */
#include "apps/desktop/reader/reader_open_ingress.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/reader/open_path_inbox.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

// Stands in for the reader's store. A set fail_next makes the next call fail before anything is
// recorded and then clears itself, so a retry succeeds.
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

HeadlessAssembly build(AssemblyOptions options = {}) { return build_headless(std::move(options)); }

// Reading the snapshot leaves the requests queued, so it can be called between flushes.
std::vector<OpenPathRequest> queued(wv::HeadlessApp& app) {
  return app.state().try_get<OpenPathInbox>()->snapshot().value();
}

std::size_t intent_events(const wv::HeadlessApp& app) {
  std::size_t count = 0;
  for (const auto& e : app.events()) count += e.event == kReaderOpenIntentEvent;
  return count;
}

TEST(ReaderOpenIngress, WithoutReaderEveryOriginWaitsInArrivalOrder) {
  auto app = build({.argv = {"ostrel-desktop", "/docs/cold.pdf", "/docs/skip.exe"}});
  // The relative name is joined to the second launch's working directory, giving /home/u/warm.md.
  app->second_launch({"ostrel-desktop", "warm.md"}, std::string("/home/u"));
  app->open_files({"file:///docs/opened.pdf", "file:///docs/noext"});
  app->open_files({"file:///docs/only-unsupported.exe"});
  EXPECT_EQ(queued(*app),
            (std::vector<OpenPathRequest>{{{"/docs/cold.pdf"}, "open-with-cold"},
                                          {{"/home/u/warm.md"}, "open-with-warm"},
                                          {{"/docs/opened.pdf"}, "open-with-macos"}}));
  EXPECT_EQ(intent_events(*app), 0u);
  // The second launch and the one useful open event each bring main forward.
  EXPECT_EQ(app->window_requests().size(), 6u);
}

TEST(ReaderOpenIngress, NoFileArgumentsQueueNothing) {
  auto app = build({.argv = {"ostrel-desktop"}});
  app->second_launch({"ostrel-desktop"}, std::nullopt);
  EXPECT_TRUE(queued(*app).empty());
  // A second launch without files still brings the main window forward, which takes three window
  // requests.
  EXPECT_EQ(app->window_requests().size(), 3u);
}

TEST(ReaderOpenIngress, FlushHandsOverInOrderAndKeepsTheFailedRequest) {
  auto app = build({.argv = {"ostrel-desktop", "/a.pdf"}});
  app->second_launch({"ostrel-desktop", "/b.pdf"}, std::nullopt);
  auto reader = std::make_shared<RecordingReader>();
  reader->fail_next = true;
  ASSERT_TRUE(app->state().manage<ReaderOpenTarget>(reader));

  // The failure on the first request stops the flush, so /b.pdf stays behind it and the order is
  // kept. No event is sent because nothing was stored.
  auto failed = reader_open_ingress::flush(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "reader store locked");
  EXPECT_EQ(queued(*app).size(), 2u);
  EXPECT_EQ(intent_events(*app), 0u);

  ASSERT_TRUE(reader_open_ingress::flush(app));
  EXPECT_EQ(reader->stored, (std::vector<OpenPathRequest>{{{"/a.pdf"}, "open-with-cold"},
                                                          {{"/b.pdf"}, "open-with-warm"}}));
  EXPECT_TRUE(queued(*app).empty());
  // Two requests were handed over, but the flush announces them with a single event.
  EXPECT_EQ(intent_events(*app), 1u);

  // With the reader present a new request passes straight through.
  ASSERT_TRUE(reader_open_ingress::receive(app, {"/c.pdf"}, "open-with-macos"));
  EXPECT_EQ(reader->stored.back(), (OpenPathRequest{{"/c.pdf"}, "open-with-macos"}));
  EXPECT_TRUE(queued(*app).empty());
  EXPECT_EQ(intent_events(*app), 2u);
}

}  // namespace
}  // namespace ostrel::desktop
