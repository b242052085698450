/*
 * Matches a waiting request thread with the user's later answer through a random id. The asking
 * thread files an entry, announces it and sleeps; the answering thread marks that entry and wakes
 * all sleepers, each of which looks at its own entry alone. The asking side removes the entry, the
 * answering side only marks it.
 */
#include "apps/desktop/tasks/task_consents.hpp"

#include <algorithm>
#include <vector>

#include "platform/core/naming_ids.hpp"

namespace ostrel::desktop::tasks {

ConsentOutcome TaskConsents::ask(core::Json description, std::chrono::milliseconds wait,
                                 const std::function<bool(const core::Json&)>& announce) {
  const std::string id = core::random_uuid_v4();
  description["consentId"] = id;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kPendingConsentLimit) return ConsentOutcome::unavailable;
    // Filed before it is announced, so an answer that arrives during the announcement finds its
    // entry.
    waiting_[id] = Waiting{description, std::nullopt, next_order_++};
  }
  // The mutex is free here, so the announcement may take long or lead straight to an answer
  // without a deadlock.
  if (!announce(description)) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
    return ConsentOutcome::unavailable;
  }
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so an answer already given is not missed.
  const bool got =
      answered_.wait_for(lock, wait, [&] { return waiting_[id].approved.has_value(); });
  const bool approved = got && *waiting_[id].approved;
  waiting_.erase(id);
  if (!got) return ConsentOutcome::timed_out;
  return approved ? ConsentOutcome::approved : ConsentOutcome::declined;
}

bool TaskConsents::answer(const std::string& consent_id, bool approved) {
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(consent_id);
    // A second answer is refused even while the asking thread has yet to wake, so the first one
    // stands.
    if (found == waiting_.end() || found->second.approved) return false;
    found->second.approved = approved;
  }
  answered_.notify_all();
  return true;
}

core::Json TaskConsents::pending() {
  std::lock_guard lock(mutex_);
  std::vector<const Waiting*> order;
  for (const auto& [id, entry] : waiting_)
    if (!entry.approved) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->order < b->order; });
  core::Json out = core::Json::array();
  for (const auto* entry : order) out.push_back(entry->description);
  return out;
}

}  // namespace ostrel::desktop::tasks
