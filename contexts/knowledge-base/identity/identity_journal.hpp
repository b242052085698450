#pragma once
// The registry's append log: identity changes made durable without
// rewriting the whole live file. Each record holds the entries one flush
// changed and the issue counter after it. The log names the live file it
// extends by that file's content hash, so a log left beside any other file
// (a later whole-file write, another process's write, a restored copy) is
// ignored by the next load. Records carry their own hash: a record a crash
// cut short ends the log there.
//
// Layout: one header line, then one line per record, each
//   {compact JSON}\t{sha256 hex of the JSON}\n
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"

namespace ostrel::kb::identity {

inline constexpr std::string_view kJournalPath = ".ostrel/object-identity/registry-journal";
inline constexpr std::string_view kJournalLeaf = "registry-journal";
inline constexpr std::string_view kJournalDirLeaf = "object-identity";
// The log is folded into the live file once it would grow past the live
// file's size (or this floor), so a load reads at most about twice the
// registry and a vault's writes stay linear in its changes.
inline constexpr std::uint64_t kJournalFoldFloor = 1u << 20;

struct JournalRecord {
  std::uint64_t revision = 0;
  // path -> its entry now, or none when the path lost its entry.
  std::vector<std::pair<std::string, std::optional<IdentityEntry>>> changes;
};

std::string encode_journal_header(std::string_view base_hash);
// Fails only on text that is not UTF-8.
core::Result<std::string, CodecError> encode_journal_record(const JournalRecord& record);

// One change of a record as a flush holds it: the path and its entry now
// (null: the path lost its entry), neither copied.
struct JournalChange {
  std::string_view path;
  const IdentityEntry* entry = nullptr;
};
// The framed record of `changes`, in strictly ascending path order, appended
// to `out` in encode_journal_record's bytes; on failure `out` is as it was.
core::Status<CodecError> append_journal_record(std::string& out, std::uint64_t revision,
                                               std::span<const JournalChange> changes);

struct ParsedJournal {
  std::vector<JournalRecord> records;
  // Bytes of the header and the whole records that passed their checks.
  std::uint64_t valid_bytes = 0;
  // Where each record ends.
  std::vector<std::uint64_t> record_ends;
};
// The records of a log that extends the file of `base_hash`; none when the
// header is missing, malformed or names another file.
std::optional<ParsedJournal> parse_journal(std::string_view bytes, std::string_view base_hash);
// Where the header of such a log ends; none as for parse_journal.
std::optional<std::size_t> journal_header_end(std::string_view bytes, std::string_view base_hash);
// The whole records of `bytes` from `at`, where one starts, up to the first
// that is cut short or fails its checks; valid_bytes and record_ends count
// from the start of `bytes`.
ParsedJournal parse_journal_records(std::string_view bytes, std::size_t at);
// Every framed line ends with its hash and the newline: the bytes that end a
// log's valid part name its last record (or its header).
inline constexpr std::size_t kJournalTailBytes = 65;

}  // namespace ostrel::kb::identity
