/*
 * Turns a stored signal into a vault note in recorded steps. The promote functions and
 * rebind_legacy first look for an existing receipt: one bound to the same target goes to retry,
 * which publishes the stored intent again, and another target is a conflict. Otherwise
 * prepare_and_finish builds the note, commits the intent and hands the store's reply to finish,
 * which publishes it and commits the outcome. The intent has to be committed before publishing,
 * since retry works from it alone.
 */
#include "apps/desktop/feeds/capture_flow.hpp"

#include "apps/desktop/feeds/capture_format.hpp"
#include "apps/desktop/feeds/json_members.hpp"
#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/infrastructure/html_markdown.hpp"
#include "contexts/feed/infrastructure/html_sanitizer.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds::capture {
namespace {

std::string text_or_empty(const Json& object, const char* key) {
  const std::string* text = text_at(object, key);
  return text ? *text : std::string();
}

// Drops one leading dash, so "-ab-1" becomes "ab-1"; later dashes stay.
std::string publication_id() {
  std::string id = feed::new_id("");
  if (!id.empty() && id.front() == '-') id.erase(0, 1);
  return id;
}

}  // namespace

bool same_json(const Json& a, const Json& b) {
  // Types are compared first because the library's own == converts between number types. Signed,
  // unsigned and floating numbers are separate types here, so a signed 1 differs from an unsigned
  // 1.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // Equal sizes together with each key of a being found in b mean equal key sets, so the order
      // of keys plays no part.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(*it, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    default: return a == b;
  }
}

std::string signal_body(const Json& signal) {
  // Trimming serves the blank test alone: the content is returned with its own white space, so "
  // hi " stays " hi ".
  if (const std::string* content = text_at(signal, "content");
      content && !core::trim_white_space(*content).empty())
    return *content;
  if (const std::string* summary = text_at(signal, "summary")) return *summary;
  return {};
}

// Without an expected revision, the prepare command carries a null "expectedRevision".
JsonResult promote(FeedRepository& repository, KnowledgeCapturePort& port,
                   const std::string& signal_id, const std::string& recent_id,
                   const EffectPermit& permit) {
  return promote_versioned(repository, port, signal_id, recent_id, permit, std::nullopt);
}

JsonResult promote_versioned(FeedRepository& repository, KnowledgeCapturePort& port,
                             const std::string& signal_id, const std::string& recent_id,
                             const EffectPermit& permit,
                             const std::optional<std::string>& expected_revision) {
  OSTREL_TRY_VOID(permit.current());
  const Json status =
      OSTREL_TRY(repository.read("feed.capture.status", Json{{"signalId", signal_id}}));
  // A status with an id means that a capture was already recorded. The expected revision is not
  // consulted on this path, because retry publishes the stored request and does not read the
  // signal again.
  if (const std::string* id = text_at(status, "id")) {
    const std::string* target = text_at(status, "targetRecentId");
    if (target && *target == recent_id) return retry(repository, port, *id, permit);
    return fail_text(kTargetConflict);
  }
  return prepare_and_finish(repository, port, signal_id, recent_id, expected_revision, std::nullopt,
                            nullptr, permit);
}

// Approval covers a particular vault instance, not just its recentId, so both members must still
// match what the port reports now. Other members of the target may differ from the approved ones.
JsonResult promote_approved(FeedRepository& repository, KnowledgeCapturePort& port,
                            const std::string& signal_id, const std::string& recent_id,
                            const std::optional<std::string>& expected_revision,
                            const Json& approved, const EffectPermit& permit) {
  OSTREL_TRY_VOID(permit.current());
  const Json target = OSTREL_TRY(port.target(recent_id, permit));
  if (!same_json(member_of(target, "recentId"), member_of(approved, "recentId")) ||
      !same_json(member_of(target, "vaultInstanceId"), member_of(approved, "vaultInstanceId")))
    return fail_text(kApprovedTargetChanged);
  const Json status =
      OSTREL_TRY(repository.read("feed.capture.status", Json{{"signalId", signal_id}}));
  if (const std::string* id = text_at(status, "id")) {
    const std::string receipt = *id;
    const Json intent =
        OSTREL_TRY(repository.read("feed.capture.intent", Json{{"receiptId", receipt}}));
    // Compares the whole stored target, more strictly than the approval test above: a difference
    // in one member is a conflict even when both ids agree.
    if (same_json(member_of(intent, "target"), target))
      return retry(repository, port, receipt, permit);
    return fail_text(kTargetConflict);
  }
  // Passing the approval on makes prepare_and_finish test it again, against the target it fetches
  // itself and writes into the intent.
  return prepare_and_finish(repository, port, signal_id, recent_id, expected_revision, std::nullopt,
                            &approved, permit);
}

// Gives a target to a receipt that has none. A receipt that already names one is not rebound: the
// same target leads to a retry, another to a conflict.
JsonResult rebind_legacy(FeedRepository& repository, KnowledgeCapturePort& port,
                         const std::string& receipt_id, const std::string& recent_id,
                         const EffectPermit& permit) {
  OSTREL_TRY_VOID(permit.current());
  const Json receipt =
      OSTREL_TRY(repository.read("feed.capture.get", Json{{"receiptId", receipt_id}}));
  if (const std::string* target = text_at(receipt, "targetRecentId")) {
    if (*target == recent_id) return retry(repository, port, receipt_id, permit);
    return fail_text(kTargetConflict);
  }
  const std::string* signal = text_at(receipt, "signalId");
  if (!signal) return fail_text(kReceiptInvalid);
  return prepare_and_finish(repository, port, *signal, recent_id, std::nullopt, receipt_id, nullptr,
                            permit);
}

