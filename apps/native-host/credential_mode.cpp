// Stand-in until the keychain store is linked in: every operation answers
// "credential_unavailable", and no input is kept.
#include "apps/native-host/credential_mode.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace ostrel::native_host {

namespace {

constexpr std::string_view kUnavailable = "credential_unavailable";
constexpr std::size_t kPipeInputLimit = 65537;

class UnavailableCredentials final : public CredentialPort {
 public:
  core::Status<std::string> store(std::string_view, std::string_view) override {
    return core::fail(std::string(kUnavailable));
  }
  core::Status<std::string> remove(std::string_view) override {
    return core::fail(std::string(kUnavailable));
  }
  core::Result<bool, std::string> inspect(std::string_view) override {
    return core::fail(std::string(kUnavailable));
  }
};

}  // namespace

bool serve_credential_stdio(int input_fd, int output_fd) {
  char buffer[4096];
  std::size_t total = 0;
  while (total < kPipeInputLimit) {
    ssize_t got = ::read(input_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  explicit_bzero(buffer, sizeof buffer);
  constexpr std::string_view answer = "{\"error\":\"credential_unavailable\"}\n";
  return ::write(output_fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
}

std::unique_ptr<CredentialPort> system_credential_port() {
  return std::make_unique<UnavailableCredentials>();
}

}  // namespace ostrel::native_host
