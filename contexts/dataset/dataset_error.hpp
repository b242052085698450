#pragma once
// DatasetError: the one failure value of the dataset library and of the
// desktop's dataset commands. Its text is what the UI and the agent receive
// ("DATASET_FIELD_UNKNOWN", "DATASET_INPUT_name",
// "DATASET_SOURCE_ALREADY_IMPORTED:<id>", or a sentence of the file pickers),
// so the code texts are an interface. Callers branch on the code; the text
// is made once, at the edge that replies.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::dataset {

enum class DatasetErrorCode : std::uint8_t {
  ActionMissing,
  ActionUnsupported,
  AlreadyRegistered,
  AttachmentCountLimit,
  AttachmentInvalid,
  AttachmentScopeDenied,
  AttachmentSizeLimit,
  AttachmentStorageLimit,
  AttachmentTypeInvalid,
  AttachmentUnavailable,
  AutoNumberExhausted,
  BarcodeInvalid,
  BooleanInvalid,
  CatalogInvalid,
  CatalogUnavailable,
  ClockInvalid,
  ContextInvalid,
  ContextLimit,
  CsvCellLimit,
  CsvColumnsInvalid,
  CsvEncodingInvalid,
  CsvIdempotencyConflict,
  CsvInvalid,
  CsvKindInvalid,
  CsvLimit,
  CsvMappingInvalid,
  CsvMultiSelectInvalid,
  CsvRevisionConflict,
  CsvRevisionRequired,
  CsvRowsInvalid,
  CsvSourceAlreadyImported,
  CsvUnavailable,
  DateInvalid,
  DateRangeInvalid,
  DialogUnavailable,
  DirectionInvalid,
  DirectoryReferenceInvalid,
  ExportFailed,
  ExternalBooleanInvalid,
  ExternalChanged,
  ExternalCorrupt,
  ExternalEmpty,
  ExternalEncodingInvalid,
  ExternalFieldInvalid,
  ExternalFieldVersionUnsupported,
  ExternalInvalid,
  ExternalJsonInvalid,
  ExternalLegacyInvalid,
  ExternalLimit,
  ExternalNoSupportedColumns,
  ExternalPathInvalid,
  ExternalPreviewRequired,
  ExternalRecordIdConflict,
  ExternalReferenceBroken,
  ExternalReferenceInvalid,
  ExternalReferenceTargetMissing,
  ExternalSchemaTooNew,
  ExternalSelectionInvalid,
  ExternalSkipsRequireConfirmation,
  ExternalUnavailable,
  ExternalValueUnsupported,
  FieldConfigInvalid,
  FieldConfigUnsupported,
  FieldKindUnsupported,
  FieldNameExists,
  FieldProtected,
  FieldReadOnly,
  FieldUnknown,
  FileUnavailable,
  FormatUnsupported,
  GenerationRetired,
  GroupProtected,
  GroupUnknown,
  HostUnavailable,
  IdInvalid,
  Input,
  LibraryNameExists,
  ManagedReopenRequired,
  MethodUnsupported,
  MultiSelectDuplicate,
  MultiSelectInvalid,
  NameInvalid,
  NotActive,
  NotRegistered,
  NumberInvalid,
  NumberOutOfRange,
  ObjectLocked,
  ObjectMissing,
  ObjectNameExists,
  ObjectReferenced,
  ObjectUnknown,
  OptionInUse,
  PathInvalid,
  PresetsInvalid,
  ReadUnavailable,
  RecordDuplicate,
  RecordIdsInvalid,
  RecordMissing,
  RecordReferenced,
  RecordUnknown,
  RecordsInvalid,
  RelationCardinality,
  RelationConfigInvalid,
  RelationDuplicate,
  RelationEdgeUnknown,
  RelationInUse,
  RelationOperationRequired,
  RelationRecordInvalid,
  RelationRevisionConflict,
  RelationStateInvalid,
  RelationTargetImmutable,
  RelationTargetInvalid,
  RelationUnknown,
  RequiredFieldEmpty,
  RequiredValueMissing,
  RevealFailed,
  RevisionConflict,
  RichTextInvalid,
  SampleInvalid,
  SchemaTooNew,
  SchemaUnsupported,
  SelectColorInvalid,
  SelectInvalid,
  SelectOptionsInvalid,
  SelectOptionsRequired,
  SelectionCountInvalid,
  SerializationFailed,
  SourceAlreadyImported,
  SourceIdempotencyConflict,
  SourceInvalid,
  SourceStale,
  SourceTablesInvalid,
  StateInvalid,
  StorageUnavailable,
  TextFormatInvalid,
  TextTooLong,
  ValueInvalid,
  ValueNotUnique,
  ValuesInvalid,
  ViewInvalid,
  WindowDenied,
  WriteUnavailable,
  Message,  // a sentence for the user, replied as it is
};

// The code's text; for Input the prefix its key follows, for Message empty.
std::string_view code_text(DatasetErrorCode code);

class DatasetError {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a failure site names its code.
  DatasetError(DatasetErrorCode code) : code_(code) {}
  // "DATASET_INPUT_<key>": a request member missing or of the wrong type.
  static DatasetError input(std::string_view key);
  // "<code text>:<detail>".
  static DatasetError with_detail(DatasetErrorCode code, std::string_view detail);
  // A sentence the UI shows as it is.
  static DatasetError message(std::string_view sentence);

  DatasetErrorCode code() const { return code_; }
  // The input's key, the detail or the sentence; empty for a bare code.
  const std::string& detail() const { return detail_; }
  // What the UI receives.
  std::string text() const;

  friend bool operator==(const DatasetError&, const DatasetError&) = default;
  friend bool operator==(const DatasetError& error, std::string_view text) {
    return error.text() == text;
  }

 private:
  DatasetError(DatasetErrorCode code, std::string detail)
      : code_(code), detail_(std::move(detail)) {}

  DatasetErrorCode code_;
  std::string detail_;
};

// The text, for logs and test messages.
std::ostream& operator<<(std::ostream& out, const DatasetError& error);

template <class T>
using Result = core::Result<T, DatasetError>;
using Status = core::Status<DatasetError>;

}  // namespace ostrel::dataset
