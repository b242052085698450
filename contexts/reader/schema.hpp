#pragma once
// The reader database's definitions (IF NOT EXISTS throughout), the column
// upgrade of tables written by older builds, and the check that lets an
// opening skip both. The schema carries no version: upgrades read the live
// schema, and so does the check.
#include <cstdint>

#include "platform/core/sqlite.hpp"

namespace ostrel::reader::schema {

extern const char* const kBaseSchema;
extern const char* const kClipHistorySchema;
extern const char* const kRenameJournalSchema;

// Adds the lineage columns of derived_docx_receipt and the mark and style
// columns of annotation_thread where an older file lacks them.
core::Status<core::SqliteError> upgrade_columns(core::Database& db);

// A digest of every stored definition (type, name, table and text), in type
// and name order.
core::Result<std::uint64_t, core::SqliteError> definitions_digest(core::Database& db);

// The digest of a store the current build made itself, definitions and
// upgrades run on an empty file. A test keeps it equal to a fresh store's.
extern const std::uint64_t kCurrentDefinitionsDigest;

// True when the stored definitions are exactly a fresh store's, so running
// the definitions and every upgrade again would change nothing. A store an
// older build made and this one upgraded, or one a newer build added to,
// differs and takes the full path, which is always right.
core::Result<bool, core::SqliteError> is_current(core::Database& db);

}  // namespace ostrel::reader::schema
