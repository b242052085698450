/*
 * Builds an application without a display from an AppSpec of windows, hooks and scheme handlers,
 * drives it, and reads back what it recorded. Dialog answers must be queued before the command
 * that asks for them. Further tests pin the order of start-up (windows, setup, deferred work) and
 * the thread on which the application is destroyed. The Executor tests use the thread pool alone.
 * Hooks capture locals by reference, so those locals have to outlive the application.
 */
#include "platform/webview/headless/headless_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/tests/test_app.hpp"

namespace ostrel::webview {
namespace {

using testing::TestApp;

// An empty target marks an event sent to all webviews, so the first one is observed as
// "vault:changed@". Three emits leave two entries, in the log and at the observer alike, because
// the one to an unknown label is refused and not recorded.
TEST(HeadlessApp, RecordsEventsToOneWebviewOrAll) {
  TestApp t;
  std::vector<std::string> observed;
  t.app->set_event_observer(
      [&](const RecordedEvent& e) { observed.push_back(e.event + "@" + e.target); });
  ASSERT_TRUE(t.app->emit("vault:changed", core::OrderedJson{{"relPath", "a.md"}}));
  ASSERT_TRUE(t.app->emit_to("main", "reader-open-intent", core::OrderedJson(nullptr)));
  EXPECT_FALSE(t.app->emit_to("nowhere", "x", core::OrderedJson(1)));
  auto events = t.app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[0].payload["relPath"], "a.md");
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(observed, (std::vector<std::string>{"vault:changed@", "reader-open-intent@main"}));
  t.app->clear_events();
  EXPECT_TRUE(t.app->events().empty());
}

// Four calls meet three queued answers: the list becomes a JSON array, the cancel null, the error
// a failure, and the fourth call finds the queue empty and fails with a fixed text instead of
// waiting.
TEST(HeadlessApp, DialogsAnswerFromTheScriptInOrderFromPoolThreads) {
  TestApp t;
  auto table = std::make_shared<CommandTable>();
  ASSERT_TRUE(table->add(command("pick_one_file", CommandMode::async, params(app()),
                                 [](const AppHandle& handle) -> CommandResult {
                                   FileDialogOptions options;
                                   options.title = "Pick";
                                   // The outer layer of the result says whether the dialog failed,
                                   // the inner one whether anything was picked. Both are tested
                                   // before the double dereference reads the paths.
                                   auto choice = handle->dialogs().open_file(options);
                                   if (!choice) return reply_failure(choice.error());
                                   if (!*choice) return reply_null();
                                   return reply_json(core::OrderedJson(**choice));
                                 })));
  AppSpec spec;
  spec.windows.push_back(WindowConfig{.label = "main"});
  spec.invoke = Dispatcher(table, make_thread_pool()).handler();
  auto app = *HeadlessApp::build(std::move(spec));
  app->queue_dialog_answer(std::vector<std::string>{"/tmp/a.pdf", "/tmp/b.pdf"});
  app->queue_dialog_answer(DialogCancelled{});
  app->queue_dialog_answer(DialogError{"no display"});
  EXPECT_EQ(TestApp::render(app->invoke_wait("main", "pick_one_file")),
            R"(["/tmp/a.pdf","/tmp/b.pdf"])");
  EXPECT_EQ(TestApp::render(app->invoke_wait("main", "pick_one_file")), "null");
  EXPECT_EQ(TestApp::render(app->invoke_wait("main", "pick_one_file")), "error: no display");
  EXPECT_EQ(TestApp::render(app->invoke_wait("main", "pick_one_file")),
            "error: " + std::string(kNoScriptedAnswerText));
  // The call that found no answer is logged too, hence 4 and not 3.
  auto calls = app->dialog_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].kind, DialogKind::open_file);
  EXPECT_EQ(calls[0].options.title, "Pick");
}

// Requests are kept in the order made, so index 1 is the second of each pair. A request for an
// unknown window returns false and is not logged, which leaves one entry after two requests.
TEST(HeadlessApp, RecordsClipboardOpenerAndWindowRequests) {
  TestApp t;
  ASSERT_TRUE(t.app->clipboard().write_text("plain"));
  ASSERT_TRUE(t.app->clipboard().write_html("<b>x</b>", "x"));
  ASSERT_TRUE(t.app->opener().open_url("https://example.com/"));
  ASSERT_TRUE(t.app->opener().reveal_path("/tmp/a b"));
  auto clip = t.app->clipboard_writes();
  ASSERT_EQ(clip.size(), 2u);
  EXPECT_EQ(clip[1].kind, ClipboardWrite::Kind::html);
  EXPECT_EQ(clip[1].html, "<b>x</b>");
  EXPECT_EQ(clip[1].text, "x");
  auto opened = t.app->opener_calls();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].kind, OpenerCall::Kind::reveal_path);
  EXPECT_EQ(opened[1].target, "/tmp/a b");
  EXPECT_TRUE(t.app->window_request("main", WindowRequest::show));
  EXPECT_FALSE(t.app->window_request("ghost", WindowRequest::show));
  ASSERT_EQ(t.app->window_requests().size(), 1u);
}

