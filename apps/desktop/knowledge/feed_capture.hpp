#pragma once
// The vault side of feed capture: the vault owner (OpenVaults) implements
// KnowledgeCapturePort (ports/knowledge_capture.hpp), whose contract says
// what each call does and answers; its bodies are in feed_capture.cpp. The publication code gets
// the feed side's permit as its CapturePermit (FinalPermit).
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/vault_failure.hpp"
#include "apps/desktop/ports/knowledge_capture.hpp"
#include "contexts/feed/domain/ports.hpp"
#include "contexts/knowledge-base/capture/capture_permit.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kCaptureTargetUnavailable = "capture_target_unavailable";
inline constexpr std::string_view kCaptureReceiptUnavailable = "capture_receipt_unavailable";
inline constexpr std::string_view kCaptureReceiptInvalid = "capture_receipt_invalid";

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
