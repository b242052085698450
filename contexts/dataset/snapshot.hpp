#pragma once
// The read model of one dataset for the UI: the library list, the whole
// content of the dataset, and every record value both as stored and as
// display text. Nothing is paged; the state is read afresh unless the store
// kept it and the file is unchanged since (state_cache.hpp).
//
// The snapshot holds the loaded state and is written straight to JSON text,
// every object's members in byte order:
//   {"activeDatasetId", "datasets", "fieldsByObject", "groups", "lastImport",
//    "objects", "recordsByObject", "revision", "viewsByObject"}
// fieldsByObject and recordsByObject list each object's fields and records in
// state order, with keys only for objects that have any; a field entry holds
// the field's 16 members besides objectId plus "relation"; a record entry is
// {"id", "rawValues", "values"}, rawValues carrying the relation links and
// values the display text of each raw value.
//
// Inside recordsByObject a line break (JSON whitespace; never inside a
// string, which escapes it) comes before each object's key, each record,
// each object's closing "]" and the closing "}". A reader that kept the
// last snapshot's lines then parses only the records whose line changed:
//   ...,"recordsByObject":{\n"<object>":[\n{record}\n,{record}\n]\n,"<object>":[...\n]\n},"revision":...
#include <memory>
#include <string>
#include <vector>

#include "contexts/dataset/library.hpp"
#include "contexts/dataset/record_lines.hpp"
#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

struct Snapshot {
  std::vector<LibraryRef> datasets;
  std::string active_dataset_id;
  // Shared with the store's cache of the committed state: a command that
  // finds it still held changes a copy, so a snapshot never changes.
  std::shared_ptr<const State> state = std::make_shared<const State>();
  Json last_import = nullptr;  // null in every snapshot `snapshot` makes
  // The record lines of `state` written before, used and filled by
  // snapshot_text; none: every record is written afresh.
  std::shared_ptr<RecordLines> lines;
};

// The JSON text, compact but for those line breaks; "DATASET_SERIALIZATION_FAILED" for text that is
// not UTF-8.
Result<std::string> snapshot_text(const Snapshot& snapshot);

// The same as a JSON value.
Result<Json> snapshot_json(const Snapshot& snapshot);

// The text the UI shows for one stored value of `field` (none: nullptr).
// Never fails.
std::string display_field_value(const State& state, const Field* field, const Json& value);

}  // namespace ostrel::dataset
