/*
 * Turns the dataset library's failure values into the text that callers receive. A failure is a
 * code plus an optional detail string: the factories store the detail, and text() joins it to the
 * code's fixed name on request. Nothing is composed when a failure is made, so code that merely
 * branches on the code does not pay for the text. The stream operator uses text() too, so a log
 * line and a reply show the same form.
 */
#include "contexts/dataset/dataset_error.hpp"

#include <ostream>
#include <utility>

namespace ostrel::dataset {

// The view refers to a string literal, so it stays valid for the life of the program and may be
// kept without a copy. An enumerator can be renamed without effect outside the program, but an
// edited literal reaches callers at once.
std::string_view code_text(DatasetErrorCode code) {
  using C = DatasetErrorCode;
  // A code added to the enum needs its case here too. Without one its text is empty, and text()
  // would give an empty string for the bare code or a colon followed by the detail.
  switch (code) {
    case C::ActionMissing: return "DATASET_ACTION_MISSING";
    case C::ActionUnsupported: return "DATASET_ACTION_UNSUPPORTED";
    case C::AlreadyRegistered: return "DATASET_ALREADY_REGISTERED";
    case C::AttachmentCountLimit: return "DATASET_ATTACHMENT_COUNT_LIMIT";
    case C::AttachmentInvalid: return "DATASET_ATTACHMENT_INVALID";
    case C::AttachmentScopeDenied: return "DATASET_ATTACHMENT_SCOPE_DENIED";
    case C::AttachmentSizeLimit: return "DATASET_ATTACHMENT_SIZE_LIMIT";
    case C::AttachmentStorageLimit: return "DATASET_ATTACHMENT_STORAGE_LIMIT";
    case C::AttachmentTypeInvalid: return "DATASET_ATTACHMENT_TYPE_INVALID";
    case C::AttachmentUnavailable: return "DATASET_ATTACHMENT_UNAVAILABLE";
    case C::AutoNumberExhausted: return "DATASET_AUTO_NUMBER_EXHAUSTED";
    case C::BarcodeInvalid: return "DATASET_BARCODE_INVALID";
    case C::BooleanInvalid: return "DATASET_BOOLEAN_INVALID";
    case C::CatalogInvalid: return "DATASET_CATALOG_INVALID";
    case C::CatalogUnavailable: return "DATASET_CATALOG_UNAVAILABLE";
    case C::ClockInvalid: return "DATASET_CLOCK_INVALID";
    // This text and SOURCE_STALE lack the DATASET_ prefix, so a caller cannot recognise dataset
    // failures by that prefix alone.
    case C::ContextInvalid: return "CONTEXT_INVALID";
    case C::ContextLimit: return "DATASET_CONTEXT_LIMIT";
    case C::CsvCellLimit: return "DATASET_CSV_CELL_LIMIT";
    case C::CsvColumnsInvalid: return "DATASET_CSV_COLUMNS_INVALID";
    case C::CsvEncodingInvalid: return "DATASET_CSV_ENCODING_INVALID";
    case C::CsvIdempotencyConflict: return "DATASET_CSV_IDEMPOTENCY_CONFLICT";
    case C::CsvInvalid: return "DATASET_CSV_INVALID";
    case C::CsvKindInvalid: return "DATASET_CSV_KIND_INVALID";
    case C::CsvLimit: return "DATASET_CSV_LIMIT";
    case C::CsvMappingInvalid: return "DATASET_CSV_MAPPING_INVALID";
    case C::CsvMultiSelectInvalid: return "DATASET_CSV_MULTI_SELECT_INVALID";
    case C::CsvRevisionConflict: return "DATASET_CSV_REVISION_CONFLICT";
    case C::CsvRevisionRequired: return "DATASET_CSV_REVISION_REQUIRED";
    case C::CsvRowsInvalid: return "DATASET_CSV_ROWS_INVALID";
    case C::CsvSourceAlreadyImported: return "DATASET_CSV_SOURCE_ALREADY_IMPORTED";
    case C::CsvUnavailable: return "DATASET_CSV_UNAVAILABLE";
    case C::DateInvalid: return "DATASET_DATE_INVALID";
    case C::DateRangeInvalid: return "DATASET_DATE_RANGE_INVALID";
    case C::DialogUnavailable: return "DATASET_DIALOG_UNAVAILABLE";
    case C::DirectionInvalid: return "DATASET_DIRECTION_INVALID";
    case C::DirectoryReferenceInvalid: return "DATASET_DIRECTORY_REFERENCE_INVALID";
    case C::ExportFailed: return "DATASET_EXPORT_FAILED";
    case C::ExternalBooleanInvalid: return "DATASET_EXTERNAL_BOOLEAN_INVALID";
    case C::ExternalChanged: return "DATASET_EXTERNAL_CHANGED";
    case C::ExternalCorrupt: return "DATASET_EXTERNAL_CORRUPT";
    case C::ExternalEmpty: return "DATASET_EXTERNAL_EMPTY";
    case C::ExternalEncodingInvalid: return "DATASET_EXTERNAL_ENCODING_INVALID";
    case C::ExternalFieldInvalid: return "DATASET_EXTERNAL_FIELD_INVALID";
    case C::ExternalFieldVersionUnsupported: return "DATASET_EXTERNAL_FIELD_VERSION_UNSUPPORTED";
    case C::ExternalInvalid: return "DATASET_EXTERNAL_INVALID";
    case C::ExternalJsonInvalid: return "DATASET_EXTERNAL_JSON_INVALID";
    case C::ExternalLegacyInvalid: return "DATASET_EXTERNAL_LEGACY_INVALID";
    case C::ExternalLimit: return "DATASET_EXTERNAL_LIMIT";
    case C::ExternalNoSupportedColumns: return "DATASET_EXTERNAL_NO_SUPPORTED_COLUMNS";
    case C::ExternalPathInvalid: return "DATASET_EXTERNAL_PATH_INVALID";
    case C::ExternalPreviewRequired: return "DATASET_EXTERNAL_PREVIEW_REQUIRED";
    case C::ExternalRecordIdConflict: return "DATASET_EXTERNAL_RECORD_ID_CONFLICT";
    case C::ExternalReferenceBroken: return "DATASET_EXTERNAL_REFERENCE_BROKEN";
    case C::ExternalReferenceInvalid: return "DATASET_EXTERNAL_REFERENCE_INVALID";
    case C::ExternalReferenceTargetMissing: return "DATASET_EXTERNAL_REFERENCE_TARGET_MISSING";
    case C::ExternalSchemaTooNew: return "DATASET_EXTERNAL_SCHEMA_TOO_NEW";
    case C::ExternalSelectionInvalid: return "DATASET_EXTERNAL_SELECTION_INVALID";
    case C::ExternalSkipsRequireConfirmation: return "DATASET_EXTERNAL_SKIPS_REQUIRE_CONFIRMATION";
    case C::ExternalUnavailable: return "DATASET_EXTERNAL_UNAVAILABLE";
    case C::ExternalValueUnsupported: return "DATASET_EXTERNAL_VALUE_UNSUPPORTED";
    case C::FieldConfigInvalid: return "DATASET_FIELD_CONFIG_INVALID";
    case C::FieldConfigUnsupported: return "DATASET_FIELD_CONFIG_UNSUPPORTED";
    case C::FieldKindUnsupported: return "DATASET_FIELD_KIND_UNSUPPORTED";
    case C::FieldNameExists: return "DATASET_FIELD_NAME_EXISTS";
    case C::FieldProtected: return "DATASET_FIELD_PROTECTED";
    case C::FieldReadOnly: return "DATASET_FIELD_READ_ONLY";
    case C::FieldUnknown: return "DATASET_FIELD_UNKNOWN";
    case C::FileUnavailable: return "DATASET_FILE_UNAVAILABLE";
    case C::FormatUnsupported: return "DATASET_FORMAT_UNSUPPORTED";
    case C::GenerationRetired: return "DATASET_GENERATION_RETIRED";
    case C::GroupProtected: return "DATASET_GROUP_PROTECTED";
    case C::GroupUnknown: return "DATASET_GROUP_UNKNOWN";
    case C::HostUnavailable: return "DATASET_HOST_UNAVAILABLE";
    case C::IdInvalid: return "DATASET_ID_INVALID";
    // Ends in an underscore because text() appends the key without a separator: the key "name"
    // gives "DATASET_INPUT_name". A bare Input code, made without a key, gives just this prefix.
    case C::Input: return "DATASET_INPUT_";
    case C::LibraryNameExists: return "DATASET_LIBRARY_NAME_EXISTS";
    case C::ManagedReopenRequired: return "DATASET_MANAGED_REOPEN_REQUIRED";
    case C::MethodUnsupported: return "DATASET_METHOD_UNSUPPORTED";
    case C::MultiSelectDuplicate: return "DATASET_MULTI_SELECT_DUPLICATE";
    case C::MultiSelectInvalid: return "DATASET_MULTI_SELECT_INVALID";
    case C::NameInvalid: return "DATASET_NAME_INVALID";
    case C::NotActive: return "DATASET_NOT_ACTIVE";
    case C::NotRegistered: return "DATASET_NOT_REGISTERED";
    case C::NumberInvalid: return "DATASET_NUMBER_INVALID";
    case C::NumberOutOfRange: return "DATASET_NUMBER_OUT_OF_RANGE";
    case C::ObjectLocked: return "DATASET_OBJECT_LOCKED";
    case C::ObjectMissing: return "DATASET_OBJECT_MISSING";
    case C::ObjectNameExists: return "DATASET_OBJECT_NAME_EXISTS";
    case C::ObjectReferenced: return "DATASET_OBJECT_REFERENCED";
    case C::ObjectUnknown: return "DATASET_OBJECT_UNKNOWN";
    case C::OptionInUse: return "DATASET_OPTION_IN_USE";
    case C::PathInvalid: return "DATASET_PATH_INVALID";
    case C::PresetsInvalid: return "DATASET_PRESETS_INVALID";
    case C::ReadUnavailable: return "DATASET_READ_UNAVAILABLE";
    case C::RecordDuplicate: return "DATASET_RECORD_DUPLICATE";
    case C::RecordIdsInvalid: return "DATASET_RECORD_IDS_INVALID";
    case C::RecordMissing: return "DATASET_RECORD_MISSING";
    case C::RecordReferenced: return "DATASET_RECORD_REFERENCED";
    case C::RecordUnknown: return "DATASET_RECORD_UNKNOWN";
    case C::RecordsInvalid: return "DATASET_RECORDS_INVALID";
    case C::RelationCardinality: return "DATASET_RELATION_CARDINALITY";
    case C::RelationConfigInvalid: return "DATASET_RELATION_CONFIG_INVALID";
    case C::RelationDuplicate: return "DATASET_RELATION_DUPLICATE";
    case C::RelationEdgeUnknown: return "DATASET_RELATION_EDGE_UNKNOWN";
    case C::RelationInUse: return "DATASET_RELATION_IN_USE";
    case C::RelationOperationRequired: return "DATASET_RELATION_OPERATION_REQUIRED";
    case C::RelationRecordInvalid: return "DATASET_RELATION_RECORD_INVALID";
    case C::RelationRevisionConflict: return "DATASET_RELATION_REVISION_CONFLICT";
    case C::RelationStateInvalid: return "DATASET_RELATION_STATE_INVALID";
    case C::RelationTargetImmutable: return "DATASET_RELATION_TARGET_IMMUTABLE";
    case C::RelationTargetInvalid: return "DATASET_RELATION_TARGET_INVALID";
    case C::RelationUnknown: return "DATASET_RELATION_UNKNOWN";
    case C::RequiredFieldEmpty: return "DATASET_REQUIRED_FIELD_EMPTY";
    case C::RequiredValueMissing: return "DATASET_REQUIRED_VALUE_MISSING";
    case C::RevealFailed: return "DATASET_REVEAL_FAILED";
    case C::RevisionConflict: return "DATASET_REVISION_CONFLICT";
    case C::RichTextInvalid: return "DATASET_RICH_TEXT_INVALID";
    case C::SampleInvalid: return "DATASET_SAMPLE_INVALID";
    case C::SchemaTooNew: return "DATASET_SCHEMA_TOO_NEW";
    case C::SchemaUnsupported: return "DATASET_SCHEMA_UNSUPPORTED";
    case C::SelectColorInvalid: return "DATASET_SELECT_COLOR_INVALID";
    case C::SelectInvalid: return "DATASET_SELECT_INVALID";
    case C::SelectOptionsInvalid: return "DATASET_SELECT_OPTIONS_INVALID";
    case C::SelectOptionsRequired: return "DATASET_SELECT_OPTIONS_REQUIRED";
    case C::SelectionCountInvalid: return "DATASET_SELECTION_COUNT_INVALID";
    case C::SerializationFailed: return "DATASET_SERIALIZATION_FAILED";
    case C::SourceAlreadyImported: return "DATASET_SOURCE_ALREADY_IMPORTED";
    case C::SourceIdempotencyConflict: return "DATASET_SOURCE_IDEMPOTENCY_CONFLICT";
    case C::SourceInvalid: return "DATASET_SOURCE_INVALID";
    // Adding the usual prefix here would break a caller that compares with this exact text.
    case C::SourceStale: return "SOURCE_STALE";
    case C::SourceTablesInvalid: return "DATASET_SOURCE_TABLES_INVALID";
    case C::StateInvalid: return "DATASET_STATE_INVALID";
    case C::StorageUnavailable: return "DATASET_STORAGE_UNAVAILABLE";
    case C::TextFormatInvalid: return "DATASET_TEXT_FORMAT_INVALID";
    case C::TextTooLong: return "DATASET_TEXT_TOO_LONG";
    case C::ValueInvalid: return "DATASET_VALUE_INVALID";
    case C::ValueNotUnique: return "DATASET_VALUE_NOT_UNIQUE";
    case C::ValuesInvalid: return "DATASET_VALUES_INVALID";
    case C::ViewInvalid: return "DATASET_VIEW_INVALID";
    case C::WindowDenied: return "DATASET_WINDOW_DENIED";
    case C::WriteUnavailable: return "DATASET_WRITE_UNAVAILABLE";
    // Empty because the whole text of such a failure is the sentence held in its detail. A bare
    // Message code therefore has an empty text.
    case C::Message: return "";
  }
  // Reached when the value matches no case, such as a number cast to the enum. Without this return
  // the function would run off its end, which is undefined behaviour.
  return "";
}

// Copies the key, so the view need not outlive the call. The prefix is not stored: detail() still
// gives the plain key, and text() puts the two together.
DatasetError DatasetError::input(std::string_view key) {
  return DatasetError(DatasetErrorCode::Input, std::string(key));
}

// An empty detail makes a value equal to the one built from the bare code, and its text has no
// colon. With ExportFailed, an empty detail reads "DATASET_EXPORT_FAILED" and the detail "disk"
// reads "DATASET_EXPORT_FAILED:disk".
DatasetError DatasetError::with_detail(DatasetErrorCode code, std::string_view detail) {
  return DatasetError(code, std::string(detail));
}

// All sentences share one code and differ in their detail. Two different sentences therefore have
// the same code() but do not compare equal, and a caller that must tell them apart has to look at
// the detail.
DatasetError DatasetError::message(std::string_view sentence) {
  return DatasetError(DatasetErrorCode::Message, std::string(sentence));
}

// Builds a new string on each call and caches nothing. Comparing a DatasetError with a string also
// comes through here, so comparing codes is cheaper where the detail does not matter.
std::string DatasetError::text() const {
  std::string out(code_text(code_));
  // A bare code ends here, which keeps a trailing colon off its text.
  if (detail_.empty()) return out;
  // Input's text already ends in its own separator and Message has no code text in front. A colon
  // would turn them into "DATASET_INPUT_:name" and ":sentence".
  if (code_ != DatasetErrorCode::Input && code_ != DatasetErrorCode::Message) out += ':';
  out += detail_;
  return out;
}

// Writes the composed text and not the number of the enumerator, so a logged failure can be
// searched for by the text a caller reported.
std::ostream& operator<<(std::ostream& out, const DatasetError& error) {
  return out << error.text();
}

}  // namespace ostrel::dataset
