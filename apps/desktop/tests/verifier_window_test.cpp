// The verifier window on the real GTK backend, under a virtual display
// (ctest runs it through run_gtk_tests.sh; without a display it skips): a
// hidden window on a minimal verifier page takes its job, reports its
// stages and completes both phases through the page's own IPC, lays out at
// the window's configured size although it is never shown, and every
// navigation it tries elsewhere is refused. The embedded UI's own page
// measures Word documents and judges a candidate against its source.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "apps/desktop/assets/asset_server.hpp"
#include "apps/desktop/assets/desktop_context.hpp"
#include "apps/desktop/tests/support/task_program_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/installation.hpp"
#include "apps/desktop/tasks/tabra_verifier.hpp"
#include "apps/desktop/tasks/tabra_verifier_commands.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/gtk/gtk_backend.hpp"
#include "platform/webview/ipc.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace wv = ostrel::webview;
using core::Json;

// Takes the job, tries to leave the page every way it can, then reports and
// completes its phase as the real page would.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
const ipc = window.__OSTREL__;
const digest = "sha256:" + "b".repeat(64);
(async () => {
  const job = await ipc.invoke("tabra_verifier_take", {});
  for (const url of ["file:///etc/hostname", "https://example.invalid/tabra-verifier.html",
                     "ostrel://localhost:8443/tabra-verifier.html", "ostrel://other/tabra-verifier.html",
                     "ostrel://localhost/index.html", "data:text/html,left"]) {
    location.assign(url);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (job.measurementSide === "source") {
    await ipc.invoke("tabra_verifier_progress", { stage: "runtime_import" });
    await ipc.invoke("tabra_verifier_progress", {
      stage: "source_done",
      facts: { pages: 1, overflowCount: 0, emptyPageCount: 0, invalidGeometry: false, textLength: 5 },
    });
    await ipc.invoke("tabra_verifier_complete", { result: {
      status: "measured", verifier: "ostrel-docx-render-v1",
      sourceMeasurement: { pages: 1, overflowCount: 0, emptyPageCount: 0, invalidGeometry: false,
                           textLength: 5, textKey: digest, sourceDigest: digest } } });
  } else {
    await ipc.invoke("tabra_verifier_progress", { stage: "candidate_done" });
    // The hidden window lays out at its configured size.
    document.body.style.margin = "0";
    const box = document.createElement("div");
    box.style.width = "100%";
    box.style.height = "50vh";
    document.body.appendChild(box);
    const rect = box.getBoundingClientRect();
    await ipc.invoke("tabra_verifier_complete", { result: {
      verifier: "ostrel-docx-render-v1", status: "pass",
      pages: job.sourceMeasurement.pages,
      viewport: { width: innerWidth, height: innerHeight,
                  boxWidth: Math.round(rect.width), boxHeight: Math.round(rect.height) } } });
  }
})();
</script></body></html>)";

