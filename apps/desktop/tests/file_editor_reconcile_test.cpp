// The file editors' reconciliation pass against the real runtime host while
// a save holds its session and its vault's store: the pass never waits for
// them, and the health step that restarts a dead runtime is not held up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/knowledge/file_editor_bodies.hpp"
#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "contexts/tabra/patch_records.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Generous: only a pass that waits for the save's locks runs into it.
constexpr auto kHangBound = 60s;

// A save stops at "entered", holding its locks, until the test opens the
// latch. The hook is a plain function, so the latch lives here.
struct Latch {
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};
Latch* g_latch = nullptr;

void hold_at_entered(CommitStep step) {
  if (step != CommitStep::entered || !g_latch) return;
  g_latch->holding.set_value();
  g_latch->released.wait();
}

// Opens the latch however the test ends, so the save and the pass finish.
struct OpenOnExit {
  Latch& latch;
  bool opened = false;
  void open() {
    if (!opened) latch.release.set_value();
    opened = true;
  }
  ~OpenOnExit() {
    open();
    set_commit_step_hook(nullptr);
    g_latch = nullptr;
  }
};

std::string uuid() { return core::new_uuid_v4().value(); }

class FileEditorReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "vault");
    extension::testing::make_bundle(dir_.path());
    vaults_ = OpenVaults::create(dir_.path() / "data", dir_.path() / "home");
    auto entry = vaults_->register_vault(dir_.path() / "vault");
    ASSERT_TRUE(entry);
    recent_id_ = entry->recent_id;

    extension::BridgePorts ports;
    const auto context = extension::testing::context_for(dir_.path());
    ports.launch = [context](const std::string& session) {
      auto launch = context;
      launch.native_session = session;
      return extension::VeskoProcess::launch(launch);
    };
    auto self = std::make_shared<std::weak_ptr<extension::VeskoBridge>>();
    ports.reconcile_file_editor_effects = [vaults = vaults_, self]() -> core::Status<std::string> {
      auto vesko = self->lock();
      if (!vesko) return {};
      return vaults->reconcile_file_editor_effects(vesko);
    };
    bridge_ = extension::VeskoBridge::launch(std::move(ports));
    *self = bridge_;
    bridge_->reconcile_health();
    ASSERT_TRUE(bridge_->running_process());
  }

  FileEditorRuntime runtime() const { return runtime_of(bridge_); }

  // A canvas made through the commit journal, opened and acknowledged:
  // {sessionRef, contentHash}.
  Json open_new_canvas() {
    FileEditorCreate create{recent_id_, "board.canvas", "canvas",
                            uuid(),     std::nullopt,   std::nullopt};
    auto created = create_file_editor_document(*vaults_, runtime(), create);
    EXPECT_TRUE(created) << created.error();
    auto opened = open_file_editor(
        *vaults_, runtime(),
        FileEditorOpen{recent_id_, create.operation_id, "canvas", "m", "readWrite"});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return Json::object();
    Json reply = Json::parse(*opened);
    EXPECT_TRUE(acknowledge_file_editor(*vaults_, reply["sessionRef"].get<std::string>()));
    return reply;
  }

  std::vector<std::string> unfinished_phases() {
    auto listed = bridge_->file_editor_owner("recoveryInventory", Json::object());
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> phases;
    if (listed)
      for (const auto& op : (*listed)["operations"]) phases.push_back(op["phase"]);
    return phases;
  }

  extension::testing::TempDir dir_;
  std::shared_ptr<OpenVaults> vaults_;
  std::string recent_id_;
  std::shared_ptr<extension::VeskoBridge> bridge_;
};

