/*
 * Turns calls from the program's page into requests on the runtime bridge, and hands the outcome
 * back as JSON text or an error word. Each registered command builds a short-lived RuntimeCommands
 * around the bridge held in the program's state, and one of its methods checks the caller label,
 * the operation name and the input before anything is forwarded. Bridge calls carry a key, taken
 * from the input for two methods and freshly made for the rest. User MCP operations go through a
 * route obtained from the agent host port instead. Failures travel as Result values, and the
 * registered handlers turn exceptions into a failure reply too.
 */
#include "apps/desktop/extension/extension_commands.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "apps/desktop/extension/agent_host_port.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::extension {
namespace {

namespace wv = ostrel::webview;

// A method missing here is refused by rpc before the bridge sees it, so a new page method needs an
// entry.
constexpr std::array<std::string_view, 11> kRendererMethods = {
    "snapshot",       "action",          "note.open",      "note.update",
    "note.close",     "capture.list",    "capture.read",   "capture.preview",
    "capture.commit", "capture.cleanup", "surface.observe"};
constexpr std::array<std::string_view, 6> kUserMcpOperations = {"info",   "probe",   "commit",
                                                                "cancel", "discard", "configure"};
constexpr std::array<std::string_view, 4> kUserPackageOperations = {"commit", "switch", "discard",
                                                                    "inventory"};

// Exact, case-sensitive match; N is deduced, so the three tables of different lengths share it.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto candidate : names)
    if (candidate == name) return true;
  return false;
}

// Takes the key out of `holder`, which may be null or not an object; both give "protocol_error",
// as do a missing, non-string or empty key. The length is counted in bytes, and a key of exactly
// kRendererKeyLimit still passes. The result is a copy, so it outlives the input it came from.
Result<std::string> renderer_key(const Json* holder) {
  if (!holder || !holder->is_object()) return core::fail(std::string("protocol_error"));
  auto it = holder->find("idempotencyKey");
  if (it == holder->end() || !it->is_string()) return core::fail(std::string("protocol_error"));
  const auto& key = it->get_ref<const std::string&>();
  if (key.empty() || key.size() > kRendererKeyLimit)
    return core::fail(std::string("protocol_error"));
  return key;
}

Result<std::string> fresh_key() {
  auto key = core::new_uuid_v4();
  if (!key) return core::fail(std::string("random_unavailable"));
  return *key;
}

}  // namespace

// "capture.commit" carries its key at the top of the input and "action" inside the nested "action"
// object, so a repeat of either can present the same key. The other methods get a new key on each
// call.
Result<Json> RuntimeCommands::rpc(const std::string& caller, const std::string& method,
                                  Json input) const {
  if (caller != "main" || !listed(kRendererMethods, method) || renderer_authority(input))
    return core::fail(std::string("unauthorized"));
  // Starts as a failure only because Result needs a value; each branch below replaces it.
  Result<std::string> key = core::fail(std::string());
  if (method == "capture.commit") {
    key = renderer_key(&input);
  } else if (method == "action") {
    // The object test comes first because operator[] with a name throws on JSON that is neither an
    // object nor null.
    key = renderer_key(input.is_object() && input.contains("action") ? &input["action"] : nullptr);
  } else {
    key = fresh_key();
  }
  if (!key) return core::fail(key.error());
  if (method == "snapshot" && mark) mark("first_projection_request");
  // The input is moved away here, so the key has to be taken from it before this call.
  auto result = bridge->call(method, std::move(input), *key);
  // Marked only when the snapshot succeeded, whereas the request mark above is set whatever the
  // outcome.
  if (method == "snapshot" && result && mark) mark("first_current_projection");
  return result;
}

// The limit applies to the compact form of the input, in bytes, so spacing in what the page sent
// does not count. An input that cannot be written as JSON text is refused with the same word as an
// oversized one.
Result<Json> RuntimeCommands::user_mcp_command(const std::string& caller,
                                               const std::string& operation, Json input) const {
  if (caller != "main" || !listed(kUserMcpOperations, operation) || renderer_authority(input))
    return core::fail(std::string("unauthorized"));
  auto text = core::dump_compact(input);
  if (!text || text->size() > kUserMcpInputLimit) return core::fail(std::string("unauthorized"));
  // An empty route means there is no agent host to carry the operation; calling an empty
  // std::function would throw.
  if (!user_mcp) return core::fail(std::string("host_unavailable"));
  return user_mcp(operation, input);
}

Result<Json> RuntimeCommands::user_package_command(const std::string& caller,
                                                   const std::string& operation, Json input) const {
  if (caller != "main" || !listed(kUserPackageOperations, operation) || renderer_authority(input))
    return core::fail(std::string("unauthorized"));
  auto key = fresh_key();
  if (!key) return core::fail(key.error());
  // The operation is one of the four listed names, so joining it to the prefix can form only those
  // four bridge methods.
  return bridge->call("user-package." + operation, std::move(input), *key);
}

