/*
 * Notes when each start-up stage was first reached and writes the list as one JSON file. mark
 * collects in memory, attach names the directory, and persist writes all marks so far, doing
 * nothing while writing is held or no directory is attached. Marks and directory each have their
 * own lock. Failures to lock, encode or write are not reported as errors, so a caller cannot tell
 * from persist whether a file was written.
 */
#include "apps/desktop/shell/startup_timings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/clock.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The steady clock measures the stages, so changing the system time does not distort them; the
// wall clock only dates the start.
StartupTimings::StartupTimings() : StartupTimings(core::monotonic_now(), core::wall_clock_now()) {}

StartupTimings::StartupTimings(std::chrono::steady_clock::time_point started_at,
                               std::chrono::system_clock::time_point wall_clock)
    : started_at_(started_at), started_at_epoch_ms_(epoch_ms(wall_clock)) {}

void StartupTimings::mark(std::string_view stage) {
  auto marks = marks_.lock();
  if (!marks) return;
  // The first time wins: marking a stage again leaves its entry unchanged.
  for (const auto& m : **marks) {
    if (m.stage == stage) return;
  }
  auto elapsed = std::chrono::steady_clock::now() - started_at_;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Whole seconds and the remainder are joined as doubles: 1.25 s is 1 and 250000000 ns, giving
  // 1250.0 ms.
  double ms =
      (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  (*marks)->push_back(Mark{std::string(stage), ms});
}

void StartupTimings::attach(const std::filesystem::path& directory) {
  auto dir = data_dir_.lock();
  if (!dir) return;
  **dir = directory;
}

std::vector<StartupTimings::Mark> StartupTimings::marks() const {
  auto marks = marks_.lock();
  if (!marks) return {};
  return **marks;
}

// The caller must already hold the lock on marks_; this method takes none itself.
std::string StartupTimings::serialize_locked(const std::vector<Mark>& marks) const {
  // Sorted keys give the required member order: "marks" before
  // "startedAtEpochMs", "elapsedMs" before "stage". nlohmann writes doubles
  // as the shortest text that reads back, always with a fractional part.
  core::Json doc = core::Json::object();
  core::Json list = core::Json::array();
  for (const auto& m : marks)
    list.push_back(core::Json{{"stage", m.stage}, {"elapsedMs", m.elapsed_ms}});
  doc["marks"] = std::move(list);
  doc["startedAtEpochMs"] = started_at_epoch_ms_;
  return doc.dump(2);
}

std::optional<std::string> StartupTimings::serialize() const {
  auto marks = marks_.lock();
  if (!marks) return std::nullopt;
  try {
    return serialize_locked(**marks);
  } catch (const std::exception&) {
    return std::nullopt;  // a stage name that is not valid UTF-8
  }
}

void StartupTimings::hold() { held_ = true; }

void StartupTimings::release() {
  // The flag is cleared first, since persist returns at once while it is set.
  held_ = false;
  persist();
}

void StartupTimings::persist() {
  if (held_) return;
  std::filesystem::path dir;
  {
    auto attached = data_dir_.lock();
    if (!attached || !**attached) return;
    // The path is copied so that this lock is released before marks_ is locked; the two are not
    // held together.
    dir = ***attached;
  }
  // This lock is kept until the rename is done, so two threads cannot write the shared temporary
  // file at once.
  auto marks = marks_.lock();
  if (!marks) return;
  std::string bytes;
  try {
    bytes = serialize_locked(**marks);
  } catch (const std::exception&) {
    return;
  }
  auto tmp = dir / kStartupTimingsTemp;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = core::write_all(fd, bytes).has_value();
  // close runs even after a failed write, and only a complete file is renamed, so a failure leaves
  // the previous timings in place.
  ok = (::close(fd) == 0) && ok;
  if (ok) std::rename(tmp.c_str(), (dir / kStartupTimingsFile).c_str());
}

}  // namespace ostrel::desktop
