/*
 * Keeps a list of short-lived tokens for changes about to be made and answers whether a change
 * seen later matches one. Registering prunes expired tokens, appends the new ones and trims the
 * list to its capacity, under one hold of the lock. The consume calls prune by the time the caller
 * passes in, then search from the oldest token. A content token is spent by its first match, while
 * a structure token other than CreateFolder can answer once for each path at or below its own.
 */
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/core/clock.hpp"

namespace ostrel::kb {
namespace {

std::uint64_t monotonic_ms() {
  const auto ms = core::monotonic_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A token stamped after `now` has age 0: the caller's reading may predate the registration, and
// plain unsigned subtraction would wrap to a huge age and drop a fresh token.
std::uint64_t age(const SuppressToken& token, std::uint64_t now) {
  return now > token.registered_ms ? now - token.registered_ms : 0;
}

// The separator test keeps siblings out: a token for "a/b" covers "a/b" and "a/b/c.md", but not
// "a/bc".
bool covers(std::string_view token_path, std::string_view change) {
  return change == token_path ||
         (change.size() > token_path.size() && change.starts_with(token_path) &&
          change[token_path.size()] == '/');
}

}  // namespace

void SelfWriteSuppressor::Tokens::push(SuppressToken token) {
  // Equal stamps keep the order, so a batch registered with one stamp does not clear the flag.
  if (!list.empty() && token.registered_ms < list.back().registered_ms) ordered = false;
  list.push_back(std::move(token));
}

void SelfWriteSuppressor::Tokens::prune(std::uint64_t now) {
  const auto expired = [&](const SuppressToken& t) {
    // The limit is strict: a token aged exactly 800 ms still matches, one aged 801 ms is removed.
    return age(t, now) > kSuppressTokenLifetimeMs;
  };
  if (ordered) {
    // Stamps rise along the list, so ages fall: the expired come first.
    while (!list.empty() && expired(list.front())) list.pop_front();
    return;
  }
  std::erase_if(list, expired);
  // Once the out-of-order tokens have gone, the list may be sorted again and later prunes return
  // to the cheap path.
  ordered = std::ranges::is_sorted(list, {}, &SuppressToken::registered_ms);
}

void SelfWriteSuppressor::Tokens::cap() {
  while (list.size() > kSuppressTokenCapacity) list.pop_front();
}

SelfWriteSuppressor::SelfWriteSuppressor() : clock_(monotonic_ms) {}
SelfWriteSuppressor::SelfWriteSuppressor(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t SelfWriteSuppressor::now() const { return clock_(); }

core::Guarded<SelfWriteSuppressor::Tokens>::Lock SelfWriteSuppressor::lock() {
  auto guard = tokens_.lock();
  if (!guard) {
    // A holder unwound half-way through an update; the list cannot be trusted.
    std::fputs("suppressor poisoned\n", stderr);
    std::abort();
  }
  return std::move(*guard);
}

void SelfWriteSuppressor::register_content(std::string_view path, std::string_view hash) {
  auto tokens = lock();
  // Read under the lock, so that stamps enter the list in the order they were taken; read before
  // it, two threads could push theirs the wrong way round.
  const std::uint64_t stamp = clock_();
  tokens->prune(stamp);
  tokens->push(
      SuppressToken{stamp, std::string(path), {}, std::string(hash), next_id_.fetch_add(1) + 1});
  tokens->cap();
}

std::vector<std::uint64_t> SelfWriteSuppressor::register_structure(std::vector<std::string> paths,
                                                                   StructureKind kind) {
  auto tokens = lock();
  const std::uint64_t stamp = clock_();
  tokens->prune(stamp);
  std::vector<std::uint64_t> ids;
  ids.reserve(paths.size());
  for (auto& path : paths) {
    // fetch_add returns the old value, so the first id is 1 and a default token's 0 is not handed
    // out first.
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    tokens->push(SuppressToken{stamp, std::move(path), {}, kind, id});
    ids.push_back(id);
  }
  tokens->cap();
  return ids;
}

void SelfWriteSuppressor::cancel_structure(const std::vector<std::uint64_t>& ids) {
  auto tokens = lock();
  std::erase_if(tokens->list, [&](const SuppressToken& t) {
    return std::find(ids.begin(), ids.end(), t.id) != ids.end();
  });
}

bool SelfWriteSuppressor::consume_content_if_match(std::string_view path, std::string_view hash,
                                                   std::uint64_t now) {
  auto tokens = lock();
  tokens->prune(now);
  auto& list = tokens->list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const auto* token_hash = std::get_if<std::string>(&it->target);
    if (token_hash && it->path == path && *token_hash == hash) {
      // One registration answers for one event; the same content written twice needs two tokens.
      list.erase(it);
      return true;
    }
  }
  return false;
}

bool SelfWriteSuppressor::consume_structure_if_match(std::string_view path, StructureKind kind,
                                                     std::uint64_t now) {
  auto tokens = lock();
  tokens->prune(now);
  auto& list = tokens->list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const auto* token_kind = std::get_if<StructureKind>(&it->target);
    if (!token_kind || *token_kind != kind) continue;
    // A new folder is matched by its exact path and spent at once, so changes inside it are not
    // hidden by this token.
    if (kind == StructureKind::CreateFolder) {
      if (it->path != path) continue;
      list.erase(it);
      return true;
    }
    if (!covers(it->path, path)) continue;
    // A path this token has already answered for passes on to the next token, so a repeated event
    // needs a registration of its own.
    if (std::find(it->matched.begin(), it->matched.end(), path) != it->matched.end()) continue;
    it->matched.emplace_back(path);
    // Below this limit the token stays until it expires, ready for further paths under the same
    // folder.
    if (it->matched.size() >= kSuppressPathsPerToken) list.erase(it);
    return true;
  }
  return false;
}

std::size_t SelfWriteSuppressor::token_count() {
  auto tokens = lock();
  return tokens->list.size();
}

}  // namespace ostrel::kb
