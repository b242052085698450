/*
 * Routes feed methods to the bridge's own handlers or to the feed service, and runs the scheduler
 * thread beside them. execute gets the service, which is opened on first use under a permit, and
 * then consults the owner table. Activation must pass the gate before the scheduler starts, and
 * fence stops the scheduler, closes the gate and clears the sessions in that order. The service,
 * the opening, the scheduler and the sessions each have their own lock, so work on one need not
 * hold up the others.
 */
#include "apps/desktop/feeds/feed_bridge.hpp"

#include <array>

#include "apps/desktop/feeds/article_extractor.hpp"
#include "apps/desktop/feeds/capture_flow.hpp"
#include "apps/desktop/feeds/json_members.hpp"
#include "apps/desktop/ports/knowledge_capture.hpp"
#include "contexts/feed/application/service.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/infrastructure/html_sanitizer.hpp"
#include "platform/core/error_output.hpp"
#include "platform/core/json.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop::feeds {
namespace {

using feed::FeedService;

}  // namespace

// Reduces a structured feed error to its display text, the form in which a Reply carries failures.
Reply as_reply(JsonResult result) {
  if (!result) return core::fail(result.error().display());
  return std::move(*result);
}

OwnerOpener default_owner_opener() {
  return [](const std::filesystem::path& directory) { return feed::open_feed_owner(directory); };
}

// The bridge has to be owned by a shared_ptr, because start_scheduler hands out a weak reference
// to it. The store gets its own "feed" directory under the application's data.
std::shared_ptr<FeedBridge> FeedBridge::create(const std::filesystem::path& app_data_dir,
                                               FeedApp app, OwnerOpener opener, MillisClock clock,
                                               std::chrono::milliseconds scheduler_interval) {
  return std::shared_ptr<FeedBridge>(new FeedBridge(app_data_dir / "feed", std::move(app),
                                                    std::move(opener), std::move(clock),
                                                    scheduler_interval));
}

// Opens no store and starts no thread: the first call that needs the service does the one,
// activation the other.
FeedBridge::FeedBridge(std::filesystem::path dir, FeedApp app, OwnerOpener opener,
                       MillisClock clock, std::chrono::milliseconds scheduler_interval)
    : app_(std::move(app)),
      dir_(std::move(dir)),
      gate_(Gate::create(std::move(clock))),
      opener_(std::move(opener)),
      scheduler_interval_(scheduler_interval) {}

FeedBridge::~FeedBridge() {
  auto held = scheduler_.lock();
  if (!held || !**held) return;
  Scheduler& s = ***held;
  // The stop is requested before the join, which would otherwise wait for a thread that was not
  // told to end.
  s.control->request_stop();
  if (!s.handle.joinable()) return;
  // The thread may be the one dropping the last reference.
  if (s.handle.get_id() == std::this_thread::get_id()) {
    // It cannot wait for itself: the process's reaper joins it.
    core::ThreadOwner::adopt(std::move(s.handle));
  } else {
    s.handle.join();
  }
}

// Returns the shared service, opening it on first use. A failed opening is not remembered, so the
// next call tries again.
core::Result<std::shared_ptr<FeedService>, feed::FeedError> FeedBridge::service(
    const feed::EffectPermit& permit) {
  {
    // The scope gives up this lock before waiting for the opening lock, so callers can still look
    // at the service while another thread opens it.
    auto current = service_.lock();
    if (!current) return fail_text(kOwnerUnavailable);
    if (**current) return **current;
  }
  auto opening = opening_.lock();
  if (!opening) return fail_text(kOwnerUnavailable);
  {
    // Looks again, because another caller may have finished opening during the wait. If two
    // threads both find no service, the second stops here with the first one's instead of opening
    // the directory twice.
    auto current = service_.lock();
    if (!current) return fail_text(kOwnerUnavailable);
    if (**current) return **current;
  }
  std::shared_ptr<FeedService> opened;
  // Opening touches the disk, so it runs as an effect of the permit. The service leaves through
  // the captured variable, and the JSON null merely reports success.
  auto done = permit.effect([&]() -> JsonResult {
    auto made = opener_(dir_);
    if (!made) return core::fail(made.error());
    opened = std::move(*made);
    return Json(nullptr);
  });
  if (!done) return core::fail(done.error());
  // Covers an effect that succeeded although the opener gave back an empty pointer.
  if (!opened) return fail_text(kOwnerUnavailable);
  auto current = service_.lock();
  if (!current) return fail_text(kOwnerUnavailable);
  **current = opened;
  return opened;
}

