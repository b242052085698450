/*
 * Decides on one search request by running it through a fixed series of checks, where the first
 * that fails gives the verdict. The cheap comparisons with the grant come first, then the lookup
 * of the effect id, the limits and the URL. The id is recorded as the last step, so a request
 * refused by an earlier check leaves the grant unused. The store behind the ids is
 * interchangeable: a set that lasts as long as its object, or a SQLite table keyed by generation
 * and id.
 */
#include "platform/network/controlled_egress.hpp"

#include <chrono>

#include "platform/core/clock.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::network {

namespace {

class MemoryUsed final : public UsedEffects {
 public:
  bool contains(const std::string& id) override { return ids_.contains(id); }
  bool record(const std::string& id) override {
    ids_.insert(id);
    return true;
  }

 private:
  std::set<std::string> ids_;
};

// Turns each database error into the answer that refuses the request: contains() says the id was
// used, record() says it was not kept. Both bind the generation, so ids that another generation
// left in the same file do not count.
class SqliteUsed final : public UsedEffects {
 public:
  SqliteUsed(core::Database db, std::string generation)
      : db_(std::move(db)), generation_(std::move(generation)) {}

  bool contains(const std::string& id) override {
    auto statement =
        db_.cached("SELECT 1 FROM used_effects WHERE generation = ?1 AND effect_id = ?2");
    if (!statement) return true;
    if (!(*statement)->bind_all(generation_, id)) return true;
    auto row = (*statement)->step();
    // A row means the id was consumed; a failed step is treated the same way.
    return !row || *row;
  }
  bool record(const std::string& id) override {
    // Recording an id that is already there changes nothing and still succeeds, so this result
    // cannot reveal a replay; contains() has to be asked first.
    auto statement =
        db_.cached("INSERT OR IGNORE INTO used_effects(generation, effect_id) VALUES (?1, ?2)");
    if (!statement || !(*statement)->bind_all(generation_, id)) return false;
    return static_cast<bool>((*statement)->run());
  }

 private:
  core::Database db_;
  std::string generation_;
};

std::optional<std::uint64_t> system_seconds() {
  const std::int64_t ms = core::unix_millis();
  // A clock before 1970 yields no time, which authorize() answers with expired; a cast to unsigned
  // would instead give a huge number.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms / 1000);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::unique_ptr<UsedEffects> memory_used_effects() { return std::make_unique<MemoryUsed>(); }

core::Result<std::unique_ptr<UsedEffects>> sqlite_used_effects(const std::string& path,
                                                               const std::string& generation) {
  auto db = core::Database::open(path);
  if (!db) return core::fail(core::describe(db.error()));
  // With WAL, synchronous=FULL makes SQLite sync the log at each commit, which record() relies on
  // when it reports success. The table is created only if it does not exist, so ids from an
  // earlier run are kept.
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
        "CREATE TABLE IF NOT EXISTS used_effects (generation TEXT NOT NULL, effect_id TEXT NOT "
        "NULL, PRIMARY KEY (generation, effect_id)) WITHOUT ROWID"}) {
    if (auto done = db->exec(sql); !done) return core::fail(core::describe(done.error()));
  }
  return std::unique_ptr<UsedEffects>(std::make_unique<SqliteUsed>(std::move(*db), generation));
}

// Host names are kept as given but compared with the lower-case result of parse_https(), so an
// entry with capitals would match nothing. An empty clock function selects the system clock.
ControlledEgress::ControlledEgress(std::vector<std::string> allowed_hosts,
                                   std::unique_ptr<UsedEffects> used, Clock clock)
    : allowed_(allowed_hosts.begin(), allowed_hosts.end()),
      used_(std::move(used)),
      clock_(clock ? std::move(clock) : Clock(system_seconds)) {}

EgressVerdict ControlledEgress::authorize(const SearchQueryGrant& grant,
                                          const SearchRequest& request) {
  auto now = clock_();
  // The expiry second itself is already too late: a grant expiring at 100 passes at 99 and is
  // refused at 100.
  if (!now || *now >= grant.expires_at_unix_secs) return EgressVerdict::expired;
  if (request.principal_id != grant.principal_id ||
      request.conversation_id != grant.conversation_id || request.run_id != grant.run_id ||
      request.effect_id != grant.effect_id || request.policy_revision != grant.policy_revision ||
      request.query_digest != grant.query_digest ||
      request.template_version != grant.template_version ||
      request.host_generation != grant.host_generation ||
      request.revocation_epoch != grant.revocation_epoch) {
    return EgressVerdict::mismatch;
  }
  if (used_->contains(grant.effect_id)) return EgressVerdict::replayed;
  // Both limits are inclusive: 5 results and a bound of 2048 pass, 6 or 2049 do not.
  if (request.result_count > kMaxResultCount || request.declared_bound > kMaxDeclaredBound) {
    return EgressVerdict::over_limit;
  }
  if (request.forbidden) return EgressVerdict::forbidden_member;
  auto host = controlled_egress::parse_https(request.url);
  if (!host) return host.error();
  if (controlled_egress::is_private_or_literal(*host))
    return EgressVerdict::private_or_literal_host;
  // The host check ignores case, but the URL must equal the granted endpoint byte for byte, path
  // and query included.
  if (!allowed_.contains(*host) || request.url != grant.endpoint_template) {
    return EgressVerdict::mismatch;
  }
  // Consumed before anything is sent; a consumption that cannot be kept
  // refuses the request rather than leave the grant reusable.
  if (!used_->record(grant.effect_id)) return EgressVerdict::mismatch;
  return EgressVerdict::authorized;
}

namespace controlled_egress {

core::Result<std::string, EgressVerdict> parse_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return core::fail(EgressVerdict::not_https);
  std::string_view rest = url.substr(kScheme.size());
  // An '@' could put user information in front of the real host, and a backslash is read as a
  // slash by some URL parsers.
  if (rest.empty() || rest.find_first_of("@# \\") != std::string_view::npos) {
    return core::fail(EgressVerdict::malformed_url);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Refuses any port, even ":443", and IPv6 addresses in brackets.
  if (authority.empty() || authority.find(':') != std::string_view::npos) {
    return core::fail(EgressVerdict::malformed_url);
  }
  std::string host;
  for (char c : authority) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !ascii_digit(c) && c != '-' && c != '.') {
      return core::fail(EgressVerdict::malformed_url);
    }
    host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return host;
}

bool is_private_or_literal(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  for (char c : host) {
    // One character other than a digit or dot makes the host a name, and the numeric checks below
    // do not apply.
    if (!ascii_digit(c) && c != '.') return false;
  }
  std::vector<unsigned> octets;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!part.empty()) {
      // Leading zeros are allowed: the value decides.
      unsigned value = 0;
      bool fits = true;
      for (char c : part) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping here keeps the value from overflowing on long digit runs: it can reach at most
        // 2559. The part is then dropped, which lowers the octet count.
        if (value > 255) {
          fits = false;
          break;
        }
      }
      if (fits) octets.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Catches short and packed number forms: "127.1" gives two octets, and "2130706433" gives none
  // because it exceeds 255.
  if (octets.size() != 4) return true;
  unsigned a = octets[0], b = octets[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace controlled_egress

}  // namespace ostrel::network
