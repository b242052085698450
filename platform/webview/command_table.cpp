/*
 * Holds the rows the dispatcher looks up by command name. Adding a row checks it first, so a
 * stored row has a well-formed unique name and exactly one body, and later code can rely on that
 * without checking again. Lookup and listing hand out pointers and views into the stored rows
 * rather than copies.
 */
#include "platform/webview/command_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::webview {
namespace {

// The first character must be a letter, so `open_file2` passes while `_open_file` and `2nd_window`
// do not. The empty test comes first because front() on an empty view is undefined.
bool snake_case(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

core::Status<> CommandTable::add(CommandSpec spec) {
  if (spec.name.size() < kCommandNameMinBytes || spec.name.size() > kCommandNameMaxBytes) {
    return core::fail(fmt::format("command name `{}` must be {} to {} bytes", spec.name,
                                  kCommandNameMinBytes, kCommandNameMaxBytes));
  }
  if (!snake_case(spec.name)) {
    return core::fail(fmt::format("command name `{}` is not lower-case snake_case", spec.name));
  }
  if (!spec.body && !spec.deferred_body) {
    return core::fail(fmt::format("command `{}` has no body", spec.name));
  }
  if (spec.body && spec.deferred_body) {
    return core::fail(fmt::format("command `{}` has two bodies", spec.name));
  }
  // Dispatch runs a synchronous row before it looks at any executor, so one named here would be
  // silently ignored.
  if (spec.executor && spec.mode == CommandMode::sync) {
    return core::fail(fmt::format("synchronous command `{}` names an executor", spec.name));
  }
  // try_emplace leaves spec untouched when the name is taken, so the error
  // can still name it.
  std::string name = spec.name;
  if (!rows_.try_emplace(name, std::move(spec)).second) {
    return core::fail(fmt::format("command `{}` is already registered", name));
  }
  return {};
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  // No stored name has such a length, so the answer is known without hashing the string.
  if (name.size() < kCommandNameMinBytes || name.size() > kCommandNameMaxBytes) return nullptr;
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(rows_.size());
  for (const auto& [name, spec] : rows_) out.push_back(name);
  // The map's own order is unspecified; sorting makes the listing repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ostrel::webview
