/*
 * Formats the failure text that StateRegistry::get answers when a type has neither a value nor a
 * withdrawal reason.
 */
#include "platform/webview/managed_state.hpp"

#include <fmt/format.h>

namespace ostrel::webview {

std::string state_not_managed_text(std::string_view type_name, std::string_view command) {
  return fmt::format("state `{}` is not managed (needed by command `{}`)", type_name, command);
}

}  // namespace ostrel::webview
