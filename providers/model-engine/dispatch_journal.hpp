#pragma once
// The dispatch journal, "model-dispatch.sqlite3": one row per model call,
// never deleted, so a repeated "model.open" is answered from it and a call
// cut off by the end of the process reads "unknown" afterwards. The payload
// column holds the SHA-256 of the canonical payload text, not the text:
// only equality is ever asked of it, and the text carries the user's
// prompts and images.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"
#include "providers/model-engine/model_code.hpp"

namespace ostrel::models {

inline constexpr std::string_view kDispatchJournalFile = "model-dispatch.sqlite3";

struct DispatchRow {
  std::string identity;
  std::string payload;  // digest of the canonical payload text
  std::string state;    // "dispatching", "completed", "cancelled", "unknown"
};

// The canonical payload text: compact, keys in byte order; a payload with
// `reasoningPreference` is wrapped with the reasoning policy revision.
core::Result<std::string, Code> canonical_payload_text(const core::Json& payload);
// What the journal stores of it.
std::string payload_digest(std::string_view canonical_text);

class DispatchJournal {
 public:
  // Opens or creates the file and turns rows left "dispatching" into
  // "unknown". "storage_unavailable" on any failure.
  static core::Result<DispatchJournal, Code> open(const std::string& path);

  // The first row with the ticket or the identity.
  core::Result<std::optional<DispatchRow>, Code> find(std::string_view ticket,
                                                      std::string_view identity);
  core::Status<Code> insert(std::string_view ticket, std::string_view identity,
                            std::string_view payload_digest);
  core::Result<std::optional<std::string>, Code> state(std::string_view identity);
  core::Status<Code> set_state(std::string_view identity, std::string_view state);

 private:
  explicit DispatchJournal(core::Database db) : db_(std::move(db)) {}
  core::Database db_;
};

}  // namespace ostrel::models
