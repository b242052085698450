/*
 * Serves the UI driver through files in one directory named by the environment: one command polls
 * for a numbered step file and returns its JSON, the other publishes the reply under the same
 * number. Both look the directory up on each call and keep nothing in memory, so the number alone
 * pairs a step with its reply. The polling command can block its thread for as long as
 * kUiDriverStepWait.
 */
#include "apps/desktop/shell/ui_driver_commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "apps/desktop/shell/app_paths.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {

namespace wv = ostrel::webview;
namespace fs = std::filesystem;

namespace {

core::Result<fs::path> driver_dir() {
  auto dir = process_env(kUiDriverDirEnv);
  if (!dir || dir->empty()) return std::unexpected(std::string(kUiDriverDirEnv) + " is not set");
  return fs::path(*dir);
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

wv::CommandResult next_step(std::uint64_t step) {
  auto dir = driver_dir();
  if (!dir) return wv::reply_failure(dir.error());
  const fs::path file = *dir / ("step-" + std::to_string(step) + ".json");
  const auto deadline = std::chrono::steady_clock::now() + kUiDriverStepWait;
  // With an error_code, exists returns false on a file system error instead of throwing, so
  // polling simply goes on until the deadline.
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file, ec)) {
      auto text = read_whole(file);
      if (!text) return wv::reply_failure("cannot read " + file.string());
      auto doc = core::parse_json(*text);
      if (!doc) return wv::reply_failure("step " + std::to_string(step) + " is not JSON");
      return wv::reply_json(core::OrderedJson(*doc));
    }
    // Tested after the step file, so a step already in place is still delivered when "done" exists
    // as well.
    if (fs::exists(*dir / "done", ec)) return wv::reply_null();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wv::reply_json(core::OrderedJson{{"pending", true}});
}

wv::CommandResult write_reply(std::uint64_t step, const core::Json& result) {
  auto dir = driver_dir();
  if (!dir) return wv::reply_failure(dir.error());
  auto text = core::dump_compact(result);
  if (!text) return wv::reply_failure(text.error());
  const std::string name = "reply-" + std::to_string(step) + ".json";
  const fs::path temp = *dir / (name + ".tmp");
  {
    // The inner scope closes the stream before the rename, so a test watching for the final name
    // does not find a half-written reply.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *text;
    // Flushing brings out buffered write errors, such as a full disk, while the reply is still
    // unpublished.
    if (!out.flush()) return wv::reply_failure("cannot write " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, *dir / name, ec);
  if (ec) return wv::reply_failure("cannot publish " + name + ": " + ec.message());
  return wv::reply_null();
}

}  // namespace

core::Status<> register_ui_driver_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command("test_ui_driver_next", wv::CommandMode::async,
                                        wv::params(wv::u64("step")), next_step)));
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_ui_driver_reply", wv::CommandMode::async,
      wv::params(wv::u64("step"), wv::any_json("result")),
      [](std::uint64_t step, core::Json result) { return write_reply(step, result); })));
  return {};
}

}  // namespace ostrel::desktop
