/*
 * Converts the reader's commands from JSON and its listings back to it. One field table per struct
 * names the keys, and the core codec uses it for decoding and for encoding alike. The decode
 * functions all pass through one helper that turns the codec's message into a ReaderError. Queue
 * entries and annotation records have a second way out, write_json, which writes text directly
 * without building a JSON tree. Its keys are spelled by hand in the table's order, so a change to
 * either table must be made there too.
 */
#include "contexts/reader/records_json.hpp"

#include <type_traits>

#include "platform/core/json_fields.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::reader {
namespace {

// Settings common to all the tables; only the expecting text differs. Unknown keys are ignored, so
// a sender may include more than the struct holds.
constexpr core::RecordShape shape(std::string_view expecting) {
  return {
      .expecting = expecting, .unknown_fields = core::UnknownFields::ignore, .array_form = true};
}

}  // namespace

// The field tables, found by the core codec through argument-dependent lookup.

auto json_fields(std::type_identity<ReadingHistoryCommand>) {
  using R = ReadingHistoryCommand;
  using core::optional, core::required;
  // The optional marker here is the codec's, not std::optional. Only the last two keys may be
  // missing, and save_history copes with both being absent. Ranges are not checked: a zoom of 0
  // fits the member and is refused later by save_history.
  return core::record_fields<R>(
      shape("struct ReadingHistoryCommand"), required("stableId", &R::stable_id),
      required("title", &R::title), required("displayPath", &R::display_path),
      required("byteSize", &R::byte_size), required("modifiedMs", &R::modified_ms),
      required("revisionHint", &R::revision_hint), required("pageCount", &R::page_count),
      required("pinned", &R::pinned), required("inRecent", &R::in_recent),
      required("lastPage", &R::last_page), required("scrollOffset", &R::scroll_offset),
      required("zoom", &R::zoom), optional("openedAt", &R::opened_at),
      optional("intentItemId", &R::intent_item_id));
}

// No key is optional, because update_history_state overwrites all five stored values. A default
// standing in for a missing key would silently reset one, for example the zoom to 100.
auto json_fields(std::type_identity<ReadingHistoryStateCommand>) {
  using R = ReadingHistoryStateCommand;
  using core::required;
  return core::record_fields<R>(
      shape("struct ReadingHistoryStateCommand"), required("stableId", &R::stable_id),
      required("pinned", &R::pinned), required("inRecent", &R::in_recent),
      required("lastPage", &R::last_page), required("scrollOffset", &R::scroll_offset),
      required("zoom", &R::zoom));
}

// Serves both directions: decode_clip_history_state reads through it and to_json writes through
// it, so renaming a key changes input and output together.
auto json_fields(std::type_identity<ClipHistoryState>) {
  using R = ClipHistoryState;
  using core::required;
  return core::record_fields<R>(
      shape("struct ClipHistoryState"), required("stableId", &R::stable_id),
      required("pinned", &R::pinned), required("inRecent", &R::in_recent),
      required("visitedAt", &R::visited_at), required("lastPage", &R::last_page),
      required("scrollOffset", &R::scroll_offset), required("zoom", &R::zoom));
}

// Only the resolution may be missing; other texts must be sent even when they are empty.
auto json_fields(std::type_identity<AnnotationSaveCommand>) {
  using R = AnnotationSaveCommand;
  using core::optional, core::required;
  return core::record_fields<R>(
      shape("struct AnnotationSaveCommand"), required("annotationId", &R::annotation_id),
      required("stableId", &R::stable_id), required("expectedRevision", &R::expected_revision),
      required("status", &R::status), required("author", &R::author),
      required("createdAt", &R::created_at), required("body", &R::body),
      required("selectedText", &R::selected_text), required("anchorJson", &R::anchor_json),
      required("repliesJson", &R::replies_json), optional("resolutionJson", &R::resolution_json),
      required("mark", &R::mark), required("styleJson", &R::style_json),
      required("operationId", &R::operation_id));
}

auto json_fields(std::type_identity<AnnotationDeleteCommand>) {
  using R = AnnotationDeleteCommand;
  using core::required;
  // The keys match those of the save command, so both commands name an annotation, its file and
  // its expected revision in the same way.
  return core::record_fields<R>(
      shape("struct AnnotationDeleteCommand"), required("annotationId", &R::annotation_id),
      required("stableId", &R::stable_id), required("expectedRevision", &R::expected_revision),
      required("operationId", &R::operation_id));
}

// Written only.
auto json_fields(std::type_identity<ReadingQueueEntry>) {
  using R = ReadingQueueEntry;
  using core::required;
  // The availability comes last and is not a stored column: the listing fills it in just before an
  // entry is handed out.
  return core::record_fields<R>(
      shape("struct ReadingQueueEntry"), required("stableId", &R::stable_id),
      required("title", &R::title), required("displayPath", &R::display_path),
      required("byteSize", &R::byte_size), required("modifiedMs", &R::modified_ms),
      required("revisionHint", &R::revision_hint), required("pinned", &R::pinned),
      required("inRecent", &R::in_recent), required("lastOpenedAt", &R::last_opened_at),
      required("lastPage", &R::last_page), required("scrollOffset", &R::scroll_offset),
      required("zoom", &R::zoom), required("pageCount", &R::page_count),
      required("availability", &R::availability));
}