// TestApp already has a webview labelled main, so a second one is refused. Once a window is closed
// its label is unknown again, and a command from it gets an error.
TEST(HeadlessApp, WindowsAreCreatedOnceAndClosed) {
  TestApp t;
  EXPECT_FALSE(t.app->create_window(WindowConfig{.label = "main"}));
  ASSERT_TRUE(t.app->create_window(
      WindowConfig{.label = "conversion-pdf", .entry = "/conversion-pdf.html"}));
  EXPECT_EQ(t.app->current_url("conversion-pdf"), "ostrel://localhost/conversion-pdf.html");
  ASSERT_TRUE(t.app->close_window("conversion-pdf"));
  EXPECT_FALSE(t.app->webview("conversion-pdf"));
  EXPECT_EQ(t.call("conversion-pdf", "no_params_here"),
            "error: no webview labelled `conversion-pdf`");
}

// A refused navigation returns false and leaves the current URL as it was; an allowed one replaces
// it.
TEST(HeadlessApp, NavigationGoesThroughTheGuard) {
  AppSpec spec;
  spec.allow_navigation = [](const WebviewInfo&, std::string_view url) {
    return !url.starts_with("file:");
  };
  TestApp t(std::move(spec));
  EXPECT_FALSE(t.app->navigate("main", "file:///etc/hosts"));
  EXPECT_EQ(t.app->current_url("main"), "ostrel://localhost/index.html");
  EXPECT_TRUE(t.app->navigate("main", "https://example.com/"));
  EXPECT_EQ(t.app->current_url("main"), "https://example.com/");
}

TEST(HeadlessApp, SchemesRouteToAssetsAndRegisteredHandlers) {
  AppSpec spec;
  // The body echoes the path the provider was given, which shows that the query is cut off first:
  // /settings?tab=1 arrives as /settings.
  spec.assets = [](const AssetRequest& r) {
    return AssetResponse{200, {{"Content-Type", "text/html"}}, Bytes(r.path.begin(), r.path.end())};
  };
  spec.schemes.push_back(
      {"ostrel-media", [](SchemeRequest request, SchemeResponder responder) {
         // Answer later from another thread, as media does.
         std::thread([request = std::move(request), r = std::move(responder)]() mutable {
           r.respond(
               simple_response(206, "video/mp4", Bytes(request.uri.begin(), request.uri.end())));
         }).detach();
       }});
  // Returns without answering, so its responder is destroyed unused. That alone has to produce a
  // response, or request_wait below would have nothing to return.
  spec.schemes.push_back({"dropping", [](SchemeRequest, SchemeResponder) {}});
  TestApp t(std::move(spec));
  SchemeRequest page{"GET", "ostrel://localhost/settings?tab=1", {}, {}, "main"};
  auto asset = t.app->request_wait(page);
  EXPECT_EQ(std::string(std::get<Bytes>(asset.body).begin(), std::get<Bytes>(asset.body).end()),
            "/settings");
  // Here the scheme is taken from the host: ostrel-media.localhost leads to the handler registered
  // as ostrel-media.
  SchemeRequest media{"GET", "http://ostrel-media.localhost/lease/1", {}, {}, "main"};
  auto streamed = t.app->request_wait(media);
  EXPECT_EQ(streamed.status, 206);
  SchemeRequest dropped{"GET", "dropping://x/", {}, {}, "main"};
  EXPECT_EQ(t.app->request_wait(dropped).status, 500);  // unanswered responder
  SchemeRequest unknown{"GET", "nope://x/", {}, {}, "main"};
  EXPECT_EQ(t.app->request_wait(unknown).status, 404);
}

