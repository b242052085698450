#pragma once
// The JSON forms of the records the reader store exchanges with the UI:
// strict decoders (unknown keys ignored, the array form accepted, the
// reader's "missing field" messages) and encoders with keys in their order.
#include "contexts/reader/records.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_text.hpp"

namespace ostrel::reader {

ReaderResult<ReadingHistoryCommand> decode_reading_history_command(const core::Json& value);
ReaderResult<ReadingHistoryStateCommand> decode_reading_history_state_command(
    const core::Json& value);
ReaderResult<ClipHistoryState> decode_clip_history_state(const core::Json& value);
ReaderResult<AnnotationSaveCommand> decode_annotation_save_command(const core::Json& value);
ReaderResult<AnnotationDeleteCommand> decode_annotation_delete_command(const core::Json& value);

core::OrderedJson to_json(const ReadingQueueEntry& entry);
core::OrderedJson to_json(const ClipHistoryState& state);
core::OrderedJson to_json(const AnnotationRecord& record);

// One record written without a value tree, for listings of thousands: the
// bytes of dumping its to_json value.
void write_json(core::JsonText& out, const ReadingQueueEntry& entry);
void write_json(core::JsonText& out, const AnnotationRecord& record);

}  // namespace ostrel::reader
