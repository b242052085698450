/*
 * Runs one agent tool call against the single signal named in the proof. Each call first reads
 * that signal and compares its revision with the one in the proof, then checks that the input
 * stays on the same signal or its feed, and only then hands over to the feed service, the port or
 * the capture flow. The first check that fails decides the error.
 */
#include "apps/desktop/feeds/feed_tools.hpp"

#include "apps/desktop/feeds/capture_flow.hpp"
#include "apps/desktop/feeds/json_members.hpp"
#include "contexts/feed/application/service.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds::tools {
namespace {

using feed::Json;
using feed::JsonResult;

// The first `limit` scalars of `text`, and whether nothing was left out.
std::pair<std::string, bool> first_scalars(const std::string& text, std::size_t limit) {
  // Counts scalars but cuts at a byte position, so no character is split. With limit 2, "añb"
  // stops at byte 3 and gives "añ" and false; "añ" ends the loop first and gives true.
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size(); ++count) {
    if (count == limit) return {text.substr(0, pos), false};
    pos += core::decode_utf8_at(text, pos).length;
  }
  return {text, true};
}

}  // namespace

JsonResult execute(feed::FeedService& service, KnowledgeCapturePort& port, std::string_view tool,
                   const Json& input, const Json& proof, const feed::EffectPermit& permit) {
  const std::string* source = text_at(proof, "sourceSignalId");
  if (!source) return fail_text("feed_agent_source_required");
  const std::string signal_id = *source;
  const Json signal = OSTREL_TRY(service.read("feed.signal.get", Json{{"id", signal_id}}, permit));
  const Json revision = member_of(signal, "revision");
  if (!capture::same_json(revision, member_of(proof, "sourceVersion")))
    return fail_text("feed_agent_source_changed");
  // Handled before the signalId check because a refresh names a feed, not a signal; its scope is
  // the signal's sourceId.
  if (tool == "feed.refresh") {
    if (!capture::same_json(member_of(input, "subscriptionId"), member_of(signal, "sourceId")))
      return fail_text("feed_agent_scope_denied");
    return service.command("feed.fetch.refresh_one", input, permit);
  }
  const std::string* named = text_at(input, "signalId");
  if (!named || *named != signal_id) return fail_text("feed_agent_scope_denied");
  if (tool == "feed.read") {
    auto [content, complete] = first_scalars(capture::signal_body(signal), kReadMaxChars);
    // A failure to list the targets fails the whole read, even though the content is at hand.
    Json targets = OSTREL_TRY(port.targets(permit));
    return Json{{"id", signal_id},
                {"title", member_of(signal, "title")},
                {"url", member_of(signal, "url")},
                {"sourceId", member_of(signal, "sourceId")},
                {"revision", revision},
                {"status", member_of(signal, "status")},
                {"content", std::move(content)},
                {"complete", complete},
                {"captureTargets", std::move(targets)}};
  }
  // Beyond reading, the input must carry the current revision itself, in addition to the proof. An
  // unknown tool name meets this check too before it gets its own error.
  if (!capture::same_json(member_of(input, "expectedRevision"), revision))
    return fail_text("feed_agent_source_changed");
  if (tool == "feed.triage") return service.command("feed.triage.apply", input, permit);
  if (tool == "feed.capture") {
    const std::string* recent = text_at(input, "recentId");
    if (!recent) return fail_text("capture_target_invalid");
    const std::string* expected = text_at(input, "expectedRevision");
    if (!expected) return fail_text("feed_agent_source_changed");
    // The approved target comes from the proof and recentId from the input, so the capture flow
    // receives both the approval and the agent's choice.
    return capture::promote_approved(service.repository(), port, signal_id, *recent, *expected,
                                     member_of(proof, "target"), permit);
  }
  return fail_text("feed_agent_tool_unavailable");
}

}  // namespace ostrel::desktop::feeds::tools