// Each hook writes one line into seen, so one comparison covers order, arguments and absence. Two
// launch arguments and no working directory give "launch:2:-". Four calls leave three lines,
// because the drop on the unknown window reaches no hook.
TEST(HeadlessApp, SystemEventsReachTheirHooks) {
  AppSpec spec;
  std::vector<std::string> seen;
  spec.second_launch = [&](const AppHandle&, std::vector<std::string> argv,
                           std::optional<std::string> cwd) {
    seen.push_back("launch:" + std::to_string(argv.size()) + ":" + cwd.value_or("-"));
  };
  spec.open_files = [&](const AppHandle&, std::vector<std::string> uris) {
    seen.push_back("open:" + uris.at(0));
  };
  spec.window_event = [&](const AppHandle&, const WebviewInfo& w, const WindowEvent& e) {
    seen.push_back("event:" + w.label + ":" +
                   (e.kind == WindowEvent::Kind::drag_drop ? e.drop.paths.at(0) : "focus"));
  };
  TestApp t(std::move(spec));
  t.app->second_launch({"ostrel-desktop", "a.pdf"}, std::nullopt);
  t.app->open_files({"file:///tmp/a.pdf"});
  WindowEvent drop{WindowEvent::Kind::drag_drop, false,
                   DragDropEvent{DragDropEvent::Kind::drop, {"/tmp/x.pdf"}}};
  t.app->window_event("main", drop);
  t.app->window_event("ghost", drop);
  EXPECT_EQ(seen, (std::vector<std::string>{"launch:2:-", "open:file:///tmp/a.pdf",
                                            "event:main:/tmp/x.pdf"}));
}

// Setup finds main when the spec lists it, so windows are made before setup runs. The second spec
// lists none: its setup fails, and build returns that error text unchanged in place of an
// application.
TEST(HeadlessApp, SetupRunsOnceWithWindowsPresentAndItsErrorEndsTheBuild) {
  AppSpec ok;
  ok.windows.push_back(WindowConfig{.label = "main"});
  int runs = 0;
  ok.setup = [&](const AppHandle& app) -> core::Status<> {
    ++runs;
    if (!app->webview("main")) return core::fail("main window unavailable");
    return {};
  };
  ASSERT_TRUE(HeadlessApp::build(std::move(ok)));
  EXPECT_EQ(runs, 1);
  AppSpec bad;
  bad.setup = [](const AppHandle& app) -> core::Status<> {
    if (!app->webview("main")) return core::fail("main window unavailable");
    return {};
  };
  auto built = HeadlessApp::build(std::move(bad));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "main window unavailable");
}

