#pragma once
// Typed parameters of IPC commands. A command declares its parameters in
// order, context parameters first (calling window, application handle,
// managed state), then payload parameters keyed by name; the dispatcher
// decodes them in that order, stops at the first failure, and calls the body
// with the decoded values:
//
//   table.add(command("open_external_url", CommandMode::sync,
//                     params(window(), text("url")),
//                     [](const WebviewInfo& caller, std::string url) -> CommandResult {...}));
//
// Failure texts name the key and the command, never the offending value.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/json_bytes.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::webview {

// Failure texts of decoding.
// "invalid args `{key}` for command `{name}`: "
std::string invalid_args_prefix(std::string_view key, std::string_view command);
// "... command {name} missing required key {key}"
std::string missing_key_text(std::string_view key, std::string_view command);
// "... command {name} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view key, std::string_view command);
// "command `{name}` needs a webview window, but the calling webview is not a webview window"
std::string not_webview_window_text(std::string_view command);

// Decoding state of one invocation: the payload is parsed once, at the first
// payload parameter, with the core parser's nesting limit and duplicate-key
// refusal. A text parameter moves its string out of the parsed payload rather
// than copying it (a note's text is most of a save's payload); a key asked
// for again after its value was taken is found intact, from a fresh parse.
class CallContext {
 public:
  explicit CallContext(const Invocation& invocation) : invocation_(invocation) {}

  std::string_view command() const { return invocation_.command; }
  const WebviewInfo& caller() const { return invocation_.caller; }
  const AppHandle& app() const { return invocation_.app; }

  // The payload member named key, nullptr when absent (or when the payload
  // is not an object); the full failure text for a bytes payload or a
  // payload that does not parse.
  core::Result<const core::Json*> member(std::string_view key);
  // As member, for a reader that moves the value out of the payload.
  core::Result<core::Json*> take_member(std::string_view key);
  // The byte array named key, streamed from the payload text straight into
  // bytes when the payload is not parsed yet (files of tens of MiB arrive
  // this way, and a DOM holds some 16 bytes per element); none when absent.
  // Failures are the full "invalid args" texts of the byte_list reader; an
  // array longer than max_bytes fails without reading further.
  core::Result<std::optional<Bytes>> take_bytes(std::string_view key, std::size_t max_bytes);

 private:
  core::Result<core::Json*> find(std::string_view key);

  const Invocation& invocation_;
  std::vector<std::string> taken_;
  bool parsed_ = false;
  core::Json root_;
  std::optional<std::string> parse_error_;
};

// Declared parameter, for listings and documentation.
struct ParamInfo {
  enum class Source { window, plain_window, app, state, payload };
  Source source = Source::payload;
  std::string name;  // payload key, or the state's type name
  std::string type;  // "text", "u64", ... ("" for context parameters)
  bool optional = false;
};

// Reads one JSON value as T; the error is the reader's description of the
// mismatch (no value echoed), e.g. "invalid type: integer, expected a string".
template <class T>
using JsonReader = std::function<core::Result<T>(const core::Json& value)>;
// The same, free to move from value; same errors.
template <class T>
using JsonTaker = core::Result<T> (*)(core::Json& value);

namespace readers {
core::Result<std::string> text(const core::Json& value);
// As text, moving the string out of value.
core::Result<std::string> take_text(core::Json& value);
core::Result<std::uint64_t> u64(const core::Json& value);
core::Result<double> f64(const core::Json& value);
core::Result<bool> boolean(const core::Json& value);
core::Result<Bytes> byte_list(const core::Json& value);
core::Result<std::vector<std::string>> text_list(const core::Json& value);
core::Result<core::Json> any_json(const core::Json& value);
// "null", "boolean", "integer", "floating-point number", "string", "array", "object"
std::string_view json_kind(const core::Json& value);
}  // namespace readers

// ---- context parameters -------------------------------------------------

// The sending webview, which must be a webview window.
struct WindowParam {
  using value_type = WebviewInfo;
  ParamInfo info() const { return {ParamInfo::Source::window, "window", "", false}; }
  core::Result<WebviewInfo> decode(CallContext& ctx) const;
};

// The sending webview and the window that holds it, whatever its kind.
struct PlainWindowParam {
  using value_type = WebviewInfo;
  ParamInfo info() const { return {ParamInfo::Source::plain_window, "window", "", false}; }
  core::Result<WebviewInfo> decode(CallContext& ctx) const { return ctx.caller(); }
};

struct AppParam {
  using value_type = AppHandle;
  ParamInfo info() const { return {ParamInfo::Source::app, "app", "", false}; }
  core::Result<AppHandle> decode(CallContext& ctx) const { return ctx.app(); }
};

