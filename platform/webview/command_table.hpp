#pragma once
// The command table: one row per IPC command (name, mode, declared
// parameters, body). Each subsystem adds its rows from its own module; the
// table is frozen once the dispatcher holds it. Names match exactly.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/command_params.hpp"
#include "platform/webview/executor.hpp"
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

// The reply of a row that may answer after its body returned. Copies share
// one reply: the first sent wins, from any thread; when the last copy goes
// unanswered the invocation gets kNoReplyText. Its sink is the invocation's
// own, so the answer reaches the page (or driver) that asked and no other,
// even when that window has closed meanwhile.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  explicit ReplyHandle(Resolver resolver)
      : resolver_(std::make_shared<Resolver>(std::move(resolver))) {}

  // True when this call sent the reply.
  bool reply(CommandResult result) const {
    return resolver_ && resolver_->reply(std::move(result));
  }
  bool replied() const { return !resolver_ || resolver_->replied(); }

 private:
  std::shared_ptr<Resolver> resolver_;
};

struct CommandSpec {
  std::string name;
  CommandMode mode = CommandMode::async;
  // Decodes the declared parameters and runs the body.
  std::function<CommandResult(CallContext& ctx)> body;
  std::vector<ParamInfo> params;
  // Set instead of body for a row that answers through its reply handle,
  // at once or later from another thread: a body waiting for something
  // (a lock, another process) keeps the handle and frees its thread.
  std::function<void(CallContext& ctx, ReplyHandle reply)> deferred_body;
  // Where an asynchronous row runs, decoding included, when not on the
  // dispatcher's pool (a background lane, say); unset for the pool.
  std::shared_ptr<Executor> executor;
};

template <class... P>
std::tuple<P...> params(P... p) {
  return std::tuple<P...>(std::move(p)...);
}

namespace detail {
template <class Tuple, std::size_t... I>
auto decode_all([[maybe_unused]] CallContext& ctx, [[maybe_unused]] const Tuple& declared,
                std::index_sequence<I...>)
    -> core::Result<std::tuple<typename std::tuple_element_t<I, Tuple>::value_type...>> {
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
  return std::tuple<typename std::tuple_element_t<I, Tuple>::value_type...>(
      std::move(*std::get<I>(values))...);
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
    auto values = detail::decode_all(ctx, declared, std::index_sequence_for<P...>{});
    if (!values) return CommandResult(core::fail(std::move(values).error()));
    return CommandResult(std::apply(body, std::move(*values)));
  };
  return spec;
}

// A row whose body receives its reply handle first, then the decoded
// parameters; a decoding failure is answered without calling the body.
template <class... P, class Body>
CommandSpec deferred_command(std::string name, CommandMode mode, std::tuple<P...> declared,
                             Body body) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.mode = mode;
  std::apply([&](const auto&... p) { spec.params = {p.info()...}; }, declared);
  spec.deferred_body = [declared = std::move(declared), body = std::move(body)](CallContext& ctx,
                                                                                ReplyHandle reply) {
    auto values = detail::decode_all(ctx, declared, std::index_sequence_for<P...>{});
    if (!values) {
      reply.reply(core::fail(std::move(values).error()));
      return;
    }
    std::apply([&](auto&&... v) { body(std::move(reply), std::move(v)...); }, std::move(*values));
  };
  return spec;
}

class CommandTable {
 public:
  // Refuses a name outside 8 to 40 bytes or not lower-case snake_case, a
  // name already present, and a row without exactly one of the two bodies.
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
