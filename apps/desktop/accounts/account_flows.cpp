/*
 * Carries out the account commands of the app. native_auth checks the configuration and
 * environment, fixes a session generation and queues the work under the session lock;
 * locked_native_auth then sends it to the remembered-password, sign-in, avatar or general request
 * path. They share the State, which holds the tokens, the remember deadline and the open
 * verification flows. Because network calls take time, the generation is checked again after them,
 * and an operation that was overtaken drops its answer or undoes what it stored.
 */
#include "apps/desktop/accounts/account_flows.hpp"

#include <limits>

#include "apps/desktop/accounts/account_avatar.hpp"
#include "apps/desktop/accounts/native_requests.hpp"
#include "apps/desktop/accounts/saved_password.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::accounts {
namespace {

using Refusal = std::unexpected<std::string>;
Refusal fail_code(std::string_view code) { return core::fail(std::string(code)); }

constexpr std::size_t kSavedIdBytes = 36;
constexpr std::size_t kCodeBytes = 6;
constexpr std::size_t kPurposeBytes = 24;
constexpr std::size_t kDisplayNameBytes = 160;
// Room for the UUID text that new_flow gives out as a handle: 32 hex digits and 4 hyphens.
constexpr std::size_t kFlowHandleBytes = 36;

// The values every operation of one call shares.
struct Call {
  // The reference members borrow from the caller, so a Call must not outlive the locked operation.
  // email is filled in after construction and has to be set before scope_of is used.
  AccountNative& native;
  State& state;
  const RuntimeConfig& configuration;
  const AccountClient& client;
  std::uint64_t generation;
  const core::Json& params;
  std::string email;
};

// Strict on purpose of the type: a missing key, the number 1 or the string "true" all count as
// false.
bool json_true(const core::Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// Built anew for each store access, so that the time in it is the time of that access and not of
// the start of the call.
SavedPasswordScope scope_of(const Call& call) {
  return {call.configuration.environment, call.configuration.api_base_text, call.email,
          now_seconds()};
}

// Best effort: the result is dropped, so an unreachable service cannot block the local clean-up or
// hide the error being reported. The token is passed in because the state may no longer hold it.
void sign_out_remote(const Call& call, std::string_view access_token) {
  (void)post(core::OrderedJson::object(), call.client, call.configuration, "/v1/auth/logout",
             access_token);
}

core::OrderedJson member_or_null(const core::OrderedJson& reply, const char* key) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  return nullptr;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b because a + b itself could wrap. With a = max - 5 and b = 10, a is
  // greater than max - 10 and the result stays at max.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Answers savedPassword and forgetSavedPassword from the local store, without the network. A blank
// e-mail address gives null for both operations before the store is touched.
core::Result<core::OrderedJson> remembered(const Call& call, std::string_view operation) {
  if (core::trim_white_space(call.email).empty()) return core::OrderedJson(nullptr);
  const auto store = call.native.password_store();
  if (operation == "savedPassword") {
    auto record = OSTREL_TRY(read_saved_password(store, scope_of(call)));
    if (!record) return core::OrderedJson(nullptr);
    core::OrderedJson out = core::OrderedJson::object();
    // Only the id and expiry leave this function. A later login names the id as saved_password_id,
    // and the password itself is looked up on this side.
    out["credential_id"] = record->id;
    out["expires_at"] = record->expires_at;
    return out;
  }
  OSTREL_TRY_VOID(forget_password(store, scope_of(call)));
  return core::OrderedJson{{"ok", true}};
}

// Signs in or registers, then stores the session and, if asked, the password. The service has
// already opened a session once tokens arrive, so each later failure also logs that session out
// remotely. locked_native_auth must have cleared the previous local session first.
core::Result<core::OrderedJson> sign_in(Call& call, std::string_view operation,
                                        const std::optional<SavedPassword>& record) {
  std::string password;
  if (record) password = record->password;
  else password = OSTREL_TRY(field(call.params, "password", kMaxPasswordBytes));
  auto code = OSTREL_TRY(field(call.params, "code", kCodeBytes));
  core::OrderedJson body = core::OrderedJson::object();
  body["email"] = call.email;
  body["password"] = password;
  body["code"] = code;
  auto reply =
      post(body, call.client, call.configuration, "/v1/auth/" + std::string(operation), "");
  // The body holds a copy of the password and is not needed once the request has returned, whether
  // it succeeded or not.
  wipe_json(body);
  const auto store = call.native.password_store();
  if (!reply) {
    // Only a refusal of the remembered password itself makes it worthless. Other errors, such as
    // an unavailable service, leave it stored for the next try.
    if (record && (reply.error() == "invalid_request" || reply.error() == "invalid_credentials"))
      OSTREL_TRY_VOID(forget_password(store, scope_of(call)));
    credentials::wipe(password.data(), password.size());
    return core::fail(std::move(reply).error());
  }
  auto tokens = Tokens::from_json(member_or_null(*reply, "session"));
  // The reply lives on for the account fields read at the end, so its session part is wiped as
  // soon as the tokens are parsed.
  if (reply->is_object() && reply->contains("session")) wipe_json((*reply)["session"]);
  if (!tokens || !validate_tokens(*tokens)) {
    credentials::wipe(password.data(), password.size());
    return fail_code(kInvalidResponse);
  }
  // Copied because save takes the tokens by move, while the failure paths below still need the
  // access token for the remote logout.
  const std::string access = tokens->access_token;
  // The exit for all paths from here on: it wipes the password before handing the result through.
  auto finish = [&](core::Result<core::OrderedJson> result) {
    credentials::wipe(password.data(), password.size());
    return result;
  };
  // Nothing has been stored yet, so an overtaken sign-in only has to close the session it opened
  // at the service.
  if (auto moved = call.native.current(call.generation); !moved) {
    sign_out_remote(call, access);
    return finish(core::fail(moved.error()));
  }
  if (json_true(call.params, "remember_session")) {
    // A login with a remembered password inherits that record's expiry, so repeated logins do not
    // push the deadline further out. A typed password starts a new window from now.
    call.state.remember_until =
        record ? record->expires_at : saturating_add(now_seconds(), kRememberWindowSeconds);
  } else {
    call.state.remember_until.reset();
  }
  if (auto saved = save(call.state, call.native, call.configuration, std::move(*tokens)); !saved) {
    sign_out_remote(call, access);
    return finish(core::fail(saved.error()));
  }
  // A password that came from a record is already stored, and saving it again is skipped.
  const bool keep_password =
      json_true(call.params, "remember_password") && !record && !password.empty();
  if (keep_password) {
    // Remembering was part of the request, so failing to store the password fails the whole
    // sign-in, and the session saved just above is cleared again.
    if (auto kept = save_password(store, scope_of(call), password); !kept) {
      (void)clear_local(call.state, call.native.keychain(), std::nullopt);
      sign_out_remote(call, access);
      return finish(core::fail(kept.error()));
    }
  }
  // The last check comes after both stores were written. If the session has moved on, the
  // password, the stored session and the tokens in memory are taken back one after the other.
  if (auto moved = call.native.current(call.generation); !moved) {
    if (keep_password) (void)forget_password(store, scope_of(call));
    (void)call.native.keychain().remove(kSessionHandle);
    call.state.tokens.reset();
    sign_out_remote(call, access);
    return finish(core::fail(moved.error()));
  }
  // Comes after the last generation check and once everything is stored, so the change is reported
  // only for a sign-in that stands.
  call.native.changed();
  core::OrderedJson out = core::OrderedJson::object();
  out["account"] = member_or_null(*reply, "account");
  out["password_configured"] = member_or_null(*reply, "password_configured");
  return finish(std::move(out));
}

// The operations for which run_request drops the remembered password beforehand. operationStatus
// is absent because it only asks about a flow.
bool credential_change(std::string_view operation) {
  return operation == "password" || operation == "emailComplete" || operation == "emailReconcile" ||
         operation == "resetComplete" || operation == "resetReconcile";
}

// The operations that continue a flow opened by emailVerify or resetVerify and therefore need a
// flow_handle.
bool flow_operation(std::string_view operation) {
  return operation == "emailComplete" || operation == "emailReconcile" ||
         operation == "resetComplete" || operation == "resetReconcile" ||
         operation == "operationStatus";
}

// One service request of the operation table: the path, the body, and
// whether it goes under the session.
struct Plan {
  std::string method = "POST";
  std::string path;
  core::OrderedJson body = core::OrderedJson::object();
  bool session = true;
  // Bodies can hold passwords, codes and proofs; wiping in the destructor covers the early returns
  // of run_request as well.
  ~Plan() { wipe_json(body); }
};

// Fills the plan for one operation, or refuses it before anything is sent. A refused plan may be
// partly filled and must not be used.
core::Result<void, std::string> plan_operation(const Call& call, std::string_view operation,
                                               Plan& plan) {
  const auto& params = call.params;
  if (operation == "code") {
    auto purpose = OSTREL_TRY(field(params, "purpose", kPurposeBytes));
    plan.path = "/v1/auth/code";
    plan.body["email"] = call.email;
    plan.body["purpose"] = purpose;
    // No session is needed to ask for a code, so run_request posts this without an access token.
    plan.session = false;
  } else if (operation == "self") {
    plan.path = "/v1/auth/self";
  } else if (operation == "password") {
    auto old_password = OSTREL_TRY(field(params, "old_password", kMaxPasswordBytes));
    auto password = OSTREL_TRY(field(params, "password", kMaxPasswordBytes));
    plan.path = "/v1/auth/password";
    plan.body["old_password"] = std::move(old_password);
    plan.body["password"] = std::move(password);
  } else if (operation == "nickname") {
    auto expected = params.is_object() ? params.find("expected_version") : params.end();
    if (!params.is_object() || expected == params.end() ||
        json_unsigned(*expected).value_or(0) == 0)
      return fail_code(kInvalidOperation);
    auto name = OSTREL_TRY(field(params, "display_name", kDisplayNameBytes));
    plan.method = "PATCH";
    plan.path = "/v1/me/profile";
    plan.body["expected_version"] = *json_unsigned(*expected);
    plan.body["display_name"] = std::move(name);
  } else if (operation == "emailCode") {
    auto new_email = OSTREL_TRY(field(params, "new_email", kMaxEmailBytes));
    plan.path = "/v1/auth/email/code";
    plan.body["new_email"] = std::move(new_email);
    plan.body["new_target"] = json_true(params, "new_target");
  } else if (operation == "emailVerify") {
    auto old_code = OSTREL_TRY(field(params, "old_code", kCodeBytes));
    auto new_email = OSTREL_TRY(field(params, "new_email", kMaxEmailBytes));
    auto new_code = OSTREL_TRY(field(params, "new_code", kCodeBytes));
    plan.path = "/v1/auth/email/verify";
    plan.body["old_code"] = std::move(old_code);
    plan.body["new_email"] = std::move(new_email);
    plan.body["new_code"] = std::move(new_code);
  } else if (operation == "resetVerify") {
    auto code = OSTREL_TRY(field(params, "code", kCodeBytes));
    plan.path = "/v1/auth/password-reset/verify";
    plan.body["email"] = call.email;
    plan.body["code"] = std::move(code);
    plan.session = false;
  } else if (flow_operation(operation)) {
    auto handle = OSTREL_TRY(field(params, "flow_handle", kFlowHandleBytes));
    // Flows are known only through the in-memory state, so an unknown handle means the
    // verification step has to be done again.
    auto found = call.state.flows.find(handle);
    if (found == call.state.flows.end()) return fail_code(kVerificationRequired);
    const Flow& flow = found->second;
    // The flow's kind must fit the operation: emailComplete on a password_reset flow is refused,
    // and so is resetComplete on an email_update flow. operationStatus accepts both kinds and
    // sends the kind along.
    const bool email_flow = flow.kind == "email_update";
    if ((operation.starts_with("email") && !email_flow) ||
        (operation.starts_with("reset") && email_flow))
      return fail_code(kInvalidOperation);
    // The proof comes from the state and not from the parameters; the caller holds nothing but the
    // handle.
    plan.body["proof"] = flow.proof;
    if (operation == "operationStatus") plan.body["kind"] = flow.kind;
    if (operation.starts_with("reset")) {
      auto password = OSTREL_TRY(field(params, "password", kMaxPasswordBytes));
      plan.body["password"] = std::move(password);
    }
    static const std::map<std::string_view, std::string_view> paths = {
        {"emailComplete", "/v1/auth/email/complete"},
        {"emailReconcile", "/v1/auth/email/reconcile"},
        {"resetComplete", "/v1/auth/password-reset/complete"},
        {"resetReconcile", "/v1/auth/password-reset/reconcile"},
        {"operationStatus", "/v1/auth/operation/status"}};
    // at() cannot throw here, because the table has the same five names that flow_operation lets
    // through. A name added there needs a path here too.
    plan.path = std::string(paths.at(operation));
    // E-mail changes run under the session, while resets do not. For operationStatus the flow's
    // kind decides, not the operation's name.
    plan.session = email_flow;
  } else {
    return fail_code(kInvalidOperation);
  }
  return {};
}

// Keeps the proof in the state under a fresh handle and returns the handle with the operation id
// and expiry. The proof is left out of the answer, and one of the wrong type, length or prefix is
// refused before a flow is created.
core::Result<core::OrderedJson> new_flow(Call& call, std::string_view operation,
                                         const core::OrderedJson& reply) {
  auto proof = member_or_null(reply, "proof");
  if (!proof.is_string() || proof.get_ref<const std::string&>().size() != kTokenBytes ||
      !proof.get_ref<const std::string&>().starts_with(kProofPrefix))
    return fail_code(kInvalidResponse);
  auto handle = core::new_uuid_v4();
  if (!handle) return core::fail(std::move(handle).error());
  call.state.flows[*handle] = Flow{proof.get<std::string>(),
                                   operation == "emailVerify" ? "email_update" : "password_reset"};
  core::OrderedJson out = core::OrderedJson::object();
  out["flow_handle"] = *handle;
  out["operation_id"] = member_or_null(reply, "operation_id");
  out["expires_at"] = member_or_null(reply, "expires_at");
  return out;
}

// Runs a planned operation: plan, drop the remembered password where needed, send, check the
// generation, then update local state. The order matters, since a bad parameter must not cost the
// user the remembered password.
core::Result<core::OrderedJson> run_request(Call& call, std::string_view operation) {
  Plan plan;
  OSTREL_TRY_VOID(plan_operation(call, operation, plan));
  if (credential_change(operation)) {
    // Removed before sending, because the change may take effect at the service even if its answer
    // is lost, and an outdated password would then stay behind. If the removal fails, the request
    // is not sent.
    auto removed = call.native.password_store().remove(kSavedPasswordHandle);
    if (!removed) return core::fail(std::string(credentials::error_code(removed.error())));
  }
  core::Result<core::OrderedJson> reply =
      plan.session ? authenticated(call.state, call.native, call.configuration, call.client,
                                   plan.method, plan.path, plan.body, std::nullopt, call.generation)
                   : post(plan.body, call.client, call.configuration, plan.path, "");
  // Placed ahead of the error check, so an overtaken operation reports that fact whatever the
  // service answered.
  OSTREL_TRY_VOID(call.native.current(call.generation));
  if (!reply) return reply;
  if (operation == "emailVerify" || operation == "resetVerify") {
    auto flow = new_flow(call, operation, *reply);
    // The reply still contains the proof that new_flow has just copied into the state.
    wipe_json(*reply);
    return flow;
  }
  if (operation == "password") {
    // A successful password change ends the local session, so the user has to sign in again.
    // Memory is cleared first, which means a failed keychain removal still leaves no tokens in the
    // state.
    call.state.tokens.reset();
    call.state.remember_until.reset();
    auto removed = call.native.keychain().remove(kSessionHandle);
    if (!removed) return core::fail(std::string(credentials::error_code(removed.error())));
    call.native.changed();
  }
  return reply;
}

}  // namespace

// Strict decoding: an unknown key or an operation that is not a string is refused with a message.
// params is passed on unchecked, whatever its type, and the individual operations validate it.
core::Result<NativeAuthRequest> decode_native_auth_request(const core::Json& value) {
  if (!value.is_object())
    return core::fail(std::string("invalid type, expected struct NativeAuthRequest"));
  NativeAuthRequest out;
  bool operation_seen = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "operation") {
      if (!member.is_string())
        return core::fail(std::string("invalid type for `operation`, expected a string"));
      out.operation = member.get<std::string>();
      operation_seen = true;
    } else if (key == "params") {
      out.params = member;
    } else {
      return core::fail("unknown field `" + key + "`, expected `operation` or `params`");
    }
  }
  if (!operation_seen) return core::fail(std::string("missing field `operation`"));
  return out;
}

