/*
 * Registers the account commands in the command table and connects the session's change
 * announcements to an application event. Commands that answer from what they have at hand run as
 * plain rows, while those that may wait for the session lock are deferred rows and answer through
 * a copied reply handle, on the calling thread or later on another. The deferred rows and the
 * start hook share one AccountNative through shared_ptr, so the session outlives this function for
 * as long as a row, the hook or a pending operation holds it.
 */
#include "apps/desktop/accounts/account_install.hpp"

#include <memory>

#include "apps/desktop/accounts/account_avatar.hpp"
#include "apps/desktop/accounts/account_flows.hpp"
#include "apps/desktop/accounts/account_proxy.hpp"
#include "apps/desktop/accounts/session_commands.hpp"
#include "apps/desktop/shell/app_paths.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::accounts {
namespace {

namespace wv = ostrel::webview;
using wv::CommandMode;

constexpr const char* kMainWindow = "main";

wv::CommandResult refused() { return wv::reply_failure(std::string(kUnauthorized)); }

// The error text goes to the UI unchanged, so the codes returned by the proxy and the flows are
// part of what the UI sees.
wv::CommandResult json_reply(core::Result<core::OrderedJson> result) {
  if (!result) return wv::reply_failure(std::move(result).error());
  return wv::reply_json(std::move(*result));
}

// Runs the body for the main window only; anything thrown answers the
// service's unavailability rather than ending the program.
template <class Body>
wv::CommandResult guarded(const wv::WebviewInfo& caller, Body&& body) {
  // The label is compared before the body is called, so another window causes no work and learns
  // nothing but the refusal.
  if (caller.label != kMainWindow) return refused();
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return wv::reply_failure(std::string(kServiceUnavailable));
  }
}

// An absent argument arrives as nullopt and not as a decoding error; resource() then answers it
// with the environment mismatch code.
auto expected_environment() { return wv::optional(wv::text("expectedEnvironment")); }

// A deferred row's start for the main window only: the operation answers
// through `reply` when it ends, having waited for the session lock without
// a thread of its own. Anything thrown before it waits answers the
// service's unavailability.
template <class Start>
void start_guarded(const wv::ReplyHandle& reply, const wv::WebviewInfo& caller, Start&& start) {
  if (caller.label != kMainWindow) {
    reply.reply(refused());
    return;
  }
  try {
    std::forward<Start>(start)();
  } catch (...) {
    reply.reply(wv::reply_failure(std::string(kServiceUnavailable)));
  }
}

// The operation's result as the reply; the session stays alive while an
// operation waits for its lock.
JsonDone json_answer(const wv::ReplyHandle& reply, std::shared_ptr<AccountNative> native) {
  // The closure owns copies of the reply handle and the session pointer, because it may run on a
  // pool thread after the row's own parameters are gone.
  return [reply, native = std::move(native)](core::Result<core::OrderedJson> result) {
    reply.reply(json_reply(std::move(result)));
  };
}

}  // namespace

