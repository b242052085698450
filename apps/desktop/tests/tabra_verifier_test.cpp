/*
 * Tests the exchange in which request opens a labelled window, the page in it takes its job,
 * reports progress and completes it, and request returns the outcome to its caller. Windows plays
 * both the window system and the pages, running a page on its own thread for each window opened. A
 * verification uses two windows in turn, and what the first measures on the source is handed to
 * the second with the candidate. Jobs sit in a table with few slots that outlives a single
 * request, so the tests also check that it is empty again after success, cancellation, timeout and
 * program exit.
 */
#include "apps/desktop/tasks/tabra_verifier.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "platform/core/tests/exit_hold.hpp"

namespace ostrel::desktop::tasks::tabra_verifier {
namespace {

std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

const std::string kDigest = "sha256:" + std::string(64, 'a');

// The facts a page reports about a document. The same value serves as the first page's result and
// as the measurement expected in the second job, so the two can be compared whole.
Json measurement(std::string text_key = kDigest) {
  return {{"pages", 2},
          {"overflowCount", 0},
          {"emptyPageCount", 0},
          {"invalidGeometry", false},
          {"textLength", 120},
          {"textKey", std::move(text_key)},
          {"sourceDigest", kDigest}};
}
Json measured_result(Json m = measurement()) {
  return {{"status", "measured"}, {"verifier", "ostrel-docx-render-v1"}, {"sourceMeasurement", m}};
}

// Windows as a test page sees them: each open runs `page` on its own
// thread with the window's label; every open and close is recorded.
struct Windows {
  // Guards events, open and pages, which the threads calling request and the waiting test share.
  // page is set before the first request and not changed afterwards.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::set<std::string> open;
  std::vector<std::thread> pages;
  std::function<void(const std::string& label)> page;

  WindowPort port() {
    return {[this](const std::string& label) -> core::Status<> {
              std::lock_guard lock(mutex);
              open.insert(label);
              events.push_back("open " + label);
              // The page gets a thread of its own so that open can return while the page is still
              // working. With no page set, the window opens and never answers, which the cancel
              // and timeout test relies on.
              if (page) pages.emplace_back(page, label);
              changed.notify_all();
              return {};
            },
            [this](const std::string& label) {
              std::lock_guard lock(mutex);
              // Destroying a window that is gone already does nothing.
              if (open.erase(label) == 0) return;
              events.push_back("close " + label);
              changed.notify_all();
            }};
  }
  bool wait_opens(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      // Counts every open recorded so far, not the windows open now, so one that has closed again
      // still counts.
      return std::count_if(events.begin(), events.end(), [](const std::string& e) {
               return e.starts_with("open ");
             }) >= static_cast<std::ptrdiff_t>(n);
    });
  }
  // Joins each page thread, because destroying a std::thread that is still joinable ends the
  // program.
  ~Windows() {
    for (auto& t : pages) t.join();
  }
};

// A valid request with two additions: a sourceMeasurement the caller has no right to supply, which
// must not reach the source job, and an extra field, which must be passed on.
Json verify_request(const std::string& id) {
  return {{"requestId", id}, {"action", "verify"}, {"kind", "format"},
          {"source", "S"},   {"candidate", "C"},   {"sourceMeasurement", "forged"},
          {"extra", 7}};
}

