// The task bodies against scripted peers: the host's replies, the runtime's
// fence and the reader's snapshot change on cue, so the withdrawals and the
// change reports can be driven exactly. The job locks are tried, never
// waited for; fifty bodies stuck in an hour-long exchange leave the elastic
// pool free for the next one; and bodies racing source changes, a host
// replaced underneath and job-lock contention stay consistent (run it under
// ThreadSanitizer with the tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "apps/desktop/tasks/job_fences.hpp"
#include "apps/desktop/tasks/task_steps.hpp"
#include "platform/core/blocking_pool.hpp"

namespace ostrel::desktop::tasks {
namespace {

// Thirty-two hex digits in mixed case. The id test cuts one off (31) and adds one (33) to reach
// both wrong lengths.
constexpr const char* kSession = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kRequest = "3b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f";
// Differs from the request id in its first digit only. The 4 that opens the third group makes it
// pass the strict UUID check, and tests use it as job, task and retry id alike.
constexpr const char* kJob = "5b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f";

// A scripted peer: replies by method, a fence and a source that tests move.
struct Script {
  // Guards the replies, the sent list, the fence and the digest, since bodies on several threads
  // read them while a test moves them. The hook below is not covered, so set it before the ports
  // are used.
  std::mutex mutex;
  // A method with no entry here gets a successful empty object, so a test scripts only the replies
  // whose content matters.
  std::map<std::string, Result<Json>> replies;
  std::vector<std::string> sent;
  std::string fence = "epoch:1:token";
  std::string digest = "sha256:aa";
  // Called after each exchange, to change things while the host "works".
  std::function<void(const std::string& method)> after;

