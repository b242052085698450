#pragma once
// The feed owner's agent tool jobs. A job that passed the bookkeeping holds
// exactly one ToolJobGuard; destroying it ends the job: its id leaves the
// active set, its cancel flag is dropped and the id is retired (the newest
// 512 retired ids are kept), so an id never runs twice. A step whose lock
// is broken is skipped.
#include <string>

namespace ostrel::desktop::feeds {

class FeedBridge;

inline constexpr std::size_t kToolJobsMax = 1024;
inline constexpr std::size_t kRetiredInvocationsMax = 512;

class ToolJobGuard {
 public:
  ToolJobGuard(std::string id, FeedBridge& owner) : invocation_id(std::move(id)), bridge(owner) {}
  ToolJobGuard(const ToolJobGuard&) = delete;
  ToolJobGuard& operator=(const ToolJobGuard&) = delete;
  ~ToolJobGuard();

  std::string invocation_id;
  FeedBridge& bridge;
};

}  // namespace ostrel::desktop::feeds
