/*
 * Takes a secret entered in the main window, checks the JSON that says what it is for, and hands
 * both to the credentials staging, which talks to the agent host over the bridge. A masked preview
 * of service and search keys is kept per principal in a table of the same SQLite file and listed
 * by a second command. Within stage_credential the order matters: wipe the plain text, admit, take
 * a slot, mask, and only then move the secret away. The slots share one process-wide counter, and
 * a mutex guards the preview connection.
 */
#include "apps/desktop/agent/services/credential_staging.hpp"

#include <array>
#include <utility>

#include "apps/desktop/agent/protocol_values.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::agent {

// Number of staging slots in use across the whole process. StagingSlot::take may raise it past the
// limit for a moment before giving the place back.
std::atomic<std::size_t> STAGING{0};

namespace {

namespace wv = ostrel::webview;
namespace p = protocol;

// The principal is part of the key, so each principal has its own preview for the same id. The
// model_service_id column also holds the providerId of search services, as chosen by preview_key.
constexpr const char* kPreviewsBatch =
    "CREATE TABLE IF NOT EXISTS credential_previews(principal TEXT NOT NULL, "
    "model_service_id TEXT NOT NULL, preview TEXT NOT NULL, "
    "PRIMARY KEY(principal, model_service_id));";
constexpr std::string_view kBullet = "\u2022";
// Prefixes that name the kind of key, not any part of its secret.
constexpr std::array<std::string_view, 2> kPublicPrefixes = {"sk-", "tvly-"};

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// The bullet takes three bytes in UTF-8, so it is appended as a string and not as a repeated char:
// 8 bullets make 24 bytes.
std::string bullets(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += kBullet;
  return out;
}

bool text_is(const Json& value, const char* key, std::string_view expected) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A target either creates, with expectedAbsent being literally true, or changes an existing entry
// at a stated revision. The key check must stay first in each chain, because the indexing after it
// relies on the members being there.
bool service_target(const Json& target) {
  if (text_is(target, "kind", "create"))
    return p::object_keys(target,
                          {"kind", "modelServiceId", "endpointPolicyRef", "expectedAbsent"}) &&
           p::short_text(target["modelServiceId"]) && p::short_text(target["endpointPolicyRef"]) &&
           target["expectedAbsent"] == true;
  if (text_is(target, "kind", "existing"))
    return p::object_keys(target, {"kind", "serviceConfigId", "expectedServiceRevision"}) &&
           p::short_text(target["serviceConfigId"]) &&
           p::decimal(target["expectedServiceRevision"]);
  return false;
}

// Creation is open to a single provider with its one endpoint policy. An existing target names
// only its configuration, which is why the preview is later filed under the providerId of the
// result.
bool search_target(const Json& target) {
  if (text_is(target, "kind", "create"))
    return p::object_keys(target, {"kind", "providerId", "endpointPolicyRef", "expectedAbsent"}) &&
           text_is(target, "providerId", "tavily") &&
           text_is(target, "endpointPolicyRef", "tavily-search-v1") &&
           target["expectedAbsent"] == true;
  if (text_is(target, "kind", "existing"))
    return p::object_keys(target, {"kind", "searchConfigId", "expectedSearchRevision"}) &&
           p::short_text(target["searchConfigId"]) && p::decimal(target["expectedSearchRevision"]);
  return false;
}

bool connector_target(const Json& input) {
  // validate_stage_target sends connectors here before its own renderer_authority test, so the
  // test has to be made here as well.
  if (!p::object_keys(input, {"kind", "target"}) || p::renderer_authority(input)) return false;
  const Json& target = input["target"];
  if (!p::object_keys(target, {"connectorId", "expectedRevision", "settings"}) ||
      !p::decimal(target["expectedRevision"]))
    return false;
  const Json& settings = target["settings"];
  // The connector id decides the form of the settings: a pages connector needs exactly a region,
  // "global" or "china", while a user MCP connector must send an empty object.
  if (p::pages_connector_id(target["connectorId"]))
    return p::object_keys(settings, {"region"}) &&
           p::one_of(settings["region"], {"global", "china"});
  return p::user_mcp_connector_id(target["connectorId"]) && settings.is_object() &&
         settings.empty();
}

bool legacy_profile(const Json& input) {
  if (!p::object_keys(input, {"kind", "profile"})) return false;
  const Json& profile = input["profile"];
  // The second list holds the optional keys. Each is tested below only if present, and either may
  // come without the other.
  if (!p::object_keys(profile, {"providerId", "modelId", "mode", "endpointPolicyRef"},
                      {"profileId", "expectedRevision"}))
    return false;
  if (!p::short_text(profile["providerId"]) || !p::short_text(profile["modelId"]) ||
      !p::short_text(profile["endpointPolicyRef"]) ||
      !p::one_of(profile["mode"], {"production", "fixture"}))
    return false;
  if (profile.contains("profileId") && !p::short_text(profile["profileId"])) return false;
  return !profile.contains("expectedRevision") || p::decimal(profile["expectedRevision"]);
}

// The member of a committed result under which the preview is kept.
const char* preview_key(const Json& input) {
  // The kinds not listed, connectors and legacy profiles, yield null, and stage then stores no
  // preview for them.
  if (text_is(input, "kind", "service")) return "modelServiceId";
  if (text_is(input, "kind", "search-service")) return "providerId";
  return nullptr;
}

}  // namespace

