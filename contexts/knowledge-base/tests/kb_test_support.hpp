#pragma once
// Scratch folders and the sqlite3 command-line tool for the knowledge-base
// tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ostrel::kb::testing {

// An empty folder named after the running test (symbolic links resolved).
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::filesystem::canonical(dir);
}

// Runs SQL through the sqlite3 tool and returns what it printed.
inline std::string sqlite_cli(const std::filesystem::path& database, const std::string& statement) {
  const auto out = database.parent_path() / "sqlite-cli.out";
  const std::string cmd = "sqlite3 -batch -noheader '" + database.string() + "' \"" + statement +
                          "\" > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << statement;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ostrel::kb::testing
