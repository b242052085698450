#pragma once
// Each record's line of a snapshot's recordsByObject as last written, kept
// with the committed state so that a snapshot after an edit writes afresh
// only the records the edit changed.
//
// One RecordLines belongs to one state: it is shared by the store's kept
// state and the snapshots made of that same state. A command that changes
// the state takes the lines out (the old holder is left not `live`, so a
// snapshot of the older state still being written ignores it) and hands
// them, with the changed ones emptied, to the new state's RecordLines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::dataset {

struct RecordLines {
  std::mutex mutex;
  // Index for index with the state's records; an empty line is one still to
  // be written. Filled by snapshot_text under `mutex`.
  std::vector<std::string> lines;
  bool live = true;

  // The lines for a changed state, leaving this holder not live.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    live = false;
    return std::move(lines);
  }
};

inline std::shared_ptr<RecordLines> record_lines(std::vector<std::string> lines = {}) {
  auto out = std::make_shared<RecordLines>();
  out->lines = std::move(lines);
  return out;
}

}  // namespace ostrel::dataset
