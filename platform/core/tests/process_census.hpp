#pragma once
// What /proc says about processes, for tests that must show a run left
// nothing behind: the processes below this one (sampled while a run goes),
// their states and sessions, and this process's open descriptors.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::core::testing {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start = 0;  // clock ticks after boot
  std::string name;
};

// One of /proc/<pid>'s files, or "" once the process is gone: a read of a
// process that exits meanwhile fails with ESRCH, which a stream's buffer
// throws out of an iterator.
inline std::string proc_text(pid_t pid, const char* leaf) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0) text.clear();
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  stat.state = fields[0][0];
  stat.parent = std::stoi(fields[1]);
  stat.group = std::stoi(fields[2]);
  stat.session = std::stoi(fields[3]);
  stat.start = std::stoull(fields[19]);
  return stat;
}

inline std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = proc_stat(std::stoi(name))) out.push_back(*stat);
  }
  return out;
}

// Every process whose chain of parents leads to `root`.
inline std::vector<ProcStat> descendants_of(pid_t root) {
  auto all = all_processes();
  std::map<pid_t, const ProcStat*> by_pid;
  for (const auto& stat : all) by_pid[stat.pid] = &stat;
  std::vector<ProcStat> out;
  for (const auto& stat : all) {
    pid_t up = stat.parent;
    for (int depth = 0; depth < 64 && up > 1; ++depth) {
      if (up == root) {
        out.push_back(stat);
        break;
      }
      auto it = by_pid.find(up);
      if (it == by_pid.end()) break;
      up = it->second->parent;
    }
  }
  return out;
}

// The same process still there (a zombie counts): same pid, same start.
inline bool still_there(const ProcStat& seen) {
  auto now = proc_stat(seen.pid);
  return now && now->start == seen.start;
}

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// Samples the processes below this one every few milliseconds until
// stopped; every pid seen is kept with its first sighting.
class DescendantSampler {
 public:
  DescendantSampler() : thread_([this] { loop(); }) {}
  ~DescendantSampler() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<ProcStat> seen() {
    std::lock_guard lock(mutex_);
    std::vector<ProcStat> out;
    for (const auto& [pid, stat] : seen_) out.push_back(stat);
    return out;
  }

 private:
  void loop() {
    const pid_t self = ::getpid();
    while (running_) {
      for (const auto& stat : descendants_of(self)) {
        std::lock_guard lock(mutex_);
        auto& slot = seen_[stat.pid];
        // Keep the latest view: a process that called setsid shows it.
        slot = stat;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::map<pid_t, ProcStat> seen_;
  std::thread thread_;
};

}  // namespace ostrel::core::testing