TEST_F(FileEditorReconcile, APassSkipsWhatASaveHoldsAndTheDeadRuntimeIsReplacedMeanwhile) {
  Json opened = open_new_canvas();
  ASSERT_TRUE(opened.contains("sessionRef"));
  const std::string canvas =
      R"({"nodes":[{"id":"n1","type":"text","x":0,"y":0,"width":40,"height":30}],"edges":[]})";

  Latch latch;
  g_latch = &latch;
  OpenOnExit opener{latch};
  set_commit_step_hook(hold_at_entered);
  auto save = std::async(std::launch::async, [&] {
    return save_file_editor(*vaults_, runtime(),
                            FileEditorSave{opened["sessionRef"].get<std::string>(), uuid(),
                                           opened["contentHash"].get<std::string>(),
                                           std::vector<std::uint8_t>(canvas.begin(), canvas.end()),
                                           std::nullopt, std::nullopt});
  });
  ASSERT_EQ(latch.holding.get_future().wait_for(kHangBound), std::future_status::ready);

  // The save is entered and holds the session and the store: the pass
  // answers without touching them, and the entry stays for a later tick.
  auto pass = std::async(std::launch::async,
                         [&] { return vaults_->reconcile_file_editor_effects(bridge_); });
  ASSERT_EQ(pass.wait_for(kHangBound), std::future_status::ready) << "the pass waited for the save";
  auto passed = pass.get();
  EXPECT_TRUE(passed) << passed.error();
  EXPECT_EQ(unfinished_phases(), std::vector<std::string>{"entered"});

  // The runtime dies while the save still holds its locks: the next health
  // step replaces it at once.
  auto dead = bridge_->running_process();
  ASSERT_TRUE(dead);
  const int dead_pid = dead->pid();
  ASSERT_EQ(::kill(dead_pid, SIGKILL), 0);
  ASSERT_TRUE(extension::testing::eventually([&] { return dead->exited(); }));
  auto step = std::async(std::launch::async, [&] {
    // One tick finds the death, the next reconciles on the new runtime.
    bridge_->reconcile_health();
    bridge_->reconcile_health();
  });
  ASSERT_EQ(step.wait_for(kHangBound), std::future_status::ready)
      << "the health step waited for the save";
  auto replacement = bridge_->running_process();
  ASSERT_TRUE(replacement);
  EXPECT_NE(replacement->pid(), dead_pid);
  EXPECT_FALSE(replacement->exited());

  // Released, the save finishes on the new runtime from its journal.
  opener.open();
  ASSERT_EQ(save.wait_for(kHangBound), std::future_status::ready);
  auto saved = save.get();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["outcome"], "written");
  EXPECT_TRUE(unfinished_phases().empty());
  std::ifstream file(dir_.path() / "vault" / "board.canvas", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), canvas);
}

// A save request's digest is over the canonical writer's text of its four
// members, which the digest streams without holding the bytes as text.
TEST(FileEditorSaveDigest, IsTheCanonicalTextOfTheRequestHashed) {
  namespace xlsx = tabra::xlsx;
  const std::vector<xlsx::CellPatch> patches = {
      xlsx::SetValue{0, "B2", xlsx::CellValue(std::string("x\x01"))},
      xlsx::SetValue{1, "C3", xlsx::CellValue(2.5)}};
  std::vector<FileEditorSave> cases(4);
  cases[0].before_hash = "sha256:ab";
  cases[0].bytes = std::vector<std::uint8_t>{0, 1, 255};
  cases[1].before_hash = "q\"\t\xe6\x96\x87";
  cases[1].version_id = "v-1";
  cases[2].before_hash = "h";
  cases[2].patches = patches;
  cases[3].before_hash = "bad \xff";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& input = cases[i];
    Json tree = Json::object();
    tree["versionId"] = input.version_id ? Json(*input.version_id) : Json();
    tree["patches"] = input.patches ? tabra::xlsx::serialize_list(*input.patches) : Json();
    tree["bytes"] = input.bytes ? Json(*input.bytes) : Json();
    tree["beforeHash"] = input.before_hash;
    auto text = core::canonical_json(tree);
    auto digest = save_request_digest(input);
    ASSERT_EQ(digest.has_value(), text.has_value());
    if (!text) continue;
    core::Sha256 hash;
    hash.update(*text);
    EXPECT_EQ(*digest, hash.finish_content_hash());
  }
}

}  // namespace
}  // namespace ostrel::desktop::knowledge