// Drives one verification with the scripted page above. The backend's loop runs on the test's
// thread while a worker makes the request; the page is opened once to measure the source and once
// to judge the candidate, and the guard's answers are recorded for the checks at the end.
TEST(VerifierWindow, TakesProgressesAndCompletesAndStaysOnItsPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through run_gtk_tests.sh)";
  auto pool = wv::make_thread_pool();
  auto table = std::make_shared<wv::CommandTable>();
  AssemblyOptions options;
  wv::AppSpec spec;
  // The process id keeps the application identifier distinct when several test programs run at
  // once.
  spec.identifier = "com.ostrel.verifiertest.p" + std::to_string(getpid());
  spec.single_instance = false;
  spec.windows = {wv::WindowConfig{"main", "/index.html", "main", 320, 240}};
  spec.assets = [](const wv::AssetRequest& request) {
    // Every other path also answers 200, so an escape to /index.html would load normally. Only the
    // navigation guard can stop it.
    const std::string_view body = request.path == "/tabra-verifier.html" ? kPage : "<p>main</p>";
    return wv::AssetResponse{
        200, {{"Content-Type", "text/html"}}, wv::Bytes(body.begin(), body.end())};
  };
  spec.allow_navigation = [](const wv::WebviewInfo&, std::string_view url) {
    return wv::is_app_origin(wv::origin_of(url));
  };
  Installation installation{options, spec, *table, pool, {}};
  ASSERT_TRUE(install_verifier(installation));
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> decisions;
  // The recorder is added after install_verifier so that it wraps the guard in force by then and
  // logs its final answer. The init-capture copies the old function before the assignment replaces
  // it; reading spec.allow_navigation inside the body instead would not reach that old guard.
  spec.allow_navigation = [guard = spec.allow_navigation, &mutex, &decisions](
                              const wv::WebviewInfo& view, std::string_view url) {
    const bool allowed = guard(view, url);
    if (tabra_verifier::is_verifier_label(view.label)) {
      std::lock_guard lock(mutex);
      decisions.emplace_back(std::string(url), allowed);
    }
    return allowed;
  };
  spec.invoke = wv::Dispatcher(table, pool).handler();

  // Both start at values no successful run gives, so a worker that never ran shows up as "not run"
  // and 99 windows instead of passing by accident.
  core::Result<Json> result = core::fail(std::string("not run"));
  std::size_t windows_after = 99;
  std::thread worker;
  // The request blocks until the page has answered, and the page needs the backend's loop. Making
  // the request directly in setup would hold up that loop, so setup only starts the worker and
  // returns. The app handle is copied because the thread outlasts this call.
  spec.setup = [&](const wv::AppHandle& app) -> core::Status<> {
    worker = std::thread([&, app] {
      const Json request = {{"requestId", random_uuid_v4()},
                            {"action", "verify"},
                            {"kind", "format"},
                            {"source", "S"},
                            {"candidate", "C"}};
      // The source and candidate are placeholders: the scripted page reads only the measurement
      // side and the source measurement from its job.
      result = serve_tabra_visual(app, request);
      // Counted before the windows are closed below, so zero means the verification removed its
      // own windows.
      windows_after = 0;
      for (const auto& view : app->webviews())
        if (tabra_verifier::is_verifier_label(view.label)) ++windows_after;
      // Closing the windows is what lets run return; nothing else in the test ends the loop.
      for (const auto& view : app->webviews()) (void)app->close_window(view.window_label);
    });
    return {};
  };
  auto backend = wv::gtk::make_backend({.executor = pool});
  auto status = backend->run(std::move(spec), std::vector<std::string>{"verifier-test"});
  // The worker writes result and windows_after, so it is joined before they are read. The join
  // also has to precede the fatal assertions, since leaving the test with a joinable std::thread
  // would terminate the program. If setup never ran there is no thread to join.
  if (worker.joinable()) worker.join();
  pool->shutdown();
  ASSERT_TRUE(status) << status.error();

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["status"], "pass");
  EXPECT_EQ((*result)["pages"], 1);
  // The box is the full width and half the height of the viewport: with a 1000 by 1200 window it
  // measures 1000 by 600. Wrong layout of the unshown window would change these numbers.
  EXPECT_EQ((*result)["viewport"],
            (Json{{"width", 1000}, {"height", 1200}, {"boxWidth", 1000}, {"boxHeight", 600}}));
  EXPECT_EQ(windows_after, 0u);
  std::lock_guard lock(mutex);
  std::size_t refused = 0;
  for (const auto& [url, allowed] : decisions) {
    // The comparison is on the exact address, so even another page of the same origin counts as a
    // way out and must have been refused.
    if (url == "ostrel://localhost/tabra-verifier.html") {
      EXPECT_TRUE(allowed);
    } else {
      EXPECT_FALSE(allowed) << url;
      ++refused;
    }
  }
  // Both windows tried every way out.
  EXPECT_GE(refused, 10u);
}