// Builds nothing anew: the stored intent keeps its publication id, path and text, even if the
// signal has changed since.
JsonResult retry(FeedRepository& repository, KnowledgeCapturePort& port,
                 const std::string& receipt_id, const EffectPermit& permit) {
  const Json intent =
      OSTREL_TRY(repository.read("feed.capture.intent", Json{{"receiptId", receipt_id}}));
  return finish(repository, port, intent, permit);
}

JsonResult prepare_and_finish(FeedRepository& repository, KnowledgeCapturePort& port,
                              const std::string& signal_id, const std::string& recent_id,
                              const std::optional<std::string>& expected_revision,
                              const std::optional<std::string>& legacy_receipt,
                              const Json* approved, const EffectPermit& permit) {
  // Fetched once and used both for the approval test and in the intent, so the target that was
  // tested is the one recorded.
  const Json target = OSTREL_TRY(port.target(recent_id, permit));
  if (approved &&
      (!same_json(member_of(target, "recentId"), member_of(*approved, "recentId")) ||
       !same_json(member_of(target, "vaultInstanceId"), member_of(*approved, "vaultInstanceId"))))
    return fail_text(kApprovedTargetChanged);
  const Json signal = OSTREL_TRY(repository.read("feed.signal.get", Json{{"id", signal_id}}));
  const Json assets =
      OSTREL_TRY(repository.read("feed.assets.manifest", Json{{"signalId", signal_id}}));

  const std::string title = text_or_empty(signal, "title");
  const std::string url = text_or_empty(signal, "url");
  // Stores written before content was sanitised at ingestion may still
  // hold markup that must not reach a note.
  // Images kept with the signal become the note's attachments: the body
  // names them by asset id, which publication turns into their paths.
  std::vector<format::AssetAddress> kept;
  // The addresses are views into assets, which must outlive kept. When assets is not an array no
  // image is redirected, but the value still goes into the payload as it is.
  if (assets.is_array())
    for (const auto& asset : assets) {
      const std::string* asset_id = text_at(asset, "assetId");
      const std::string* address = text_at(asset, "url");
      if (asset_id && address) kept.push_back({*asset_id, *address});
    }
  // Sanitising comes first, so it sees the original image addresses; the asset ids are put in
  // afterwards.
  const std::string html = format::reference_assets(feed::sanitize_html(signal_body(signal)), kept);
  // A page clipped by its address is read as a note: its HTML becomes
  // Markdown. Every capture is named by its title.
  const bool clip = text_or_empty(signal, "sourceType") == "web_clip";
  // Converted after the addresses are replaced, because reference_assets looks for HTML src
  // attributes, which Markdown images do not have.
  const std::string body = clip ? feed::html_to_markdown(html) : html;
  const std::string id = publication_id();
  const std::string captured_at = feed::now_iso();
  // Covers the body alone, before a clip's repeated heading is removed, so the title and capture
  // time do not change the hash.
  const std::string hash = core::content_hash(body);
  const std::string rel_path = format::note_rel_path(title);
  const std::string author = text_or_empty(signal, "author");
  const std::string published_at = text_or_empty(signal, "publishedAt");
  const std::string feed_title = text_or_empty(signal, "sourceName");
  // The fields are views, so the strings above must live until the note text is built.
  const format::NoteFields fields{.title = title,
                                  .url = url,
                                  .author = author,
                                  .published_at = published_at,
                                  .captured_at = captured_at,
                                  .content_hash = hash,
                                  .feed_title = feed_title,
                                  .body = body};
  const std::string markdown =
      clip ? format::build_clip_content(fields) : format::build_raw_content(fields);
  // A new capture uses one id as both receipt and publication. Rebinding receipt "r1" keeps "r1"
  // as the receipt and pairs it with a new publication id.
  Json prepare{
      {"receiptId", legacy_receipt ? *legacy_receipt : id},
      {"publicationId", id},
      {"rebindLegacy", legacy_receipt.has_value()},
      {"signalId", signal_id},
      {"expectedRevision", expected_revision ? Json(*expected_revision) : Json(nullptr)},
      {"target", target},
      {"payload", Json{{"title", title},
                       {"url", url},
                       {"author", member_of(signal, "author")},
                       {"relPath", rel_path},
                       {"markdown", markdown},
                       {"assets", assets}}},
  };
  // The store's reply, not the object built above, is what gets published, as it is when retry
  // reads the intent back.
  const Json request = OSTREL_TRY(repository.commit("feed.capture.prepare", prepare, permit));
  return finish(repository, port, request, permit);
}

// Publishes a request and records how it went under its receipt. On success the caller gets the
// store's reply to the completion, not the port's result.
JsonResult finish(FeedRepository& repository, KnowledgeCapturePort& port, const Json& request,
                  const EffectPermit& permit) {
  const Json receipt = member_of(request, "receiptId");
  auto published = port.publish(request, permit);
  if (published)
    return repository.commit("feed.capture.complete",
                             Json{{"receiptId", receipt}, {"result", *published}}, permit);
  const std::string error = published.error();
  // Without a current permit no outcome is committed; the publication error is returned and the
  // intent can be retried later.
  if (!permit.current()) return core::fail(error);
  auto recorded = repository.commit(
      "feed.capture.complete",
      Json{{"receiptId", receipt}, {"result", Json{{"outcome", "partial"}, {"diagnosis", error}}}},
      permit);
  // A failure to record takes the place of the publication error. When recording works, the caller
  // still gets the publication error, since "partial" is not a success.
  if (!recorded) return core::fail(recorded.error());
  return core::fail(error);
}

}  // namespace ostrel::desktop::feeds::capture
