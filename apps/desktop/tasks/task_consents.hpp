#pragma once
// TaskConsents: the agent's requests to act on a document that wait for the
// user. A consent asked by the agent host is shown in the "main" window
// ("tabra:consent" event) and granted only when the user answers there
// ("tabra_answer_consent"); no answer within the wait refuses it. The
// request thread waits; nothing else does.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/json.hpp"

namespace ostrel::desktop::tasks {

inline constexpr std::chrono::seconds kConsentWait{120};
inline constexpr std::size_t kPendingConsentLimit = 64;

enum class ConsentOutcome { approved, declined, timed_out, unavailable };

class TaskConsents {
 public:
  // Announces `description` (with its new "consentId") and waits for the
  // answer until `wait` has passed.
  ConsentOutcome ask(core::Json description, std::chrono::milliseconds wait,
                     const std::function<bool(const core::Json&)>& announce);
  // False when no consent of that id is waiting.
  bool answer(const std::string& consent_id, bool approved);
  // The consents waiting now, oldest first.
  core::Json pending();

 private:
  struct Waiting {
    core::Json description;
    std::optional<bool> approved;
    std::uint64_t order = 0;
  };
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, Waiting> waiting_;
  std::uint64_t next_order_ = 0;
};

}  // namespace ostrel::desktop::tasks
