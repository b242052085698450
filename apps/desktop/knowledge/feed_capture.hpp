#pragma once
// The feed capture port: how the feed side reaches vaults. It lists the
// capture targets, confirms one, publishes a capture request into a vault,
// and (outside the port) finds where an earlier capture's note lives now.
// Every call carries the feed side's effect permit and checks it before any
// vault work; the publication code gets the same permit as its
// CapturePermit (FinalPermit) and asks it before each effect. The vault
// bridge (OpenVaults) implements the port; its bodies are in
// feed_capture.cpp.
//
// Errors are texts: the permit's refusal unchanged, a store error's compact
// JSON text, "capture_target_unavailable", "capture_receipt_unavailable",
// "capture_receipt_invalid", or what the publication code answers. Calls run
// on the caller's thread and hold the vault's store lock for the whole
// publication or lookup; the permit is asked while that lock is held, never
// the other way round.
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/vault_failure.hpp"
#include "contexts/feed/domain/ports.hpp"
#include "contexts/knowledge-base/capture/capture_permit.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kCaptureTargetUnavailable = "capture_target_unavailable";
inline constexpr std::string_view kCaptureReceiptUnavailable = "capture_receipt_unavailable";
inline constexpr std::string_view kCaptureReceiptInvalid = "capture_receipt_invalid";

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
};

namespace feed_capture {

// The feed side's permit as the publication code's CapturePermit: both
// operations forwarded, answers unchanged but for a feed failure, which
// becomes its text. Holds a reference only.
class FinalPermit final : public kb::capture::CapturePermit {
 public:
  explicit FinalPermit(const feed::EffectPermit& permit) : permit_(permit) {}
  core::Status<> current() const override { return permit_.current(); }
  kb::capture::CaptureResult effect(const kb::capture::Effect& effect) const override {
    auto done = permit_.effect(effect);
    if (!done) return core::fail(done.error().display());
    return std::move(*done);
  }

 private:
  const feed::EffectPermit& permit_;
};

// A vault failure as the port's error text: a store error's compact JSON,
// "capture_target_unavailable" for the host's own refusals.
std::string error(const VaultFailure& failure);

}  // namespace feed_capture
}  // namespace ostrel::desktop::knowledge
