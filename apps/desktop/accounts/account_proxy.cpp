/*
 * Turns a named operation and its JSON parameters from the UI into one HTTP request and runs it
 * under the session lock. decode_api_request splits the raw argument, account_operation checks the
 * parameters and builds method, path, body and idempotency key, and resource adds the
 * configuration, the environment check and the client before it queues for the lock. Parameters
 * are rebuilt field by field, so an unknown member never reaches the service. The building half
 * keeps no state; a broken rule in it ends in the single code kInvalidOperation, whichever rule it
 * was.
 */
#include "apps/desktop/accounts/account_proxy.hpp"

#include <array>
#include <utility>

#include "apps/desktop/accounts/native_requests.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::accounts {
namespace {

using Refusal = std::unexpected<std::string>;
// One code for every broken rule; the UI is not told which parameter failed.
Refusal refuse() { return core::fail(std::string(kInvalidOperation)); }

// This limit counts bytes and the next one Unicode scalars: a name of 40 three-byte characters
// just fits into 120, while a query may hold 160 characters of any width.
constexpr std::size_t kMaxDisplayNameBytes = 120;
constexpr std::size_t kMaxQueryScalars = 160;
constexpr std::uint64_t kMaxListLimit = 100;

// The two JSON types differ in how they keep members, so the value crosses over as text. The one
// caller passes grants already checked against two fixed strings.
core::OrderedJson ordered(const core::Json& value) {
  return core::OrderedJson::parse(value.dump());
}

// A string member that is identifier text.
core::Result<std::string> identifier(const core::Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return refuse();
  const auto& text = it->get_ref<const std::string&>();
  if (!core::parse_uuid(text)) return refuse();
  // The caller's own spelling is returned, not a normalised one. Paths are joined from this text
  // without escaping, so the parse_uuid check above must stay in front of it.
  return text;
}

// The version the UI last saw, sent along with a change. Zero, negative, fractional and missing
// values are refused.
core::Result<std::uint64_t> version(const core::Json& params) {
  auto it = params.find("expected_version");
  if (it == params.end()) return refuse();
  const auto value = json_unsigned(*it);
  if (!value || *value == 0) return refuse();
  return *value;
}

// Trimming serves the emptiness test only; a name such as " Ops " passes and is sent with its
// blanks.
bool display_name_ok(const std::string& name) {
  return name.size() <= kMaxDisplayNameBytes && !core::trim_white_space(name).empty();
}

// An empty list is refused, as is a list with one unknown entry. Order and duplicates are passed
// on as given.
core::Result<core::OrderedJson> grants(const core::Json& params) {
  auto it = params.find("grants");
  if (it == params.end() || !it->is_array() || it->empty()) return refuse();
  for (const auto& grant : *it)
    if (!grant.is_string() || (grant != "gray.access" && grant != "internal.access"))
      return refuse();
  return ordered(*it);
}

// Accepts decimal text from 1 to 100 with an optional leading plus: "+25" and "007" pass, while
// "+", "0", "101" and "2.5" do not. Only the verdict is returned; list_path sends the original
// text.
bool limit_ok(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit 5 still fits,
    // giving UINT64_MAX, and a digit 6 is refused; without the test a long number could wrap round
    // into the allowed range.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value >= 1 && value <= kMaxListLimit;
}

// Keys other than the three named here, the cursor included, must be identifier text. A new filter
// of another kind needs its own line, or its values will be refused.
bool filter_ok(std::string_view key, const std::string& text) {
  if (key == "q") return core::scalar_count(text) <= kMaxQueryScalars;
  if (key == "status") return text == "active" || text == "suspended" || text == "closed";
  if (key == "limit") return limit_ok(text);
  return core::parse_uuid(text).has_value();
}

// Form encoding byte by byte: "a b&é" in UTF-8 becomes "a+b%26%C3%A9".
void form_encode(std::string& out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : text) {
    // Plain char may be signed, and a byte above 127 would then give a negative index into hex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Builds the query in the order of keys and not of params, so equal filters give equal paths:
// {"limit":25,"q":"ann"} for users becomes "/v1/admin/users?q=ann&limit=25". Members not named in
// keys are ignored.
template <std::size_t N>
core::Result<std::string> list_path(std::string path, const core::Json& params,
                                    const std::array<std::string_view, N>& keys) {
  std::string query;
  for (std::string_view key : keys) {
    auto it = params.find(key);
    // Null counts as absent, so the UI may send unset filters as null.
    if (it == params.end() || it->is_null()) continue;
    std::string text;
    if (it->is_string()) text = it->get<std::string>();
    else if (auto number = json_unsigned(*it)) text = std::to_string(*number);
    else return refuse();
    if (!filter_ok(key, text)) return refuse();
    if (!query.empty()) query += '&';
    form_encode(query, key);
    query += '=';
    form_encode(query, text);
  }
  if (!query.empty()) path += "?" + query;
  return path;
}

// Shared ending of the changing operations. Without a valid command_id there is no operation, so a
// change cannot leave without an idempotency key.
core::Result<AccountOperation> mutation(std::string method, std::string path,
                                        core::OrderedJson body, const core::Json& params) {
  auto key = OSTREL_TRY(command_key(params));
  return AccountOperation{std::move(method), std::move(path), std::move(body), std::move(key)};
}

}  // namespace

// Only the shape is checked here; whether the operation exists and its parameters hold is left to
// account_operation. A missing params stays null in both forms.
core::Result<ApiRequest> decode_api_request(const core::Json& value) {
  ApiRequest out;
  if (value.is_object()) {
    auto operation = value.find("operation");
    if (operation == value.end()) return core::fail(std::string("missing field `operation`"));
    if (!operation->is_string())
      return core::fail(std::string("invalid type for `operation`, expected a string"));
    out.operation = operation->get<std::string>();
    auto params = value.find("params");
    if (params != value.end()) out.params = *params;
    return out;
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 2)
      return core::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct ApiRequest with 2 elements");
    if (!value[0].is_string())
      return core::fail(std::string("invalid type for `operation`, expected a string"));
    out.operation = value[0].get<std::string>();
    if (value.size() == 2) out.params = value[1];
    return out;
  }
  return core::fail(std::string("invalid type, expected struct ApiRequest"));
}

