// Every durable step of prepare and commit, failed (EIO through the file
// layer's system-call port) or cut short (SIGKILL of a child process at
// that step): the next commit, or cancel before commit, always reaches the
// same vault trees as an uninterrupted run, file by file, identity
// registries included.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"

namespace ostrel::kb::testing {
namespace {

enum class Fault { Count, Fail, Kill };

// Counts the calls that change the disk; at the chosen one fails it with
// EIO or kills the process.
class DurableStepPort : public SysPort {
 public:
  DurableStepPort(Fault fault, int at) : fault_(fault), at_(at) {}
  int steps() const { return steps_; }

  int openat(int d, const char* n, int f, mode_t m) override {
    return (f & O_CREAT) != 0 && step() ? -1 : SysPort::openat(d, n, f, m);
  }
  int mkdirat(int d, const char* n, mode_t m) override {
    return step() ? -1 : SysPort::mkdirat(d, n, m);
  }
  int unlinkat(int d, const char* n, int f) override {
    return step() ? -1 : SysPort::unlinkat(d, n, f);
  }
  int renameat(int a, const char* b, int c, const char* d) override {
    return step() ? -1 : SysPort::renameat(a, b, c, d);
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned f) override {
    return step() ? -1 : SysPort::renameat2(a, b, c, d, f);
  }
  int linkat(int a, const char* b, int c, const char* d, int f) override {
    return step() ? -1 : SysPort::linkat(a, b, c, d, f);
  }
  ssize_t write(int fd, const void* b, std::size_t n) override {
    return step() ? -1 : SysPort::write(fd, b, n);
  }
  int fsync(int fd) override { return step() ? -1 : SysPort::fsync(fd); }
  int fdatasync(int fd) override { return step() ? -1 : SysPort::fdatasync(fd); }

 private:
  bool step() {
    ++steps_;
    if (fault_ == Fault::Count || steps_ != at_) return false;
    if (fault_ == Fault::Kill) ::raise(SIGKILL);
    errno = EIO;
    return true;
  }
  Fault fault_;
  int at_;
  int steps_ = 0;
};

struct Trees {
  std::map<std::string, std::string> a, b;
  friend bool operator==(const Trees&, const Trees&) = default;
};

// Each kind of fault over the odd steps and over the even ones: four runs
// of each loop that go side by side. The steps are independent (each starts
// from a fresh copy), and past the last step every step is unreached.
struct FaultRun {
  Fault fault;
  int first_step;  // 1 or 2
};
constexpr int kStepStride = 2;

class MoveFaults : public ::testing::TestWithParam<FaultRun> {
 protected:
  void SetUp() override {
    golden = make_fixture(golden_a.path(), golden_b.path(), 1);
    ASSERT_FALSE(golden.stable_id.empty());
    reference = finished_run();
    golden_user = Trees{user_tree_of(golden_a.path()), user_tree_of(golden_b.path())};
  }

  // A fresh copy of the golden vaults.
  MoveFixture fresh(int n, const char* kind) {
    const std::string base = work.path() + "/" + kind + "-" + std::to_string(n);
    MoveFixture f = golden;
    f.root_a = base + "-a";
    f.root_b = base + "-b";
    copy_tree(golden_a.path(), f.root_a);
    copy_tree(golden_b.path(), f.root_b);
    return f;
  }

  static Trees trees(const MoveFixture& f) { return {tree_of(f.root_a), tree_of(f.root_b)}; }

  static void finish(const MoveFixture& f, const std::string& op) {
    auto stores = open_pair(f);
    auto committed = cvm::commit_with(stores.forward(), op);
    ASSERT_TRUE(committed) << committed.error().message();
    ASSERT_EQ(committed->phase, cvm::MovePhase::TargetPublished);
    acknowledge_all(stores.forward(), op);
  }

  Trees finished_run() {
    auto f = fresh(0, "reference");
    {
      auto stores = open_pair(f);
      EXPECT_TRUE(cvm::prepare_planned(stores.forward(), f.request(), f.plan()));
    }
    finish(f, f.operation_id);
    return trees(f);
  }

