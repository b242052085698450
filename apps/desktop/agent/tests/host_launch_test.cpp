// The agent host launched beside the first frame: a command that needs the
// host, issued while the launch is still running, waits for it and is
// answered by the host; a launch that fails answers those commands with its
// error, ends start-up with it and leaves no start-up timings file.
#include "apps/desktop/agent/host_launch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "apps/desktop/agent/agent_commands.hpp"
#include "apps/desktop/agent/services/agent_services_install.hpp"
#include "apps/desktop/agent/services/credential_staging.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;
using namespace testing;
using namespace std::chrono_literals;

std::string render(const wv::InvokeReply& reply) {
  if (!reply) return "error: " + reply.error();
  if (const auto* text = std::get_if<wv::JsonText>(&*reply)) return text->text;
  if (const auto* json = std::get_if<core::OrderedJson>(&*reply))
    return core::dump_compact(*json).value_or("<invalid>");
  return "<bytes>";
}

// The timings file once it holds at least `count` marks.
std::optional<core::Json> wait_for_stages(const std::filesystem::path& file, std::size_t count) {
  std::optional<core::Json> doc;
  (void)eventually([&] {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = core::parse_json(text);
    if (!parsed || (*parsed)["marks"].size() < count) return false;
    doc = std::move(*parsed);
    return true;
  });
  return doc;
}

class HostLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_runtime(dir.path(), kScriptedHost);
    std::filesystem::create_directories(data());
    std::ofstream(data() / "handshake.json") << R"({"mode":"ok"})";
    timings->attach(data());
  }

  // The launch thread uses this fixture: it must have ended before it goes.
  void TearDown() override {
    if (!gate_open) open_gate();
    EXPECT_TRUE(eventually([&] { return finished.load(); }, 60s));
  }

  std::filesystem::path data() const { return dir.path() / "data"; }

  // An application whose setup starts the launch in the background; the
  // launch itself waits until the test opens `gate`.
  std::shared_ptr<wv::HeadlessApp> start(std::function<Result<std::shared_ptr<Bridge>>()> launch) {
    auto table = std::make_shared<wv::CommandTable>();
    EXPECT_TRUE(register_agent_test_commands(*table));
    wv::AppSpec spec;
    spec.windows.push_back(wv::WindowConfig{.label = "main"});
    spec.invoke = wv::Dispatcher(table, pool).handler();
    spec.setup = [this, launch = std::move(launch)](const wv::AppHandle& app) {
      HostLaunch steps = staging_launch_steps(data());
      steps.launch = [this, launch] {
        opened.wait();
        return launch();
      };
      steps.started = [this](const std::shared_ptr<Bridge>& bridge) {
        started_bridge = bridge;
        (void)bridge->initialize_startup();
        if (after_start) after_start();
        finished = true;
      };
      steps.failed = [this, withdraw = steps.failed](const wv::AppHandle& held,
                                                     const std::string& error) {
        withdraw(held, error);
        finished = true;
      };
      return start_host_launch(app, timings, std::move(steps), *pool);
    };
    auto built = wv::HeadlessApp::build(std::move(spec));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : nullptr;
  }

  std::future<wv::InvokeReply> exchange(wv::HeadlessApp& app) {
    return app.invoke("main", "test_agent_exchange",
                      wv::JsonPayload{R"({"input":{"note":"early"},"method":"echo"})"});
  }

  void open_gate() {
    gate_open = true;
    gate.set_value();
  }

  TempDir dir;
  std::shared_ptr<StartupTimings> timings = std::make_shared<StartupTimings>();
  std::shared_ptr<wv::Executor> pool = wv::make_thread_pool(2, 16);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool gate_open = false;
  std::atomic<bool> finished{false};
  std::shared_ptr<Bridge> started_bridge;
  // Runs at the end of a successful launch, while it holds the application.
  std::function<void()> after_start;
};

