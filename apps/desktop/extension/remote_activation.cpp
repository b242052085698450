/*
 * Carries a package change through the manager process, the extension runtime and the agent host
 * in a fixed order. remote_install and remote_rollback hold one lock while they get a candidate
 * from the manager and hand it to activate_download, which prepares the hosts, commits, admits,
 * and replaces the shared InstalledRemote with a fresh listing. A failing step returns its error
 * at once and the later steps do not run. The install and rollback commands build their context
 * and ports anew for each call, from the services managed at that moment. A start-up step fills
 * the same shared state first.
 */
#include "apps/desktop/extension/remote_activation.hpp"

#include "apps/desktop/extension/agent_host_port.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "platform/core/ids.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/work_ahead.hpp"

namespace ostrel::desktop::extension {
namespace {

namespace wv = ostrel::webview;

constexpr std::string_view kSelectionInvalid = "remote_selection_invalid";
constexpr std::string_view kManagerUnavailable = "remote_manager_unavailable";

// Held for a whole install or rollback, from the first manager run to the
// end of the activation.
core::Guarded<int>& install_lock() {
  static core::Guarded<int> lock;
  return lock;
}

std::optional<std::string> text(const std::optional<std::filesystem::path>& path) {
  return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

template <class T>
RemoteResult<T> fail(std::string_view code) {
  return core::fail(std::string(code));
}

}  // namespace

RemoteResult<core::OrderedJson> activate_download(const RemoteContext& context,
                                                  const ActivationPorts& ports,
                                                  const std::string& package_id,
                                                  const core::Json& result,
                                                  std::optional<std::string_view> commit_verb) {
  using Out = core::OrderedJson;
  // One id is made per activation and handed to prepare, bind and admit alike, so that the hosts
  // can tie these calls together.
  auto operation_id = core::new_uuid_v4();
  if (!operation_id) return fail<Out>("random_unavailable");
  auto root = state_root(context.app_data_dir);
  if (!root) return core::fail(root.error());
  // The single result is wrapped in an array so that it passes the same checks as a full listing;
  // the paths in it are held to the state folder before a host sees them.
  auto candidate = read_resolved(core::Json::array({result}), *root);
  if (!candidate) return core::fail(candidate.error());
  // A well-formed reply about another package than the one asked for must not be activated under
  // this id.
  if (!candidate->package_ids.contains(package_id)) return fail<Out>(kSelectionInvalid);
  // All ports are checked before the first one is called, so a missing host ends the activation
  // with nothing prepared. The agent ports are required even for a package that has no agent part.
  if (!ports.runtime_prepare || !ports.runtime_drain || !ports.runtime_admit)
    return fail<Out>("remote_admission_unavailable");
  if (!ports.agent_prepare || !ports.agent_bind) return fail<Out>("remote_adapter_unavailable");

  std::vector<std::string> sources;
  for (const auto& source : candidate->source_roots) sources.push_back(source.string());
  if (auto prepared = ports.runtime_prepare(package_id, *operation_id, sources); !prepared)
    return core::fail(prepared.error());
  // Only a press source or a craft runtime concerns the agent host; for other packages its prepare
  // and bind are left out.
  const bool agent_side = candidate->press_source_root || candidate->craft_runtime_root;
  if (agent_side) {
    auto prepared =
        ports.agent_prepare(package_id, *operation_id, text(candidate->press_source_root),
                            candidate->press_resources_digest, text(candidate->craft_runtime_root));
    if (!prepared) return core::fail(prepared.error());
  }
  // Draining comes after both hosts have accepted the candidate and before the manager commits, so
  // a candidate refused in prepare leaves the running package undisturbed. Without a commit verb
  // nothing is drained here.
  if (commit_verb)
    if (auto drained = ports.runtime_drain(package_id); !drained)
      return core::fail(drained.error());
  if (agent_side)
    if (auto bound = ports.agent_bind(package_id, *operation_id); !bound)
      return core::fail(bound.error());
  // The commit runs only once the drain and, where it applies, the bind have succeeded. The verb
  // is "promote" for a staged install and "rollback" for a rollback.
  if (commit_verb) {
    ManagerArgs args;
    args.package_id = package_id;
    if (auto committed = manager_request(context, *commit_verb, args); !committed)
      return core::fail(committed.error());
  }
  // Admission comes last among the host calls, after the commit, and yields the revision reported
  // to the UI.
  auto revision = ports.runtime_admit(package_id, *operation_id);
  if (!revision) return core::fail(revision.error());

  // The shared state is rebuilt from the manager's whole list, not patched with the candidate, so
  // it also reflects what the commit did to the other packages.
  auto listed = manager_request(context, "resolve");
  if (!listed) return core::fail(listed.error());
  root = state_root(context.app_data_dir);
  if (!root) return core::fail(root.error());
  auto fresh = read_resolved(*listed, *root);
  if (!fresh) return core::fail(fresh.error());
  if (!context.installed) return fail<Out>("remote_state_unavailable");
  // The lock is taken only for the swap, after the new value has been read and checked in full;
  // readers see either the old set or the new one.
  auto held = context.installed->value.lock();
  if (!held) return fail<Out>("remote_state_unavailable");
  **held = std::move(*fresh);

  // The version goes through its JSON text because the two JSON types differ. It stays null when
  // the result has no such member.
  Out version = nullptr;
  if (result.is_object())
    if (auto it = result.find("version"); it != result.end()) version = Out::parse(it->dump());
  return Out{{"activation", "installed"},
             {"packageId", package_id},
             {"restartRequired", true},
             {"version", std::move(version)},
             {"veskoRevision", *revision}};
}

RemoteResult<core::OrderedJson> remote_install(const RemoteContext& context,
                                               const ActivationPorts& ports,
                                               const std::string& package_id,
                                               const std::string& version,
                                               const std::string& mirror) {
  // The selection is checked before the lock is taken, so bad input is refused without waiting for
  // a running install.
  if (!valid_package_id(package_id) || !valid_version(version) ||
      (mirror != "china" && mirror != "overseas"))
    return fail<core::OrderedJson>(kSelectionInvalid);
  // Held until this function returns, thus through the activation as well. A second install or
  // rollback waits here and then works on the state the first one left.
  auto lock = install_lock().lock();
  if (!lock) return fail<core::OrderedJson>(kManagerUnavailable);
  ManagerArgs args{package_id, version, mirror};
  auto installed = manager_request(context, "install", args);
  if (!installed) return core::fail(installed.error());
  // Only the JSON value true counts as staged; a missing member, null or the string "true" leads
  // to direct activation. A staged download is checked first and its check result is activated
  // with "promote" as the commit, while an unstaged one is activated as returned, with no commit
  // step.
  if (installed->is_object() && installed->value("staged", core::Json()) == core::Json(true)) {
    auto staged = manager_request(context, "check-promote", args);
    if (!staged) return core::fail(staged.error());
    return activate_download(context, ports, package_id, *staged, "promote");
  }
  return activate_download(context, ports, package_id, *installed, std::nullopt);
}

RemoteResult<core::OrderedJson> remote_rollback(const RemoteContext& context,
                                                const ActivationPorts& ports,
                                                const std::string& package_id) {
  if (!valid_package_id(package_id)) return fail<core::OrderedJson>(kSelectionInvalid);
  auto lock = install_lock().lock();
  if (!lock) return fail<core::OrderedJson>(kManagerUnavailable);
  ManagerArgs args;
  args.package_id = package_id;
  // The check only names the earlier version to return to; the rollback itself is the commit verb
  // inside the activation.
  auto previous = manager_request(context, "check-rollback", args);
  if (!previous) return core::fail(previous.error());
  return activate_download(context, ports, package_id, *previous, "rollback");
}

namespace {

// Fixed at start-up and copied into each command's closure, so later changes to the process
// environment have no effect on the commands.
struct RemoteSettings {
  std::filesystem::path resource_dir;
  std::filesystem::path app_data_dir;
  RemoteTimeouts timeouts;
  std::vector<core::EnvironmentVariable> kept_environment;
};

RemoteContext context_for(const RemoteSettings& settings, const wv::AppHandle& app) {
  RemoteContext context;
  context.resource_dir = settings.resource_dir;
  context.app_data_dir = settings.app_data_dir;
  context.timeouts = settings.timeouts;
  context.kept_environment = settings.kept_environment;
  // Without an application the context has no shared state and no progress sink. That is enough
  // for the early start-up resolve, which uses neither.
  if (!app) return context;
  context.installed = app->state().try_get<InstalledRemoteState>();
  // The callback holds the application weakly, so a long install does not keep it alive; progress
  // that arrives after it is gone is dropped.
  std::weak_ptr<wv::Application> weak = app;
  context.progress = [weak](const core::OrderedJson& payload) {
    if (auto held = weak.lock()) (void)held->emit("vesko-remote-progress", payload);
  };
  return context;
}

// Ports of a host that is not managed stay empty, and activate_download turns that into its own
// error code.
ActivationPorts ports_for(const wv::AppHandle& app) {
  ActivationPorts ports;
  if (!app) return ports;
  // The closures share ownership of the bridge, so it outlives an activation that has already
  // begun.
  if (auto runtime = app->state().try_get<VeskoBridge>()) {
    ports.runtime_prepare = [runtime](const std::string& package_id,
                                      const std::string& operation_id,
                                      const std::vector<std::string>& sources) {
      return runtime->prepare_remote_package(package_id, operation_id, sources);
    };
    ports.runtime_drain = [runtime](const std::string& package_id) {
      return runtime->drain_remote_package(package_id);
    };
    ports.runtime_admit = [runtime](const std::string& package_id,
                                    const std::string& operation_id) {
      return runtime->admit_remote_package(package_id, operation_id);
    };
  }
  auto agent = app->state().try_get<AgentHostPort>();
  // `launched` decides alone when it is set; `present` is asked only in its absence, and with
  // neither there is no host. The lambda reads `agent` unchecked, so it may be called only after
  // the null test in the condition below.
  const auto has_host = [&] {
    if (agent->launched) return agent->launched();
    return agent->probe.present && agent->probe.present();
  };
  if (agent && agent->remote_prepare && agent->remote_bind && has_host()) {
    ports.agent_prepare = agent->remote_prepare;
    ports.agent_bind = agent->remote_bind;
  }
  return ports;
}

wv::CommandResult answer(const RemoteResult<core::OrderedJson>& result) {
  if (!result) return wv::reply_failure(result.error());
  return wv::reply_json(*result);
}

// Turns an exception from the work into a failure reply, so it does not travel on into the command
// framework.
template <class Work>
wv::CommandResult guarded(Work&& work) {
  try {
    return work();
  } catch (...) {
    return wv::reply_failure(std::string(kManagerUnavailable));
  }
}

core::Status<> register_remote_commands(wv::CommandTable& table, RemoteSettings settings) {
  using wv::CommandMode;
  OSTREL_TRY_VOID(table.add(wv::command(
      "vesko_remote_offers", CommandMode::async, wv::params(wv::plain_window(), wv::app()),
      [settings](const wv::WebviewInfo& caller, const wv::AppHandle& app) {
        if (caller.label != "main") return wv::reply_failure(std::string("unauthorized"));
        return guarded([&]() -> wv::CommandResult {
          auto offers = manager_request(context_for(settings, app), "offers");
          if (!offers) return wv::reply_failure(offers.error());
          // The offers are passed on as the manager's own JSON text. Text that cannot be written
          // out is reported as invalid output.
          auto text = core::dump_compact(*offers);
          if (!text) return wv::reply_failure(std::string("remote_output_invalid"));
          return wv::reply_json_text(std::move(*text));
        });
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("vesko_remote_install", CommandMode::async,
                  wv::params(wv::plain_window(), wv::app(), wv::text("packageId"),
                             wv::text("version"), wv::text("mirror")),
                  [settings](const wv::WebviewInfo& caller, const wv::AppHandle& app,
                             std::string package_id, std::string version, std::string mirror) {
                    if (caller.label != "main")
                      return wv::reply_failure(std::string("unauthorized"));
                    return guarded([&] {
                      return answer(remote_install(context_for(settings, app), ports_for(app),
                                                   package_id, version, mirror));
                    });
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "vesko_remote_rollback", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::text("packageId")),
      [settings](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string package_id) {
        if (caller.label != "main") return wv::reply_failure(std::string("unauthorized"));
        return guarded([&] {
          return answer(remote_rollback(context_for(settings, app), ports_for(app), package_id));
        });
      })));
  // Cancel does not take the install lock, which the running install holds to its end; waiting for
  // it would make the cancel come too late. It only leaves a mark for the manager, so it is quick
  // enough to run synchronously.
  OSTREL_TRY_VOID(
      table.add(wv::command("vesko_remote_cancel", CommandMode::sync,
                            wv::params(wv::plain_window()), [](const wv::WebviewInfo& caller) {
                              if (caller.label != "main")
                                return wv::reply_failure(std::string("unauthorized"));
                              auto cancelled = cancel_remote_install();
                              if (!cancelled) return wv::reply_failure(cancelled.error());
                              return wv::reply_null();
                            })));
  return {};
}

}  // namespace

core::Status<> install_remote_distribution(Installation& installation) {
  RemoteSettings settings{installation.options.resource_dir, installation.options.app_data_dir,
                          remote_timeouts_from_environment(), remote_kept_environment()};
  // The commands are registered before the early resolve is started, so a failed registration
  // returns with no work left on the pool.
  OSTREL_TRY_VOID(register_remote_commands(installation.commands, settings));
  // With the data folder already held (a headless run) the resolution
  // starts now, on the pool: it reads only the runtime's files and the
  // folder, which no step before its own changes.
  std::shared_ptr<wv::WorkAhead<InstalledRemote>> ahead;
  if (installation.options.data_dir_held && installation.pool) {
    // The null application is deliberate, as none exists yet at this point.
    ahead = std::make_shared<wv::WorkAhead<InstalledRemote>>(
        *installation.pool,
        [context = context_for(settings, nullptr)] { return resolve_at_startup(context); });
  }
  // The step shares the early work, if there is any, and otherwise resolves when it runs.
  installation.start.push_back(
      [settings, ahead, timings = std::weak_ptr<StartupTimings>(installation.options.timings)](
          const wv::AppHandle& app) -> core::Status<> {
        auto state = std::make_shared<InstalledRemoteState>();
        // An empty answer from the early work is not an error: the resolve is then done here, on
        // the calling thread.
        auto resolved = ahead ? ahead->take() : std::nullopt;
        *state->value.lock().value() =
            resolved ? std::move(*resolved) : resolve_at_startup(context_for(settings, app));
        // The state is managed only after it has been filled, so a command that finds it never
        // sees the unfilled value.
        app->state().manage(state);
        if (auto held = timings.lock()) held->mark("distribution_resolved");
        return {};
      });
  return {};
}

}  // namespace ostrel::desktop::extension
