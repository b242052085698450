#pragma once
// `NativeCredentialStore`: the desktop's side of the private credential pipe.
// Each store or remove starts `ostrel-native-host --credential-stdio` once,
// writes the request (secret included) on the child's standard input, reads
// its one answer line and kills and reaps the child, so the desktop never
// touches the keychain for these secrets itself.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/child_process.hpp"
#include "platform/core/result.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::credentials {

inline constexpr std::chrono::milliseconds kCredentialCallTimeout{30'000};
// Longest answer taken; one byte more is read to tell.
inline constexpr std::size_t kMaxPipeReplyBytes = 4096;
inline constexpr std::string_view kCredentialStdioSwitch = "--credential-stdio";
inline constexpr std::string_view kCredentialChildPath = "/usr/bin:/bin";

class NativeCredentialStore {
 public:
  explicit NativeCredentialStore(std::string native_host_program,
                                 std::chrono::milliseconds timeout = kCredentialCallTimeout);

  // {"operation":"store","handle":H,"secret":S}. A secret that is not UTF-8
  // cannot travel as JSON text and is refused with "protocol_error" before
  // any process starts.
  core::Status<CredentialError> store(std::string_view handle, std::string_view secret) const;
  // {"operation":"remove","handle":H}.
  core::Status<CredentialError> remove(std::string_view handle) const;

  // Runs one child for one serialised request, zeroing the request before
  // returning. Exposed for callers that build their own request text.
  core::Status<CredentialError> call(Secret request) const;

  // The child's whole environment: PATH=/usr/bin:/bin, plus the session bus
  // variables the Secret Service needs when they are set here.
  static std::vector<core::EnvironmentVariable> child_environment();

  // The reply table: {"ok":true} and nothing else is success; "protocol_error",
  // "resource_limit" and "command_conflict" pass through; over 4096 bytes or
  // not JSON is "protocol_error"; anything else "credential_unavailable".
  static core::Status<CredentialError> decode_reply(std::string_view reply);

 private:
  std::string program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ostrel::credentials