// Work setup defers runs in the order queued: right after setup, or, when
// the driver releases it, not before; a command waiting for state that
// such work makes releases it, and work queued after the release runs at
// once.
TEST(HeadlessApp, DeferredWorkRunsAfterSetupOrWhenReleasedOrWhenItsStateIsAwaited) {
  struct Made {
    int n = 0;
  };
  for (auto release :
       {HeadlessApp::DeferredRelease::after_setup, HeadlessApp::DeferredRelease::by_driver}) {
    const bool by_driver = release == HeadlessApp::DeferredRelease::by_driver;
    SCOPED_TRACE(by_driver ? "by the driver" : "after setup");
    std::vector<std::string> ran;
    AppSpec spec;
    spec.windows.push_back(WindowConfig{.label = "main"});
    spec.setup = [&](const AppHandle& app) -> core::Status<> {
      // Announces a Made that is stored later, so that the lookup further down waits for it
      // instead of failing while the driver still holds the work back.
      app->state().expect<Made>();
      app->deferred_start()->defer([&ran] { ran.push_back("first"); });
      app->deferred_start()->defer([&ran, state = &app->state()] {
        ran.push_back("second");
        state->manage(std::make_shared<Made>(Made{3}));
      });
      EXPECT_TRUE(ran.empty()) << "deferred work ran inside setup";
      return {};
    };
    auto built = HeadlessApp::build(std::move(spec), release);
    ASSERT_TRUE(built);
    auto app = *built;
    EXPECT_EQ(ran, (by_driver ? std::vector<std::string>{}
                              : std::vector<std::string>{"first", "second"}));
    // A lookup of the announced state: with the driver, it releases the work.
    auto asked = std::async(std::launch::async,
                            [&] { return app->state().get<Made>("Made", "needs_made"); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a command waiting for deferred state was never answered";
    auto made = asked.get();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->n, 3);
    // The lookup could answer only after the second task had stored Made, and asked.get() has
    // waited for that lookup, so ran can be read from this thread.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    // The work is already released in both modes, so this release must run nothing twice. "late"
    // then runs within defer itself, as the next line expects to see it without waiting.
    app->deferred_start()->release();
    app->deferred_start()->defer([&ran] { ran.push_back("late"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
  }
}

// The thread that asks to destroy the application destroys it, whichever
// thread lets go of it last; one still held past the bound is left to its
// holder.
TEST(HeadlessApp, DestroyHereDestroysOnTheAskingThreadWhoeverLetsGoLast) {
  // Recorded by a value the application owns, as it is destroyed.
  struct Witness {
    std::promise<std::thread::id>* gone;
    ~Witness() { gone->set_value(std::this_thread::get_id()); }
  };
  const auto build = [](std::promise<std::thread::id>& gone) {
    AppSpec spec;
    spec.windows.push_back(WindowConfig{.label = "main"});
    // The closure holds the witness, which ties it to the application that keeps the hook. It is
    // shared, so copies of the closure still end in one destructor run, and a promise can be set
    // only once.
    spec.setup = [witness = std::make_shared<Witness>(&gone)](const AppHandle&) {
      return core::Status<>{};
    };
    auto built = HeadlessApp::build(std::move(spec));
    EXPECT_TRUE(built);
    return built ? *built : nullptr;
  };
  enum class Other { none, lets_go_first, lets_go_after };
  for (Other other : {Other::none, Other::lets_go_first, Other::lets_go_after}) {
    SCOPED_TRACE(static_cast<int>(other));
    std::promise<std::thread::id> gone;
    auto destroyed = gone.get_future();
    auto app = build(gone);
    ASSERT_TRUE(app);
    std::shared_ptr<HeadlessApp> held = other == Other::none ? nullptr : app;
    std::promise<void> asking;
    std::thread::id asker;
    // Moving app into the task leaves the asker and held as the owners, which the count below
    // relies on.
    auto asked = std::async(std::launch::async, [&, app = std::move(app)]() mutable {
      asker = std::this_thread::get_id();
      asking.set_value();
      return HeadlessApp::destroy_here(std::move(app), std::chrono::minutes(5));
    });
    // The asking signal comes before destroy_here is entered, so it does not show that the asker
    // has let go. A count of 1 does, and then the reset below drops the last reference.
    if (other == Other::lets_go_after) {
      // Once the asker has let go, this is the last reference.
      asking.get_future().wait();
      while (held.use_count() > 1) std::this_thread::yield();
    }
    held.reset();
    ASSERT_EQ(asked.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    EXPECT_TRUE(asked.get());
    // A wait of zero shows that the destructor had already finished when destroy_here returned.
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(destroyed.get(), asker);
  }
  // Held elsewhere past the bound: the holder's release destroys it.
  std::promise<std::thread::id> gone;
  auto destroyed = gone.get_future();
  auto app = build(gone);
  ASSERT_TRUE(app);
  std::shared_ptr<HeadlessApp> held = app;
  // With held still owning the application and a bound of zero, the call gives up and destroys
  // nothing. The later reset then does it on this thread.
  EXPECT_FALSE(HeadlessApp::destroy_here(std::move(app), std::chrono::milliseconds(0)));
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), std::this_thread::get_id());
}

// Tasks 0, 5, up to 45 throw, which is 10 of 50, so 40 are counted. The inner scope ends the pool
// before done is read, so its destructor has to finish the queued tasks first.
TEST(Executor, ThrowingTasksDoNotStopThePoolAndDestructionDrains) {
  std::atomic<int> done{0};
  {
    auto pool = make_thread_pool(1, 4);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool->post([&, i] {
        if (i % 5 == 0) throw std::runtime_error("task failed");
        done++;
      }));
    }
  }
  EXPECT_EQ(done.load(), 40);
}

// /proc/self/task has one entry per live thread of the process, whoever started it, so a result
// means something only against an earlier count.
std::size_t thread_count_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(Executor, ATaskHoldingTheLastReferenceNeitherHangsNorDropsQueuedWork) {
  // A first thread lets sanitizer runtimes start their own helper threads
  // before the count is taken.
  std::thread([] {}).join();
  const std::size_t before = thread_count_of_process();
  std::atomic<int> done{0};
  {
    auto pool = make_thread_pool(1, 1);
    // pool is empty once moved into the first task, so later posts need this pointer. It is valid
    // for as long as that task is blocked, because the task's closure owns the pool; it must not
    // be used after release.set_value().
    Executor* raw = pool.get();
    std::promise<void> release;
    auto released = release.get_future().share();
    // The first task waits until the rest are queued behind it on the one
    // thread, then its closure drops the only reference.
    ASSERT_TRUE(raw->post([keep = std::move(pool), released] { released.wait(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(raw->post([&] { done++; }));
    release.set_value();
  }
  // The pool ends on its own thread, which leaves nothing here to join, so both results are
  // polled. Five tasks done shows that the queue survived, and the old thread count shows that the
  // worker exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((done.load() < 5 || thread_count_of_process() > before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(thread_count_of_process(), before);
}

}  // namespace
}  // namespace ostrel::webview