const FeedBridge::OwnerMethod* FeedBridge::owner_method(std::string_view method) {
  // The third value in a row is the mutating flag read by is_mutating; a handler that changes
  // state needs it set here. The table is static, so pointers to its rows stay valid after the
  // call.
  static constexpr auto kOwnerMethods = std::to_array<OwnerMethod>({
      {"feed.capture.open", &FeedBridge::capture_open},
      {"feed.capture.retry", &FeedBridge::capture_retry, true},
      {"feed.capture.promote", &FeedBridge::capture_promote, true},
      {"feed.capture.rebind_legacy", &FeedBridge::capture_rebind_legacy, true},
      {"feed.web_clip.preview", &FeedBridge::web_clip_preview},
      // The owner's own forms of two core methods: images read through the
      // cache, and a body that reaches the page only through the allowlist.
      {"feed.web_clip.read_images", &FeedBridge::web_clip_read_images},
      {"feed.article.open_external", &FeedBridge::open_external},
      {"feed.lifecycle.census", &FeedBridge::census},
      {"feed.signal.get", &FeedBridge::signal_get},
  });
  for (const auto& row : kOwnerMethods)
    if (row.name == method) return &row;
  return nullptr;
}

// The owner table is asked first, as in execute, so the flag belongs to the handler that would
// really run.
bool FeedBridge::is_mutating(std::string_view method) {
  if (const OwnerMethod* row = owner_method(method)) return row->mutating;
  return feed::is_mutating_command(method);
}

// The service is obtained before the method is looked up, so a failed opening also fails methods
// that make no use of it, such as census and open_external.
JsonResult FeedBridge::execute(std::string_view method, const Json& input, const Permit& permit) {
  auto service = OSTREL_TRY(this->service(permit));
  if (const OwnerMethod* row = owner_method(method))
    return (this->*row->body)(input, permit, service);
  return service->command(method, input, permit);
}

JsonResult FeedBridge::capture_retry(const Json& input, const Permit& permit,
                                     const std::shared_ptr<FeedService>& service) {
  const std::string* receipt = text_at(input, "receiptId");
  if (!receipt) return fail_text(kCaptureReceiptInvalid);
  // The input is checked before a port is requested, so a missing receipt is reported even when no
  // vault is available.
  auto port = OSTREL_TRY(capture_port());
  return capture::retry(service->repository(), *port, *receipt, permit);
}

JsonResult FeedBridge::capture_promote(const Json& input, const Permit& permit,
                                       const std::shared_ptr<FeedService>& service) {
  const std::string* signal = text_at(input, "signalId");
  if (!signal) return fail_text(kCaptureSignalInvalid);
  const std::string* recent = text_at(input, "recentId");
  if (!recent) return fail_text(kCaptureTargetInvalid);
  auto port = OSTREL_TRY(capture_port());
  std::optional<std::string> expected;
  // The revision is optional: when text_at finds none, the capture goes ahead without an expected
  // revision.
  if (const std::string* revision = text_at(input, "expectedRevision")) expected = *revision;
  return capture::promote_versioned(service->repository(), *port, *signal, *recent, permit,
                                    expected);
}

// Takes no expected revision; the signal comes from the receipt, not from the input.
JsonResult FeedBridge::capture_rebind_legacy(const Json& input, const Permit& permit,
                                             const std::shared_ptr<FeedService>& service) {
  const std::string* receipt = text_at(input, "receiptId");
  if (!receipt) return fail_text(kCaptureReceiptInvalid);
  const std::string* recent = text_at(input, "recentId");
  if (!recent) return fail_text(kCaptureTargetInvalid);
  auto port = OSTREL_TRY(capture_port());
  return capture::rebind_legacy(service->repository(), *port, *receipt, *recent, permit);
}

JsonResult FeedBridge::web_clip_preview(const Json& input, const Permit& permit,
                                        const std::shared_ptr<FeedService>& service) {
  const std::string* url = text_at(input, "url");
  if (!url) return fail_text(kFeedUrlInvalid);
  if (!app_.extract) return fail_text(kExtractorUnavailable);
  // The extractor lives for this one call and has its own copy of the runtime callback.
  article::Extractor extractor(app_.extract);
  return article::preview(*service, extractor, *url, permit);
}

JsonResult FeedBridge::web_clip_read_images(const Json& input, const Permit& permit,
                                            const std::shared_ptr<FeedService>& service) {
  const std::string* signal = text_at(input, "signalId");
  if (!signal) return fail_text(kFeedSignalInvalid);
  std::optional<std::string> expected;
  if (const std::string* revision = text_at(input, "expectedRevision")) expected = *revision;
  return article::read_images(*service, *signal, expected, permit);
}

