// The connector mode of the real program, its worker and a loopback service,
// stopped the way the desktop stops a run: by killing the program's process
// group. These need a Secret Service: ctest runs them again inside a private
// gnome-keyring session (with_keyring.sh); elsewhere they skip.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "apps/native-host/tests/connector_fake.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "platform/core/tests/process_census.hpp"
#include "platform/credentials/keychain.hpp"

namespace ostrel::native_host::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Live processes (not zombies) whose command line mentions `needle`.
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& stat : core::testing::all_processes()) {
    if (stat.pid == ::getpid() || stat.state == 'Z' || stat.state == 'X') continue;
    if (core::testing::proc_text(stat.pid, "cmdline").find(needle) == std::string::npos) continue;
    found.push_back(stat.pid);
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(HostConnector, AKilledRunTakesItsWorkerAndTheExchangeWithIt) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempRoot base;
  ConnectorService service(fs::path(base.str()) / "service");
  ASSERT_TRUE(service.running());
  // The program runs from a bundle of its own, as the desktop lays it out.
  const fs::path bundle = fs::path(base.str()) / "bundle";
  fs::path ca = service.ca_file();
  lay_out_connector_bundle(
      bundle, std::string(OSTREL_SOURCE_DIR) + "/hosts/connector/edgeone-sdk-worker.mjs",
      core::Json{{"global", service.url("/v1")}, {"china", service.url("/v1")}}, &ca);
  std::error_code ec;
  fs::create_hard_link(host_binary(), bundle / "ostrel-native-host", ec);
  if (ec) fs::copy_file(host_binary(), bundle / "ostrel-native-host");

  // The worker is orphaned when its program dies; this process adopts it, so
  // how it ended can be read: killed with the program, or on its own limit.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unadopt {
    ~Unadopt() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unadopt;

  auto keychain =
      credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService));
  const std::string handle = fresh_uuid();
  ASSERT_TRUE(keychain.store(handle, "connector-secret-killed"));

  core::Command command{(bundle / "ostrel-native-host").string(), {"--connector-sdk-stdio"}};
  std::vector<core::EnvironmentVariable> env = {{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back({name, value});
  }
  command.environment = env;
  command.stdin_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::null;
  command.new_process_group = true;  // as the desktop starts it
  auto host = core::Child::spawn(command);
  ASSERT_TRUE(host);
  // A deploy the service answers only after far longer than the test runs.
  core::Json request{
      {"credentialRef", handle},
      {"input", {{"operation", "deploy"}, {"region", "global"}, {"delayMs", 3'600'000}}}};
  ASSERT_TRUE(host->stdin_pipe().write_all(request.dump()));
  host->stdin_pipe().close();
  ASSERT_TRUE(service.wait_event("request", "/v1/deploy", 60s));
  const std::string worker_path = (bundle / "edgeone-sdk-worker.mjs").string();
  const auto workers = processes_mentioning(worker_path);
  ASSERT_EQ(workers.size(), 1u);

  // The desktop cancels the run.
  ASSERT_TRUE(host->kill_group(SIGKILL));
  EXPECT_EQ(host->wait()->signal, SIGKILL);
  EXPECT_EQ(host->stdout_pipe().read_to_end(1 << 20).value_or("?"), "");

  // The worker died of its program's death, not of its own time limit
  // later, which would end it with a status of its own.
  int status = 0;
  pid_t reaped = 0;
  EXPECT_TRUE(
      eventually([&] { return (reaped = ::waitpid(workers[0], &status, WNOHANG)) != 0; }, 300s));
  ASSERT_EQ(reaped, workers[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // Nothing of the run is left, and the service saw the exchange cut.
  EXPECT_TRUE(eventually([&] { return processes_mentioning(bundle.string()).empty(); }, 120s))
      << processes_mentioning(bundle.string()).size() << " still running";
  EXPECT_TRUE(service.wait_event("cut", "/v1/deploy", 120s));
  for (pid_t pid : processes_mentioning(bundle.string())) ::kill(pid, SIGKILL);
  EXPECT_FALSE(service.wait_event("answered", "/v1/deploy", 0ms));
  (void)keychain.remove(handle);
}

}  // namespace
}  // namespace ostrel::native_host::testing
