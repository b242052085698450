/*
 * Builds the callables through which the extension runtime, the knowledge moves and the document
 * tasks reach the agent host. The registry owns the objects that hold these callables, so they
 * capture it weakly; a strong share would form a cycle. A call locks the registry, looks up the
 * bridge and forwards its arguments. When either is gone, the port answers in its own way: false,
 * nothing, an empty route, an error code or, for moves, success.
 */
#include "apps/desktop/app/agent_ports.hpp"

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/agent/runners/runner_environment.hpp"
#include "apps/desktop/agent/runners/user_mcp_runner.hpp"
#include "apps/desktop/extension/agent_host_port.hpp"
#include "apps/desktop/knowledge/move_commands.hpp"
#include "apps/desktop/ports/agent_host.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {
namespace {

// The agent host as document tasks reach it: the bridge in the program's
// state at each call.
class AgentHostLink final : public AgentHostExchange {
 public:
  explicit AgentHostLink(std::weak_ptr<webview::StateRegistry> state) : state_(std::move(state)) {}

  // Looks without waiting, so it is false during a launch, although exchange would wait for that
  // same launch.
  bool host_present() override {
    auto held = state_.lock();
    return held && held->try_get<Bridge>() != nullptr;
  }

  Result<Json> exchange(const std::string& method, const Json& input) override {
    auto held = state_.lock();
    if (!held) return core::fail(std::string("host_unavailable"));
    // The host may still be starting: wait for its bridge as other agent
    // commands do.
    auto bridge = held->get<Bridge>("Bridge", method);
    // A launch that failed and a registry that is gone give the caller the same code.
    if (!bridge) return core::fail(std::string("host_unavailable"));
    return (*bridge)->exchange(method, input, true);
  }

 private:
  std::weak_ptr<webview::StateRegistry> state_;
};

}  // namespace

// The three callables each keep a copy of find and call it afresh, so a bridge that appears after
// the probe was made is seen at the next tick.
extension::AgentHostProbe agent_host_probe(std::function<std::shared_ptr<Bridge>()> find) {
  extension::AgentHostProbe probe;
  probe.present = [find] { return find() != nullptr; };
  probe.ready = [find] {
    // One lookup serves both checks, so they are made on the same bridge, and the local share
    // keeps it alive between them.
    auto bridge = find();
    return bridge && bridge->process_running() && bridge->gate().ready();
  };
  probe.health = [find]() -> std::optional<Json> {
    auto bridge = find();
    if (!bridge) return std::nullopt;
    auto reply = bridge->exchange("tabra.health", Json::object(), true);
    // A failed exchange gives the same empty answer as a missing bridge.
    if (!reply) return std::nullopt;
    return std::move(*reply);
  };
  return probe;
}

void manage_agent_ports(const std::shared_ptr<webview::StateRegistry>& state) {
  std::weak_ptr<webview::StateRegistry> weak = state;
  // The health loop's ticks look without waiting; a command's call waits
  // for a launch still under way, and finds no host when it failed.
  auto find = [weak]() -> std::shared_ptr<Bridge> {
    auto held = weak.lock();
    return held ? held->try_get<Bridge>() : nullptr;
  };
  auto launched = [weak]() -> std::shared_ptr<Bridge> {
    auto held = weak.lock();
    if (!held) return nullptr;
    auto found = held->get<Bridge>("Bridge", "agent host port");
    return found ? *found : nullptr;
  };

  auto host = std::make_shared<extension::AgentHostPort>();
  host->probe = agent_host_probe(find);
  host->launched = [launched] { return launched() != nullptr; };
  host->user_mcp =
      [weak](std::shared_ptr<extension::VeskoBridge> runtime) -> extension::UserMcpRoute {
    // The bridge is looked up once, when the route is made. The route then holds strong shares of
    // the bridge and of the runtime, so both live at least as long as it does, and later calls do
    // not look again. An empty route means there is no host.
    auto held = weak.lock();
    if (!held) return {};
    auto found = held->get<Bridge>("Bridge", "vesko_user_mcp_command");
    if (!found) return {};
    return [agent = *found, runtime = std::move(runtime)](const std::string& operation,
                                                          const Json& input) {
      return agent->user_mcp_command(*runtime, operation, input);
    };
  };
  // Captures nothing and does not go through the bridge: the request goes straight to the native
  // host it is given, with the runner's kept environment, so no launched agent host is needed.
  host->native_user_mcp = [](const std::filesystem::path& native_host,
                             const std::filesystem::path& data_root, const std::string& operation,
                             const Json& input) {
    return user_mcp_bridge::request({native_host, data_root, runner_kept_environment()}, operation,
                                    input);
  };
  // The press root, press digest and craft root all have the same type, so the compiler would not
  // notice a swap; their order has to match the fields of InstalledRemote.
  host->remote_prepare =
      [launched](const std::string& package_id, const std::string& operation_id,
                 const std::optional<std::string>& press_root,
                 const std::optional<std::string>& press_digest,
                 const std::optional<std::string>& craft_root) -> core::Status<std::string> {
    auto bridge = launched();
    if (!bridge) return core::fail(std::string("remote_adapter_unavailable"));
    return bridge->prepare_remote_package(package_id, operation_id,
                                          InstalledRemote{press_root, press_digest, craft_root});
  };
  host->remote_bind = [launched](const std::string& package_id,
                                 const std::string& operation_id) -> core::Status<std::string> {
    auto bridge = launched();
    if (!bridge) return core::fail(std::string("remote_adapter_unavailable"));
    return bridge->bind_remote_package(package_id, operation_id);
  };
  host->feed_effect_proof = [launched](const std::string& principal, const std::string& generation,
                                       const std::string& worker_digest,
                                       const std::string& effect_id,
                                       const std::string& action) -> Result<Json> {
    auto bridge = launched();
    if (!bridge) return core::fail(std::string("host_unavailable"));
    return bridge->feed_effect_proof(principal, generation, worker_digest, effect_id, action);
  };
  // The port is handed over once its callables are all set, since other areas can find it in the
  // registry from here on.
  state->manage(std::move(host));

  auto sources = std::make_shared<knowledge::MoveSourcesConsumer>();
  sources->invalidate = [launched](const std::string& root_ref,
                                   const std::string& object_ref) -> core::Status<std::string> {
    auto bridge = launched();
    // A missing host gives success here, where the remote and feed ports above give an error code.
    if (!bridge) return {};
    return bridge->invalidate_moved_knowledge_object(root_ref, object_ref);
  };
  state->manage(std::move(sources));

  // The cast makes the registry hold the link under the interface type, which other areas can
  // name, and not under the class private to this file.
  state->manage(std::static_pointer_cast<AgentHostExchange>(std::make_shared<AgentHostLink>(weak)));
}

}  // namespace ostrel::desktop::agent
