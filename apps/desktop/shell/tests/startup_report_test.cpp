/*
 * Checks StartupReport through a sink that collects its lines in a vector, so each test compares
 * the complete output, including the order of lines and the absence of extra ones.
 */
#include "apps/desktop/shell/startup_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrel::desktop {
namespace {

TEST(StartupReport, NamesEachPartOnceWithTheReasonOfItsFirstFailure) {
  std::vector<std::string> lines;
  StartupReport report([&](std::string_view line) { lines.emplace_back(line); });
  report.could_not_start(kExtensionRuntimePart, "bundle_invalid");
  // A second reason for a part already reported adds no line and does not replace the first
  // reason.
  report.could_not_start(kExtensionRuntimePart, "host_unavailable");
  report.could_not_start(kAgentHostPart, "protocol_conflict");
  report.could_not_start(kAgentHostPart, "protocol_conflict");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ostrel-desktop: extension runtime could not start: bundle_invalid",
                       "ostrel-desktop: agent host could not start: protocol_conflict"}));
}

// The sink appends to a vector that has no lock of its own, so the test relies on the report
// calling it just once for the eight threads. The joins come before the vector is read.
TEST(StartupReport, ThreadsReportingOnePartTogetherWriteOneLine) {
  std::vector<std::string> lines;
  StartupReport report([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { report.could_not_start(kHomeVaultPart, "permission-denied"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"ostrel-desktop: Home vault could not start: permission-denied"}));
}

}  // namespace
}  // namespace ostrel::desktop
