/*
 * Binds two webview commands to the task code that carries them out, and turns what that code
 * returns into a reply. The conversion handler checks the request, then gives conversion_export a
 * bundle of callbacks that look up the application and its services at call time. The craft
 * handler fetches the vault and ledger services from the application state itself. In both, an
 * exception raised while saving ends as a fixed failure code and does not leave the handler.
 */
#include "apps/desktop/tasks/delivery_commands.hpp"

#include "apps/desktop/ports/agent_host.hpp"
#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "apps/desktop/ports/tabra_runtime.hpp"
#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/conversion_export.hpp"
#include "apps/desktop/tasks/craft_bridge.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_params.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace wv = ostrel::webview;

constexpr std::string_view kHostUnavailable = "CONVERSION_HOST_UNAVAILABLE";

// The callbacks hold the application weakly and lock it afresh on each call, so a bundle that
// outlives the application does not keep it alive, and a late call answers an error code.
// ports.write differs: it needs no application, just its own copy of the writer.
ConversionPorts conversion_ports(const wv::AppHandle& app, const ConversionWriter& write) {
  std::weak_ptr<wv::Application> weak = app;
  // A closed application and a missing TabraPermits service both come out as null here, so the
  // three callbacks that use it have one test to make, and each picks the code it answers with.
  auto runtime = [weak]() -> std::shared_ptr<TabraPermits> {
    auto held = weak.lock();
    return held ? held->state().try_get<TabraPermits>() : nullptr;
  };
  ConversionPorts ports;
  ports.authorize = [runtime]() -> core::Result<std::string> {
    auto bridge = runtime();
    if (!bridge) return code("CONVERSION_UNAVAILABLE");
    return bridge->authorize_conversion();
  };
  ports.exchange = [weak](const std::string& method,
                          const core::Json& input) -> core::Result<core::Json> {
    auto held = weak.lock();
    auto host = held ? held->state().try_get<AgentHostExchange>() : nullptr;
    if (!host) return code("host_unavailable");
    return host->exchange(method, input);
  };
  ports.save_dialog =
      [weak](const wv::FileDialogOptions& options) -> core::Result<wv::DialogChoice> {
    auto held = weak.lock();
    if (!held) return code(kHostUnavailable);
    auto chosen = held->dialogs().save_file(options);
    // The dialog's own error is dropped for the shared code, so conversion_export cannot tell a
    // dialog failure from a closed application.
    if (!chosen) return code(kHostUnavailable);
    return std::move(*chosen);
  };
  ports.acquire_permit = [runtime](const std::string& fence) -> core::Result<std::string> {
    auto bridge = runtime();
    if (!bridge) return code("tabra_capability_unavailable");
    return bridge->acquire_tabra_permit(fence);
  };
  ports.release_permit = [runtime](const std::string& permit) -> core::Status<> {
    auto bridge = runtime();
    if (!bridge) return code("tabra_capability_unavailable");
    return bridge->release_tabra_permit(permit);
  };
  ports.write = [write](const std::string& path, const std::vector<std::uint8_t>& bytes) {
    return write(std::filesystem::path(path), bytes);
  };
  return ports;
}

}  // namespace

// The writer moves into the first handler and serves each later call, which is why
// conversion_ports copies it instead of moving it on. A failed first registration returns at once,
// and the second command is then not added.
core::Status<> register_delivery_commands(wv::CommandTable& table, ConversionWriter write) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "conversion_export", wv::CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::any_json("source"), wv::text("target")),
      [write = std::move(write)](const wv::WebviewInfo& caller, const wv::AppHandle& app,
                                 core::Json source, std::string target) -> wv::CommandResult {
        // Runs before any port exists, so a refused window label, source or target opens no dialog
        // and takes no permit. The check's own error goes back unchanged.
        if (auto checked = check_conversion_request(caller.label, source, target); !checked)
          return wv::reply_failure(checked.error());
        try {
          auto result = conversion_export(conversion_ports(app, write), source, target);
          if (!result) return wv::reply_failure(result.error());
          auto text = core::dump_compact(*result);
          if (!text) return wv::reply_failure(std::string(kHostUnavailable));
          return wv::reply_json_text(std::move(*text));
        } catch (...) {
          return wv::reply_failure(std::string(kHostUnavailable));
        }
      })));
  return table.add(wv::command("craft_save_delivery", wv::CommandMode::async,
                               wv::params(wv::window(), wv::app(),
                                          wv::record<craft_bridge::CraftSaveCommand>(
                                              "command", craft_bridge::decode_command)),
                               [](const wv::WebviewInfo& caller, const wv::AppHandle& app,
                                  craft_bridge::CraftSaveCommand command) -> wv::CommandResult {
                                 // The label must equal "main" exactly: a caller labelled "main-2"
                                 // gets "unauthorized" before the vaults or the ledger are looked
                                 // up.
                                 if (caller.label != "main")
                                   return wv::reply_failure(std::string("unauthorized"));
                                 try {
                                   auto vaults = app->state().try_get<VaultDocuments>();
                                   auto ledger = app->state().try_get<ReaderOutputLedger>();
                                   // One missing service is enough to stop before the save starts.
                                   // The code is the same as for an exception below, so the caller
                                   // learns that there is no receipt but not why.
                                   if (!vaults || !ledger)
                                     return wv::reply_failure(std::string("craft_save_unknown"));
                                   auto receipt = craft_bridge::save(*vaults, *ledger, command);
                                   if (!receipt) return wv::reply_failure(receipt.error());
                                   return wv::reply_json(receipt->to_json());
                                 } catch (...) {
                                   return wv::reply_failure(std::string("craft_save_unknown"));
                                 }
                               }));
}

}  // namespace ostrel::desktop::tasks