  // Runs `step` with the port installed, in this process (Fail) or in a
  // child that the port kills (Kill). False once the step ran to its end
  // without reaching the chosen step.
  static bool interrupted(Fault fault, int at, const std::function<bool()>& step) {
    if (fault == Fault::Fail) {
      DurableStepPort port(fault, at);
      ScopedSysPort installed(port);
      step();
      return port.steps() >= at;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      DurableStepPort port(fault, at);
      ScopedSysPort installed(port);
      step();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  TempDir golden_a, golden_b, work;
  MoveFixture golden;
  Trees reference, golden_user;
};

TEST_P(MoveFaults, CommitConvergesAfterAnyInterruptedStep) {
  const Fault fault = GetParam().fault;
  int covered = 0;
  for (int at = GetParam().first_step;; at += kStepStride) {
    SCOPED_TRACE((fault == Fault::Fail ? "EIO at step " : "SIGKILL at step ") + std::to_string(at));
    auto f = fresh(at, fault == Fault::Fail ? "fail" : "kill");
    {
      auto stores = open_pair(f);
      ASSERT_TRUE(cvm::prepare_planned(stores.forward(), f.request(), f.plan()));
    }
    bool reached = false;
    {
      auto stores = open_pair(f);
      reached = interrupted(fault, at, [&] {
        return cvm::commit_with(stores.forward(), f.operation_id).has_value();
      });
    }
    if (!reached) break;
    ++covered;
    // Cancel is refused once commit has begun; commit carries it on.
    {
      auto stores = open_pair(f);
      auto phase = cvm::status(*stores.a, f.operation_id)->phase;
      if (phase != cvm::MovePhase::Prepared) {
        EXPECT_FALSE(cvm::cancel_with(stores.forward(), f.operation_id));
      }
    }
    finish(f, f.operation_id);
    ASSERT_EQ(trees(f), reference);
  }
  // Over 40 steps in all.
  EXPECT_GT(covered, 40 / kStepStride);
}

TEST_P(MoveFaults, PrepareEndsCleanlyAfterAnyInterruptedStep) {
  const std::string retry_op = "5b4a3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
  const Fault fault = GetParam().fault;
  int covered = 0;
  for (int at = GetParam().first_step;; at += kStepStride) {
    SCOPED_TRACE((fault == Fault::Fail ? "EIO at step " : "SIGKILL at step ") + std::to_string(at));
    auto f = fresh(at, fault == Fault::Fail ? "pfail" : "pkill");
    bool reached = false;
    {
      auto stores = open_pair(f);
      reached = interrupted(fault, at, [&] {
        return cvm::prepare_planned(stores.forward(), f.request(), f.plan()).has_value();
      });
    }
    if (!reached) break;
    ++covered;
    auto stores = open_pair(f);
    auto status = cvm::status(*stores.a, f.operation_id);
    if (status) {
      // A journal exists: cancel unfences every vault and restores nothing
      // because nothing user-visible was touched.
      auto cancelled = cvm::cancel_with(stores.forward(), f.operation_id);
      ASSERT_TRUE(cancelled) << cancelled.error().message();
    } else {
      EXPECT_EQ(status.error().message(), "MOVE_RECOVERY_REQUIRED: missing operation journal");
    }
    for (const auto* root : {&f.root_a, &f.root_b}) {
      EXPECT_FALSE(fs::exists(*root + "/" + std::string(cvm::kPendingMarker)));
    }
    ASSERT_EQ((Trees{user_tree_of(f.root_a), user_tree_of(f.root_b)}), golden_user);
    // The vaults stay usable: another attempt moves the note as an
    // uninterrupted run does.
    ASSERT_TRUE(cvm::prepare_planned(stores.forward(), f.request(retry_op), f.plan()));
    stores = OpenPair{};
    finish(f, retry_op);
    ASSERT_EQ((Trees{user_tree_of(f.root_a), user_tree_of(f.root_b)}),
              (Trees{[&] {
                       auto t = reference.a;
                       std::erase_if(t, [](const auto& e) {
                         return e.first.starts_with(".ostrel/cross-vault-moves");
                       });
                       return t;
                     }(),
                     [&] {
                       auto t = reference.b;
                       std::erase_if(t, [](const auto& e) {
                         return e.first.starts_with(".ostrel/cross-vault-moves");
                       });
                       return t;
                     }()}));
  }
  // Over 20 steps in all.
  EXPECT_GT(covered, 20 / kStepStride);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, MoveFaults,
                         ::testing::Values(FaultRun{Fault::Fail, 1}, FaultRun{Fault::Fail, 2},
                                           FaultRun{Fault::Kill, 1}, FaultRun{Fault::Kill, 2}),
                         [](const ::testing::TestParamInfo<FaultRun>& run) {
                           return std::string(run.param.fault == Fault::Fail ? "Eio" : "Sigkill") +
                                  (run.param.first_step == 1 ? "OddSteps" : "EvenSteps");
                         });

}  // namespace
}  // namespace ostrel::kb::testing
