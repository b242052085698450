/*
 * Connects the verifier's job functions to the webview layer in both directions. Installing adds
 * the commands, which pass on the caller's label and turn the outcome into a reply, and wraps the
 * navigation guard. Serving hands a host request to the verifier together with two callbacks that
 * create and close windows. The page in such a window then comes back in through the commands
 * while the serving thread waits.
 */
#include "apps/desktop/tasks/tabra_verifier_commands.hpp"

#include "apps/desktop/tasks/tabra_verifier.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace wv = ostrel::webview;
namespace verifier = tabra_verifier;

wv::CommandResult answer(const core::Result<core::Json>& result) {
  if (!result) return wv::reply_failure(result.error());
  auto text = core::dump_compact(*result);
  // A value that cannot be written as JSON text is answered as a failure instead of a broken
  // reply.
  if (!text) return wv::reply_failure(std::string("protocol_error"));
  return wv::reply_json_text(std::move(*text));
}

wv::CommandResult done(const core::Status<>& status) {
  if (!status) return wv::reply_failure(status.error());
  // Success carries no value, so the page receives a JSON null.
  return wv::reply_json_text("null");
}

}  // namespace

core::Status<> install_verifier(Installation& installation) {
  auto& table = installation.commands;
  OSTREL_TRY_VOID(
      table.add(wv::command("tabra_verifier_take", wv::CommandMode::sync, wv::params(wv::window()),
                            [](const wv::WebviewInfo& caller) -> wv::CommandResult {
                              return answer(verifier::take(caller.label));
                            })));
  OSTREL_TRY_VOID(table.add(
      wv::command("tabra_verifier_progress", wv::CommandMode::sync,
                  wv::params(wv::window(), wv::text("stage"), wv::optional(wv::any_json("facts")),
                             wv::optional(wv::f64("senderElapsedMs"))),
                  [](const wv::WebviewInfo& caller, std::string stage,
                     std::optional<core::Json> facts, std::optional<double>) -> wv::CommandResult {
                    // An explicit JSON null counts as no facts, so the verifier has one form of
                    // absence to handle.
                    if (facts && facts->is_null()) facts.reset();
                    return done(verifier::progress(caller.label, stage, facts));
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("tabra_verifier_complete", wv::CommandMode::sync,
                  wv::params(wv::window(), wv::any_json("result")),
                  [](const wv::WebviewInfo& caller, core::Json result) -> wv::CommandResult {
                    return done(verifier::complete(caller.label, result));
                  })));
  // A verifier window shows its page and nothing else; other windows keep
  // the guard installed before.
  installation.spec.allow_navigation = [previous = installation.spec.allow_navigation](
                                           const wv::WebviewInfo& webview, std::string_view url) {
    // The label decides first: for a verifier window the earlier guard is not asked, so it cannot
    // allow the page anything more.
    if (verifier::is_verifier_label(webview.label)) return verifier::navigation_allowed(url);
    // With no earlier guard, every other window is refused.
    return previous ? previous(webview, url) : false;
  };
  return {};
}

core::Result<core::Json> serve_tabra_visual(std::weak_ptr<wv::Application> weak,
                                            const core::Json& request) {
  // Answers early when the application is already gone; the callbacks lock it again because it may
  // end while the request runs.
  if (weak.expired()) return core::fail(std::string("visual_verifier_unavailable"));
  verifier::WindowPort windows;
  windows.open = [weak](const std::string& label) -> core::Status<> {
    auto held = weak.lock();
    if (!held) return core::fail(std::string("visual_verifier_unavailable"));
    wv::WindowConfig config;
    config.label = label;
    config.entry = std::string(verifier::kPage);
    config.title = "Ostrel visual verifier";
    config.width = 1000;
    config.height = 1200;
    config.visible = false;
    config.center = false;
    config.file_drops = false;
    return held->create_window(config);
  };
  windows.close = [weak](const std::string& label) {
    // The port's close returns nothing, so a failed close is dropped; with the application gone
    // there is nothing to close.
    if (auto held = weak.lock()) (void)held->close_window(label);
  };
  try {
    return verifier::request(windows, request);
  } catch (...) {
    // An exception is answered with the same code as a missing application, so the caller handles
    // a failed result and no throw.
    return core::fail(std::string("visual_verifier_unavailable"));
  }
}

}  // namespace ostrel::desktop::tasks