core::Result<std::string> command_key(const core::Json& params) {
  return identifier(params, "command_id");
}

core::Result<AccountOperation> account_operation(std::string_view operation,
                                                 const core::Json& params) {
  // The null left by an absent params is refused too, so even "me" needs an object, which may be
  // empty.
  if (!params.is_object()) return refuse();
  if (operation == "me") return AccountOperation{"GET", "/v1/me", std::nullopt, std::nullopt};
  if (operation == "getUser") {
    auto id = OSTREL_TRY(identifier(params, "user_id"));
    return AccountOperation{"GET", "/v1/admin/users/" + id, std::nullopt, std::nullopt};
  }
  if (operation == "getGroup") {
    auto id = OSTREL_TRY(identifier(params, "group_id"));
    return AccountOperation{"GET", "/v1/admin/groups/" + id, std::nullopt, std::nullopt};
  }
  if (operation == "listUsers") {
    static constexpr std::array<std::string_view, 6> keys = {
        "q", "status", "group_id", "exclude_group_id", "cursor", "limit"};
    auto path = OSTREL_TRY(list_path("/v1/admin/users", params, keys));
    return AccountOperation{"GET", std::move(path), std::nullopt, std::nullopt};
  }
  if (operation == "listGroups") {
    static constexpr std::array<std::string_view, 5> keys = {"q", "user_id", "exclude_user_id",
                                                             "cursor", "limit"};
    auto path = OSTREL_TRY(list_path("/v1/admin/groups", params, keys));
    return AccountOperation{"GET", std::move(path), std::nullopt, std::nullopt};
  }
  if (operation == "createGroup") {
    auto name = params.find("display_name");
    if (name == params.end() || !name->is_string() || !display_name_ok(name->get<std::string>()))
      return refuse();
    auto granted = OSTREL_TRY(grants(params));
    core::OrderedJson body = core::OrderedJson::object();
    body["display_name"] = name->get<std::string>();
    body["grants"] = std::move(granted);
    return mutation("POST", "/v1/admin/groups", std::move(body), params);
  }
  // A partial update: it needs a version and at least one usable change, so {"active":false} with
  // the identifiers is enough. A display_name that is not a string or an active that is not a
  // boolean is passed over, but a string name that breaks the rules refuses the whole operation.
  if (operation == "updateGroup") {
    auto expected = OSTREL_TRY(version(params));
    core::OrderedJson body = core::OrderedJson::object();
    body["expected_version"] = expected;
    bool change = false;
    if (auto name = params.find("display_name"); name != params.end() && name->is_string()) {
      if (!display_name_ok(name->get<std::string>())) return refuse();
      body["display_name"] = name->get<std::string>();
      change = true;
    }
    if (auto active = params.find("active"); active != params.end() && active->is_boolean()) {
      body["active"] = active->get<bool>();
      change = true;
    }
    // Without this a request carrying nothing but a version would go out.
    if (!change) return refuse();
    auto group = OSTREL_TRY(identifier(params, "group_id"));
    return mutation("PATCH", "/v1/admin/groups/" + group, std::move(body), params);
  }
  // Fewer values than the list filter takes: "closed" can be searched for but not set.
  if (operation == "setUserStatus") {
    auto status = params.find("status");
    if (status == params.end() || !status->is_string() ||
        (*status != "suspended" && *status != "active"))
      return refuse();
    auto expected = OSTREL_TRY(version(params));
    auto user = OSTREL_TRY(identifier(params, "user_id"));
    core::OrderedJson body = core::OrderedJson::object();
    body["expected_version"] = expected;
    body["status"] = status->get<std::string>();
    return mutation("PUT", "/v1/admin/users/" + user + "/status", std::move(body), params);
  }
  // Adding and removing a member are the same PUT; the boolean in the body states the wanted end
  // state.
  if (operation == "setMembership") {
    auto present = params.find("present");
    if (present == params.end() || !present->is_boolean()) return refuse();
    auto expected = OSTREL_TRY(version(params));
    auto group = OSTREL_TRY(identifier(params, "group_id"));
    auto user = OSTREL_TRY(identifier(params, "user_id"));
    core::OrderedJson body = core::OrderedJson::object();
    body["expected_version"] = expected;
    body["present"] = present->get<bool>();
    return mutation("PUT", "/v1/admin/groups/" + group + "/members/" + user, std::move(body),
                    params);
  }
  return refuse();
}

