#pragma once
// The desktop's credential service: the staging journal joined to the real
// system. `Credentials` owns the journal for one agent host launch;
// `NativeStagingStore` stores and removes staged secrets by running
// `ostrel-native-host --credential-stdio` once per operation, so the desktop
// never calls the keychain for them itself; `Host` asks the agent host, over
// a `PrivateRpc`, to commit or look up a stage, and turns every answer that
// is not clearly committed or clearly not committed into "unknown", so the
// journal retries instead of deciding.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/credentials/native_credential_store.hpp"
#include "platform/credentials/staging.hpp"

namespace ostrel::credentials {

class NativeStagingStore final : public CredentialStore {
 public:
  explicit NativeStagingStore(std::string native_host_program,
                              std::chrono::milliseconds timeout = kCredentialCallTimeout);
  core::Status<StagingError> store(std::string_view handle, std::string_view secret) override;
  core::Status<StagingError> remove(std::string_view handle) override;

 private:
  NativeCredentialStore native_;
};

// One request to the agent host: its JSON result or an error code text.
class PrivateRpc {
 public:
  virtual ~PrivateRpc() = default;
  virtual core::Result<core::Json, std::string> call(const std::string& method,
                                                     const core::Json& input) = 0;
};

class Host final : public CommitPort {
 public:
  explicit Host(PrivateRpc& rpc) : rpc_(rpc) {}
  // "commitStagedCredential" with {"receipt", "input"}.
  CommitOutcome commit(const Receipt& receipt, const core::Json& input) override;
  // "lookupStagedCredential" with {"receipt"}.
  CommitOutcome lookup(const Receipt& receipt) override;

  // The answer naming exactly this handle and "committed" true with one of
  // "profile" or "configuration" an object is committed with a copy of that
  // object; "committed" false is not committed; anything else unknown.
  static CommitOutcome decode(std::string_view handle,
                              const core::Result<core::Json, std::string>& answer);

 private:
  PrivateRpc& rpc_;
};

class Credentials {
 public:
  // Opens the journal with a native store over `native_host_program` and the
  // system clock; the journal's error code on failure.
  static core::Result<std::unique_ptr<Credentials>, std::string> open(
      const std::string& journal_path, std::string principal, std::string generation,
      const std::string& native_host_program);
  // The same over any store and clock (tests, crash runs).
  static core::Result<std::unique_ptr<Credentials>, std::string> open_with(
      const std::string& journal_path, std::string principal, std::string generation,
      std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock);

  const std::string& principal() const { return principal_; }
  const std::string& generation() const { return generation_; }
  Staging& staging() { return *staging_; }

 private:
  Credentials(std::string principal, std::string generation, std::unique_ptr<Staging> staging);
  std::string principal_;
  std::string generation_;
  std::unique_ptr<Staging> staging_;
};

}  // namespace ostrel::credentials