TEST_F(HostLaunchTest, ACommandIssuedBeforeTheHostIsUpIsAnsweredByTheHost) {
  auto app = start([this] { return Bridge::launch(options_for(dir.path()), {}); });
  ASSERT_TRUE(app);
  // Setup has returned and the page is drawing; the host is not up yet.
  EXPECT_EQ(app->state().try_get<Bridge>(), nullptr);
  auto early = exchange(*app);
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout)
      << "answered before the host existed: " << render(early.get());
  // The first frame's write is held while the launch runs.
  timings->mark("first_current_shell_frame");
  timings->persist();
  EXPECT_FALSE(std::filesystem::exists(data() / kStartupTimingsFile));

  open_gate();
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(render(early.get()), R"({"input":{"note":"early"},"method":"echo"})");
  EXPECT_NE(app->state().try_get<Bridge>(), nullptr);
  EXPECT_EQ(app->abandoned_startup(), std::nullopt);
  // Released with the spawn: the file holds the frame and the spawn.
  auto doc = wait_for_stages(data() / kStartupTimingsFile, 2);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["marks"][0]["stage"], "first_current_shell_frame");
  EXPECT_EQ((*doc)["marks"][1]["stage"], "agent_process_spawned");
  // A command after the launch is answered at once, as before.
  EXPECT_EQ(render(exchange(*app).get()), R"({"input":{"note":"early"},"method":"echo"})");
}

TEST_F(HostLaunchTest, AFailedLaunchAnswersWaitingCommandsAndEndsStartUpWithoutATimingsFile) {
  auto app = start([]() -> Result<std::shared_ptr<Bridge>> {
    return core::fail(std::string("bundle_integrity"));
  });
  ASSERT_TRUE(app);
  auto early = exchange(*app);
  auto staging = std::async(std::launch::async, [&] {
    return app->state().get<CredentialStaging>("CredentialStaging", "stage_credential");
  });
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout);
  timings->mark("first_current_shell_frame");
  timings->persist();

  open_gate();
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(render(early.get()), "error: bundle_integrity");
  ASSERT_EQ(staging.wait_for(60s), std::future_status::ready);
  auto staged = staging.get();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "bundle_integrity");
  EXPECT_TRUE(eventually([&] { return app->abandoned_startup().has_value(); }));
  EXPECT_EQ(app->abandoned_startup(), std::optional<std::string>("bundle_integrity"));
  EXPECT_EQ(started_bridge, nullptr);
  EXPECT_FALSE(std::filesystem::exists(data() / kStartupTimingsFile))
      << "a failed launch left a timings file";
}

// Something of the program's whose end is recorded.
class EndRecorder {
 public:
  explicit EndRecorder(std::atomic<bool>& ended) : ended_(ended) {}
  EndRecorder(const EndRecorder&) = delete;
  EndRecorder& operator=(const EndRecorder&) = delete;
  ~EndRecorder() { ended_ = true; }

 private:
  std::atomic<bool>& ended_;
};

// The program lets go of the application while the launch still holds it,
// so the launch ends it. The program's end (the executor's shutdown) must
// wait for that, or the application's teardown would run on beside the
// process's exit.
TEST_F(HostLaunchTest, AnEndWhileTheLaunchHoldsTheApplicationWaitsForItsTeardown) {
  std::promise<void> holding, let_go;
  after_start = [&holding, released = let_go.get_future().share()] {
    holding.set_value();
    released.wait();
  };
  auto app = start([this] { return Bridge::launch(options_for(dir.path()), {}); });
  ASSERT_TRUE(app);
  std::atomic<bool> ended{false};
  app->state().manage(std::make_shared<EndRecorder>(ended));
  std::weak_ptr<wv::HeadlessApp> weak = app;
  open_gate();
  ASSERT_EQ(holding.get_future().wait_for(60s), std::future_status::ready);
  app.reset();
  ASSERT_FALSE(weak.expired()) << "the launch no longer held the application";
  let_go.set_value();
  pool->shutdown();
  EXPECT_TRUE(ended) << "the program's end did not wait for the application's teardown";
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(finished);
}

// The program ends while the launch still runs: the launch finds no program
// to finish into and its host goes with it, but the start's timings are
// written, as the launch succeeded, by the time the program's end returns.
TEST_F(HostLaunchTest, AProgramThatEndsDuringTheLaunchStillWritesItsTimings) {
  auto app = start([this] { return Bridge::launch(options_for(dir.path()), {}); });
  ASSERT_TRUE(app);
  timings->mark("first_current_shell_frame");
  timings->persist();
  std::weak_ptr<wv::HeadlessApp> weak = app;
  app.reset();
  ASSERT_TRUE(weak.expired());
  open_gate();
  pool->shutdown();
  finished = true;
  EXPECT_EQ(started_bridge, nullptr);
  std::ifstream in(data() / kStartupTimingsFile, std::ios::binary);
  auto doc = core::parse_json(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(doc) << "no timings file when the program's end returned";
  ASSERT_EQ((*doc)["marks"].size(), 2u) << core::dump_compact(*doc).value_or("");
  EXPECT_EQ((*doc)["marks"][1]["stage"], "agent_process_spawned");
}

}  // namespace
}  // namespace ostrel::desktop::agent