std::string redact_secret_preview(std::string_view secret) {
  // Offsets of each character's first byte.
  std::vector<std::size_t> starts;
  // Counts characters rather than bytes, so that neither the minimum length nor the visible tail
  // is thrown off by multi-byte text.
  for (std::size_t i = 0; i < secret.size(); ++i)
    if (!core::is_utf8_continuation(secret[i])) starts.push_back(i);
  // A short secret shows nothing at all, not even a known prefix, and the fixed 12 bullets do not
  // give away its length. The minimum must stay at 4 or more, or the index below would wrap
  // around.
  if (starts.size() < kPreviewMinimumCharacters) return bullets(12);
  std::string out;
  for (std::string_view prefix : kPublicPrefixes) {
    if (secret.starts_with(prefix)) {
      out = std::string(prefix);
      break;
    }
  }
  // Always 8 bullets, whatever the length hidden. A long enough key that starts with "sk-" and
  // ends in "WXYZ" shows "sk-", 8 bullets and "WXYZ".
  out += bullets(8);
  // Starts at the first byte of the fourth character from the end, so a multi-byte character is
  // never cut in half.
  out += secret.substr(starts[starts.size() - 4]);
  return out;
}

bool validate_stage_target(const Json& input) {
  if (!input.is_object()) return false;
  if (text_is(input, "kind", "connector")) return connector_target(input);
  if (p::renderer_authority(input)) return false;
  if (text_is(input, "kind", "service"))
    return p::object_keys(input, {"kind", "target"}) && service_target(input["target"]);
  if (text_is(input, "kind", "search-service"))
    return p::object_keys(input, {"kind", "target"}) && search_target(input["target"]);
  if (text_is(input, "kind", "legacy-profile")) return legacy_profile(input);
  return false;
}

Result<StagingSlot> StagingSlot::take() {
  // Adding first and testing the earlier value keeps two threads from both getting the last slot.
  // The caller that finds the count already at kStagingSlots takes its own addition back.
  if (STAGING.fetch_add(1) >= kStagingSlots) {
    STAGING.fetch_sub(1);
    return failure("resource_limit");
  }
  return StagingSlot();
}

StagingSlot::~StagingSlot() {
  // Runs on every way out of the command, failures included, so a slot cannot outlive the request
  // that took it.
  if (held_) STAGING.fetch_sub(1);
}

core::Status<std::string> admit_stage_credential(std::string_view caller, std::string_view secret,
                                                 const Json& input) {
  // A wrong window, an empty or oversized secret and a malformed target all give the same
  // "unauthorized", so the reply does not tell which test failed.
  if (caller != "main" || secret.empty() || secret.size() > credentials::kMaxStagedSecretBytes ||
      !validate_stage_target(input))
    return failure("unauthorized");
  // The size is measured on the compact serialization, after the shape is known to be valid. Input
  // that cannot be serialized is refused in the same way.
  auto text = core::dump_compact(input);
  if (!text || text->size() > kMaxStageInputBytes) return failure("protocol_error");
  return {};
}

CredentialStaging::CredentialStaging(std::unique_ptr<credentials::Credentials> credentials,
                                     core::Database db)
    : credentials_(std::move(credentials)), previews_(std::move(db)) {}

Result<std::shared_ptr<CredentialStaging>> CredentialStaging::open(
    const std::filesystem::path& data_dir, const std::string& principal,
    const std::string& generation, const std::string& native_host) {
  return open_with(data_dir, principal, generation,
                   std::make_shared<credentials::NativeStagingStore>(native_host));
}

Result<std::shared_ptr<CredentialStaging>> CredentialStaging::open_with(
    const std::filesystem::path& data_dir, const std::string& principal,
    const std::string& generation, std::shared_ptr<credentials::CredentialStore> store) {
  // One file serves two connections: the credentials open it first for their own use, and a second
  // one is opened for the previews. An error of the first is passed on unchanged; one of the
  // second becomes "storage_unavailable".
  const std::string journal = (data_dir / "credential-stages.sqlite3").string();
  auto opened =
      credentials::Credentials::open_with(journal, principal, generation, std::move(store),
                                          std::make_shared<credentials::SystemClock>());
  if (!opened) return core::fail(opened.error());
  auto db = core::Database::open(journal);
  if (!db || !db->exec(kPreviewsBatch)) return failure("storage_unavailable");
  return std::shared_ptr<CredentialStaging>(
      new CredentialStaging(std::move(*opened), std::move(*db)));
}

