#pragma once
// The assembled application on the headless backend, for tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "apps/desktop/app/application_assembly.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop {

// The app with the pool behind it. Dropping it drains the pool first, so no
// background task (the Home vault start-up task) still writes into a test's
// folders once the test moves on.
class HeadlessAssembly {
 public:
  HeadlessAssembly(std::shared_ptr<webview::HeadlessApp> app,
                   std::shared_ptr<webview::Executor> pool, std::filesystem::path own_data = {})
      : app_(std::move(app)), pool_(std::move(pool)), own_data_(std::move(own_data)) {}
  HeadlessAssembly(HeadlessAssembly&&) noexcept = default;
  HeadlessAssembly& operator=(HeadlessAssembly&&) noexcept = default;
  ~HeadlessAssembly() {
    if (pool_) pool_->shutdown();
    app_.reset();
    if (!own_data_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(own_data_, ec);
    }
  }

  webview::HeadlessApp* operator->() const { return app_.get(); }
  webview::HeadlessApp& operator*() const { return *app_; }
  const std::shared_ptr<webview::HeadlessApp>& app() const { return app_; }
  // Where the code under test takes the application handle.
  operator webview::AppHandle() const { return app_; }

 private:
  std::shared_ptr<webview::HeadlessApp> app_;
  std::shared_ptr<webview::Executor> pool_;
  std::filesystem::path own_data_;  // a data folder made for this app alone
};

inline HeadlessAssembly build_headless(AssemblyOptions options = {}) {
  // Setup needs a home directory; one that does not exist keeps tests off
  // the real one.
  if (options.home_dir.empty()) options.home_dir = "/nonexistent-home";
  // Start-up launches the agent host into the data folder: without one from
  // the test, a fresh one of its own.
  std::filesystem::path own_data;
  if (options.app_data_dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-headless-XXXXXX").string();
    if (::mkdtemp(pattern.data())) own_data = options.app_data_dir = pattern;
  }
#ifdef OSTREL_RESOURCE_DIR
  // The hosts start from the build's runtime folder, as the built program's do.
  if (options.resource_dir.empty()) options.resource_dir = OSTREL_RESOURCE_DIR;
#endif
  auto assembly = assemble_application(options);
  EXPECT_TRUE(assembly);
  auto app = webview::HeadlessApp::build(std::move(assembly->spec));
  EXPECT_TRUE(app) << app.error();
  return HeadlessAssembly(app ? *app : nullptr, assembly->pool, std::move(own_data));
}

}  // namespace ostrel::desktop