namespace {

// The operation from the moment it holds the session lock.
core::Result<core::OrderedJson> locked_native_auth(AccountNative& native, State& state,
                                                   const NativeAuthRequest& request,
                                                   const RuntimeConfig& configuration,
                                                   const AccountClient& client,
                                                   std::uint64_t generation) {
  // The wait for the lock may have been long, so the generation taken before it is checked before
  // any work is done.
  OSTREL_TRY_VOID(native.current(generation));
  const std::string_view operation = request.operation;
  const bool signing_in = operation == "login" || operation == "register";
  Call call{native, state, configuration, client, generation, request.params, {}};
  call.email = OSTREL_TRY(field(request.params, "email", kMaxEmailBytes));
  if (operation == "savedPassword" || operation == "forgetSavedPassword")
    return remembered(call, operation);
  auto saved_id = OSTREL_TRY(field(request.params, "saved_password_id", kSavedIdBytes));
  std::optional<SavedPassword> record;
  if (!saved_id.empty()) {
    // A remembered password is for login only and replaces both password and code; sending either
    // next to the id is refused as ambiguous.
    if (operation != "login") return fail_code(kInvalidOperation);
    auto password = OSTREL_TRY(field(request.params, "password", kMaxPasswordBytes));
    auto code = OSTREL_TRY(field(request.params, "code", kCodeBytes));
    if (!password.empty() || !code.empty()) return fail_code(kInvalidOperation);
    // Selected before the old session is cleared below, so an unusable id leaves the user signed
    // in as before.
    record = OSTREL_TRY(select_password(native.password_store(), scope_of(call), saved_id));
  }
  if (signing_in) {
    // The old session goes before the new sign-in starts, so a failed attempt leaves the user
    // signed out. The binding names the environment and service address whose tokens are wanted
    // back for the remote logout.
    auto old =
        OSTREL_TRY(clear_local(call.state, native.keychain(),
                               Binding{configuration.environment, configuration.api_base_text}));
    if (old) sign_out_remote(call, old->access_token);
    // The remote logout took time on the network, so the check is repeated before credentials are
    // sent.
    OSTREL_TRY_VOID(native.current(generation));
    return sign_in(call, operation, record);
  }
  if (is_avatar_operation(operation))
    return avatar(operation, request.params, call.state, native, configuration, client, generation);
  return run_request(call, operation);
}

}  // namespace

