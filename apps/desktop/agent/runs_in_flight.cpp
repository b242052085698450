/*
 * Follows runs through the events that pass by and, on request, writes a closing event for each
 * one left open. A start event adds an entry, later events raise its sequence number, and a
 * completed or failed event removes it. Ending them all takes the entries out under the lock and
 * builds the events from that private copy, so a second call does not end the same runs again.
 */
#include "apps/desktop/agent/runs_in_flight.hpp"

#include <algorithm>
#include <charconv>

#include "platform/core/clock.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::desktop::agent {

namespace {

using core::Json;

const std::string* event_text(const Json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void RunsInFlight::observe(const Json& event) {
  // The object check must come first, because `value` throws on any other type.
  if (!event.is_object() || event.value("kind", Json()) != "durable") return;
  const std::string* subscription = event_text(event, "subscriptionId");
  auto inner = event.find("event");
  if (subscription == nullptr || inner == event.end() || !inner->is_object()) return;
  const std::string* run_id = event_text(*inner, "runId");
  const std::string* kind = event_text(*inner, "kind");
  const std::string* seq_text = event_text(*inner, "seq");
  const std::string* conversation = event_text(*inner, "conversationId");
  const std::string* schema = event_text(*inner, "schemaVersion");
  if (!run_id || !kind || !seq_text || !conversation || !schema) return;
  // Stays 0 when the text does not begin with a number, so such an event cannot raise the run's
  // sequence.
  unsigned long long seq = 0;
  std::from_chars(seq_text->data(), seq_text->data() + seq_text->size(), seq);
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(*subscription, *run_id);
  if (*kind == "run.completed" || *kind == "run.failed") {
    runs_.erase(key);
    return;
  }
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    // Runs are followed from their start only: a later event of a run
    // whose start this view missed is left to the view's own snapshot.
    if (*kind != "run.started") return;
    // Makes room before the insert, so the map never exceeds the limit. The start order is
    // searched because the map is sorted by key, not by age.
    if (runs_.size() >= kRunsInFlightLimit) {
      auto oldest = std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
        return a.second.order < b.second.order;
      });
      runs_.erase(oldest);
    }
    it = runs_.emplace(key, Run{*schema, *conversation, 0, next_order_++}).first;
  }
  // Keeps the highest number seen: after 5 and then a late 3 it stays 5, and the closing event
  // gets 6.
  it->second.seq = std::max(it->second.seq, seq);
}

std::vector<Json> RunsInFlight::end_all(const std::string& code) {
  std::map<std::pair<std::string, std::string>, Run> left;
  {
    // Swapping keeps the lock short; ids and JSON are made without holding up observe.
    std::lock_guard lock(mutex_);
    left.swap(runs_);
  }
  std::vector<Json> events;
  const std::string recorded = core::utc_text(core::unix_millis_unsigned());
  for (const auto& [key, run] : left) {
    // If no UUID can be made, the event still goes out with an empty id, so the run is closed for
    // the UI all the same.
    Json inner = {{"schemaVersion", run.schema_version},
                  {"eventId", core::new_uuid_v4().value_or(std::string())},
                  {"conversationId", run.conversation_id},
                  {"runId", key.second},
                  {"seq", std::to_string(run.seq + 1)},
                  {"kind", "run.failed"},
                  {"payload", {{"state", "failed"}, {"code", code}}},
                  {"recordedAt", recorded}};
    events.push_back(Json{{"subscriptionId", key.first}, {"kind", "durable"}, {"event", inner}});
  }
  return events;
}

std::size_t RunsInFlight::size() {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace ostrel::desktop::agent
