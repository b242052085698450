#pragma once
// `ControlledEgress`: whether one outgoing web-search request may leave the
// machine under a grant the agent host issued. A grant is checked member by
// member against the request, used at most once (its effect id is consumed
// at authorization, before any byte is sent), and the request must go over
// HTTPS to an allowed host name, on the default port, to exactly the
// endpoint the grant names; private and numeric hosts never pass.
//
// Consumed effect ids are kept by a store: in memory, or in a SQLite file
// per host generation, so a grant stays single-use across a restart of the
// host under the same generation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::network {

struct SearchQueryGrant {
  std::string principal_id;
  std::string conversation_id;
  std::string run_id;
  std::string effect_id;
  std::string policy_revision;
  std::string query_digest;
  std::string endpoint_template;
  std::string template_version;
  std::string host_generation;
  std::uint64_t revocation_epoch = 0;
  std::uint64_t expires_at_unix_secs = 0;
};

struct SearchRequest {
  std::string principal_id;
  std::string conversation_id;
  std::string run_id;
  std::string effect_id;
  std::string policy_revision;
  std::string query_digest;
  std::string template_version;
  std::string host_generation;
  std::string url;
  std::optional<std::string> forbidden;  // must be absent
  std::uint64_t revocation_epoch = 0;
  std::uint16_t declared_bound = 0;
  std::uint8_t result_count = 0;
};

inline constexpr std::uint8_t kMaxResultCount = 5;
inline constexpr std::uint16_t kMaxDeclaredBound = 2048;

enum class EgressVerdict {
  authorized,
  expired,
  mismatch,
  replayed,
  over_limit,
  forbidden_member,
  not_https,
  malformed_url,
  private_or_literal_host,
};

// Where consumed effect ids live.
class UsedEffects {
 public:
  virtual ~UsedEffects() = default;
  // Whether the id was consumed; an unreadable store counts as consumed.
  virtual bool contains(const std::string& effect_id) = 0;
  // Records the id; false when it could not be recorded durably.
  virtual bool record(const std::string& effect_id) = 0;
};

std::unique_ptr<UsedEffects> memory_used_effects();
// The ids of one host generation in the SQLite file at `path`. Fails when
// the file cannot be opened or made.
core::Result<std::unique_ptr<UsedEffects>> sqlite_used_effects(const std::string& path,
                                                               const std::string& generation);

class ControlledEgress {
 public:
  using Clock = std::function<std::optional<std::uint64_t>()>;  // seconds since the epoch

  ControlledEgress(std::vector<std::string> allowed_hosts,
                   std::unique_ptr<UsedEffects> used = memory_used_effects(), Clock clock = {});

  EgressVerdict authorize(const SearchQueryGrant& grant, const SearchRequest& request);

 private:
  std::set<std::string> allowed_;
  std::unique_ptr<UsedEffects> used_;
  Clock clock_;
};

namespace controlled_egress {

// The URL's host in lower case, or not_https / malformed_url.
core::Result<std::string, EgressVerdict> parse_https(std::string_view url);
bool is_private_or_literal(std::string_view host);

}  // namespace controlled_egress

}  // namespace ostrel::network
