#pragma once
// FeedBridge: the desktop program's single owner of the feed feature,
// created once at assembly and managed for the program's life. It owns the
// owner gate, the feed service over feed.sqlite (opened lazily, under a
// permit, by the first caller that needs it; a failed open is not
// remembered, so the next caller tries again), the scheduler thread started
// and stopped with the activation, and the view sessions of feed_rpc.
//
// Every lock of the bridge carries a broken mark; an operation that meets
// one answers "feed_owner_unavailable". Lock order: `opening` is held across
// the permit's effect (which takes the gate's effects lock shared) and
// around `service`; `fence` and `activation` take `scheduler` only before or
// after the gate's operation, never around it, and the scheduler thread
// never takes that lock, so joining it under the lock cannot deadlock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/desktop/feeds/feed_scheduler.hpp"
#include "apps/desktop/feeds/gate.hpp"
#include "apps/desktop/ports/context_sources.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/json_fwd.hpp"

namespace ostrel::feed {
class FeedService;
}

namespace ostrel::desktop {
class KnowledgeCapturePort;
}  // namespace ostrel::desktop

namespace ostrel::desktop::feeds {

inline constexpr std::string_view kCaptureTargetUnavailable = "capture_target_unavailable";
inline constexpr std::string_view kCaptureReceiptInvalid = "capture_receipt_invalid";
inline constexpr std::string_view kCaptureSignalInvalid = "capture_signal_invalid";
inline constexpr std::string_view kCaptureTargetInvalid = "capture_target_invalid";
inline constexpr std::string_view kFeedUrlInvalid = "feed_url_invalid";
inline constexpr std::string_view kFeedSignalInvalid = "feed_signal_invalid";
inline constexpr std::string_view kFeedOpenUnavailable = "feed_open_unavailable";
inline constexpr std::string_view kMethodUnsupported = "feed_method_unsupported";
inline constexpr std::string_view kExtractorUnavailable = "feed_extractor_unavailable";

// What the bridge asks of the application: events to every window, the
// vault bridge, the system's URL opener and the extension runtime's
// "feed.extract." operations (the verb and its input). Each may be empty
// (tests); a preview without the runtime answers
// "feed_extractor_unavailable".
struct FeedApp {
  std::function<void(std::string_view event, const core::OrderedJson& payload)> emit;
  std::function<std::shared_ptr<KnowledgeCapturePort>()> vaults;
  std::function<core::Status<>(const std::string& url)> open_url;
  std::function<JsonResult(const std::string& verb, Json input)> extract;
  // A test switch (the "test-capture-stop" file, see app/feeds_wiring.cpp):
  // called with "before-publish" and "after-publish" around each vault
  // publication of a capture; it may stop the capture there for good, and
  // its failure fails the publication.
  std::function<core::Status<>(std::string_view step)> capture_step;
};

// Opens the feed service over the store in a directory (open_feed_owner).
using OwnerOpener = std::function<core::Result<std::shared_ptr<feed::FeedService>>(
    const std::filesystem::path& directory)>;
OwnerOpener default_owner_opener();

// The extension runtime's activation of the feed application.
struct FeedActivation {
  std::string binding;
  std::uint64_t lease_expires_at = 0;  // Unix milliseconds
};

// A feed answer as a caller outside the feed area receives it: a failure
// becomes its text here, at the edges that reply (feed_rpc, the owner
// request, the target proof and the agent's context read), and nowhere
// before.
using Reply = core::Result<Json>;
Reply as_reply(JsonResult result);

// One view session of feed_rpc.
struct ViewSession {
  std::uint64_t generation = 0;
};

class FeedBridge : public std::enable_shared_from_this<FeedBridge>, public FeedContext {
 public:
  // `dir` becomes <app data>/feed; nothing is opened or started. The
  // scheduler sleeps `scheduler_interval` between ticks.
  static std::shared_ptr<FeedBridge> create(
      const std::filesystem::path& app_data_dir, FeedApp app,
      OwnerOpener opener = default_owner_opener(), MillisClock clock = system_millis,
      std::chrono::milliseconds scheduler_interval = kSchedulerInterval);
  ~FeedBridge();

