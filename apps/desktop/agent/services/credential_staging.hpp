#pragma once
// Credential staging for the agent host: the target check and the redacted
// preview of a secret, the `CredentialStaging` state that owns the staging
// journal of one agent host launch, and the commands "stage_credential" and
// "credential_previews". A secret goes only to the journal (and through it
// to the keychain); the desktop's own data keeps only its preview.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/agent/bridge.hpp"
#include "platform/core/sqlite.hpp"
#include "platform/credentials/credential_service.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::size_t kStagingSlots = 4;
inline constexpr std::size_t kMaxStageInputBytes = 8192;
// Secrets shorter than this show no character at all.
inline constexpr std::size_t kPreviewMinimumCharacters = 24;

// Stagings in flight, process-wide.
extern std::atomic<std::size_t> STAGING;

// Twelve bullets for a secret of fewer than 24 characters; otherwise a known
// public prefix ("sk-", "tvly-") when it has one, eight bullets and its last
// four characters. Counted in Unicode scalar values.
std::string redact_secret_preview(std::string_view secret);

// The four credential target kinds and their exact shapes.
bool validate_stage_target(const core::Json& input);

// The agent host as the journal's commit port.
class BridgeRpc final : public credentials::PrivateRpc {
 public:
  explicit BridgeRpc(Bridge& bridge) : bridge_(bridge) {}
  core::Result<core::Json, std::string> call(const std::string& method,
                                             const core::Json& input) override {
    return bridge_.exchange(method, input, true);
  }

 private:
  Bridge& bridge_;
};

class CredentialStaging {
 public:
  // Opens the journal in `data_dir`/credential-stages.sqlite3 for the
  // bridge's principal and generation, with the native host at `native_host`.
  static Result<std::shared_ptr<CredentialStaging>> open(const std::filesystem::path& data_dir,
                                                         const std::string& principal,
                                                         const std::string& generation,
                                                         const std::string& native_host);
  // The same over any store (tests).
  static Result<std::shared_ptr<CredentialStaging>> open_with(
      const std::filesystem::path& data_dir, const std::string& principal,
      const std::string& generation, std::shared_ptr<credentials::CredentialStore> store);

  credentials::Credentials& credentials() { return *credentials_; }

  // The blocking part of "stage_credential" (the slot already taken).
  Result<core::Json> stage(credentials::Secret&& secret, const core::Json& input,
                           const std::string& preview, credentials::PrivateRpc& rpc,
                           HandshakeGate* gate);
  core::Status<std::string> store_preview(const std::string& model_service_id,
                                          const std::string& preview);
  // {model service id: preview} of this principal, ascending ids.
  Result<core::Json> previews();
  // One reconciliation round: at most 4 due stages.
  void reconcile(credentials::PrivateRpc& rpc);

 private:
  CredentialStaging(std::unique_ptr<credentials::Credentials> credentials, core::Database db);
  std::unique_ptr<credentials::Credentials> credentials_;
  std::mutex previews_mutex_;
  core::Database previews_;
};

// Checks of "stage_credential" before the blocking part: "unauthorized",
// "protocol_error"; a taken slot on success.
class StagingSlot {
 public:
  static Result<StagingSlot> take();
  StagingSlot(StagingSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StagingSlot& operator=(StagingSlot&&) = delete;
  StagingSlot(const StagingSlot&) = delete;
  ~StagingSlot();

 private:
  StagingSlot() = default;
  bool held_ = true;
};

core::Status<std::string> admit_stage_credential(std::string_view caller, std::string_view secret,
                                                 const core::Json& input);

core::Status<> register_credential_staging_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::agent
