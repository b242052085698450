#pragma once
// The file manager the window tests give the program: the stub that owns
// org.freedesktop.FileManager1 on the test's session bus and logs every URI
// it is asked to show, running until the value goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apps/desktop/gui/tests/made_pdf.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::desktop::testing {

class RecordingFileManager {
 public:
  // Logs to `log`; ready once its name is on the bus.
  explicit RecordingFileManager(const std::filesystem::path& log) : log_(log) {
    core::Command stub;
    stub.program = OSTREL_FILE_MANAGER_EXE;
    stub.args = {log.string()};
    stub.stdout_mode = core::Stdio::null;
    auto child = core::Child::spawn(stub);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    EXPECT_TRUE(run_program(
        "gdbus", {"wait", "--session", "--timeout", "30", "org.freedesktop.FileManager1"}));
  }
  ~RecordingFileManager() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
  }
  RecordingFileManager(const RecordingFileManager&) = delete;
  RecordingFileManager& operator=(const RecordingFileManager&) = delete;

  // The URIs shown so far, one a line.
  std::string shown() const { return read_file(log_); }

 private:
  std::filesystem::path log_;
  std::optional<core::Child> child_;
};

}  // namespace ostrel::desktop::testing