  core::Result<std::shared_ptr<feed::FeedService>, feed::FeedError> service(
      const feed::EffectPermit& permit);
  // One feed method for the UI, on the calling (blocking-pool) thread: the
  // owner's own table first, then the feed core's.
  JsonResult execute(std::string_view method, const Json& input, const Permit& permit);
  // Whether a success of `method` changes what the views show.
  static bool is_mutating(std::string_view method);
  // One owner request of the feed application from the extension runtime
  // (feed_owner.cpp): readiness, agent tool jobs and their cancellation,
  // fence and drain.
  Reply owner_request(std::string_view operation, const Json& input);
  // The capture target an agent request names, with the vault's name.
  Reply target_proof(const std::string& recent_id);
  // The agent's context read of one signal.
  Reply read_context(const std::string& signal_id) override;

  core::Status<> fence();
  void suspend();
  void activation(std::optional<FeedActivation> activation);

  Gate& gate() { return *gate_; }
  const std::filesystem::path& dir() const { return dir_; }
  const FeedApp& app() const { return app_; }
  core::Guarded<std::map<std::string, ViewSession>>& sessions() { return sessions_; }

  // Whether a scheduler exists whose thread has not ended (the census).
  core::Result<bool> scheduler_running();
  // Runs the scheduler's next tick now (tests): see SchedulerControl.
  core::Result<SchedulerControl::TickReport> tick_scheduler_now(std::chrono::milliseconds deadline);
  // Whether a cancel has been asked for an accepted tool job (tests: a
  // cancel runs on its own thread and waits for the job).
  core::Result<bool> cancel_requested(const std::string& invocation_id);

 private:
  friend class ToolJobGuard;
  FeedBridge(std::filesystem::path dir, FeedApp app, OwnerOpener opener, MillisClock clock,
             std::chrono::milliseconds scheduler_interval);
  JsonResult answer_owner(std::string_view operation, const Json& input);
  JsonResult tool_execute(const Json& input);
  JsonResult tool_cancel(const Json& input);
  JsonResult drain(const std::string& operation_id);
  void start_scheduler();
  // The vault bridge as the capture's port; "capture_target_unavailable"
  // when the program has none.
  core::Result<std::shared_ptr<KnowledgeCapturePort>> capture_port();
  // The methods the owner serves itself, each one row: name, body, and
  // whether a success changes what the views show.
  using OwnerBodyType = JsonResult(const Json& input, const Permit& permit,
                                   const std::shared_ptr<feed::FeedService>& service);
  using OwnerBody = OwnerBodyType FeedBridge::*;
  struct OwnerMethod {
    std::string_view name;
    OwnerBody body;
    bool mutating = false;
  };
  static const OwnerMethod* owner_method(std::string_view method);
  // The bodies, declared through their one type.
  OwnerBodyType capture_open, capture_retry, capture_promote, capture_rebind_legacy,
      web_clip_preview, web_clip_read_images, open_external, census, signal_get;

  FeedApp app_;
  std::filesystem::path dir_;
  std::shared_ptr<Gate> gate_;
  OwnerOpener opener_;
  std::chrono::milliseconds scheduler_interval_;
  core::Guarded<std::map<std::string, ViewSession>> sessions_;
  core::Guarded<std::shared_ptr<feed::FeedService>> service_;
  core::Guarded<bool> opening_;
  core::Guarded<std::optional<Scheduler>> scheduler_;
  // Agent tool jobs: ids running now, ids finished (newest last), and the
  // cancel flag of each accepted id. Each has its own lock; no two are held
  // at once.
  core::Guarded<std::set<std::string>> active_invocations_;
  core::Guarded<std::deque<std::string>> retired_invocations_;
  core::Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> jobs_;
};

}  // namespace ostrel::desktop::feeds
