#pragma once
// The four ports the feed core is written against. The store and the
// parser fail with FeedError values; a permit and the transport with texts,
// which pass on as failure codes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/feed/domain/error.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::feed {

using Json = core::Json;
using JsonResult = core::Result<Json, FeedError>;

// A permit of the desktop feed bridge: current() says whether it is still
// valid; effect() runs one action as an authorised effect.
class EffectPermit {
 public:
  virtual ~EffectPermit() = default;
  virtual core::Status<> current() const = 0;
  virtual JsonResult effect(const std::function<JsonResult()>& action) const = 0;
};

// What a store makes of a commit's input before it takes its lock; opaque
// to everyone else.
class PreparedCommit {
 public:
  virtual ~PreparedCommit() = default;
};

// One commit of a batch; `prepared` is the store's own prepare of it, or null.
struct BatchedCommit {
  std::string_view method;
  const Json* input = nullptr;
  std::shared_ptr<const PreparedCommit> prepared;
};

class FeedRepository {
 public:
  virtual ~FeedRepository() = default;
  virtual JsonResult read(std::string_view method, const Json& input) = 0;
  virtual JsonResult commit(std::string_view method, const Json& input,
                            const EffectPermit& permit) = 0;
  // Work on the input that needs no store, done by the caller ahead of
  // commit_batch; null when there is none.
  virtual std::shared_ptr<const PreparedCommit> prepare(std::string_view /*method*/,
                                                        const Json& /*input*/) {
    return nullptr;
  }
  // The commits in as few transactions as the store likes, each still all or
  // nothing: a failing one leaves nothing behind and costs the others
  // nothing. One result per commit, in order, each only once it is durable.
  virtual std::vector<JsonResult> commit_batch(std::span<const BatchedCommit> commits,
                                               const EffectPermit& permit) {
    std::vector<JsonResult> results;
    results.reserve(commits.size());
    for (const auto& c : commits) results.push_back(commit(c.method, *c.input, permit));
    return results;
  }
};

struct FeedResponse {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> retry_after;
  std::string url;
};

class FeedTransport {
 public:
  virtual ~FeedTransport() = default;
  virtual core::Result<FeedResponse> get(std::string_view url, const Json& cursor,
                                         std::uint64_t max_bytes, const EffectPermit& permit) = 0;
};

class FeedParser {
 public:
  virtual ~FeedParser() = default;
  virtual JsonResult parse(std::span<const std::uint8_t> document) = 0;
};

}  // namespace ostrel::feed
