#pragma once
// The permit a capture publication asks before it starts and around every
// effect it makes on a vault. The feed side implements it (through the vault
// bridge's FinalPermit), so a capture whose owner went away stops between
// two effects. Refusals are texts, passed on unchanged.
#include <functional>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb::capture {

using CaptureResult = core::Result<core::Json>;
using Effect = std::function<CaptureResult()>;

class CapturePermit {
 public:
  virtual ~CapturePermit() = default;
  // Whether the permit is still valid: nothing, or the refusal text.
  virtual core::Status<> current() const = 0;
  // Runs `effect` once while the permit is valid and answers its result;
  // a refusal is answered without running it.
  virtual CaptureResult effect(const Effect& effect) const = 0;
};

}  // namespace ostrel::kb::capture
