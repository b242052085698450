#pragma once
// Which (host generation, request id) pairs the native host has accepted, the
// digest of each, and the answer once known, in native-requests.sqlite3. It
// has no lock of its own: the dispatcher uses it under its state mutex.
#include <string>
#include <string_view>
#include <variant>

#include "platform/storage/database.hpp"

namespace ostrel::storage {

inline constexpr std::size_t kJournalResponseLimit = 65536;
inline constexpr std::string_view kRequestJournalFile = "native-requests.sqlite3";

struct Reserved {};
struct Replay {
  Json response;
};
struct Pending {};
using Reservation = std::variant<Reserved, Replay, Pending>;

class RequestJournal {
 public:
  static Outcome<RequestJournal> open(const std::string& path);

  Outcome<Reservation> reserve(std::string_view generation, std::string_view id,
                               std::string_view digest);
  Done complete(std::string_view generation, std::string_view id, const Json& response);

 private:
  explicit RequestJournal(Database db) : db_(std::move(db)) {}
  Database db_;
  core::Statement select_;
  core::Statement insert_;
  core::Statement update_;
};

}  // namespace ostrel::storage
