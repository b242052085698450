#pragma once
// The secrets a Secret Service keeps for one service, as the Secret Service
// itself lists them ("secret = …" lines): tests see what reached the
// keychain without going through the program that stored it.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/child_process.hpp"

namespace ostrel::desktop::testing {

inline std::string keychain_listing(const std::string& service) {
  core::Command command;
  command.program = "/usr/bin/secret-tool";
  command.args = {"search", "--all", "service", service};
  command.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child);
  if (!child) return {};
  auto out = child->communicate({}, 1 << 20);
  EXPECT_TRUE(out);
  return out ? out->out : std::string();
}

// Whether any of those secrets is `secret`.
inline bool keychain_holds(const std::string& service, const std::string& secret) {
  return keychain_listing(service).find("secret = " + secret + "\n") != std::string::npos;
}

}  // namespace ostrel::desktop::testing
