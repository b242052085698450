#pragma once
// The default-application onboarding: a fixed catalogue of handler types
// and the counting and prompting rules over two tables of the reader
// database. Functions take the connection (or a connection inside an open
// transaction) and return database errors as values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::reader::default_handler {

struct HandlerType {
  std::string key;
  std::string label;
  std::vector<std::string> extensions;
  std::optional<std::string> content_type;

  // "pdf" for the PDF entry, else the content type, else the key.
  std::string family() const;
};

enum class PromptDecision { dismiss, remind_later, never };

// "dismiss", "remind-later", "never".
std::string_view decision_text(PromptDecision decision);
std::optional<PromptDecision> decision_from_text(std::string_view text);

struct DefaultHandlerHistory {
  std::uint64_t successful_opens = 0;
  std::uint32_t prompt_count = 0;
  std::optional<std::uint64_t> last_prompt_at;
  std::optional<PromptDecision> decision;
  std::optional<std::uint64_t> last_dismiss_at;
};

inline constexpr std::uint64_t kOpenCountCeiling = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::uint64_t kPromptGapMs = 1209600000ULL;             // 14 days

using DbStatus = core::Status<core::SqliteError>;
template <class T>
using DbResult = core::Result<T, core::SqliteError>;

std::span<const HandlerType> types();
const HandlerType* handler_type(std::string_view key);
const HandlerType* type_for_name(std::string_view name);

DbResult<const HandlerType*> intent_type(core::Database& db, std::string_view intent_id);
DbResult<DefaultHandlerHistory> history(core::Database& db, const HandlerType& type);
DbResult<bool> eligible(core::Database& db, std::string_view intent_id, std::uint64_t now);
DbResult<bool> record_shown(core::Database& db, std::string_view prompt_id,
                            std::string_view intent_id, std::uint64_t now);
DbStatus record_decision(core::Database& db, const HandlerType& type, PromptDecision decision,
                         std::uint64_t now);
DbStatus count_completed_intent(core::Database& db, std::string_view intent_id);
DbStatus migrate(core::Database& db);

}  // namespace ostrel::reader::default_handler
