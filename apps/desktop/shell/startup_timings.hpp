#pragma once
// Named start-up stages with their time since process entry, written to
// "startup-timings.json" in the application-data directory for diagnosing
// slow starts after the fact. Nothing reads the file back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/guarded.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kStartupTimingsFile = "startup-timings.json";
inline constexpr std::string_view kStartupTimingsTemp = "startup-timings.json.tmp";

class StartupTimings {
 public:
  struct Mark {
    std::string stage;
    double elapsed_ms;
  };

  // Reads both clocks now: the monotonic one for elapsed times, the wall
  // clock for "startedAtEpochMs" (0 when it reads before 1970).
  StartupTimings();
  StartupTimings(std::chrono::steady_clock::time_point started_at,
                 std::chrono::system_clock::time_point wall_clock);

  // Records the stage once; later marks of the same stage are dropped.
  void mark(std::string_view stage);
  void attach(const std::filesystem::path& directory);
  // Replaces the file whole when a directory is attached. Never reports:
  // timings must not be able to break start-up.
  void persist();
  // While held, persist writes nothing; release lifts the hold and writes
  // the marks made so far. Start-up holds the file while the agent host is
  // launched beside the first frame: a launch that fails ends the process
  // without a release, and so without a file from this start-up.
  void hold();
  void release();

  std::vector<Mark> marks() const;
  std::uint64_t started_at_epoch_ms() const { return started_at_epoch_ms_; }
  // The file's bytes for the current marks.
  std::optional<std::string> serialize() const;

 private:
  std::string serialize_locked(const std::vector<Mark>& marks) const;

  std::chrono::steady_clock::time_point started_at_;
  std::uint64_t started_at_epoch_ms_;
  // One level for both: never held together.
  static constexpr core::LockRank kMarksRank{"startup timings", 1, "marks"};
  static constexpr core::LockRank kDataDirRank{"startup timings", 1, "data folder"};
  // Lock order: data_dir_ is released before marks_ is taken; never both.
  mutable core::Guarded<std::vector<Mark>> marks_{kMarksRank};
  mutable core::Guarded<std::optional<std::filesystem::path>> data_dir_{kDataDirRank};
  std::atomic<bool> held_{false};
};

}  // namespace ostrel::desktop
