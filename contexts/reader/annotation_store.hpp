#pragma once
// Annotation threads hang on a source (a local file identity or a vault
// document's annotation identity "vault:{root digest}:{stable id}"). These
// are the scope rules and the one-time rebuild that made the thread table
// reference the source table.
#include <string_view>

#include "contexts/reader/records.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::reader::annotation_store {

inline constexpr std::string_view kVaultPrefix = "vault:";

core::Status<core::SqliteError> migrate_annotation_parent(core::Database& db);
// The source rows of every local identity and every thread, which a build
// before the source table leaves out; part of migrate_annotation_parent, and
// run alone at each opening of a store already in the current form.
core::Status<core::SqliteError> fill_annotation_sources(core::Database& db);
// Gives annotation_thread_stable the listing order (stable_id, updated_at,
// annotation_id) where an older store has it on stable_id alone.
core::Status<core::SqliteError> widen_annotation_index(core::Database& db);

// Inside the write transaction of a save or delete.
ReaderStatus ensure_annotation_scope(core::Database& db, std::string_view stable_id,
                                     std::string_view annotation_id, std::string_view operation_id,
                                     std::string_view scope);

// From the 14 columns annotation_id, stable_id, revision, status, author,
// created_at, body, selected_text, anchor_json, replies_json,
// resolution_json, updated_at, mark, style_json, into a record whose texts
// keep their capacity from the previous row.
void read_annotation_row(const core::Statement& row, AnnotationRecord& into);

bool is_vault_identity(std::string_view id);

}  // namespace ostrel::reader::annotation_store
