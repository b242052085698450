#pragma once
// `Staging`: the crash-safe hand-over of a secret from the desktop to the
// agent host. A stage is journalled in SQLite first ("pending"), the secret
// is stored under a fresh keychain handle, and the host is asked to adopt
// the stage ("dispatching"). The host's answer closes it ("adopted", or
// "reclaimed" once the secret is removed again); an open answer leaves it
// "unknown" with a retry row, and reconcile_due finishes it later. The
// journal never holds a secret's bytes: only ids, the principal, the
// generation and the expiry.
//
// One process owns a journal at a time (an exclusive lock on the ".owner"
// file beside it). Within the process a stage is driven by at most one
// caller (the claimed set). The journal mutex and the claimed-set mutex are
// never held together, and neither is held while the store or the port runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::credentials {

inline constexpr std::uint64_t kStageLifetimeMs = 300'000;
inline constexpr std::size_t kMaxStagedSecretBytes = 8192;
inline constexpr std::uint32_t kMaxRetryAttempts = 32;
inline constexpr std::size_t kMaxReconcileLimit = 16;

// Error codes are static texts ("protocol_error", "storage_unavailable", ...)
// or a store's own code passed through.
using StagingError = std::string;

struct Receipt {
  std::string stage;
  std::string handle;
  std::string principal;
  std::string generation;
  std::uint64_t expires = 0;

  // {"stageId","credentialRef","principalId","generation","expiresAt"}.
  core::Json to_json() const;
};

struct Record {
  Receipt receipt;
  std::string state;
};

struct CommitOutcome {
  enum class Kind { committed, not_committed, unknown };
  Kind kind = Kind::unknown;
  core::Json value;  // only for committed

  static CommitOutcome committed(core::Json value) { return {Kind::committed, std::move(value)}; }
  static CommitOutcome not_committed() { return {Kind::not_committed, nullptr}; }
  static CommitOutcome unknown() { return {Kind::unknown, nullptr}; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual core::Status<StagingError> store(std::string_view handle, std::string_view secret) = 0;
  virtual core::Status<StagingError> remove(std::string_view handle) = 0;
};

class CommitPort {
 public:
  virtual ~CommitPort() = default;
  virtual CommitOutcome commit(const Receipt& receipt, const core::Json& input) = 0;
  virtual CommitOutcome lookup(const Receipt& receipt) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() = 0;
};

// Wall-clock milliseconds since the epoch; 0 before it.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() override;
};

// Canonical UUID text: 36 characters, "-" at 8, 13, 18, 23, hex digits of
// either case elsewhere, version 1 to 8, variant 8, 9, a or b.
bool canonical_uuid(std::string_view text);

// Points at which a test may stop the process (a crash test kills itself
// there); never set by the programs.
enum class StagingStep { inserted, stored, dispatching, answered };
using StagingStepHook = std::function<void(StagingStep step)>;

class Staging {
 public:
  // Errors: "storage_unavailable" (relative path, symbolic link at the
  // journal or owner path, open or schema failure), "credential_owner_busy".
  static core::Result<std::unique_ptr<Staging>, StagingError> open(
      const std::string& path, std::shared_ptr<CredentialStore> store,
      std::shared_ptr<Clock> clock);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Stages one secret and asks the port to adopt it; the committed value on
  // success. The secret is zeroed on every path before this returns.
  core::Result<core::Json, StagingError> save(const std::string& principal,
                                              const std::string& generation, Secret&& secret,
                                              const core::Json& input, CommitPort& port);
  core::Result<core::Json, StagingError> save_with_store(const std::string& principal,
                                                         const std::string& generation,
                                                         Secret&& secret, const core::Json& input,
                                                         CommitPort& port, CredentialStore& store);

  // Looks up and settles at most `limit` (1 to 16) due stages of the
  // principal; the number settled.
  core::Result<std::size_t, StagingError> reconcile_due(const std::string& principal,
                                                        CommitPort& port, std::size_t limit);
  core::Result<std::size_t, StagingError> reconcile_due_with_store(const std::string& principal,
                                                                   CommitPort& port,
                                                                   std::size_t limit,
                                                                   CredentialStore& store);

  void set_step_hook(StagingStepHook hook) { hook_ = std::move(hook); }

 private:
  class Active;
  Staging(core::Database db, int lock_fd, std::shared_ptr<CredentialStore> store,
          std::shared_ptr<Clock> clock);

  std::unique_ptr<Active> claim(const std::string& stage);
  core::Status<StagingError> mark(const Receipt& receipt, std::string_view state);
  core::Status<StagingError> defer(const Receipt& receipt);
  core::Result<core::Json, StagingError> settle(const Receipt& receipt, CommitOutcome outcome,
                                                CredentialStore& store);
  void step(StagingStep at) const {
    if (hook_) hook_(at);
  }

  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<Clock> clock_;
  std::mutex journal_mutex_;
  core::Database db_;
  std::mutex claimed_mutex_;
  std::unordered_set<std::string> claimed_;
  int lock_fd_ = -1;
  StagingStepHook hook_;
};

// Version-4 UUID text from 16 bytes of /dev/urandom; "random_unavailable".
core::Result<std::string, StagingError> random_id();

}  // namespace ostrel::credentials
