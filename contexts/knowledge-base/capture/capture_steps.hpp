#pragma once
// Test seam of capture publication: named points after each durable step,
// where a test can act on the real files or end the process, as the
// structural operations' step hook does.
#include <functional>
#include <string_view>

namespace ostrel::kb::capture {

enum class CaptureStep {
  RecordTempWritten,   // a journal record's temporary file written and flushed
  RecordWritten,       // a journal record renamed into place, folder not yet flushed
  IntentRecorded,      // the publication intent is durable
  ArtifactStaged,      // an artifact's staged file is durable, no checkpoint yet
  CheckpointRecorded,  // the artifact's checkpoint is durable
  ArtifactCommitted,   // the staged file renamed to its target, folders not yet flushed
  RegistryWritten,     // the note's identity is durable, no outcome yet
  OutcomeRecorded,     // the outcome is durable, staging not yet removed
};

// `detail`: the step text of an artifact ("markdown", "asset:{id}") or the
// record's stage ("intent", "outcome"); empty otherwise.
using CaptureStepHook = std::function<void(CaptureStep, std::string_view detail)>;

// Runs the installed hook, if any.
void capture_step(CaptureStep step, std::string_view detail = {});

class ScopedCaptureStepHook {
 public:
  explicit ScopedCaptureStepHook(CaptureStepHook hook);
  ~ScopedCaptureStepHook();
  ScopedCaptureStepHook(const ScopedCaptureStepHook&) = delete;
  ScopedCaptureStepHook& operator=(const ScopedCaptureStepHook&) = delete;

 private:
  CaptureStepHook hook_;
  const CaptureStepHook* previous_;
};

}  // namespace ostrel::kb::capture