// Calls the service directly, since execute would find this method's own row again and come
// straight back here.
JsonResult FeedBridge::signal_get(const Json& input, const Permit& permit,
                                  const std::shared_ptr<FeedService>& service) {
  // The article's body is shown as HTML: whatever the store holds (a store
  // written by another build included) reaches the page only through the
  // allowlist.
  auto signal = OSTREL_TRY(service->command("feed.signal.get", input, permit));
  // Replaces a text content in place and leaves the other members alone. A reply that is not an
  // object, or whose content is not text, is returned as it came.
  if (signal.is_object())
    if (auto it = signal.find("content"); it != signal.end() && it->is_string())
      *it = feed::sanitize_html(it->get_ref<const std::string&>());
  return signal;
}

namespace {

// The vault bridge with the capture test switch around its publication.
class SteppedCapturePort final : public KnowledgeCapturePort {
 public:
  SteppedCapturePort(std::shared_ptr<KnowledgeCapturePort> inner,
                     std::function<core::Status<>(std::string_view)> step)
      : inner_(std::move(inner)), step_(std::move(step)) {}
  core::Result<Json> targets(const feed::EffectPermit& permit) override {
    return inner_->targets(permit);
  }
  core::Result<Json> target(std::string_view recent_id, const feed::EffectPermit& permit) override {
    return inner_->target(recent_id, permit);
  }
  core::Result<Json> publish(const Json& request, const feed::EffectPermit& permit) override {
    // A failing step here ends the call before the vault is asked to publish anything.
    OSTREL_TRY_VOID(step_("before-publish"));
    auto published = inner_->publish(request, permit);
    // Runs after a successful publication. If the step fails, the caller sees an error although
    // the vault has published, which imitates an interruption between publishing and recording.
    if (published) OSTREL_TRY_VOID(step_("after-publish"));
    return published;
  }
  core::Result<Json> capture_location(std::string_view recent_id, std::string_view publication_id,
                                      const feed::EffectPermit& permit) override {
    return inner_->capture_location(recent_id, publication_id, permit);
  }

 private:
  std::shared_ptr<KnowledgeCapturePort> inner_;
  std::function<core::Status<>(std::string_view)> step_;
};

}  // namespace

// Asks for the vault bridge anew on each call, so a vault that appears or goes away is noticed. No
// provider and an empty answer both count as unavailable.
core::Result<std::shared_ptr<KnowledgeCapturePort>> FeedBridge::capture_port() {
  auto vaults = app_.vaults ? app_.vaults() : nullptr;
  if (!vaults) return fail_text(kCaptureTargetUnavailable);
  std::shared_ptr<KnowledgeCapturePort> port = std::move(vaults);
  if (app_.capture_step) return std::make_shared<SteppedCapturePort>(port, app_.capture_step);
  return port;
}

// Finds where a capture was published by joining two records: the receipt names the target and the
// intent names the publication.
JsonResult FeedBridge::capture_open(const Json& input, const Permit& permit,
                                    const std::shared_ptr<FeedService>& service) {
  auto receipt = OSTREL_TRY(service->read("feed.capture.get", input, permit));
  const std::string* recent = text_at(receipt, "targetRecentId");
  if (!recent) return fail_text(kCaptureTargetUnavailable);
  const std::string target = *recent;
  auto intent = OSTREL_TRY(service->read("feed.capture.intent", input, permit));
  const std::string* publication = text_at(intent, "publicationId");
  // An intent without a publication id falls back to its receipt id. For a capture made without a
  // legacy receipt the two are the same value.
  if (!publication) publication = text_at(intent, "receiptId");
  if (!publication) return fail_text(kCaptureReceiptInvalid);
  auto vaults = app_.vaults ? app_.vaults() : nullptr;
  if (!vaults) return fail_text(kCaptureTargetUnavailable);
  return vaults->capture_location(target, *publication, permit);
}

JsonResult FeedBridge::open_external(const Json& input, const Permit& permit,
                                     const std::shared_ptr<FeedService>& /*service*/) {
  const std::string* url = text_at(input, "url");
  if (!url) return fail_text(kFeedUrlInvalid);
  auto valid = feed::url_policy::validate_url(*url);
  // A refused address ends here with the policy's own error, before the effect begins.
  if (!valid) return core::fail(valid.error());
  const std::string target = *url;
  // Opening an address acts outside the application, so it runs as an effect of the permit. A
  // missing opener and a failed one give the same error; the opener's own text is not passed on.
  return permit.effect([&]() -> JsonResult {
    if (!app_.open_url) return fail_text(kFeedOpenUnavailable);
    auto opened = app_.open_url(target);
    if (!opened) return fail_text(kFeedOpenUnavailable);
    return Json(nullptr);
  });
}

