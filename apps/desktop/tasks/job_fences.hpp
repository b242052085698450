#pragma once
// The document-task job locks: one lock per job id, shared by everyone who
// acts on that job (choose, cancel, template review and save, the task save
// and its status and query), handed out by a process-wide registry that
// holds only weak references, so a job's lock lives exactly as long as some
// caller holds it. Nobody waits for a job lock: a caller tries it and fails
// at once when it is held. A taken lock is an owned guard that may be moved
// to another thread and released there, which a std::mutex forbids, so the
// lock is a one-permit semaphore.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks {

inline constexpr std::string_view kJobRegistryUnavailable = "tabra_host_unavailable";

class JobLock;

// Holds a job's one permit until it is destroyed (or moved from).
class JobGuard {
 public:
  explicit JobGuard(std::shared_ptr<JobLock> lock) : lock_(std::move(lock)) {}
  JobGuard(JobGuard&& other) noexcept = default;
  JobGuard& operator=(JobGuard&& other) noexcept;
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard();

 private:
  void release();
  std::shared_ptr<JobLock> lock_;
};

class JobLock : public std::enable_shared_from_this<JobLock> {
 public:
  // None while another holder has it.
  std::optional<JobGuard> try_take();
  bool held() const { return taken_.load(); }

 private:
  friend class JobGuard;
  std::atomic<bool> taken_{false};
};

// The job's shared lock; "tabra_host_unavailable" once the registry was
// left unusable by a holder that failed while holding it.
core::Result<std::shared_ptr<JobLock>> tabra_job_fence(const std::string& job_id);

// The job's lock taken without waiting; none when it is held.
core::Result<std::optional<JobGuard>> try_tabra_query_fence(const std::string& job_id);

// Registry entries, live or not yet pruned (tests).
std::size_t tabra_job_fence_entries();

}  // namespace ostrel::desktop::tasks