// `choose` has three outcomes: an error is passed on, an empty optional (nothing chosen) becomes
// JSON null, and a path goes on to a preview. The page supplies only the kind, never the path.
Result<Json> RuntimeCommands::user_package_pick(
    const std::string& caller, const std::string& kind,
    const std::function<Result<std::optional<std::string>>(bool folder)>& choose) const {
  if (caller != "main" || (kind != "file" && kind != "folder"))
    return core::fail(std::string("unauthorized"));
  auto chosen = choose(kind == "folder");
  if (!chosen) return core::fail(chosen.error());
  if (!*chosen) return Json(nullptr);
  const std::filesystem::path path(**chosen);
  if (path.empty()) return core::fail(std::string("USER_PACKAGE_SOURCE_INVALID"));
  struct stat info {};
  // lstat looks at the chosen entry itself, where stat would follow a link. This must precede
  // canonical(), which resolves links and would hide that the choice was one; links in parent
  // folders are still resolved there.
  if (::lstat(path.c_str(), &info) != 0)
    return core::fail(std::string("USER_PACKAGE_SOURCE_INVALID"));
  if (S_ISLNK(info.st_mode)) return core::fail(std::string("USER_PACKAGE_SOURCE_LINK"));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // The path travels as a JSON string, which has to be valid UTF-8, while a Linux file name may
  // hold other bytes.
  if (ec || !core::is_valid_utf8(canonical.string()))
    return core::fail(std::string("USER_PACKAGE_SOURCE_INVALID"));
  auto key = fresh_key();
  if (!key) return core::fail(key.error());
  return bridge->call("user-package.preview", Json{{"selectedPath", canonical.string()}}, *key);
}

namespace {

wv::CommandResult answer(const Result<Json>& result) {
  if (!result) return wv::reply_failure(result.error());
  auto text = core::dump_compact(*result);
  if (!text) return wv::reply_failure(std::string("protocol_error"));
  return wv::reply_json_text(std::move(*text));
}

// The reply is built inside the try as well, so an exception from either the work or its
// conversion becomes "host_unavailable".
template <class Work>
wv::CommandResult guarded(Work&& work) {
  try {
    return answer(work());
  } catch (...) {
    return wv::reply_failure(std::string("host_unavailable"));
  }
}

auto bridge_param() { return wv::state<VeskoBridge>("VeskoBridge"); }

// The outer Result tells a dialog that could not run from one that did; the inner optional is
// empty when the user chose nothing. Only the first path of a choice is used.
Result<std::optional<std::string>> choose_with(const wv::AppHandle& app, bool folder) {
  if (!app) return core::fail(std::string("host_unavailable"));
  wv::FileDialogOptions options;
  options.title = "添加本地技能或插件";
  if (!folder) options.filters.push_back({"技能与插件", {"md", "zip"}});
  auto choice = folder ? app->dialogs().open_folder(options) : app->dialogs().open_file(options);
  if (!choice) return core::fail(std::string("host_unavailable"));
  if (!*choice) return std::optional<std::string>();
  if ((*choice)->empty()) return core::fail(std::string("USER_PACKAGE_SOURCE_INVALID"));
  return std::optional<std::string>((*choice)->front());
}

}  // namespace

core::Status<> register_extension_commands(wv::CommandTable& table,
                                           std::function<void(std::string_view)> mark) {
  using wv::CommandMode;
  // Captures `mark` by value, and the handlers copy this lambda, because they run after
  // registration has returned. The route is left empty here; only the user MCP command fills it
  // in.
  auto commands_for = [mark](std::shared_ptr<VeskoBridge> bridge) {
    return RuntimeCommands{std::move(bridge), mark, {}};
  };
  OSTREL_TRY_VOID(table.add(wv::command(
      "vesko_rpc_v1", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("method"), wv::any_json("input")),
      [commands_for](const wv::WebviewInfo& caller, std::shared_ptr<VeskoBridge> bridge,
                     std::string method, core::Json input) {
        return guarded(
            [&] { return commands_for(bridge).rpc(caller.label, method, std::move(input)); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "vesko_user_mcp_command", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), wv::text("operation"),
                 wv::any_json("input")),
      [commands_for](const wv::WebviewInfo& caller, const wv::AppHandle& app,
                     std::shared_ptr<VeskoBridge> bridge, std::string operation, core::Json input) {
        return guarded([&] {
          auto commands = commands_for(bridge);
          // The agent host's identity goes with the request; a host still
          // being launched is waited for, and without one there is none to give.
          auto port = app ? app->state().try_get<AgentHostPort>() : nullptr;
          // The port is looked up on each call, so one that is managed after registration is still
          // found. With no port the route stays empty and the command answers "host_unavailable".
          if (port && port->user_mcp) commands.user_mcp = port->user_mcp(bridge);
          return commands.user_mcp_command(caller.label, operation, std::move(input));
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "vesko_user_package_command", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("operation"), wv::any_json("input")),
      [commands_for](const wv::WebviewInfo& caller, std::shared_ptr<VeskoBridge> bridge,
                     std::string operation, core::Json input) {
        return guarded([&] {
          return commands_for(bridge).user_package_command(caller.label, operation,
                                                           std::move(input));
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "vesko_user_package_pick", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), wv::text("kind")),
      [commands_for](const wv::WebviewInfo& caller, wv::AppHandle app,
                     std::shared_ptr<VeskoBridge> bridge, std::string kind) {
        // Capturing by reference is sound because guarded runs the work, dialog included, before
        // the handler returns.
        return guarded([&] {
          return commands_for(bridge).user_package_pick(
              caller.label, kind, [&](bool folder) { return choose_with(app, folder); });
        });
      })));
  return {};
}

}  // namespace ostrel::desktop::extension
