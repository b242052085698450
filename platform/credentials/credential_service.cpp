/*
 * Joins the staging journal to the native credential store and to the agent host. Credentials owns
 * the journal, which is opened over a store and a clock. Secrets go out through
 * NativeStagingStore, while Host sends a receipt over the RPC and reduces the answer to committed,
 * not committed or unknown. Host holds its RPC by reference, so the RPC must outlive it.
 */
#include "platform/credentials/credential_service.hpp"

#include <utility>

namespace ostrel::credentials {
namespace {

// The journal's errors are text, so a credential error crosses over as its code, for example
// "command_conflict".
core::Status<StagingError> as_staging(const core::Status<CredentialError>& status) {
  if (status) return {};
  return std::unexpected<StagingError>(std::string(error_code(status.error())));
}

}  // namespace

NativeStagingStore::NativeStagingStore(std::string native_host_program,
                                       std::chrono::milliseconds timeout)
    : native_(std::move(native_host_program), timeout) {}

core::Status<StagingError> NativeStagingStore::store(std::string_view handle,
                                                     std::string_view secret) {
  return as_staging(native_.store(handle, secret));
}

core::Status<StagingError> NativeStagingStore::remove(std::string_view handle) {
  return as_staging(native_.remove(handle));
}

CommitOutcome Host::commit(const Receipt& receipt, const core::Json& input) {
  return decode(receipt.handle,
                rpc_.call("commitStagedCredential",
                          core::Json{{"receipt", receipt.to_json()}, {"input", input}}));
}

CommitOutcome Host::lookup(const Receipt& receipt) {
  return decode(receipt.handle,
                rpc_.call("lookupStagedCredential", core::Json{{"receipt", receipt.to_json()}}));
}

// Each check that fails gives unknown, so a failed call or a malformed answer is never taken as a
// refusal to commit.
CommitOutcome Host::decode(std::string_view handle,
                           const core::Result<core::Json, std::string>& answer) {
  if (!answer || !answer->is_object()) return CommitOutcome::unknown();
  const auto& value = *answer;
  auto ref = value.find("credentialRef");
  // The type is tested before the string is read. The comparison is exact, so an answer that
  // spells the handle in another letter case is unknown.
  if (ref == value.end() || !ref->is_string() || ref->get_ref<const std::string&>() != handle)
    return CommitOutcome::unknown();
  auto committed = value.find("committed");
  if (committed == value.end() || !committed->is_boolean()) return CommitOutcome::unknown();
  // A refusal needs no further members; only a commit must carry its object.
  if (!committed->get<bool>()) return CommitOutcome::not_committed();
  // A missing member and one that is not an object both give null, so "profile": null beside a
  // configuration object counts as configuration alone.
  auto member = [&value](const char* key) -> const core::Json* {
    auto it = value.find(key);
    return it != value.end() && it->is_object() ? &*it : nullptr;
  };
  const core::Json* profile = member("profile");
  const core::Json* configuration = member("configuration");
  // Equal tests mean both or neither were found: two objects give false == false, none gives true
  // == true, and both cases are unknown.
  if ((profile == nullptr) == (configuration == nullptr)) return CommitOutcome::unknown();
  return CommitOutcome::committed(profile ? *profile : *configuration);
}

Credentials::Credentials(std::string principal, std::string generation,
                         std::unique_ptr<Staging> staging)
    : principal_(std::move(principal)),
      generation_(std::move(generation)),
      staging_(std::move(staging)) {}

core::Result<std::unique_ptr<Credentials>, std::string> Credentials::open(
    const std::string& journal_path, std::string principal, std::string generation,
    const std::string& native_host_program) {
  // The store is made without a timeout argument, so kCredentialCallTimeout applies to its calls.
  return open_with(journal_path, std::move(principal), std::move(generation),
                   std::make_shared<NativeStagingStore>(native_host_program),
                   std::make_shared<SystemClock>());
}

core::Result<std::unique_ptr<Credentials>, std::string> Credentials::open_with(
    const std::string& journal_path, std::string principal, std::string generation,
    std::shared_ptr<CredentialStore> store, std::shared_ptr<Clock> clock) {
  auto staging = Staging::open(journal_path, std::move(store), std::move(clock));
  // The journal's own error code is passed on, and no Credentials object is made without a
  // journal.
  if (!staging) return std::unexpected(staging.error());
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Credentials>(
      new Credentials(std::move(principal), std::move(generation), std::move(*staging)));
}

}  // namespace ostrel::credentials
