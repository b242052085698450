#pragma once
// The reader database's definitions that run at every opening (IF NOT
// EXISTS throughout) and the column upgrade of tables written by older
// builds. The schema carries no version: upgrades read the live schema.
#include "platform/core/sqlite.hpp"

namespace ostrel::reader::schema {

extern const char* const kBaseSchema;
extern const char* const kClipHistorySchema;
extern const char* const kRenameJournalSchema;

// Adds the lineage columns of derived_docx_receipt and the mark and style
// columns of annotation_thread where an older file lacks them.
core::Status<core::SqliteError> upgrade_columns(core::Database& db);

}  // namespace ostrel::reader::schema