  // The returned functions capture this script by pointer, so it must outlive them. They read its
  // fields at call time, which is why a change made after the ports were built is still seen.
  TaskPorts ports() {
    TaskPorts out;
    out.exchange = [this](const std::string& method, const Json&) -> Result<Json> {
      Result<Json> reply = Json::object();
      {
        std::lock_guard lock(mutex);
        sent.push_back(method);
        if (auto it = replies.find(method); it != replies.end()) reply = it->second;
      }
      // Runs with the mutex released because hooks may lock it themselves, and it is not
      // recursive. The reply was already copied, so a hook changes what the next fence or snapshot
      // call sees, not this answer.
      if (after) after(method);
      return reply;
    };
    out.authorize_fence = [this]() -> Result<std::string> {
      std::lock_guard lock(mutex);
      return fence;
    };
    out.snapshot = [this](const std::string&) -> Result<TabraSourceSnapshot> {
      std::lock_guard lock(mutex);
      TabraSourceSnapshot s;
      s.document_id = "doc";
      s.format = "md";
      s.revision_hint = "1:1:revision:none";
      // The digest is the only part of the snapshot that varies, so moving it is how a test makes
      // the source look edited.
      s.content_digest = digest;
      s.bytes = {'x'};
      return s;
    };
    out.observe_verifier = [](bool) -> core::Status<std::string> { return {}; };
    return out;
  }
};

BeginRequest begin_request(std::string kind = "revision",
                           std::optional<std::string> retry = std::nullopt) {
  return BeginRequest{kSession, std::move(kind), Json::array(), kRequest, std::move(retry)};
}

TEST(TaskSteps, IdsAreCheckedAsTheCommandsTakeThem) {
  EXPECT_TRUE(valid_tabra_session(kSession));
  EXPECT_FALSE(valid_tabra_session(std::string(kSession).substr(1)));
  EXPECT_FALSE(valid_tabra_session(std::string(kSession) + "0"));
  // Has the right length of 32, so only the letter g can be what fails it.
  EXPECT_FALSE(valid_tabra_session("g123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(tabra_uuid("{3b3f1c2e-6a1d-1c8e-9f00-0a1b2c3d4e5f}"));
  EXPECT_TRUE(tabra_uuid("3b3f1c2e6a1d1c8e9f000a1b2c3d4e5f"));
  // The same version 1 id that passes in braces above; the extra argument demands version 4, and
  // the third group here starts with 1.
  EXPECT_FALSE(tabra_uuid("3b3f1c2e-6a1d-1c8e-9f00-0a1b2c3d4e5f", true));
  // Version 4 is the nibble alone; the variant is not looked at.
  EXPECT_TRUE(tabra_uuid("3b3f1c2e-6a1d-4c8e-0f00-0a1b2c3d4e5f", true));
}

TEST(TaskSteps, ABeginWhoseSourceOrFenceMovedIsWithdrawn) {
  struct Case {
    const char* name;
    bool move_source;
    bool move_fence;
    bool job_id;
    bool cancel_fails;
    std::string expected;  // "" for the host's result
  };
  // When both moved, the fence error wins over the file error. A withdrawal that cannot be
  // confirmed, because the reply names no job or the cancel fails, ends as outcome_unknown instead
  // of naming what moved.
  const std::vector<Case> cases = {
      {"unchanged", false, false, true, false, ""},
      {"source moved", true, false, true, false, "reader_file_changed"},
      {"fence moved", false, true, true, false, "tabra_capability_changed"},
      {"both moved", true, true, true, false, "tabra_capability_changed"},
      {"no job id", true, false, false, false, "outcome_unknown"},
      {"cancel failed", true, false, true, true, "outcome_unknown"},
  };
  for (const auto& c : cases) {
    Script script;
    script.replies["tabra.begin"] =
        c.job_id ? Json{{"jobId", kJob}, {"taskId", kJob}} : Json{{"taskId", kJob}};
    if (c.cancel_fails) script.replies["tabra.cancel"] = core::fail(std::string("not_found"));
    // The move comes after the begin was answered, so the body's first look sees the old values
    // and its recheck the new ones. Other methods are ignored, which leaves the cancel without
    // side effects.
    script.after = [&](const std::string& method) {
      if (method != "tabra.begin") return;
      std::lock_guard lock(script.mutex);
      if (c.move_source) script.digest = "sha256:bb";
      if (c.move_fence) script.fence = "epoch:2:token";
    };
    auto result = tabra_begin(script.ports(), begin_request());
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ((*result)["jobId"], kJob);
      // Comparing the whole list also proves that no cancel followed the begin.
      EXPECT_EQ(script.sent, std::vector<std::string>{"tabra.begin"}) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
      const bool cancel_sent =
          std::find(script.sent.begin(), script.sent.end(), "tabra.cancel") != script.sent.end();
      // A cancel needs a job id to aim at, so it is expected exactly in the rows whose reply
      // carried one, including the row where that cancel fails.
      EXPECT_EQ(cancel_sent, c.job_id) << c.name;
    }
  }
}

TEST(TaskSteps, AProofreadReservationIsAbortedWhenItsSourceMoves) {
  // Without a retry nothing is asked of anyone.
  Script bare;
  auto refused = tabra_begin(bare.ports(), begin_request("proofread"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "proofread_agent_entry_required");
  EXPECT_TRUE(bare.sent.empty());

  Script moved;
  moved.replies["tabra.reserveProofread"] = Json{{"state", "reserved"}};
  moved.after = [&](const std::string& method) {
    if (method == "tabra.reserveProofread") moved.digest = "sha256:cc";
  };
  auto changed = tabra_begin(moved.ports(), begin_request("proofread", kJob));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "reader_file_changed");
  // The list has no tabra.begin: the source is rechecked between the reservation and the begin,
  // and the abort takes the place of the begin.
  EXPECT_EQ(moved.sent, (std::vector<std::string>{"tabra.reserveProofread", "tabra.abort"}));

  // A completed reservation goes straight to the begin, without rechecks.
  Script done;
  done.replies["tabra.reserveProofread"] = Json{{"state", "completed"}};
  done.replies["tabra.begin"] = Json{{"jobId", kJob}};
  // Moving the fence during the begin would withdraw a revision, as the table above shows; here
  // the begin must still succeed.
  done.after = [&](const std::string& method) {
    if (method == "tabra.begin") done.fence = "epoch:9:token";
  };
  EXPECT_TRUE(tabra_begin(done.ports(), begin_request("proofread", kJob)));

  Script odd;
  // The state is matched with its exact case, so a capital R counts as an unknown state and is not
  // admitted.
  odd.replies["tabra.reserveProofread"] = Json{{"state", "Reserved"}};
  auto not_admitted = tabra_begin(odd.ports(), begin_request("proofread", kJob));
  ASSERT_FALSE(not_admitted);
  EXPECT_EQ(not_admitted.error(), "proofread_request_not_admitted");
}

TEST(TaskSteps, ResumeStageAndInspectRecheckAfterTheAnswer) {
  Script script;
  script.after = [&](const std::string&) { script.digest = "sha256:dd"; };
  auto resumed = tabra_resume(script.ports(), kSession, kJob);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "tabra_capability_changed");  // not a changed file
  // The resume's hook left the digest at dd. Without this reset the stage would see dd both before
  // and after its exchange and find no change.
  script.digest = "sha256:aa";
  auto staged = tabra_stage(script.ports(), kSession, kJob);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "reader_file_changed");

