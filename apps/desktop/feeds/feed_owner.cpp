// FeedBridge's owner requests and capture-target proofs (see feed_bridge.hpp
// and feed_owner.hpp).
#include "apps/desktop/feeds/feed_owner.hpp"

#include <chrono>
#include <thread>

#include "apps/desktop/feeds/feed_bridge.hpp"
#include "apps/desktop/feeds/feed_tools.hpp"
#include "apps/desktop/feeds/json_members.hpp"
#include "apps/desktop/ports/knowledge_capture.hpp"
#include "contexts/feed/application/service.hpp"
#include "platform/core/json.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::desktop::feeds {
namespace {

using namespace std::chrono_literals;

// Both waits built on this, in tool_cancel and drain, block their calling thread for about 1500
// checks at most.
constexpr auto kPollInterval = 10ms;
constexpr auto kWaitBound = 15s;

// Equality of JSON values without numeric coercion (1 is not 1.0).
bool same(const Json& a, const Json& b) {
  // The two are compared as compact text, so 1 against 1.0 becomes "1" against "1.0" and differs.
  // A value that cannot be written as text equals nothing, not even itself.
  auto x = core::dump_compact(a), y = core::dump_compact(b);
  return x && y && *x == *y;
}

// Polls `done` every 10 ms for at most 15 s; its error ends the wait.
template <class Fn>
core::Result<bool> wait_until(Fn&& done) {
  // `done` is asked before the deadline is looked at, so it runs at least once and a condition
  // that already holds returns without a sleep. False means only that time ran out; both callers
  // report that as an unknown outcome.
  const auto end = std::chrono::steady_clock::now() + kWaitBound;
  while (true) {
    auto finished = done();
    if (!finished) return core::fail(finished.error());
    if (*finished) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// Each lock is released at the end of its own `if`, so no two are held together. Leaving the
// active set is what tool_cancel waits for.
ToolJobGuard::~ToolJobGuard() {
  if (auto active = bridge.active_invocations_.lock()) (*active)->erase(invocation_id);
  if (auto jobs = bridge.jobs_.lock()) (*jobs)->erase(invocation_id);
  // With 512 ids kept, a new one makes 513 and the oldest is dropped from the front.
  if (auto retired = bridge.retired_invocations_.lock()) {
    (*retired)->push_back(invocation_id);
    while ((*retired)->size() > kRetiredInvocationsMax) (*retired)->pop_front();
  }
}

Reply FeedBridge::owner_request(std::string_view operation, const Json& input) {
  return as_reply(answer_owner(operation, input));
}

// An operationId is demanded here only after ready and the two tool operations have been matched.
// An unknown operation therefore answers "feed_owner_operation_invalid" without one and
// "feed_owner_operation_denied" with one.
JsonResult FeedBridge::answer_owner(std::string_view operation, const Json& input) {
  if (operation == "feed.ready") {
    if (!app_.vaults || !app_.vaults()) return fail_text("feed_dependency_unavailable");
    return Json{
        {"ready", true}, {"feedContractVersion", 1}, {"knowledgeCaptureContractVersion", 1}};
  }
  if (operation == "feed.tool.execute") return tool_execute(input);
  if (operation == "feed.tool.cancel") return tool_cancel(input);
  const std::string* operation_id = text_at(input, "operationId");
  if (!operation_id) return fail_text("feed_owner_operation_invalid");
  if (operation == "feed.fence") {
    // The fence comes before the count, so `pending` is the number of permits still live after it.
    // Waiting for them to end is left to drain.
    OSTREL_TRY_VOID(fence());
    return Json{
        {"blocked", true}, {"operationId", *operation_id}, {"pending", gate_->live_permits()}};
  }
  if (operation == "feed.drain") return drain(*operation_id);
  return fail_text("feed_owner_operation_denied");
}

// Checks run from the cheapest to the most costly: authorization first, then the id's bookkeeping,
// and only then the permit, the store and the tool itself. Refusals before the guard leave the id
// unretired.
JsonResult FeedBridge::tool_execute(const Json& input) {
  const Json request = member_of(input, "request");
  const Json authorization = member_of(input, "authorization");
  const Json dependency = member_of(authorization, "dependency");
  // The order and types of these seven values must match binding_of in feed_rpc.cpp, because the
  // gate is given their text. Digest "d", generation 3, fence token 7 and epoch 2 give
  // ["ostrel.feed","ostrel.feed.surface.feed","feed","d",3,7,2]; a generation sent as "3" would
  // give another text.
  const Json binding =
      Json::array({"ostrel.feed", "ostrel.feed.surface.feed", "feed",
                   member_of(dependency, "contentDigest"), member_of(dependency, "generation"),
                   member_of(dependency, "fenceToken"), member_of(authorization, "hostEpoch")});
  auto binding_text = core::dump_compact(binding);
  if (!binding_text) return fail_text("feed_agent_authorization_invalid");
  if (!gate_->matches_binding(*binding_text)) return fail_text("feed_agent_authorization_changed");
  // These three pairs tie the authorization to this very request, so one issued for another
  // invocation or payload is refused.
  if (!same(member_of(authorization, "invocationId"), member_of(request, "invocationId")) ||
      !same(member_of(authorization, "inputDigest"), member_of(request, "payloadDigest")) ||
      !same(member_of(authorization, "opaqueHandle"), member_of(request, "opaqueHandle")))
    return fail_text("feed_agent_authorization_changed");
  const std::string* expires_text = text_at(authorization, "expiresAt");
  const std::optional<std::uint64_t> expires =
      expires_text ? core::utc_millis(*expires_text) : std::nullopt;
  const std::string* invocation = text_at(request, "invocationId");
  if (!expires || !invocation) return fail_text("feed_agent_authorization_invalid");
  const std::string id = *invocation;

  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    // The flag may already exist and be true, because tool_cancel creates it for an id it has not
    // seen. Reusing it lets a cancel that overtakes its job still reach it. The limit of 1024
    // applies only to new ids.
    auto jobs = jobs_.lock();
    if (!jobs) return fail_text(kOwnerUnavailable);
    auto& flags = **jobs;
    auto found = flags.find(id);
    if (found == flags.end()) {
      if (flags.size() >= kToolJobsMax) return fail_text("feed_agent_resource_limit");
      found = flags.emplace(id, std::make_shared<std::atomic<bool>>(false)).first;
    }
    cancelled = found->second;
  }
  {
    auto retired = retired_invocations_.lock();
    if (!retired) return fail_text(kOwnerUnavailable);
    for (const auto& done : **retired)
      if (done == id) return fail_text("feed_agent_invocation_retired");
  }
  {
    auto active = active_invocations_.lock();
    if (!active) return fail_text(kOwnerUnavailable);
    // A second request for a running id is refused before it gets a guard:
    // otherwise the tool would run twice and the first to end would retire
    // the id while the other still runs.
    if (!(*active)->insert(id).second) return fail_text("feed_agent_invocation_active");
  }
  // From here on every return retires the id, failures included, so another try needs a new
  // invocationId. The guard is declared before the tool permit, service and port, and locals die
  // in reverse order: those are released before the id leaves the active set.
  const ToolJobGuard guard(id, *this);
  auto permit = OSTREL_TRY(gate_->permit());
  const ToolPermit tool_permit(std::move(permit), cancelled, *expires);
  // Asked before service(), so a job whose permit no longer holds does not open the store.
  OSTREL_TRY_VOID(tool_permit.current());
  const std::string* capability = text_at(dependency, "capabilityId");
  if (!capability) return fail_text("feed_agent_authorization_invalid");
  // For "feed.read" the reference must be exactly ["ostrel.feed.surface.feed","feed.read"], as
  // compact text.
  auto reference = core::dump_compact(Json::array({"ostrel.feed.surface.feed", *capability}));
  const std::string* capability_ref = text_at(authorization, "capabilityRef");
  if (!reference || !capability_ref || *capability_ref != *reference)
    return fail_text("feed_agent_authorization_invalid");
  auto service = OSTREL_TRY(this->service(tool_permit));
  auto port = OSTREL_TRY(capture_port());
  auto result = OSTREL_TRY(tools::execute(*service, *port, *capability, member_of(request, "input"),
                                          member_of(input, "proof"), tool_permit));
  // Reached only on success, since a failed tool has already returned. Reads change nothing the
  // views show, so they send no events.
  if (*capability != "feed.read" && app_.emit) {
    const core::OrderedJson payload{{"source", "feed-agent-owner"}};
    app_.emit("ostrel-feed-signals-changed", payload);
    app_.emit("ostrel-feed-subscriptions-changed", payload);
  }
  return result;
}

JsonResult FeedBridge::tool_cancel(const Json& input) {
  const std::string* operation_id = text_at(input, "operationId");
  if (!operation_id) return fail_text("feed_agent_invocation_invalid");
  const std::string id = *operation_id;
  {
    // A job that has already ended needs no wait. Its answer has no "cancelled" member, since
    // nothing was stopped.
    auto retired = retired_invocations_.lock();
    if (!retired) return fail_text(kOwnerUnavailable);
    for (const auto& done : **retired)
      if (done == id) return Json{{"operationId", id}, {"remainingCount", 0}};
  }
  {
    auto jobs = jobs_.lock();
    if (!jobs) return fail_text(kOwnerUnavailable);
    auto& flags = **jobs;
    auto found = flags.find(id);
    // An unknown id gets a flag too, already set by the store below, so a job that arrives later
    // starts out cancelled.
    if (found == flags.end()) {
      if (flags.size() >= kToolJobsMax) return fail_text("feed_agent_resource_limit");
      found = flags.emplace(id, std::make_shared<std::atomic<bool>>(false)).first;
    }
    found->second->store(true, std::memory_order_release);
  }
  // The jobs lock is released by now and the active lock is taken afresh for each check, because
  // the ending job's guard needs both. An id that is not running passes the first check, so its
  // cancel answers at once.
  auto ended = OSTREL_TRY(wait_until([&]() -> core::Result<bool> {
    auto active = active_invocations_.lock();
    if (!active) return fail_text(kOwnerUnavailable);
    return !(*active)->contains(id);
  }));
  if (!ended) return fail_text("feed_agent_cleanup_unknown");
  return Json{{"cancelled", true}, {"operationId", id}, {"remainingCount", 0}};
}

core::Result<bool> FeedBridge::cancel_requested(const std::string& invocation_id) {
  auto jobs = jobs_.lock();
  if (!jobs) return fail_text(kOwnerUnavailable);
  auto found = (*jobs)->find(invocation_id);
  // An id without a flag answers false. That includes a job that has ended, since its guard drops
  // the flag.
  return found != (*jobs)->end() && found->second->load(std::memory_order_acquire);
}

// Releases things in order of use: permits and the scheduler thread must be gone before the
// service is let go. It only waits for them and stops neither, so the fence belongs before it.
JsonResult FeedBridge::drain(const std::string& operation_id) {
  auto idle = OSTREL_TRY(wait_until([&]() -> core::Result<bool> {
    if (gate_->live_permits() != 0) return false;
    auto running = scheduler_running();
    if (!running) return core::fail(running.error());
    return !*running;
  }));
  if (!idle) return fail_text("feed_drain_unknown");
  std::optional<Scheduler> taken;
  {
    auto held = scheduler_.lock();
    if (!held) return fail_text(kOwnerUnavailable);
    // A moved-from optional still holds a value, so it must be reset to leave the bridge without a
    // scheduler.
    taken = std::move(**held);
    (**held).reset();
  }
  if (taken) {
    // The wait above saw the thread ended, so this join should return promptly.
    if (taken->handle.joinable()) taken->handle.join();
    if (taken->control->failed()) return fail_text("feed_scheduler_unknown");
  }
  auto service = service_.lock();
  if (!service) return fail_text(kOwnerUnavailable);
  if (**service) {
    // A count of 1 is the bridge's own pointer. At 2 someone else still uses the service, and
    // dropping ours would not close the database, so no receipt is given.
    if ((**service).use_count() != 1) return fail_text("feed_database_cleanup_unknown");
    (**service).reset();
  }
  // This also drops flags left by cancels whose jobs never came.
  auto jobs = jobs_.lock();
  if (!jobs) return fail_text(kOwnerUnavailable);
  (*jobs)->clear();
  // The zeros are literals, justified by the checks passed on the way here. For operation "op-7"
  // the receipt is "native-feed-drain:op-7".
  return Json{{"databaseHandles", 0},
              {"jobs", 0},
              {"pending", 0},
              {"receiptRef", "native-feed-drain:" + operation_id}};
}

Reply FeedBridge::target_proof(const std::string& recent_id) {
  auto permit = OSTREL_TRY(gate_->permit());
  auto port = OSTREL_TRY(capture_port());
  Json answer = OSTREL_TRY(port->target(recent_id, permit));
  if (!answer.is_object()) return fail_text(kCaptureTargetUnavailable);
  const Json targets = OSTREL_TRY(port->targets(permit));
  // The id stands in as the name, so the proof has one even when the list is not an array or lacks
  // this target.
  Json name = recent_id;
  if (targets.is_array())
    for (const auto& entry : targets) {
      const std::string* recent = text_at(entry, "recentId");
      if (recent && *recent == recent_id) {
        name = member_of(entry, "name");
        break;
      }
    }
  answer["name"] = std::move(name);
  return answer;
}

}  // namespace ostrel::desktop::feeds