JsonResult FeedBridge::census(const Json& /*input*/, const Permit& /*permit*/,
                              const std::shared_ptr<FeedService>& /*service*/) {
  auto running = OSTREL_TRY(scheduler_running());
  return Json{{"pending", gate_->live_permits()}, {"scheduler", running}};
}

// False when no scheduler was started or its thread has finished. A scheduler that was asked to
// stop but has not ended still counts as running.
core::Result<bool> FeedBridge::scheduler_running() {
  auto held = scheduler_.lock();
  if (!held) return fail_text(kOwnerUnavailable);
  return **held && !(**held)->control->finished();
}

// Takes a permit of its own, as the caller brings none. The inner function lets feed errors return
// early as a JsonResult before as_reply turns them into text.
Reply FeedBridge::read_context(const std::string& signal_id) {
  auto permit = OSTREL_TRY(gate_->permit());
  return as_reply([&]() -> JsonResult {
    auto service = OSTREL_TRY(this->service(permit));
    return service->read("feed.context.read", Json{{"signalId", signal_id}}, permit);
  }());
}

// The scheduler is told to stop first, so it is already winding down when the gate closes. A
// failure on the way returns at once, which leaves the sessions uncleared if the gate could not be
// fenced.
core::Status<> FeedBridge::fence() {
  {
    auto held = scheduler_.lock();
    if (!held) return fail_text(kOwnerUnavailable);
    // Not joined here: the thread ends at its next look at the flag.
    if (**held) (**held)->control->request_stop();
  }
  OSTREL_TRY_VOID(gate_->fence());
  auto sessions = sessions_.lock();
  if (!sessions) return fail_text(kOwnerUnavailable);
  (*sessions)->clear();
  return {};
}

// Touches the gate alone: the scheduler gets no stop request and the sessions are kept. The gate's
// outcome is dropped.
void FeedBridge::suspend() { (void)gate_->suspend(); }

// An empty activation withdraws access and fences the bridge. Otherwise the gate must accept the
// binding and lease first; a rejection is logged and no scheduler is started.
void FeedBridge::activation(std::optional<FeedActivation> activation) {
  if (!activation) {
    (void)fence();
    return;
  }
  if (auto activated = gate_->activate(activation->binding, activation->lease_expires_at);
      !activated) {
    core::write_error_line({"Feed projection activation rejected: ", activated.error()});
    return;
  }
  start_scheduler();
}

void FeedBridge::start_scheduler() {
  auto held = scheduler_.lock();
  if (!held) return;
  std::optional<Scheduler>& slot = **held;
  // A live scheduler is kept, so repeated activations do not add threads. One that fence has asked
  // to stop does not count as live, even if its thread is still ending.
  if (slot && !slot->control->finished() && !slot->control->stop_requested()) return;
  if (slot) {
    // The old thread is stopped and joined before a new one starts, so two never run side by side.
    // The scheduler lock is held throughout, which makes other callers of it wait.
    Scheduler old = std::move(*slot);
    slot.reset();
    old.control->request_stop();
    if (old.handle.joinable()) old.handle.join();
  }
  // The thread gets a weak reference, so the stored scheduler does not keep the bridge alive. If
  // the start fails, the slot stays empty and a later activation can try again.
  auto started = start_scheduler_thread(weak_from_this(), scheduler_interval_);
  if (!started) {
    core::write_error_line({"Feed scheduler could not start: ", started.error()});
    return;
  }
  slot = std::move(*started);
}

core::Result<SchedulerControl::TickReport> FeedBridge::tick_scheduler_now(
    std::chrono::milliseconds deadline) {
  std::shared_ptr<SchedulerControl> control;
  {
    auto held = scheduler_.lock();
    if (!held) return fail_text(kOwnerUnavailable);
    // Copies the shared control and lets go of the lock before the tick, so fence and activation
    // need not wait up to the deadline. The copy also keeps the control alive if the scheduler is
    // replaced meanwhile.
    if (**held) control = (**held)->control;
  }
  if (!control) return fail_text("feed_scheduler_unavailable");
  return control->tick_now(deadline);
}

}  // namespace ostrel::desktop::feeds