  Script verifier;
  verifier.replies["tabra.inspect"] = Json{{"visualVerifier", "Ready"}};
  // Starts empty so that a report of false can be told from no report at all; the comparison below
  // fails in the second case.
  std::optional<bool> reported;
  TaskPorts ports = verifier.ports();
  ports.observe_verifier = [&](bool ready) -> core::Status<std::string> {
    reported = ready;
    return {};
  };
  EXPECT_TRUE(tabra_inspect(ports, kSession));
  EXPECT_EQ(reported, false);
}

TEST(TaskSteps, TemplateActionsCheckInOrderAndTryTheJobLock) {
  Script script;
  struct Case {
    TemplatesRequest request;
    std::string expected;
  };
  // A list ignores a malformed job id, while a query wants a version 4 one. A review missing its
  // last field fails differently from one missing its number, and a save is refused without a
  // session.
  const std::vector<Case> cases = {
      {{"list", std::nullopt, std::string("not a uuid"), std::nullopt, std::nullopt}, ""},
      {{"query", std::nullopt, std::string("3b3f1c2e-6a1d-1c8e-9f00-0a1b2c3d4e5f"), std::nullopt,
        std::nullopt},
       "invalid_job"},
      {{"review", std::nullopt, std::string(kJob), 3, std::nullopt}, "invalid_template_review"},
      {{"review", std::nullopt, std::string(kJob), std::nullopt, Json(true)}, "stale_review"},
      {{"save", std::nullopt, std::string(kJob), 3, std::nullopt}, "unauthorized"},
      {{"save", std::string(kSession), std::string(kJob), 3, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    auto result = tabra_templates(script.ports(), c.request);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.request.action;
    } else {
      ASSERT_FALSE(result) << c.request.action;
      EXPECT_EQ(result.error(), c.expected) << c.request.action;
    }
  }
  // While the job's lock is held (a save of the job runs), a review fails
  // at once and sends nothing.
  auto held = try_tabra_query_fence(kJob);
  ASSERT_TRUE(held && *held);
  const std::size_t sent = script.sent.size();
  auto busy =
      tabra_templates(script.ports(), {"review", std::nullopt, std::string(kJob), 3, Json(true)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "tabra_job_busy");
  EXPECT_EQ(script.sent.size(), sent);
  // Dropping the guard frees the job, and the same review that was just refused then goes through.
  held->reset();
  EXPECT_TRUE(
      tabra_templates(script.ports(), {"review", std::nullopt, std::string(kJob), 3, Json(true)}));
}

TEST(JobFences, OneJobSharesOneLockWhileItIsHeldAndANewOneAfter) {
  auto first = tabra_job_fence("job-a");
  auto second = tabra_job_fence("job-a");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  auto guard = (*first)->try_take();
  ASSERT_TRUE(guard);
  // Refused even on the same thread, because both handles lead to one lock.
  EXPECT_FALSE((*second)->try_take());
  // Another job is not held up.
  auto other = try_tabra_query_fence("job-b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->has_value());
  // The guard moves to another thread and is released there.
  std::thread([moved = std::move(*guard)]() mutable { JobGuard gone = std::move(moved); }).join();
  EXPECT_TRUE((*second)->try_take());
  // A weak pointer shows that once both handles are reset nothing else keeps the lock alive,
  // neither the lookup by job id nor the guard that was moved from.
  std::weak_ptr<JobLock> weak = *first;
  first->reset();
  second->reset();
  EXPECT_TRUE(weak.expired());
  auto fresh = tabra_job_fence("job-a");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), nullptr);
}

// An exchange that waits until released, as an hour-long begin does.
struct StuckHost {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> waiting{0};

  TaskPorts ports(Script& script) {
    TaskPorts out = script.ports();
    // Replaces the script's exchange entirely, so nothing is recorded in its sent list and its
    // hook does not run; the fence and snapshot still come from the script.
    out.exchange = [this](const std::string& method, const Json&) -> Result<Json> {
      if (method != "tabra.begin") return Json::object();
      waiting.fetch_add(1);
      std::unique_lock lock(mutex);
      // The predicate lets a begin that arrives after the release pass at once instead of waiting
      // for a notification already gone.
      released_cv.wait(lock, [&] { return released; });
      return Json{{"jobId", kJob}};
    };
    return out;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
  }
};

TEST(TaskSteps, FiftyStuckBeginsLeaveThePoolFreeForOrdinaryWork) {
  core::BlockingPool pool;
  Script script;
  StuckHost host;
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(pool.post([&] {
      (void)tabra_begin(host.ports(script), begin_request());
      finished.fetch_add(1);
    }));
  // An ordinary body posted now runs while all fifty still wait.
  std::promise<int> ordinary;
  auto answered = ordinary.get_future();
  ASSERT_TRUE(pool.post([&] { ordinary.set_value(host.waiting.load()); }));
  // The time limit turns an exhausted pool into a failure rather than a hang, since the release
  // comes only after this check.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(finished.load(), 0);
  host.release();
  // The bodies hold references to the host, script and counter, so the pool must be finished
  // before the count is read and before those locals go away.
  pool.shutdown();
  EXPECT_EQ(finished.load(), 50);
}

TEST(TaskSteps, BodiesRaceSourceChangesAHostSwapAndJobLockContention) {
  Script script;
  std::atomic<bool> stop{false};
  std::atomic<int> generation{0};
  // Edits of the source and replacements of the runtime underneath.
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::lock_guard lock(script.mutex);
      // The digest cycles through three values and the fence changes on every seventh pass: pass 0
      // sets epoch 0, pass 7 sets digest 1 and epoch 1.
      script.digest = "sha256:" + std::to_string(i % 3);
      if (i % 7 == 0) script.fence = "epoch:" + std::to_string(generation.fetch_add(1)) + ":t";
    }
  });
  std::atomic<int> busy{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        TaskPorts ports = script.ports();
        // Even workers begin and odd ones contend for the job lock, four of each.
        if (w % 2 == 0) {
          auto result = tabra_begin(ports, begin_request());
          if (!result) {
            const auto& e = result.error();
            // The script has no begin reply, so the answer carries no job id and a withdrawal can
            // end as outcome_unknown. Success is equally allowed, as the timing decides.
            EXPECT_TRUE(e == "reader_file_changed" || e == "tabra_capability_changed" ||
                        e == "outcome_unknown")
                << e;
          }
        } else {
          auto guard = try_tabra_query_fence(kJob);
          ASSERT_TRUE(guard);
          // An empty guard means another worker holds the job. The attempt is counted and skipped,
          // never waited for; a guard that was taken lasts until the end of the iteration, across
          // the cancel.
          if (!*guard) {
            busy.fetch_add(1);
            continue;
          }
          ran.fetch_add(1);
          (void)tabra_cancel(ports, kJob);
        }
      }
    });
  for (auto& worker : workers) worker.join();
  // Set only after the workers are joined, so the source and fence keep moving for the whole run.
  stop = true;
  changer.join();
  // Four odd workers make 200 attempts each, and each attempt lands in exactly one counter, giving
  // 800 however the threads interleave.
  EXPECT_EQ(ran.load() + busy.load(), 4 * 200);
  EXPECT_GT(ran.load(), 0);
}

}  // namespace
}  // namespace ostrel::desktop::tasks
