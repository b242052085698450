#pragma once
// The feed core's method table: one row per method, naming its store body
// or service body and its gates. The store reads which body runs, whether
// its read path may run it and how a commit of it is made; FeedService
// reads whether and how a caller outside the store may call it; the owner
// reads whether a success changes what the views show. A new method is one
// row here (and its body).
#include <cstdint>
#include <string_view>

#include "contexts/feed/domain/ports.hpp"

namespace ostrel::core {
class Database;
}

namespace ostrel::feed {

class FeedService;

using StoreBody = JsonResult (*)(core::Database& db, const Json& input);
using ServiceBody = JsonResult (FeedService::*)(const Json& input, const EffectPermit& permit);

// How FeedService::command serves a method: not at all (the store's own
// steps), through the store's read path, as one committed store call, or
// with the service's own body.
enum class Call : std::uint8_t { none, read, commit, service };

// How the store commits a method: in a transaction of its own; grouped with
// other waiting commits of the same permit; or without the sync, for a
// marker that only has to outlive the process.
enum class StoreCommit : std::uint8_t { alone, grouped, unsynced };

struct FeedMethod {
  std::string_view name;
  StoreBody store = nullptr;
  // The store's read path may run it.
  bool readable = false;
  Call call = Call::none;
  ServiceBody service = nullptr;
  // A success changes the subscriptions or signals the views show.
  bool mutating = false;
  StoreCommit commit = StoreCommit::alone;
};

// The row of `name`; null for a name the feed core does not serve.
const FeedMethod* find_method(std::string_view name);

}  // namespace ostrel::feed
