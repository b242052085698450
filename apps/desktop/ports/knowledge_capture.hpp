#pragma once
// The feed capture port: how the feed area reaches vaults. Areas meet only
// through the ports of this folder, which include no area; app/ hands each
// area the other's implementation. The vault owner (knowledge::OpenVaults)
// implements this one.
//
// It lists the capture targets, confirms one, publishes a capture request
// into a vault, and finds where an earlier capture's note lives now. Every
// call carries the feed side's effect permit and checks it before any vault
// work; the publication code asks the same permit before each effect.
//
// Errors are texts: the permit's refusal unchanged, a store error's compact
// JSON text, "capture_target_unavailable", "capture_receipt_unavailable",
// "capture_receipt_invalid", or what the publication code answers. Calls run
// on the caller's thread and hold the vault's store lock for the whole
// publication or lookup; the permit is asked while that lock is held, never
// the other way round.
#include <string_view>

#include "contexts/feed/domain/ports.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {

class KnowledgeCapturePort {
 public:
  virtual ~KnowledgeCapturePort() = default;
  // [{name, recentId}] of the recent vaults, in list order.
  virtual core::Result<core::Json> targets(const feed::EffectPermit& permit) = 0;
  // {recentId, vaultInstanceId} once the vault's identity is durable.
  virtual core::Result<core::Json> target(std::string_view recent_id,
                                          const feed::EffectPermit& permit) = 0;
  // The publication's answer for a request naming its vault in
  // target.recentId.
  virtual core::Result<core::Json> publish(const core::Json& request,
                                           const feed::EffectPermit& permit) = 0;
  // A stored capture's outcome record with its note's current relPath and
  // the given recentId.
  virtual core::Result<core::Json> capture_location(std::string_view recent_id,
                                                    std::string_view publication_id,
                                                    const feed::EffectPermit& permit) = 0;
};

}  // namespace ostrel::desktop
