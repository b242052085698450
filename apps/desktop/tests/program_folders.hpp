#pragma once
// The fixture of a test that drives the real program: a fresh root per test
// with root/home made (root/data is the program's to make), removed after
// the test, and the ways the tests run command lines against it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/tests/program_runner.hpp"

namespace ostrel::desktop::testing {

class ProgramFolders : public ::testing::Test {
 protected:
  // `name` marks the test's folder under /tmp, for a reader of a kept one.
  explicit ProgramFolders(std::string_view name) : name_(name) {}

  void SetUp() override {
    std::string tmpl = "/tmp/ostrel-" + name_ + "-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "home");
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::filesystem::path vault() const { return root_ / "vault"; }

  // All the lines in one program run; its commands run concurrently. The
  // replies by id.
  std::map<std::string, Json> run_together(const std::vector<std::string>& lines) {
    return run_headless(root_, lines).replies;
  }

  // Each command in a program run of its own, after the control lines before
  // it, so they take effect in order; control lines after the last command
  // (or no lines at all) make one more run. The replies by id.
  std::map<std::string, Json> run_each(const std::vector<std::string>& lines) {
    std::map<std::string, Json> out;
    std::vector<std::string> group;
    for (const auto& l : lines) {
      group.push_back(l);
      if (l.find("\"command\"") == std::string::npos) continue;
      out.merge(run_together(group));
      group.clear();
    }
    if (!group.empty() || lines.empty()) out.merge(run_together(group));
    return out;
  }

  // `folder` picked as a vault through the dialog; its recent id.
  std::string pick_vault(const std::filesystem::path& folder) {
    auto picked =
        run_together({core::dump_compact(Json{{"dialogAnswer", {folder.string()}}}).value(),
                      call("pick", "knowledge_pick_vault", Json::object())});
    return picked["pick"]["ok"]["recentId"].get<std::string>();
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path root_;

 private:
  std::string name_;
};

// ProgramFolders with root/vault made, for a test that fills the vault
// before the program picks it.
class VaultFolders : public ProgramFolders {
 protected:
  using ProgramFolders::ProgramFolders;

  void SetUp() override {
    ProgramFolders::SetUp();
    if (!HasFatalFailure()) std::filesystem::create_directories(vault());
  }
};

}  // namespace ostrel::desktop::testing