// Rows are added one by one and the first failure returns at once; rows added before it are not
// taken out again here.
core::Status<> install_accounts(Installation& installation) {
  auto native = std::make_shared<AccountNative>(std::string(kAppIdentifier), installation.pool);
  auto& table = installation.commands;

  OSTREL_TRY_VOID(table.add(wv::command(
      "account_runtime_enabled", CommandMode::sync,
      wv::params(wv::plain_window(), expected_environment()),
      [](const wv::WebviewInfo& caller, std::optional<std::string> expected) {
        return guarded(caller, [&] { return wv::reply_json(account_runtime_enabled(expected)); });
      })));

  // Past the window check this always answers kSignInFormRequired. The environment argument is
  // still declared, so the call keeps the same shape as the runtime check.
  OSTREL_TRY_VOID(table.add(wv::command(
      "account_auth_sign_in", CommandMode::async,
      wv::params(wv::plain_window(), expected_environment()),
      [](const wv::WebviewInfo& caller, std::optional<std::string> /*unused*/) {
        return guarded(caller, [] { return wv::reply_failure(std::string(kSignInFormRequired)); });
      })));

  OSTREL_TRY_VOID(table.add(wv::deferred_command(
      "account_auth_sign_out", CommandMode::async, wv::params(wv::plain_window()),
      [native](wv::ReplyHandle reply, const wv::WebviewInfo& caller) {
        start_guarded(reply, caller, [&] {
          // Capturing native by value keeps the session alive until the callback has run. Success
          // answers null, because the UI needs only the outcome.
          sign_out(*native, [reply, native](core::Status<std::string> done) {
            reply.reply(done ? wv::reply_null() : wv::reply_failure(std::move(done).error()));
          });
        });
      })));

  OSTREL_TRY_VOID(
      table.add(wv::command("account_auth_open_profile", CommandMode::sync,
                            wv::params(wv::plain_window()), [](const wv::WebviewInfo& caller) {
                              return guarded(caller, [] {
                                return wv::reply_failure(std::string(kAccountCenterRequired));
                              });
                            })));

  // There is no pending sign-in to cancel here, so the main window gets a plain false rather than
  // an error.
  OSTREL_TRY_VOID(
      table.add(wv::command("account_auth_cancel_sign_in", CommandMode::sync,
                            wv::params(wv::plain_window()), [](const wv::WebviewInfo& caller) {
                              return guarded(caller, [] { return wv::reply_json(false); });
                            })));

  OSTREL_TRY_VOID(table.add(wv::deferred_command(
      "account_api", CommandMode::async,
      wv::params(wv::plain_window(), wv::record<ApiRequest>("request", decode_api_request),
                 expected_environment()),
      [native](wv::ReplyHandle reply, const wv::WebviewInfo& caller, ApiRequest request,
               std::optional<std::string> expected) {
        // Capturing by reference is sound because start_guarded calls the lambda before this row
        // returns. resource() moves what it needs later into its own closure.
        start_guarded(reply, caller,
                      [&] { resource(*native, request, expected, json_answer(reply, native)); });
      })));

  OSTREL_TRY_VOID(table.add(wv::deferred_command(
      "account_native_auth", CommandMode::async,
      wv::params(wv::plain_window(),
                 wv::record<NativeAuthRequest>("request", decode_native_auth_request),
                 expected_environment()),
      [native](wv::ReplyHandle reply, const wv::WebviewInfo& caller, NativeAuthRequest request,
               std::optional<std::string> expected) {
        start_guarded(reply, caller, [&] {
          // The request is handed over by move, so nothing after this call in the row may read it.
          native_auth(*native, std::move(request), expected, json_answer(reply, native));
        });
      })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "account_avatar_pick", CommandMode::async, wv::params(wv::plain_window(), wv::app()),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app) {
        // The check and the catch are written out instead of using guarded(), because an exception
        // here must answer kInvalidAvatar and not the service's unavailability.
        if (caller.label != kMainWindow) return refused();
        try {
          return json_reply(pick_avatar(app->dialogs()));
        } catch (...) {
          return wv::reply_failure(std::string(kInvalidAvatar));
        }
      })));

  // The announcer needs the running application, which does not exist while commands are being
  // installed, so it is set from a start hook.
  installation.start.emplace_back([native](const wv::AppHandle& app) -> core::Status<> {
    // The session stores the announcer, so a strong handle here would let the session keep the
    // application alive. With the weak one, an announcement after the application has ended does
    // nothing.
    std::weak_ptr<wv::Application> weak = app;
    native->set_announcer([weak](std::uint64_t revision) {
      if (auto strong = weak.lock()) {
        core::OrderedJson payload = core::OrderedJson::object();
        // The number is the one AccountNative::changed() has just produced; revision 8 goes out as
        // {"revision":8}.
        payload["revision"] = revision;
        (void)strong->emit(kAccessContextEvent, payload);
      }
    });
    return {};
  });
  return {};
}

}  // namespace ostrel::desktop::accounts
