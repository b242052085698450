#include "contexts/reader/records_json.hpp"

#include "platform/core/json_record.hpp"

namespace ostrel::reader {
namespace {

core::RecordShape shape(std::string_view expecting) {
  return {
      .expecting = expecting, .unknown_fields = core::UnknownFields::ignore, .array_form = true};
}

}  // namespace

ReaderResult<ReadingHistoryCommand> decode_reading_history_command(const core::Json& value) {
  ReadingHistoryCommand c;
  core::RecordReader r(value, shape("struct ReadingHistoryCommand"));
  r.required("stableId", c.stable_id)
      .required("title", c.title)
      .required("displayPath", c.display_path)
      .required("byteSize", c.byte_size)
      .required("modifiedMs", c.modified_ms)
      .required("revisionHint", c.revision_hint)
      .required("pageCount", c.page_count)
      .required("pinned", c.pinned)
      .required("inRecent", c.in_recent)
      .required("lastPage", c.last_page)
      .required("scrollOffset", c.scroll_offset)
      .required("zoom", c.zoom)
      .optional("openedAt", c.opened_at)
      .optional("intentItemId", c.intent_item_id);
  OSTREL_TRY_VOID(r.finish());
  return c;
}

ReaderResult<ReadingHistoryStateCommand> decode_reading_history_state_command(
    const core::Json& value) {
  ReadingHistoryStateCommand c;
  core::RecordReader r(value, shape("struct ReadingHistoryStateCommand"));
  r.required("stableId", c.stable_id)
      .required("pinned", c.pinned)
      .required("inRecent", c.in_recent)
      .required("lastPage", c.last_page)
      .required("scrollOffset", c.scroll_offset)
      .required("zoom", c.zoom);
  OSTREL_TRY_VOID(r.finish());
  return c;
}

ReaderResult<ClipHistoryState> decode_clip_history_state(const core::Json& value) {
  ClipHistoryState s;
  core::RecordReader r(value, shape("struct ClipHistoryState"));
  r.required("stableId", s.stable_id)
      .required("pinned", s.pinned)
      .required("inRecent", s.in_recent)
      .required("visitedAt", s.visited_at)
      .required("lastPage", s.last_page)
      .required("scrollOffset", s.scroll_offset)
      .required("zoom", s.zoom);
  OSTREL_TRY_VOID(r.finish());
  return s;
}

ReaderResult<AnnotationSaveCommand> decode_annotation_save_command(const core::Json& value) {
  AnnotationSaveCommand c;
  core::RecordReader r(value, shape("struct AnnotationSaveCommand"));
  r.required("annotationId", c.annotation_id)
      .required("stableId", c.stable_id)
      .required("expectedRevision", c.expected_revision)
      .required("status", c.status)
      .required("author", c.author)
      .required("createdAt", c.created_at)
      .required("body", c.body)
      .required("selectedText", c.selected_text)
      .required("anchorJson", c.anchor_json)
      .required("repliesJson", c.replies_json)
      .optional("resolutionJson", c.resolution_json)
      .required("mark", c.mark)
      .required("styleJson", c.style_json)
      .required("operationId", c.operation_id);
  OSTREL_TRY_VOID(r.finish());
  return c;
}

ReaderResult<AnnotationDeleteCommand> decode_annotation_delete_command(const core::Json& value) {
  AnnotationDeleteCommand c;
  core::RecordReader r(value, shape("struct AnnotationDeleteCommand"));
  r.required("annotationId", c.annotation_id)
      .required("stableId", c.stable_id)
      .required("expectedRevision", c.expected_revision)
      .required("operationId", c.operation_id);
  OSTREL_TRY_VOID(r.finish());
  return c;
}

core::OrderedJson to_json(const ReadingQueueEntry& e) {
  core::OrderedJson out;
  out["stableId"] = e.stable_id;
  out["title"] = e.title;
  out["displayPath"] = e.display_path;
  out["byteSize"] = e.byte_size;
  out["modifiedMs"] = e.modified_ms;
  out["revisionHint"] = e.revision_hint;
  out["pinned"] = e.pinned;
  out["inRecent"] = e.in_recent;
  out["lastOpenedAt"] = e.last_opened_at;
  out["lastPage"] = e.last_page;
  out["scrollOffset"] = e.scroll_offset;
  out["zoom"] = e.zoom;
  out["pageCount"] = e.page_count;
  out["availability"] = e.availability;
  return out;
}

core::OrderedJson to_json(const ClipHistoryState& s) {
  core::OrderedJson out;
  out["stableId"] = s.stable_id;
  out["pinned"] = s.pinned;
  out["inRecent"] = s.in_recent;
  out["visitedAt"] = s.visited_at;
  out["lastPage"] = s.last_page;
  out["scrollOffset"] = s.scroll_offset;
  out["zoom"] = s.zoom;
  return out;
}

core::OrderedJson to_json(const AnnotationRecord& a) {
  core::OrderedJson out;
  out["annotationId"] = a.annotation_id;
  out["stableId"] = a.stable_id;
  out["revision"] = a.revision;
  out["status"] = a.status;
  out["author"] = a.author;
  out["createdAt"] = a.created_at;
  out["body"] = a.body;
  out["selectedText"] = a.selected_text;
  out["anchorJson"] = a.anchor_json;
  out["repliesJson"] = a.replies_json;
  if (a.resolution_json) {
    out["resolutionJson"] = *a.resolution_json;
  } else {
    out["resolutionJson"] = nullptr;
  }
  out["mark"] = a.mark;
  out["styleJson"] = a.style_json;
  out["updatedAt"] = a.updated_at;
  return out;
}

// Member names with their quotes, commas and colons written out once: these
// keys need no escaping.
void write_json(core::JsonText& w, const ReadingQueueEntry& e) {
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
  w.raw(R"(,"scrollOffset":)").number(e.scroll_offset);
  w.raw(R"(,"zoom":)").u64(e.zoom);
  w.raw(R"(,"pageCount":)").u64(e.page_count);
  w.raw(R"(,"availability":)").str(e.availability).raw("}");
}

void write_json(core::JsonText& w, const AnnotationRecord& a) {
  w.raw(R"({"annotationId":)").str(a.annotation_id);
  w.raw(R"(,"stableId":)").str(a.stable_id);
  w.raw(R"(,"revision":)").i64(a.revision);
  w.raw(R"(,"status":)").str(a.status);
  w.raw(R"(,"author":)").str(a.author);
  w.raw(R"(,"createdAt":)").str(a.created_at);
  w.raw(R"(,"body":)").str(a.body);
  w.raw(R"(,"selectedText":)").str(a.selected_text);
  w.raw(R"(,"anchorJson":)").str(a.anchor_json);
  w.raw(R"(,"repliesJson":)").str(a.replies_json);
  w.raw(R"(,"resolutionJson":)").opt(a.resolution_json);
  w.raw(R"(,"mark":)").str(a.mark);
  w.raw(R"(,"styleJson":)").str(a.style_json);
  w.raw(R"(,"updatedAt":)").i64(a.updated_at).raw("}");
}

}  // namespace ostrel::reader
