/*
 * Answers the feed calls of the main window and registers the command that carries them. A view
 * first opens a session, which needs the runtime's binding to match the gate and records the
 * gate's generation. Later methods must name that session and are refused once the generation has
 * moved on. Accepted calls go to the bridge under a permit, and a successful change is announced
 * to the calling webview. Failures stay typed until feed_rpc turns them into a reply.
 */
#include "apps/desktop/feeds/feed_rpc.hpp"

#include "apps/desktop/feeds/json_members.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::feeds {
namespace {

namespace wv = ostrel::webview;

constexpr std::string_view kMainWindow = "main";
constexpr std::chrono::seconds kTestTickDeadline{120};

// Compact text as the store writes it: invalid UTF-8 is replaced, never
// thrown.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The pointer refers into `input` and is valid only as long as that value lives unchanged. Null
// covers a missing, non-text or non-object case alike.
const std::string* session_ref(const Json& input) {
  if (!input.is_object()) return nullptr;
  auto it = input.find("sessionRef");
  if (it == input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The binding text the runtime's activeTuple stands for.
core::Result<std::string> binding_of(const Json& input) {
  Json tuple;
  if (input.is_object()) {
    auto it = input.find("activeTuple");
    if (it != input.end() && it->is_object()) tuple = *it;
  }
  auto value = [&](const char* key) {
    if (!tuple.is_object()) return Json(nullptr);
    auto it = tuple.find(key);
    return it == tuple.end() ? Json(nullptr) : *it;
  };
  // The order must match the array tool_execute builds, although the member names differ. Absent
  // values become null, so input without an activeTuple gives a text ending in four nulls and is
  // left for the gate to refuse.
  Json array =
      Json::array({"ostrel.feed", "ostrel.feed.surface.feed", "feed", value("sourceDigest"),
                   value("bindingGeneration"), value("fenceToken"), value("hostEpoch")});
  auto text = core::dump_compact(array);
  if (!text) return fail_text(kSessionInvalid);
  return std::move(*text);
}

JsonResult open_session(FeedBridge& bridge, const Json& input, const Permit& permit) {
  const auto binding = OSTREL_TRY(binding_of(input));
  // The binding check and the recording of the generation run inside one effect, under the gate's
  // effects lock held shared.
  return permit.effect([&]() -> JsonResult {
    if (!bridge.gate().matches_binding(binding)) return fail_text(kGenerationUnavailable);
    auto sessions = bridge.sessions().lock();
    if (!sessions) return fail_text(kOwnerUnavailable);
    // Checked under the same lock as the insertion, so two concurrent opens cannot both take the
    // last place.
    if ((*sessions)->size() >= kSessionLimit) return fail_text(kSessionLimitReached);
    auto reference = core::new_uuid_v4();
    if (!reference) return fail_text(kOwnerUnavailable);
    (**sessions)[*reference] = ViewSession{bridge.gate().generation()};
    return Json{{"sessionRef", *reference}};
  });
}

JsonResult run_rpc(FeedBridge& bridge, std::string_view window_label, const std::string& method,
                   const Json& input, const EmitToCaller& emit) {
  if (window_label != kMainWindow) return fail_text(kWindowDenied);
  // The limit counts bytes of compact UTF-8 text, not characters: "é" counts as two.
  if (compact(input).size() > kFeedInputLimit) return fail_text(kInputLimit);
  // Closing comes before the permit is asked for, so a view can drop its session even when the
  // gate grants none. An unknown reference is no error.
  if (method == "feed.session.close") {
    const std::string* reference = session_ref(input);
    if (!reference) return fail_text(kSessionInvalid);
    auto sessions = bridge.sessions().lock();
    if (!sessions) return fail_text(kOwnerUnavailable);
    (*sessions)->erase(*reference);
    return Json(nullptr);
  }
  auto permit = OSTREL_TRY(bridge.gate().permit());
  if (method == "feed.session.open") return open_session(bridge, input, permit);

  const std::string* reference = session_ref(input);
  if (!reference) return fail_text(kSessionInvalid);
  {
    // A session opened at generation 4 is refused once the gate is at 5, and the view must open a
    // new one. The lock ends with this block, so a slow method does not hold up other sessions.
    auto sessions = bridge.sessions().lock();
    if (!sessions) return fail_text(kOwnerUnavailable);
    auto it = (*sessions)->find(*reference);
    if (it == (*sessions)->end() || it->second.generation != bridge.gate().generation())
      return fail_text(kGenerationUnavailable);
  }
  OSTREL_TRY_VOID(permit.current());
  const bool mutating = FeedBridge::is_mutating(method);
  const core::OrderedJson payload{
      {"source", "feed-owner"}, {"sessionRef", *reference}, {"method", method}};
  JsonResult result;
  // An exception leaves here before the events, so views are not told of a change that was not
  // confirmed.
  try {
    result = bridge.execute(method, input, permit);
  } catch (...) {
    return fail_text(kOwnerUnavailable);
  }
  // Only a success is announced. The session and method in the payload let a view recognise its
  // own call.
  if (mutating && result && emit) {
    emit("ostrel-feed-subscriptions-changed", payload);
    emit("ostrel-feed-signals-changed", payload);
  }
  return result;
}

}  // namespace

Reply feed_rpc(FeedBridge& bridge, std::string_view window_label, const std::string& method,
               const Json& input, const EmitToCaller& emit) {
  // Catches what the inner handler does not cover, such as a throw while parsing the session or
  // building the payload.
  try {
    return as_reply(run_rpc(bridge, window_label, method, input, emit));
  } catch (...) {
    return fail_text(kOwnerUnavailable);
  }
}

core::Status<> register_feed_commands(wv::CommandTable& table, bool test_commands) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "feed_rpc", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::state<FeedBridge>("FeedBridge"),
                 wv::text("method"), wv::optional(wv::any_json("input"))),
      [](const wv::WebviewInfo& caller, wv::AppHandle app, std::shared_ptr<FeedBridge> bridge,
         std::string method, std::optional<core::Json> input) -> wv::CommandResult {
        // The label is copied because the closure must not depend on `caller`. A failed delivery
        // is ignored, since the method itself has already succeeded.
        EmitToCaller emit = [app, label = caller.label](std::string_view event,
                                                        const core::OrderedJson& payload) {
          if (app) (void)app->emit_to(label, event, payload);
        };
        // The window label decides access, while the webview label above addresses the events.
        // Missing input becomes null, which fails later as an invalid session for methods that
        // need one.
        auto result =
            feed_rpc(*bridge, caller.window_label, method, input.value_or(Json(nullptr)), emit);
        if (!result) return wv::reply_failure(result.error());
        return wv::reply_json_text(compact(*result));
      })));
  if (!test_commands) return {};
  // Runs the scheduler's next tick now and waits for it to end, so tests
  // never wait out the 60-second sleep.
  return table.add(wv::command("test_feed_scheduler_tick", wv::CommandMode::async,
                               wv::params(wv::state<FeedBridge>("FeedBridge")),
                               [](std::shared_ptr<FeedBridge> bridge) -> wv::CommandResult {
                                 // The wait is bounded at 120 seconds, so a stuck tick gives the
                                 // test a failure instead of hanging it.
                                 auto report = bridge->tick_scheduler_now(kTestTickDeadline);
                                 if (!report) return wv::reply_failure(report.error());
                                 return wv::reply_json(core::OrderedJson{
                                     {"tick", report->tick}, {"changed", report->changed}});
                               }));
}

}  // namespace ostrel::desktop::feeds
