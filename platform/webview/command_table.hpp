#pragma once
// The command table: one row per IPC command (name, mode, declared
// parameters, body). Each subsystem adds its rows from its own module; the
// table is frozen once the dispatcher holds it. Names match exactly.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/command_params.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::webview {

// Synchronous bodies run on the delivering (main) thread and must be short;
// asynchronous ones never run there.
enum class CommandMode { sync, async };

using CommandResult = InvokeReply;

inline CommandResult reply_json(core::OrderedJson value) { return ReplyValue(std::move(value)); }
inline CommandResult reply_null() { return ReplyValue(core::OrderedJson(nullptr)); }
inline CommandResult reply_bytes(Bytes bytes) { return ReplyValue(RawBytes{std::move(bytes)}); }
inline CommandResult reply_json_text(std::string text) {
  return ReplyValue(JsonText{std::move(text)});
}
inline CommandResult reply_failure(std::string failure) { return core::fail(std::move(failure)); }

inline constexpr std::size_t kCommandNameMinBytes = 8;
inline constexpr std::size_t kCommandNameMaxBytes = 40;

struct CommandSpec {
  std::string name;
  CommandMode mode = CommandMode::async;
  // Decodes the declared parameters and runs the body.
  std::function<CommandResult(CallContext& ctx)> body;
  std::vector<ParamInfo> params;
};

template <class... P>
std::tuple<P...> params(P... p) {
  return std::tuple<P...>(std::move(p)...);
}

namespace detail {
template <class Tuple, class Body, std::size_t... I>
CommandResult decode_and_call([[maybe_unused]] CallContext& ctx,
                              [[maybe_unused]] const Tuple& declared, const Body& body,
                              std::index_sequence<I...>) {
  [[maybe_unused]] std::tuple<std::optional<typename std::tuple_element_t<I, Tuple>::value_type>...>
      values;
  [[maybe_unused]] std::optional<std::string> failure;
  [[maybe_unused]] auto step = [&](auto& slot, const auto& param) {
    if (failure) return;
    auto decoded = param.decode(ctx);
    if (decoded) {
      slot.emplace(std::move(*decoded));
    } else {
      failure = std::move(decoded).error();
    }
  };
  (step(std::get<I>(values), std::get<I>(declared)), ...);
  if (failure) return core::fail(std::move(*failure));
  return body(std::move(*std::get<I>(values))...);
}
}  // namespace detail

// A row whose body receives the decoded parameters, in declaration order.
template <class... P, class Body>
CommandSpec command(std::string name, CommandMode mode, std::tuple<P...> declared, Body body) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.mode = mode;
  std::apply([&](const auto&... p) { spec.params = {p.info()...}; }, declared);
  spec.body = [declared = std::move(declared), body = std::move(body)](CallContext& ctx) {
    return detail::decode_and_call(ctx, declared, body, std::index_sequence_for<P...>{});
  };
  return spec;
}

class CommandTable {
 public:
  // Refuses a name outside 8 to 40 bytes or not lower-case snake_case, a
  // name already present, and a row without a body.
  core::Status<> add(CommandSpec spec);

  // Exact, case-sensitive match; allocates nothing.
  const CommandSpec* find(std::string_view name) const;

  std::size_t size() const { return rows_.size(); }
  std::vector<std::string_view> names() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandSpec, NameHash, std::equal_to<>> rows_;
};

}  // namespace ostrel::webview
