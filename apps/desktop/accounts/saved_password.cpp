/*
 * Keeps one remembered sign-in as a JSON text under a single keychain handle. Saving builds the
 * record, serialises it and replaces what the handle held. Forgetting and selecting both go
 * through the read, which parses the text, deletes a record that fails its checks and hides one
 * that belongs to another scope. Callers supply the current time in the scope, and the JSON values
 * and text built here are wiped once used.
 */
#include "apps/desktop/accounts/saved_password.hpp"

#include <limits>

#include "apps/desktop/accounts/account_session.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::desktop::accounts {
namespace {

namespace cr = ostrel::credentials;

std::string code_of(cr::CredentialError error) { return std::string(cr::error_code(error)); }

// The overwrite has to come first: clear() alone resets the length and leaves the characters in
// the buffer.
void wipe_text(std::string& text) {
  cr::wipe(text.data(), text.size());
  text.clear();
}

// Stops at the maximum instead of wrapping: with b = 10 and a five below the maximum, a exceeds
// max - b and the result is the maximum, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The record, or none when the text is not one: six members of their
// types, nothing but white space after the object.
std::optional<SavedPassword> parse_record(std::string_view text) {
  auto parsed = core::parse_ordered_json(text);
  if (!parsed) return std::nullopt;
  std::optional<SavedPassword> out;
  auto text_member = [&](const char* key) -> const std::string* {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (parsed->is_object()) {
    auto expires = parsed->find("expires_at");
    const auto *id = text_member("id"), *email = text_member("email"),
               *password = text_member("password"), *environment = text_member("environment"),
               *api_base = text_member("api_base");
    // The sign is tested before the conversion below, where -1 would turn into the largest
    // unsigned value and look like a far-off expiry.
    if (id && email && password && environment && api_base && expires != parsed->end() &&
        (expires->is_number_unsigned() ||
         (expires->is_number_integer() && expires->get<std::int64_t>() >= 0))) {
      out.emplace();
      out->id = *id;
      out->email = *email;
      out->password = *password;
      out->environment = *environment;
      out->api_base = *api_base;
      out->expires_at = expires->get<std::uint64_t>();
    }
  }
  // The member pointers refer into this value, so it is wiped after the copies are made, and also
  // when the record was rejected.
  wipe_json(*parsed);
  return out;
}

core::Status<std::string> remove_item(const cr::Keychain& keychain) {
  auto removed = keychain.remove(kSavedPasswordHandle);
  if (!removed) return core::fail(code_of(removed.error()));
  return {};
}

}  // namespace

SavedPassword::~SavedPassword() { wipe_text(password); }

std::string normalize_email(std::string_view email) {
  return core::to_lower_full(core::trim_white_space(email));
}

core::Result<std::optional<SavedPassword>> read_saved_password(const cr::Keychain& keychain,
                                                               const SavedPasswordScope& scope) {
  // Two layers of optional keep the cases apart: the outer one is empty when nothing is stored,
  // the inner one when the stored text is not a record. The second case has to reach the deletion
  // below.
  auto read = keychain.with_optional_secret(
      kSavedPasswordHandle,
      [](std::optional<std::string_view> secret) -> std::optional<std::optional<SavedPassword>> {
        if (!secret) return std::nullopt;
        return parse_record(*secret);
      });
  if (!read) return core::fail(code_of(read.error()));
  if (!*read) return std::optional<SavedPassword>();
  auto& record = **read;
  // The expiry must lie after now and at most one window ahead: with now = 1000, 1001 to 2593000
  // pass. A clock set back to before the save therefore also makes the record implausible.
  const bool plausible = record && record->expires_at > scope.now &&
                         record->expires_at <= saturating_add(scope.now, kRememberWindowSeconds) &&
                         !record->password.empty() &&
                         record->password.size() <= kMaxPasswordBytes &&
                         core::parse_uuid(record->id).has_value();
  if (!plausible) {
    OSTREL_TRY_VOID(remove_item(keychain));
    return std::optional<SavedPassword>();
  }
  // A sound record for another environment, API base or address stays stored and is reported as
  // none.
  if (record->environment != scope.environment || record->api_base != scope.api_base ||
      record->email != normalize_email(scope.email))
    return std::optional<SavedPassword>();
  return std::move(record);
}

core::Status<std::string> save_password(const cr::Keychain& keychain,
                                        const SavedPasswordScope& scope,
                                        std::string_view password) {
  // The address is measured as given, before it is trimmed and lower-cased.
  if (scope.email.empty() || scope.email.size() > kMaxEmailBytes || password.empty() ||
      password.size() > kMaxPasswordBytes)
    return core::fail(std::string("invalid_account_operation"));
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(std::string(kCredentialUnavailable));
  core::OrderedJson record = core::OrderedJson::object();
  record["id"] = *id;
  record["email"] = normalize_email(scope.email);
  record["password"] = std::string(password);
  record["environment"] = std::string(scope.environment);
  record["api_base"] = std::string(scope.api_base);
  record["expires_at"] = saturating_add(scope.now, kRememberWindowSeconds);
  auto text = core::dump_compact(record);
  // Record and text both hold the password in clear, so each is wiped before its step's result is
  // checked, which covers the failure returns too.
  wipe_json(record);
  if (!text) return core::fail(std::string(kCredentialUnavailable));
  auto stored = keychain.replace(kSavedPasswordHandle, *text);
  wipe_text(*text);
  if (!stored) return core::fail(code_of(stored.error()));
  return {};
}

core::Status<std::string> forget_password(const cr::Keychain& keychain,
                                          const SavedPasswordScope& scope) {
  // Reading first limits the removal to a record of this scope; with none found, forgetting
  // succeeds.
  auto found = OSTREL_TRY(read_saved_password(keychain, scope));
  if (!found) return {};
  return remove_item(keychain);
}

core::Result<SavedPassword> select_password(const cr::Keychain& keychain,
                                            const SavedPasswordScope& scope, std::string_view id) {
  auto found = OSTREL_TRY(read_saved_password(keychain, scope));
  // Each save draws a new id, so an id handed out before a later save no longer matches and gets
  // the same error as a missing record.
  if (!found || found->id != id) return core::fail(std::string(kRememberedPasswordUnavailable));
  return std::move(*found);
}

}  // namespace ostrel::desktop::accounts
