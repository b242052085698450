#pragma once
// Test seam of the structural operations (rename, move, duplicate, trash):
// named points between their disk steps, where a test can act on the real
// files or end the process, as the guarded writer's step hook does.
#include <functional>

namespace ostrel::kb {

enum class StructureStep {
  RenameRegistered,   // checks passed, suppressor told, nothing moved
  RenameCommitted,    // the entry has its new name; registry not yet written
  RenameRecorded,     // registry written; navigation order not yet followed
  TrashEntryMade,     // empty entry directory in the trash
  TrashMetaWritten,   // record in place, payload not yet moved
  TrashPayloadMoved,  // payload in the trash; identity not yet released
  RestoreMoved,       // payload back at its path; identity not yet reinstated
  RestoreRecorded,    // identity reinstated; entry not yet cleaned
  PurgeStarted,       // entry about to be removed
  DuplicateCreated,   // copy on disk, without identities
  DuplicateRecorded,  // copy's identities written; properties not yet copied
};

using StructureStepHook = std::function<void(StructureStep)>;

// Runs the installed hook, if any.
void structure_step(StructureStep step);

class ScopedStructureStepHook {
 public:
  explicit ScopedStructureStepHook(StructureStepHook hook);
  ~ScopedStructureStepHook();
  ScopedStructureStepHook(const ScopedStructureStepHook&) = delete;
  ScopedStructureStepHook& operator=(const ScopedStructureStepHook&) = delete;

 private:
  StructureStepHook hook_;
  const StructureStepHook* previous_;
};

}  // namespace ostrel::kb