TEST(TabraVerifier, VerificationMeasuresTheSourceThenTheCandidateInFreshWindows) {
  Windows w;
  std::vector<Json> jobs;
  w.page = [&](const std::string& label) {
    auto job = take(label);
    ASSERT_TRUE(job) << job.error();
    jobs.push_back(*job);
    // A job can be taken once; a second take from the same window is refused.
    EXPECT_EQ(code_of(take(label)), "unauthorized");
    if ((*job)["measurementSide"] == "source") {
      EXPECT_TRUE(progress(label, "runtime_import", std::nullopt));
      // A refused stage does not end the job. entry_loaded is rejected after runtime_import, and
      // source_render after source_fonts, but source_done is still accepted further down.
      EXPECT_EQ(code_of(progress(label, "entry_loaded", std::nullopt)), "protocol_error");
      EXPECT_TRUE(progress(label, "source_fonts", std::nullopt));
      EXPECT_EQ(code_of(progress(label, "source_render", std::nullopt)), "unauthorized");
      const Json facts = {{"pages", 2},
                          {"overflowCount", 0},
                          {"emptyPageCount", 0},
                          {"invalidGeometry", false},
                          {"textLength", 10}};
      // The same facts are refused with source_geometry and accepted with source_done, so it is
      // the stage that decides whether they may be attached.
      EXPECT_EQ(code_of(progress(label, "source_geometry", facts)), "protocol_error");
      EXPECT_TRUE(progress(label, "source_done", facts));
      // An upper-case digest is no measurement; the page may still send one.
      EXPECT_EQ(
          code_of(complete(label, measured_result(measurement("sha256:" + std::string(64, 'A'))))),
          "visual_verification_failed");
      // The refused result above left the job open, so a correct one still counts. Once it is
      // accepted the job is over for this window, and a second complete is unauthorized.
      EXPECT_TRUE(complete(label, measured_result()));
      EXPECT_EQ(code_of(complete(label, measured_result())), "unauthorized");
    } else {
      EXPECT_TRUE(progress(label, "compare", std::nullopt));
      EXPECT_TRUE(complete(label, {{"verifier", "ostrel-docx-render-v1"}, {"status", "pass"}}));
    }
  };
  const std::string id = random_uuid_v4();
  auto result = request(w.port(), verify_request(id));
  // Returns only after both pages have completed, so jobs can be read below without a lock.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["status"], "pass");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["measurementSide"], "source");
  EXPECT_FALSE(jobs[0].contains("sourceMeasurement"));
  EXPECT_EQ(jobs[0]["geometryDiagnostics"], false);
  EXPECT_EQ(jobs[0]["extra"], 7);
  EXPECT_EQ(jobs[1]["measurementSide"], "candidate");
  // The second job carries what the first page measured, not the "forged" value from the request.
  EXPECT_EQ(jobs[1]["sourceMeasurement"], measurement());
  const std::string first = std::string(kLabelPrefix) + id;
  ASSERT_EQ(w.events.size(), 4u);
  EXPECT_EQ(w.events[0], "open " + first);
  // The source window is closed before the candidate window opens, so the two never exist side by
  // side.
  EXPECT_EQ(w.events[1], "close " + first);
  EXPECT_TRUE(w.events[2].starts_with("open tabra-verifier-"));
  EXPECT_NE(w.events[2], "open " + first);
  // substr(5) drops "open " from the event and leaves the second window's label, which is not
  // known in advance.
  EXPECT_EQ(w.events[3], "close " + w.events[2].substr(5));
  EXPECT_EQ(pending_jobs(), 0u);
  // A window no job names is refused.
  EXPECT_EQ(code_of(take(first)), "unauthorized");
}

