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

std::uint64_t age(const SuppressToken& token, std::uint64_t now) {
  return now > token.registered_ms ? now - token.registered_ms : 0;
}

void prune(std::vector<SuppressToken>& tokens, std::uint64_t now) {
  std::erase_if(tokens,
                [&](const SuppressToken& t) { return age(t, now) > kSuppressTokenLifetimeMs; });
}

void cap(std::vector<SuppressToken>& tokens) {
  if (tokens.size() > kSuppressTokenCapacity) {
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(
                                                      tokens.size() - kSuppressTokenCapacity));
  }
}

bool covers(std::string_view token_path, std::string_view change) {
  return change == token_path ||
         (change.size() > token_path.size() && change.starts_with(token_path) &&
          change[token_path.size()] == '/');
}

}  // namespace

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
  const std::uint64_t stamp = clock_();
  prune(*tokens, stamp);
  tokens->push_back(
      SuppressToken{stamp, std::string(path), {}, std::string(hash), next_id_.fetch_add(1) + 1});
  cap(*tokens);
}

std::vector<std::uint64_t> SelfWriteSuppressor::register_structure(
    const std::vector<std::string>& paths, StructureKind kind) {
  auto tokens = lock();
  const std::uint64_t stamp = clock_();
  prune(*tokens, stamp);
  std::vector<std::uint64_t> ids;
  ids.reserve(paths.size());
  for (const auto& path : paths) {
    const std::uint64_t id = next_id_.fetch_add(1) + 1;
    tokens->push_back(SuppressToken{stamp, path, {}, kind, id});
    ids.push_back(id);
  }
  cap(*tokens);
  return ids;
}

void SelfWriteSuppressor::cancel_structure(const std::vector<std::uint64_t>& ids) {
  auto tokens = lock();
  std::erase_if(*tokens, [&](const SuppressToken& t) {
    return std::find(ids.begin(), ids.end(), t.id) != ids.end();
  });
}

bool SelfWriteSuppressor::consume_content_if_match(std::string_view path, std::string_view hash,
                                                   std::uint64_t now) {
  auto tokens = lock();
  prune(*tokens, now);
  for (auto it = tokens->begin(); it != tokens->end(); ++it) {
    const auto* token_hash = std::get_if<std::string>(&it->target);
    if (token_hash && it->path == path && *token_hash == hash) {
      tokens->erase(it);
      return true;
    }
  }
  return false;
}

bool SelfWriteSuppressor::consume_structure_if_match(std::string_view path, StructureKind kind,
                                                     std::uint64_t now) {
  auto tokens = lock();
  prune(*tokens, now);
  for (auto it = tokens->begin(); it != tokens->end(); ++it) {
    const auto* token_kind = std::get_if<StructureKind>(&it->target);
    if (!token_kind || *token_kind != kind) continue;
    if (kind == StructureKind::CreateFolder) {
      if (it->path != path) continue;
      tokens->erase(it);
      return true;
    }
    if (!covers(it->path, path)) continue;
    if (std::find(it->matched.begin(), it->matched.end(), path) != it->matched.end()) continue;
    it->matched.emplace_back(path);
    if (it->matched.size() >= kSuppressPathsPerToken) tokens->erase(it);
    return true;
  }
  return false;
}

std::size_t SelfWriteSuppressor::token_count() {
  auto tokens = lock();
  return tokens->size();
}

}  // namespace ostrel::kb
