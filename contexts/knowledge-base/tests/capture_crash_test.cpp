// A capturing process killed with SIGKILL after each durable step of a
// publication, and every system call of a publication failed in turn with
// EIO or ENOSPC. After each, the next identical request (from a fresh
// process state, with or without a listing of the inbox first) finishes the
// publication: the note exists exactly once under the identity the outcome
// names, its images are in place, no staging is left behind, and a further
// repeat creates nothing.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/capture/capture_steps.hpp"
#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/tests/capture_test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

const std::string kMarkdown = "# Caught\n<img src=\"one\"> then <img src=\"two\">\n";

Json request_for(DocumentStore& store) {
  return capture_request(store.vault_instance_id(), kMarkdown,
                         Json::array({asset("one", "image/png", png_bytes(200, 1)),
                                      asset("two", "image/gif", {'G', 'I', 'F', '8', '9', 'a'})}));
}

std::vector<std::string> notes_in(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& rel : files_under(root, "Inbox")) out.push_back(rel);
  return out;
}

// The vault after a finished publication, whatever happened before.
void expect_published_once(const std::string& root, const Json& outcome, const std::string& what) {
  ASSERT_EQ(outcome["outcome"], "complete") << what << " " << outcome.dump();
  const std::string id = outcome["objectRef"]["stableId"];
  const std::string note = outcome["relPath"];
  EXPECT_EQ(notes_in(root), std::vector<std::string>{note}) << what;
  EXPECT_EQ(registry_id(root, note), id) << what;
  const std::string folder = attachment_dir(note, id);
  EXPECT_EQ(read_file(root + "/" + folder + "/one.png"), text_of(png_bytes(200, 1))) << what;
  EXPECT_EQ(read_file(root + "/" + folder + "/two.gif"), "GIF89a") << what;
  EXPECT_EQ(files_under(root, "attachments").size(), 2u) << what;
  EXPECT_TRUE(registry_manages(root, folder)) << what;
  const std::string text = read_file(root + "/" + note);
  EXPECT_NE(text.find("src=\"" + folder + "/one.png\""), std::string::npos) << what;
  EXPECT_FALSE(fs::exists(root + "/.ostrel/capture-staging")) << what;
  for (const auto& rel : files_under(root, ".ostrel/feed-capture-effects"))
    EXPECT_EQ(rel.find(".feed-effect-"), std::string::npos) << what << " " << rel;
}

// The next process: opens the vault, maybe lists the inbox (which gives any
// note found there an identity), repeats the request twice.
void recover_and_check(const std::string& root, bool list_first, const std::string& what) {
  auto store = open_capture_store(root);
  ASSERT_TRUE(store) << what;
  EXPECT_LE(notes_in(root).size(), 1u) << what;
  if (list_first && fs::exists(root + "/Inbox/Feed")) {
    ASSERT_TRUE(store->list("Inbox/Feed")) << what;
  }
  const Json request = request_for(*store);
  auto done = capture::capture_publication(*store, request, TestPermit());
  ASSERT_TRUE(done) << what << ": " << done.error();
  expect_published_once(root, *done, what);
  auto read = store->read((*done)["objectRef"]["stableId"].get<std::string>());
  ASSERT_TRUE(read) << what;
  EXPECT_EQ(read->rel_path, (*done)["relPath"].get<std::string>()) << what;

  auto again = capture::capture_publication(*store, request, TestPermit());
  ASSERT_TRUE(again) << what;
  EXPECT_EQ((*again)["idempotentHit"], true) << what;
  EXPECT_EQ((*again)["objectRef"], (*done)["objectRef"]) << what;
  expect_published_once(root, *again, what);
}

int count_steps() {
  TempDir dir;
  auto store = open_capture_store(dir.path());
  int steps = 0;
  capture::ScopedCaptureStepHook hook([&](capture::CaptureStep, std::string_view) { ++steps; });
  auto done = capture::capture_publication(*store, request_for(*store), TestPermit());
  EXPECT_TRUE(done && (*done)["outcome"] == "complete");
  return steps;
}

TEST(CaptureCrash, AKillAfterEveryDurableStepIsFinishedByTheNextRequest) {
  const int steps = count_steps();
  ASSERT_GT(steps, 10);
  RecordProperty("durable_steps", steps);
  for (const bool list_first : {false, true}) {
    for (int kill_at = 1; kill_at <= steps; ++kill_at) {
      const std::string what =
          "kill at step " + std::to_string(kill_at) + (list_first ? ", listed" : "");
      TempDir dir;
      ASSERT_TRUE(open_capture_store(dir.path()));
      const pid_t child = ::fork();
      if (child == 0) {
        auto store = open_capture_store(dir.path());
        if (!store) ::_exit(2);
        int seen = 0;
        capture::ScopedCaptureStepHook hook([&](capture::CaptureStep, std::string_view) {
          if (++seen == kill_at) ::raise(SIGKILL);
        });
        (void)capture::capture_publication(*store, request_for(*store), TestPermit());
        ::_exit(3);  // the step was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child) << what;
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << " " << status;
      recover_and_check(dir.path(), list_first, what);
    }
  }
}

TEST(CaptureCrash, EveryFailedSystemCallLeavesAPublicationTheNextRequestFinishes) {
  struct Fault {
    Call call;
    int error_number;
  };
  const std::vector<Fault> faults = {
      {Call::Write, EIO},    {Call::Write, ENOSPC},   {Call::Fsync, EIO},
      {Call::Fsync, ENOSPC}, {Call::RenameAt2, EIO},  {Call::RenameAt2, ENOSPC},
      {Call::OpenAt, EIO},   {Call::MkdirAt, ENOSPC}, {Call::Read, EIO},
      {Call::FstatAt, EIO},  {Call::UnlinkAt, EIO},   {Call::LinkAt, EIO},
  };
  constexpr int kMaxCalls = 400;
  int injected = 0;
  for (const auto& fault : faults) {
    for (int nth = 1; nth <= kMaxCalls; ++nth) {
      const std::string what = std::string(call_name(fault.call)) + " " +
                               std::strerror(fault.error_number) + " at call " +
                               std::to_string(nth);
      TempDir dir;
      auto store = open_capture_store(dir.path());
      ASSERT_TRUE(store) << what;
      const Json request = request_for(*store);
      FaultPort port(fault.call, nth, fault.error_number);
      capture::CaptureResult first;
      {
        ScopedSysPort installed(port);
        first = capture::capture_publication(*store, request, TestPermit());
      }
      if (port.hits() == 0) {
        // Past the last call of this kind: the publication ran clean.
        ASSERT_TRUE(first) << what << ": " << first.error();
        expect_published_once(dir.path(), *first, what);
        break;
      }
      ++injected;
      store.reset();
      recover_and_check(dir.path(), nth % 2 == 0, what);
      if (HasFatalFailure()) return;
    }
  }
  RecordProperty("injected_faults", injected);
}

}  // namespace
}  // namespace ostrel::kb