TEST(TabraVerifier, BusyCancelledAndTimedOut) {
  Windows w;  // a page that never answers
  // Thirty seconds is far longer than the steps below need, so these requests end by being
  // cancelled and not by their deadline.
  const Deadlines quick{std::chrono::milliseconds(30'000), std::chrono::milliseconds(30'000)};
  const std::string a = random_uuid_v4();
  const std::string b = random_uuid_v4();
  auto first = std::async(std::launch::async, [&] {
    return request(w.port(), {{"requestId", a}, {"action", "probe"}}, quick);
  });
  auto second =
      std::async(std::launch::async, [&] { return request(w.port(), verify_request(b), quick); });
  // Both requests must hold their slots before the next one is tried; otherwise that one could get
  // in instead of being told the verifier is busy.
  ASSERT_TRUE(w.wait_opens(2));
  EXPECT_EQ(code_of(request(w.port(), {{"requestId", random_uuid_v4()}, {"action", "probe"}})),
            "visual_verifier_busy");
  EXPECT_EQ(code_of(request(w.port(), {{"requestId", a}, {"action", "probe"}})),
            "visual_verifier_busy");

  // Cancelling answers at once, and the waiting request ends with its own error, which first.get()
  // collects. An id that no request uses gets the same answer, so a late or repeated cancel does
  // no harm.
  auto cancelled = request(w.port(), {{"requestId", a}, {"action", "cancel"}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, Json({{"cancelled", true}}));
  EXPECT_EQ(code_of(first.get()), "visual_verification_cancelled");
  EXPECT_EQ(*request(w.port(), {{"requestId", random_uuid_v4()}, {"action", "cancel"}}),
            Json({{"cancelled", true}}));
  EXPECT_EQ(code_of(request(w.port(), {{"requestId", b}, {"action", "cancel"}})), "ok");
  EXPECT_EQ(code_of(second.get()), "visual_verification_cancelled");

  // A page that never completes: the deadline answers.
  const Deadlines short_probe{std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
  // This request would get "visual_verifier_busy" if the cancelled ones still held their slots;
  // instead it opens a window and runs into its 100 ms deadline.
  EXPECT_EQ(code_of(request(w.port(), {{"requestId", random_uuid_v4()}, {"action", "probe"}},
                            short_probe)),
            "visual_verification_timeout");
  EXPECT_EQ(pending_jobs(), 0u);
  std::lock_guard lock(w.mutex);
  // Each window opened must have been closed, whether its request was cancelled or timed out.
  EXPECT_EQ(std::count_if(w.events.begin(), w.events.end(),
                          [](const std::string& e) { return e.starts_with("close "); }),
            std::count_if(w.events.begin(), w.events.end(),
                          [](const std::string& e) { return e.starts_with("open "); }));
}

// The program may exit while host requests still wait on their verifier
// windows. The requests are held at the window until the exit has torn
// the statics down, then end; the child must still end cleanly.
TEST(TabraVerifierDeathTest, ARequestStillWaitingAtExitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child process that must exit with code 0. The check given to arm calls
  // _Exit(1) if a slot is still taken, which turns a leaked slot into a failed test.
  EXPECT_EXIT(
      {
        // Armed before the job table exists.
        static auto& hold = core::testing::ExitHold::arm(2, [] {
          // Both requests ended: their slots must be free.
          if (pending_jobs() != 0) std::_Exit(1);
        });
        WindowPort windows;
        windows.open = [](const std::string&) -> core::Status<> {
          // Each request stops inside open, where it already has its slot. After the exit has gone
          // on it gets a failure, so the path that frees the slot runs late in the exit.
          hold.park();
          return core::fail(std::string("window_unavailable"));
        };
        windows.close = [share = hold.share()](const std::string&) {};
        for (int i = 0; i < 2; ++i)
          std::thread([windows, id = random_uuid_v4()] {
            // The result is dropped on purpose: the thread is detached and nobody is left to read
            // it.
            std::ignore = request(windows, {{"requestId", id}, {"action", "probe"}});
          }).detach();
        windows = {};
        // Both requests hold a slot before the exit begins.
        hold.exit_once_parked();
      },
      testing::ExitedWithCode(0), "");
}

TEST(TabraVerifier, RequestAndResultChecks) {
  Windows w;
  // Each request breaks one rule: an id that is not a UUID, no action, a kind that cannot be
  // verified, and a source that is a number instead of a string.
  for (const Json& bad :
       {Json{{"requestId", "nope"}, {"action", "probe"}}, Json{{"requestId", random_uuid_v4()}},
        Json{{"requestId", random_uuid_v4()},
             {"action", "verify"},
             {"kind", "rewrite"},
             {"source", "s"},
             {"candidate", "c"}},
        Json{{"requestId", random_uuid_v4()},
             {"action", "verify"},
             {"kind", "format"},
             {"source", 1},
             {"candidate", "c"}}})
    EXPECT_EQ(code_of(request(w.port(), bad)), "protocol_error") << bad.dump();
  // Bad requests are turned away before a window is opened for them.
  EXPECT_TRUE(w.events.empty());
  // Results are checked before any job is looked for.
  EXPECT_EQ(code_of(complete("tabra-verifier-x", {{"verifier", "other"}})), "protocol_error");
  // The string alone is kResultLimit characters long, so with the other field and the JSON around
  // it the result goes over the limit.
  EXPECT_EQ(code_of(complete("tabra-verifier-x", {{"verifier", "ostrel-docx-render-v1"},
                                                  {"big", std::string(kResultLimit, 'x')}})),
            "protocol_error");
  // A well-formed error report passes those checks, and only then does it turn out that no job has
  // this label.
  EXPECT_EQ(code_of(complete("tabra-verifier-x", {{"error", "visual_verification_failed"}})),
            "unauthorized");
}

TEST(TabraVerifier, WindowsStayOnTheirPage) {
  // The refused addresses differ from the allowed one in path, port, host or scheme. The last
  // begins with the whole allowed address, so comparing only the beginning would let it through.
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"ostrel://localhost/tabra-verifier.html", true},
           {"ostrel://localhost/index.html", false},
           {"ostrel://localhost:8080/tabra-verifier.html", false},
           {"ostrel://evil/tabra-verifier.html", false},
           {"http://localhost/tabra-verifier.html", false},
           {"https://localhost/tabra-verifier.html", false},
           {"file:///tmp/tabra-verifier.html", false},
           {"ostrel://localhost/tabra-verifier.html/../index.html", false},
       })
    EXPECT_EQ(navigation_allowed(url), allowed) << url;
  EXPECT_TRUE(is_verifier_label("tabra-verifier-1"));
  EXPECT_FALSE(is_verifier_label("main"));
}

}  // namespace
}  // namespace ostrel::desktop::tasks::tabra_verifier
