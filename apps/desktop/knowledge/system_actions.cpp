/*
 * Registers three commands that reveal a vault item, copy its path or open it with the system.
 * Each runs through gesture(), which checks the caller, works out the target text and only then
 * passes it to the step that touches the desktop. Success is answered with a small receipt, and
 * failures are sent in the same form as the vault's own errors.
 */
#include "apps/desktop/knowledge/system_actions.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "apps/desktop/knowledge/vault_gestures.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
using wv::CommandMode;

namespace {

// For recent id "v1" and flag "copied" this gives {"recentId":"v1","copied":true}; the ordered
// object keeps the id first.
core::OrderedJson receipt(const std::string& recent_id, std::string_view flag) {
  core::OrderedJson out = core::OrderedJson::object();
  out["recentId"] = recent_id;
  out[std::string(flag)] = true;
  return out;
}

// Wraps a desktop failure as a VaultFailure, so the webview gets the same shape as for a store
// error; the two optional fields stay empty.
wv::CommandResult store_failure(kb::StoreErrorCode code, std::string_view message) {
  return failure_reply(VaultFailure{code, std::string(message), std::nullopt, std::nullopt});
}

// Compares the last eight characters without regard to ASCII case. "Notes.DESKTOP" has 13, so the
// comparison starts at index 5, where the dot matches and 'D' is folded to 'd'.
bool has_desktop_suffix(std::string_view path) {
  constexpr std::string_view kSuffix = ".desktop";
  // Without this check the subtraction below would wrap around for a path shorter than the suffix.
  if (path.size() < kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    const char c = path[path.size() - kSuffix.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kSuffix[i]) return false;
  }
  return true;
}

// With a null buffer realpath allocates the result itself, so the unique_ptr must release it with
// free. Gives nullopt when the path does not exist or cannot be resolved.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Runs `body` (a VaultResult of the target text) with the frame's checks.
template <class Body, class Hand>
wv::CommandResult gesture(const wv::WebviewInfo& caller, Body&& body, Hand&& hand) {
  // The check comes first, so another webview causes neither a registry lookup nor a desktop call.
  if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
  // The try covers both steps, so an exception from the lookup or from the desktop call becomes a
  // host-unavailable reply instead of leaving the command.
  try {
    auto target = body();
    if (!target) return failure_reply(target.error());
    return hand(*target);
  } catch (...) {
    return wv::reply_failure(std::string(kHostUnavailable));
  }
}

}  // namespace

// The name is tested before the file status, so a ".desktop" path is refused even when it has no
// execute bit or cannot be read. stat follows links, so a link called "a.txt" that leads to an
// executable is caught by its target's mode.
bool runs_code(const char* path) {
  if (has_desktop_suffix(path)) return true;
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  // Folders normally carry execute bits as well, as permission to enter them; the regular-file
  // test keeps them openable.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

core::Status<> register_system_actions(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(
      wv::command("knowledge_reveal_vault", CommandMode::async,
                  wv::params(wv::plain_window(), wv::app(), vaults_param(), wv::text("recentId"),
                             wv::optional(wv::text("relPath"))),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Vaults vaults,
                     std::string recent_id, std::optional<std::string> rel_path) {
                    return gesture(
                        caller, [&] { return gesture_target(*vaults, recent_id, rel_path); },
                        [&](const std::string& target) {
                          constexpr std::string_view kFailed =
                              "the system file manager could not be asked to show this vault";
                          // The file manager is given the path with links resolved. A target that
                          // no longer exists fails here with the same message as a refused
                          // request.
                          auto real = canonical(target);
                          if (!real || !app->opener().reveal_path(*real))
                            return store_failure(kb::StoreErrorCode::Internal, kFailed);
                          return wv::reply_json(receipt(recent_id, "revealed"));
                        });
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_copy_path", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), vaults_param(), wv::text("recentId"),
                 wv::text("relPath"), wv::boolean("absolute")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Vaults vaults,
         std::string recent_id, std::string rel_path, bool absolute) {
        // The absolute flag is handled by copy_path_text; the text it returns goes to the
        // clipboard unchanged.
        return gesture(
            caller, [&] { return copy_path_text(*vaults, recent_id, rel_path, absolute); },
            [&](const std::string& text) {
              if (!app->clipboard().write_text(text))
                return store_failure(kb::StoreErrorCode::WriteFailed,
                                     "the system clipboard refused the text");
              return wv::reply_json(receipt(recent_id, "copied"));
            });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_system_open", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), vaults_param(), wv::text("recentId"),
                 wv::optional(wv::text("relPath"))),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Vaults vaults,
         std::string recent_id, std::optional<std::string> rel_path) {
        return gesture(
            caller, [&] { return gesture_target(*vaults, recent_id, rel_path); },
            [&](const std::string& target) {
              // Must stay ahead of the opener call, which would start the handler at once. The
              // refusal has its own Protected code, unlike the Internal code of a failed open.
              if (runs_code(target.c_str()))
                return store_failure(kb::StoreErrorCode::Protected, kLauncherRefused);
              if (!app->opener().open_path(core::utf8_lossy(target))) {
                return store_failure(kb::StoreErrorCode::Internal,
                                     "the default application could not be asked to open this "
                                     "entry");
              }
              return wv::reply_json(receipt(recent_id, "opened"));
            });
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
