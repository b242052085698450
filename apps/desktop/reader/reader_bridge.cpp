/*
 * Keeps the activation digest and ties the reader's live state to it: changing the digest empties
 * the drop, session, vault source and lease tables under the activation lock. A native drop
 * records its paths with the digest of that moment, and nothing is recorded while no digest is
 * set. The file also holds the test checkpoint hook and the helpers that make and check ids and
 * digests.
 */
#include "apps/desktop/reader/reader_bridge.hpp"

#include <random>

#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kActivationUnavailable;

namespace fs = std::filesystem;

constexpr std::string_view kNotActive = "reader_not_active";

template <class T>
void clear_table(core::Guarded<T>& table) {
  // A poisoned table is an internal fault here: it stays as it is, and every
  // later use of it answers its own unavailable code.
  (void)table.with([](T& value) { value.clear(); });
}

}  // namespace

// The ledger refers to the store through store_, so the pointer must not be null, and store_ has
// to stay declared before ledger_ in the class.
ReaderBridge::ReaderBridge(std::shared_ptr<reader::KnowledgeReaderStore> store)
    : store_(std::move(store)), ledger_(*store_) {}

void ReaderBridge::set_activation(std::optional<std::string> digest) {
  auto auth = drop_authorization_.lock();
  if (!auth) return;
  // Setting the same digest again changes nothing, so open sessions and leases survive a repeated
  // call.
  if ((*auth)->activation == digest) return;
  (*auth)->activation = std::move(digest);
  (*auth)->dropped.clear();
  // Still under drop_authorization: a registration checks the digest and
  // inserts under the same lock, so none made under the old digest survives.
  clear_table(sessions_);
  // The tables are locked one after another, in the bridge's lock order. vault_owner_,
  // derived_saves_ and persistence_leases_ are not touched by a change of digest.
  clear_table(vault_sources_);
  clear_table(agent_leases_);
  clear_table(released_agent_leases_);
}

core::Result<std::string> ReaderBridge::active_digest() {
  auto auth = drop_authorization_.lock();
  if (!auth) return core::fail(std::string(kActivationUnavailable));
  if (!(*auth)->activation) return core::fail(std::string(kNotActive));
  return *(*auth)->activation;
}

// Each drop replaces the authorized paths of the one before, and a drag entering or leaving the
// window clears them.
void ReaderBridge::handle_native_drop(const webview::DragDropEvent& event) {
  using Kind = webview::DragDropEvent::Kind;
  if (event.kind == Kind::over) return;
  auto auth = drop_authorization_.lock();
  if (!auth) return;
  if (event.kind == Kind::enter || event.kind == Kind::leave) {
    (*auth)->dropped.clear();
    return;
  }
  if (!(*auth)->activation) return;
  const std::string digest = *(*auth)->activation;
  (*auth)->dropped.clear();
  for (const auto& text : event.paths) {
    const fs::path path(text);
    const auto extension = reader::path_extension(path);
    // Only a readable extension that the reader does not support excludes a path; one with no
    // extension, or with one that is not UTF-8, is recorded.
    if (extension && core::is_valid_utf8(*extension) &&
        !reader::reader_supported_extension(*extension))
      continue;
    std::error_code error;
    // The canonical path resolves links and dots, so different spellings of one file share a key.
    // If it cannot be resolved, the path is recorded as dropped.
    fs::path canonical = fs::canonical(path, error);
    (*auth)->dropped[error ? path : canonical] = digest;
  }
}

// Held as a weak pointer, so the bridge does not keep the vault documents alive.
void ReaderBridge::attach_vault_owner(const std::shared_ptr<VaultDocuments>& vaults) {
  (void)vault_owner_.with([&](std::weak_ptr<VaultDocuments>& owner) { owner = vaults; });
}

void ReaderBridge::set_checkpoint(std::function<void(ReaderCheckpoint)> checkpoint) {
  auto shared =
      checkpoint
          ? std::make_shared<const std::function<void(ReaderCheckpoint)>>(std::move(checkpoint))
          : nullptr;
  std::lock_guard lock(checkpoint_mutex_);
  checkpoint_ = std::move(shared);
}

// The pointer is copied under the mutex and called after its release. The callback may therefore
// call set_checkpoint itself, and it stays alive while it runs even if it is replaced.
void ReaderBridge::checkpoint(ReaderCheckpoint point) {
  std::shared_ptr<const std::function<void(ReaderCheckpoint)>> current;
  {
    std::lock_guard lock(checkpoint_mutex_);
    current = checkpoint_;
  }
  if (current) (*current)(point);
}

std::string random_id() {
  std::string id = random_uuid_v4();
  // Removing the 4 hyphens from 36 characters leaves the 32 hex digits that valid_session_id
  // expects.
  std::erase(id, '-');
  return id;
}

bool valid_sha256(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 7 + 64 = 71 characters, so the loop below only has to check the
  // digits.
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size()))
    if (core::hex_value(c) < 0) return false;
  return true;
}

bool valid_session_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (core::hex_value(c) < 0) return false;
  return true;
}

std::string revision_hint(std::uint64_t byte_size, std::uint64_t modified_ms) {
  return reader::revision_hint(byte_size, modified_ms);
}

}  // namespace ostrel::desktop