// Sends real Word files through the embedded page: a probe, a small revision that passes, one that
// overflows, and bytes that are no document. All four share one running app, so later requests
// also depend on earlier ones finishing properly.
TEST(VerifierWindow, TheEmbeddedPageMeasuresWordDocumentsAndJudgesTheCandidate) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through run_gtk_tests.sh)";
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs python3";
  desktop::testing::TempDir dir;
  std::vector<std::string> text(40,
                                "Ein Absatz mit gewöhnlichem Text, der über mehrere Zeilen läuft.");
  text.front() = "Bericht";
  const std::string source = testing::write_docx(dir.path() / "source.docx", text);
  // The edits build on each other: the candidate differs from the source in this one paragraph,
  // and the overflowing document keeps that change and adds its own. Each document must therefore
  // be written before the next edit.
  text[3] = "Ein klarerer Absatz.";
  const std::string candidate = testing::write_docx(dir.path() / "candidate.docx", text);
  // A word too long for any line runs out of its paragraph.
  text[5] = std::string(600, 'W');
  const std::string overflowing = testing::write_docx(dir.path() / "overflowing.docx", text);
  ASSERT_FALSE(source.empty());

  auto pool = wv::make_thread_pool();
  auto table = std::make_shared<wv::CommandTable>();
  AssemblyOptions options;
  // Held by shared_ptr because the asset handler is stored in the spec and moved into the backend;
  // copies of the handler then share one context.
  auto context = std::make_shared<ApplicationContext>(configured_context());
  wv::AppSpec spec;
  spec.identifier = "com.ostrel.verifierpage.p" + std::to_string(getpid());
  spec.single_instance = false;
  spec.windows = {wv::WindowConfig{"main", "/index.html", "main", 320, 240}};
  spec.assets = [context](const wv::AssetRequest& request) {
    AssetResponse served = serve_asset(*context, request.path);
    return wv::AssetResponse{served.status, std::move(served.headers), std::move(served.body)};
  };
  spec.allow_navigation = [](const wv::WebviewInfo&, std::string_view url) {
    return wv::is_app_origin(wv::origin_of(url));
  };
  Installation installation{options, spec, *table, pool, {}};
  ASSERT_TRUE(install_verifier(installation));
  spec.invoke = wv::Dispatcher(table, pool).handler();

  // Documents travel as base64 because a .docx is a binary zip and JSON strings hold text. Each
  // call gets a fresh request id.
  auto verify = [](const wv::AppHandle& app, const std::string& from, const std::string& to) {
    return serve_tabra_visual(app, Json{{"requestId", random_uuid_v4()},
                                        {"action", "verify"},
                                        {"kind", "revision"},
                                        {"format", "docx"},
                                        {"source", core::base64_encode(from)},
                                        {"candidate", core::base64_encode(to)}});
  };
  core::Result<Json> probe = core::fail(std::string("not run"));
  core::Result<Json> passed = core::fail(std::string("not run"));
  core::Result<Json> failed = core::fail(std::string("not run"));
  core::Result<Json> broken = core::fail(std::string("not run"));
  std::thread worker;
  spec.setup = [&](const wv::AppHandle& app) -> core::Status<> {
    worker = std::thread([&, app] {
      // The requests run in sequence on one thread, and the unreadable candidate goes last, after
      // both cases that must produce a verdict.
      probe = serve_tabra_visual(app, Json{{"requestId", random_uuid_v4()}, {"action", "probe"}});
      passed = verify(app, source, candidate);
      failed = verify(app, source, overflowing);
      broken = verify(app, source, "not a package");
      for (const auto& view : app->webviews()) (void)app->close_window(view.window_label);
    });
    return {};
  };
  auto backend = wv::gtk::make_backend({.executor = pool});
  auto status = backend->run(std::move(spec), std::vector<std::string>{"verifier-page-test"});
  if (worker.joinable()) worker.join();
  pool->shutdown();
  ASSERT_TRUE(status) << status.error();

  ASSERT_TRUE(probe) << probe.error();
  // The whole object is compared, so an extra key in the probe's answer would fail here.
  EXPECT_EQ(*probe, (Json{{"status", "ready"}, {"verifier", "ostrel-docx-render-v1"}}));
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ((*passed)["status"], "pass") << passed->dump();
  EXPECT_EQ((*passed)["verifier"], "ostrel-docx-render-v1");
  // The digest covers the decoded file bytes, not the base64 text that was sent.
  EXPECT_EQ((*passed)["outputDigest"], core::content_hash(candidate));
  EXPECT_EQ((*passed)["overflowCount"], 0);
  EXPECT_EQ((*passed)["invalidGeometry"], false);
  // Forty paragraphs of several lines fill more than one page.
  EXPECT_GE((*passed)["pages"].get<int>(), 2);
  // Only a lower bound is checked, since the exact page count shifts with the fonts installed.
  EXPECT_GE((*passed)["sourcePages"].get<int>(), 2);
  // An overflowing candidate is still a completed verification: the call succeeds and the verdict
  // is "fail". The unreadable one below gives no verdict at all, only an error.
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ((*failed)["status"], "fail") << failed->dump();
  EXPECT_GE((*failed)["overflowCount"].get<int>(), 1);
  // A candidate the page cannot read is the page's failure.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "visual_verification_failed");
}

}  // namespace
}  // namespace ostrel::desktop::tasks