// Entry point of the command. Configuration, environment and client errors go straight to done
// without taking the lock. native is captured by reference and must live until done has run,
// possibly on another thread; request, configuration and client are moved into the task, which
// owns them.
void native_auth(AccountNative& native, NativeAuthRequest request,
                 const std::optional<std::string>& expected_environment, JsonDone done) {
  auto configuration = config();
  if (!configuration) return done(core::fail(std::move(configuration).error()));
  if (!expected_environment || *expected_environment != configuration->environment)
    return done(fail_code(kEnvironmentMismatch));
  const bool signing_in = request.operation == "login" || request.operation == "register";
  // Signing in announces a change at once, ahead of the lock, and works under the generation that
  // returns; the other operations only join the present one. It is fixed here so that changes
  // during the wait are noticed.
  const std::uint64_t generation = signing_in ? native.changed() : native.generation();
  // Built before the capture below moves the configuration away.
  auto client = account_client(*configuration);
  if (!client) return done(core::fail(std::move(client).error()));
  under_session_lock<core::OrderedJson>(
      native,
      [&native, request = std::move(request), configuration = std::move(*configuration),
       client = std::move(*client), generation](State& state) {
        return locked_native_auth(native, state, request, configuration, client, generation);
      },
      std::move(done));
}

}  // namespace ostrel::desktop::accounts
