/*
 * Finds or creates the shared lock of a job id and lets callers try it without waiting.
 * tabra_job_fence looks the id up in a guarded table, try_take flips the lock's atomic flag, and
 * the JobGuard it returns clears the flag again.
 */
#include "apps/desktop/tasks/job_fences.hpp"

#include <map>

#include "platform/core/guarded.hpp"

namespace ostrel::desktop::tasks {
namespace {

using Registry = core::Guarded<std::map<std::string, std::weak_ptr<JobLock>>>;

Registry& registry() {
  static Registry fences;
  return fences;
}

}  // namespace

JobGuard& JobGuard::operator=(JobGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

JobGuard::~JobGuard() { release(); }

void JobGuard::release() {
  // The flag is cleared before the reference is dropped, since reset may destroy the lock. A
  // moved-from guard holds null and releases nothing.
  if (lock_) lock_->taken_.store(false);
  lock_.reset();
}

std::optional<JobGuard> JobLock::try_take() {
  bool expected = false;
  if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
  return JobGuard(shared_from_this());
}

core::Result<std::shared_ptr<JobLock>> tabra_job_fence(const std::string& job_id) {
  auto fence = registry().with([&](auto& table) -> std::shared_ptr<JobLock> {
    // Pruning on each lookup keeps ids of finished jobs from piling up in the table.
    std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = table.find(job_id); found != table.end())
      if (auto live = found->second.lock()) return live;
    auto made = std::make_shared<JobLock>();
    table[job_id] = made;
    return made;
  });
  if (!fence) return core::fail(std::string(kJobRegistryUnavailable));
  return std::move(*fence);
}

core::Result<std::optional<JobGuard>> try_tabra_query_fence(const std::string& job_id) {
  auto fence = OSTREL_TRY(tabra_job_fence(job_id));
  return fence->try_take();
}

std::size_t tabra_job_fence_entries() {
  return registry().with([](auto& table) { return table.size(); }).value_or(0);
}

}  // namespace ostrel::desktop::tasks