void resource(AccountNative& native, const ApiRequest& request,
              const std::optional<std::string>& expected_environment, JsonDone done) {
  // Read before anything else, so it marks the session as it was when the call began. Read inside
  // the lock, it would already include changes made while the call was waiting.
  const std::uint64_t generation = native.generation();
  auto configuration = config();
  if (!configuration) return done(core::fail(std::move(configuration).error()));
  // A missing expectation counts as a mismatch. This comes before the operation is built, so a UI
  // set up for another environment gets that answer first.
  if (!expected_environment || *expected_environment != configuration->environment)
    return done(core::fail(std::string(kEnvironmentMismatch)));
  auto operation = account_operation(request.operation, request.params);
  if (!operation) return done(core::fail(std::move(operation).error()));
  auto client = account_client(*configuration);
  if (!client) return done(core::fail(std::move(client).error()));
  // The closure owns configuration, client and operation because it may run after this function
  // has returned. It holds native by reference only, so done must keep the session alive, as
  // json_answer does with its shared pointer.
  under_session_lock<core::OrderedJson>(
      native,
      [&native, configuration = std::move(*configuration), client = std::move(*client),
       operation = std::move(*operation), generation](State& state) {
        return authenticated(state, native, configuration, client, operation.method, operation.path,
                             operation.body, operation.idempotency_key, generation);
      },
      std::move(done));
}

}  // namespace ostrel::desktop::accounts
