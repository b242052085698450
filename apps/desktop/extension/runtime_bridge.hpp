#pragma once
// VeskoBridge: the desktop's single owner of the extension runtime host.
// It keeps the process slot (not started, starting, running, failed),
// starts the host on the first health step and replaces a dead one at most
// once per run, passes every request through call(), hands the application
// activations riding on each reply to the reader, dataset and feed ports,
// and re-sends the permit releases the host never confirmed. The other
// areas reach the runtime only through the ports it implements (AgentRuntime,
// FileEditorOwner, TabraPermits, TabraAgentGrants, TabraVerifier), under which app/ manages it
// beside itself; an area that is not part of this program is an empty port.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/desktop/extension/runtime_process.hpp"
#include "apps/desktop/ports/agent_runtime.hpp"
#include "apps/desktop/ports/file_editor_owner.hpp"
#include "apps/desktop/ports/tabra_runtime.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop::extension {

struct LeasedActivation {
  std::string text;
  std::uint64_t lease_expires_at = 0;  // Unix milliseconds
  friend bool operator==(const LeasedActivation&, const LeasedActivation&) = default;
};

struct FeedPort {
  std::function<void(std::optional<LeasedActivation>)> activation;
  std::function<void()> suspend;
  std::function<Result<Json>(const std::string& recent_id)> target_proof;
  std::function<Result<Json>(const std::string& operation, const Json& input)> owner_request;
};

struct BridgePorts {
  // Starts one host with the bridge's native session token.
  std::function<Result<std::shared_ptr<VeskoProcess>>(const std::string& native_session)> launch;
  std::function<void(std::optional<std::string>)> reader_activation;
  std::function<void(std::optional<LeasedActivation>)> dataset_activation;
  std::optional<FeedPort> feed;
  // The agent host's approval proof for an invocation; empty without one.
  std::function<Result<Json>(const AgentIdentity&, const std::string& effect_id,
                             const std::string& operation)>
      feed_effect_proof;
  std::function<core::Status<Error>()> reconcile_file_editor_effects;
  std::function<void(std::string_view stage)> mark;
  std::function<void()> host_ready;                // after a first start
  std::function<void(std::string_view line)> log;  // one diagnostic line
};

enum class ActivationKind { no_information, inactive, active };
struct ActivationUpdate {
  ActivationKind kind = ActivationKind::no_information;
  std::string text;
};

// The activation of one application in a reply (or its "snapshot").
ActivationUpdate application_activation_digest(const Json& reply, std::string_view package_id,
                                               std::string_view contribution_id,
                                               std::string_view surface_id);

class VeskoBridge : public std::enable_shared_from_this<VeskoBridge>,
                    public AgentRuntime,
                    public FileEditorOwner,
                    public TabraPermits,
                    public TabraAgentGrants,
                    public TabraVerifier {
 public:
  static std::shared_ptr<VeskoBridge> launch(BridgePorts ports);

  void start_in_background(bool retry);
  Result<Json> call(const std::string& operation, Json input, const std::string& key);
  void reconcile_health();
  Result<std::shared_ptr<VeskoProcess>> replace_after_failure(
      const std::shared_ptr<VeskoProcess>& failed);
  core::Status<Error> flush_abandoned_tabra_permits(const std::shared_ptr<VeskoProcess>& process);
  void maintain_on_focus();

  Result<std::string> context_activation(std::string_view surface) override;

  Result<std::string> acquire_tabra_permit(const std::string& fence) override;
  core::Status<Error> release_tabra_permit(const std::string& permit_id) override;
  Result<std::string> authorize_tabra_fence() override;
  core::Status<Error> authorize_tabra() override;
  Result<std::string> authorize_conversion() override;
  Result<Json> conversion_agent(const std::string& principal_id, const std::string& host_generation,
                                const std::string& operation, Json input) override;
  Result<Json> issue_tabra_agent(const std::string& consumer, const Json& request) override;
  Result<Json> final_tabra_agent(const std::string& consumer, const std::string& scope_ref,
                                 Json opaque_handle) override;
  Result<Json> tabra_agent_snapshot(const std::string& consumer,
                                    const std::string& scope_ref) override;
  core::Status<Error> observe_tabra_verifier(bool ready) override;
  core::Status<Error> observe_tabra_agent_runtime(bool ready);

  Result<Json> agent_owner_request(const Json& request, const AgentIdentity& identity) override;
  core::Status<Error> await_owner_startup();
  Result<Json> file_editor_owner(const std::string& method, const Json& payload) override;
  Result<Json> feed_extract(const std::string& verb, Json input);

  // Remote packages: each sends one message and checks its confirmation.
  core::Status<Error> prepare_remote_package(const std::string& package_id,
                                             const std::string& operation_id,
                                             const std::vector<std::string>& source_roots);
  core::Status<Error> drain_remote_package(const std::string& package_id);
  Result<std::string> admit_remote_package(const std::string& package_id,
                                           const std::string& operation_id);

  const std::string& native_session_id() const override { return native_session_id_; }
  // Permit ids whose release the host has not confirmed.
  std::size_t abandoned_permit_count() const;
  // The running process, if any (tests reach the child through it).
  std::shared_ptr<VeskoProcess> running_process() const;
  bool restart_used() const { return restart_used_; }
  bool maintenance_running() const { return maintenance_running_; }

 private:
  struct NotStarted {};
  struct Starting {};
  struct Running {
    std::shared_ptr<VeskoProcess> process;
  };
  struct Failed {
    std::string reason;
  };
  using Slot = std::variant<NotStarted, Starting, Running, Failed>;

  explicit VeskoBridge(BridgePorts ports, std::string native_session);
  void set_slot(Slot slot);
  Slot slot() const;
  void clear_all_activations();
  void clear_reader_and_dataset();
  void update_activations(const Json& reply);
  void log(std::string_view line) const;
  Result<Json> call_fresh(const std::string& operation, Json input);

  BridgePorts ports_;
  std::string native_session_id_;
  mutable std::mutex permits_mutex_;
  std::map<std::string, std::string> abandoned_permits_;  // permit id -> host epoch
  mutable std::mutex slot_mutex_;
  Slot slot_ = NotStarted{};
  std::atomic<bool> restart_used_{false};
  std::atomic<bool> maintenance_running_{false};
  // The maintenance thread holds a share of this bridge, so the bridge ends
  // on it at the latest, and the owner gives up only that thread's own
  // entry.
  core::ThreadOwner maintenance_{"extension maintenance"};
};

}  // namespace ostrel::desktop::extension
