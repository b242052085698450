#pragma once
// Test helper for the host's tools called in-process: a tool outcome's code,
// and the fixture of the file-system tools, a granted root made fresh for
// each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/native-host/error_code.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "platform/core/result.hpp"

namespace ostrel::native_host::testing {

// "ok", or the code of the refusal.
inline std::string code_of(const core::Result<Json, ErrorCode>& outcome) {
  return outcome ? std::string("ok") : std::string(code_text(outcome.error()));
}

class ToolRoot : public ::testing::Test {
 protected:
  ToolRoot() { std::filesystem::create_directories(root_.str()); }

  std::filesystem::path at(const std::string& relative) const {
    return std::filesystem::path(root_.str()) / relative;
  }

  TempRoot root_;
};

}  // namespace ostrel::native_host::testing