Result<Json> CredentialStaging::stage(credentials::Secret&& secret, const Json& input,
                                      const std::string& preview, credentials::PrivateRpc& rpc,
                                      HandshakeGate* gate) {
  // Without a gate the call goes ahead at once. If the wait fails, the secret has not been moved
  // yet and still sits in the caller's object, so it is cleared explicitly.
  if (gate) {
    if (auto ready = gate->wait(); !ready) {
      secret.clear();
      return core::fail(ready.error());
    }
  }
  credentials::Host host(rpc);
  auto saved = credentials_->staging().save(credentials_->principal(), credentials_->generation(),
                                            std::move(secret), input, host);
  if (!saved) return core::fail(saved.error());
  // The key comes from the input's kind but the id from the saved result, since an input for an
  // existing service carries only its configuration id.
  if (const char* key = preview_key(input)) {
    auto id = saved->find(key);
    if (id == saved->end() || !id->is_string()) return failure("protocol_error");
    OSTREL_TRY_VOID(store_preview(id->get<std::string>(), preview));
  }
  return std::move(*saved);
}

core::Status<std::string> CredentialStaging::store_preview(const std::string& model_service_id,
                                                           const std::string& preview) {
  std::lock_guard lock(previews_mutex_);
  // Staging again for the same principal and id replaces the preview, so the list shows the latest
  // key rather than failing on the primary key.
  auto upsert = previews_.prepare(
      "INSERT INTO credential_previews(principal,model_service_id,preview) VALUES(?1,?2,?3) ON "
      "CONFLICT(principal,model_service_id) DO UPDATE SET preview=excluded.preview");
  if (!upsert || !upsert->bind_all(credentials_->principal(), model_service_id, preview) ||
      !upsert->run())
    return failure("storage_unavailable");
  return {};
}

Result<Json> CredentialStaging::previews() {
  std::lock_guard lock(previews_mutex_);
  auto list = previews_.prepare(
      "SELECT model_service_id,preview FROM credential_previews WHERE principal=?1 ORDER BY "
      "model_service_id");
  if (!list || !list->bind(1, credentials_->principal())) return failure("storage_unavailable");
  // Maps each id to its masked preview, and stays an empty object when the principal has none.
  Json out = Json::object();
  for (;;) {
    auto row = list->step();
    // The two tests differ: a failed step is a storage error and discards the rows read so far,
    // while a step without a row is the normal end.
    if (!row) return failure("storage_unavailable");
    if (!*row) break;
    out[list->column_text(0)] = list->column_text(1);
  }
  return out;
}

void CredentialStaging::reconcile(credentials::PrivateRpc& rpc) {
  // The outcome is deliberately dropped and the method returns nothing, so a caller cannot learn
  // from it whether the reconciliation succeeded.
  credentials::Host host(rpc);
  (void)credentials_->staging().reconcile_due(credentials_->principal(), host, 4);
}

core::Status<> register_credential_staging_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "stage_credential", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::state<Bridge>("Bridge"),
                 wv::state<CredentialStaging>("CredentialStaging"), wv::text("secret"),
                 wv::any_json("input")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<CredentialStaging> staging, std::string secret_text,
         Json input) -> wv::CommandResult {
        // The secret has to be built before the parameter is wiped, or there would be nothing left
        // to stage. From here on the plain text is reached only through `secret`.
        credentials::Secret secret(secret_text);
        credentials::wipe(secret_text);
        if (auto admitted = admit_stage_credential(caller.label, secret.view(), input); !admitted)
          return wv::reply_failure(admitted.error());
        // Taken after admission, so a refused request uses no slot, and held until the handler
        // returns, which includes the wait at the bridge's gate.
        auto slot = StagingSlot::take();
        if (!slot) return wv::reply_failure(slot.error());
        // Must come before the call to stage, which moves the secret away. Only this masked form
        // goes to the preview table.
        const std::string preview = redact_secret_preview(secret.view());
        BridgeRpc rpc(*bridge);
        auto result = staging->stage(std::move(secret), input, preview, rpc, &bridge->gate());
        if (!result) return wv::reply_failure(result.error());
        auto text = core::dump_compact(*result);
        if (!text) return wv::reply_failure(std::string("protocol_error"));
        return wv::reply_json_text(std::move(*text));
      })));
  return table.add(
      wv::command("credential_previews", wv::CommandMode::sync,
                  wv::params(wv::window(), wv::state<CredentialStaging>("CredentialStaging")),
                  [](const wv::WebviewInfo& caller,
                     std::shared_ptr<CredentialStaging> staging) -> wv::CommandResult {
                    // The previews are masked, yet they too are given to the main window only.
                    if (caller.label != "main")
                      return wv::reply_failure(std::string("unauthorized"));
                    auto previews = staging->previews();
                    if (!previews) return wv::reply_failure(previews.error());
                    // Previews that cannot be serialized are reported as an empty object, not as
                    // an error.
                    return wv::reply_json_text(core::dump_compact(*previews).value_or("{}"));
                  }));
}

}  // namespace ostrel::desktop::agent