// Written only.
auto json_fields(std::type_identity<AnnotationRecord>) {
  using R = AnnotationRecord;
  using core::required;
  // The resolution is optional in the save command but required here, so the key is part of the
  // record even without a value, as in write_json below.
  return core::record_fields<R>(
      shape("struct AnnotationRecord"), required("annotationId", &R::annotation_id),
      required("stableId", &R::stable_id), required("revision", &R::revision),
      required("status", &R::status), required("author", &R::author),
      required("createdAt", &R::created_at), required("body", &R::body),
      required("selectedText", &R::selected_text), required("anchorJson", &R::anchor_json),
      required("repliesJson", &R::replies_json), required("resolutionJson", &R::resolution_json),
      required("mark", &R::mark), required("styleJson", &R::style_json),
      required("updatedAt", &R::updated_at));
}

namespace {

// The decoder's message becomes the command's failure text as it is.
template <class R>
ReaderResult<R> decoded(const core::Json& value) {
  // The codec finds the table by the type R. The tables return auto, so each must be defined above
  // the code that uses it, or its return type is not yet known.
  auto record = core::decode_record<R>(value);
  if (!record) return core::fail(ReaderError(std::move(record).error()));
  // The result is a local that is not needed again, so the record's texts are moved out rather
  // than copied.
  return std::move(*record);
}

}  // namespace

// Proves only that the keys are present and fit their members; a decoded command can still be
// refused by save_history.
ReaderResult<ReadingHistoryCommand> decode_reading_history_command(const core::Json& value) {
  return decoded<ReadingHistoryCommand>(value);
}

ReaderResult<ReadingHistoryStateCommand> decode_reading_history_state_command(
    const core::Json& value) {
  return decoded<ReadingHistoryStateCommand>(value);
}

// The only decoded type here that can also be written back.
ReaderResult<ClipHistoryState> decode_clip_history_state(const core::Json& value) {
  return decoded<ClipHistoryState>(value);
}

ReaderResult<AnnotationSaveCommand> decode_annotation_save_command(const core::Json& value) {
  return decoded<AnnotationSaveCommand>(value);
}

ReaderResult<AnnotationDeleteCommand> decode_annotation_delete_command(const core::Json& value) {
  return decoded<AnnotationDeleteCommand>(value);
}

// Builds a tree for callers that go on working with the value; write_json is the direct way to
// text.
core::OrderedJson to_json(const ReadingQueueEntry& e) {
  return core::encode_record<core::OrderedJson>(e);
}

core::OrderedJson to_json(const ClipHistoryState& s) {
  return core::encode_record<core::OrderedJson>(s);
}

core::OrderedJson to_json(const AnnotationRecord& a) {
  return core::encode_record<core::OrderedJson>(a);
}

// Member names with their quotes, commas and colons written out once: these
// keys need no escaping.
void write_json(core::JsonText& w, const ReadingQueueEntry& e) {
  // Each fragment after the first starts with the comma that ends the previous member, so the
  // first one must stay first and the last call must close the brace. The str call supplies the
  // quotes of a value: a title of A gives ,"title":"A".
  w.raw(R"({"stableId":)").str(e.stable_id);
  w.raw(R"(,"title":)").str(e.title);
  w.raw(R"(,"displayPath":)").str(e.display_path);
  w.raw(R"(,"byteSize":)").u64(e.byte_size);
  w.raw(R"(,"modifiedMs":)").u64(e.modified_ms);
  w.raw(R"(,"revisionHint":)").str(e.revision_hint);
  w.raw(R"(,"pinned":)").boolean(e.pinned);
  w.raw(R"(,"inRecent":)").boolean(e.in_recent);
  w.raw(R"(,"lastOpenedAt":)").u64(e.last_opened_at);
  w.raw(R"(,"lastPage":)").u64(e.last_page);
  // The one fractional member; the integer members go through u64, which also widens the 16-bit
  // zoom and the 32-bit page numbers.
  w.raw(R"(,"scrollOffset":)").number(e.scroll_offset);
  w.raw(R"(,"zoom":)").u64(e.zoom);
  w.raw(R"(,"pageCount":)").u64(e.page_count);
  w.raw(R"(,"availability":)").str(e.availability).raw("}");
}

void write_json(core::JsonText& w, const AnnotationRecord& a) {
  // Follows the same comma and brace pattern as the queue entry, with the members in the order of
  // the annotation table.
  w.raw(R"({"annotationId":)").str(a.annotation_id);
  w.raw(R"(,"stableId":)").str(a.stable_id);
  w.raw(R"(,"revision":)").i64(a.revision);
  w.raw(R"(,"status":)").str(a.status);
  w.raw(R"(,"author":)").str(a.author);
  w.raw(R"(,"createdAt":)").str(a.created_at);
  w.raw(R"(,"body":)").str(a.body);
  w.raw(R"(,"selectedText":)").str(a.selected_text);
  // Already JSON, yet written with str and not raw: the reader of the output gets a string to
  // parse. An anchor of {"p":1} comes out as "{\"p\":1}".
  w.raw(R"(,"anchorJson":)").str(a.anchor_json);
  w.raw(R"(,"repliesJson":)").str(a.replies_json);
  // The key has already been written at this point, so a missing resolution needs a value of its
  // own, null, to keep the object well formed.
  w.raw(R"(,"resolutionJson":)").opt(a.resolution_json);
  w.raw(R"(,"mark":)").str(a.mark);
  w.raw(R"(,"styleJson":)").str(a.style_json);
  // Signed like the revision, matching the 64-bit member; the raw call after it closes the object.
  w.raw(R"(,"updatedAt":)").i64(a.updated_at).raw("}");
}

}  // namespace ostrel::reader