template <class T>
struct StateParam {
  using value_type = std::shared_ptr<T>;
  std::string type_name;
  ParamInfo info() const { return {ParamInfo::Source::state, type_name, "", false}; }
  core::Result<std::shared_ptr<T>> decode(CallContext& ctx) const {
    if (!ctx.app()) return core::fail(state_not_managed_text(type_name, ctx.command()));
    return ctx.app()->state().template get<T>(type_name, ctx.command());
  }
};

// ---- payload parameters -------------------------------------------------

template <class T>
struct PayloadParam {
  using value_type = T;
  std::string key;
  std::string type;
  JsonReader<T> read;
  JsonTaker<T> take = nullptr;  // used instead of read when set

  ParamInfo info() const { return {ParamInfo::Source::payload, key, type, false}; }
  core::Result<T> decode(CallContext& ctx) const {
    return visit(ctx, [&](auto* member) -> core::Result<T> {
      if (member == nullptr) return core::fail(missing_key_text(key, ctx.command()));
      return value_of(ctx, *member);
    });
  }

  // Calls f with the member (nullptr when absent): mutable when it is taken.
  template <class F>
  auto visit(CallContext& ctx, F&& f) const
      -> decltype(f(static_cast<const core::Json*>(nullptr))) {
    if (take != nullptr) {
      auto member = ctx.take_member(key);
      if (!member) return core::fail(std::move(member).error());
      return f(*member);
    }
    auto member = ctx.member(key);
    if (!member) return core::fail(std::move(member).error());
    return f(*member);
  }
  core::Result<T> value_of(CallContext& ctx, const core::Json& member) const {
    return prefixed(ctx, read(member));
  }
  core::Result<T> value_of(CallContext& ctx, core::Json& member) const {
    return prefixed(ctx, take(member));
  }
  core::Result<T> prefixed(CallContext& ctx, core::Result<T> value) const {
    if (!value) return core::fail(invalid_args_prefix(key, ctx.command()) + value.error());
    return value;
  }
};

// A byte array, streamed by CallContext::take_bytes. Declare it as the
// first payload parameter: once another parameter has parsed the payload,
// the array is read from that parse's DOM instead.
struct BytesParam {
  using value_type = Bytes;
  std::string key;
  std::size_t max_bytes = core::kJsonByteArrayLimit;

  ParamInfo info() const { return {ParamInfo::Source::payload, key, "byte list", false}; }
  core::Result<Bytes> decode(CallContext& ctx) const {
    auto bytes = ctx.take_bytes(key, max_bytes);
    if (!bytes) return core::fail(std::move(bytes).error());
    if (!*bytes) return core::fail(missing_key_text(key, ctx.command()));
    return std::move(**bytes);
  }
};

// Missing key or null: no value.
template <class T>
struct OptionalParam {
  using value_type = std::optional<T>;
  PayloadParam<T> inner;

  ParamInfo info() const {
    auto i = inner.info();
    i.optional = true;
    return i;
  }
  core::Result<std::optional<T>> decode(CallContext& ctx) const {
    return inner.visit(ctx, [&](auto* member) -> core::Result<std::optional<T>> {
      if (member == nullptr || member->is_null()) return std::optional<T>();
      auto value = inner.value_of(ctx, *member);
      if (!value) return core::fail(std::move(value).error());
      return std::optional<T>(std::move(*value));
    });
  }
};

// ---- declarators ----------------------------------------------------------

inline WindowParam window() { return {}; }
inline PlainWindowParam plain_window() { return {}; }
inline AppParam app() { return {}; }
template <class T>
StateParam<T> state(std::string type_name) {
  return {std::move(type_name)};
}

inline PayloadParam<std::string> text(std::string key) {
  return {std::move(key), "text", readers::text, readers::take_text};
}
inline PayloadParam<std::uint64_t> u64(std::string key) {
  return {std::move(key), "u64", readers::u64};
}
inline PayloadParam<double> f64(std::string key) { return {std::move(key), "f64", readers::f64}; }
inline PayloadParam<bool> boolean(std::string key) {
  return {std::move(key), "bool", readers::boolean};
}
// max_bytes bounds the array (64 MiB unless a command allows otherwise).
inline BytesParam byte_list(std::string key, std::size_t max_bytes = core::kJsonByteArrayLimit) {
  return {std::move(key), max_bytes};
}
inline PayloadParam<std::vector<std::string>> text_list(std::string key) {
  return {std::move(key), "list of texts", readers::text_list};
}
// Any JSON value; a present null is accepted as null.
inline PayloadParam<core::Json> any_json(std::string key) {
  return {std::move(key), "any JSON", readers::any_json};
}
// A record read by the owning module's decoder. Its error text follows the
// "invalid args" prefix and must not echo values.
template <class T>
PayloadParam<T> record(std::string key, JsonReader<T> decode) {
  return {std::move(key), "record", std::move(decode)};
}

template <class T>
OptionalParam<T> optional(PayloadParam<T> inner) {
  return {std::move(inner)};
}

}  // namespace ostrel::webview
