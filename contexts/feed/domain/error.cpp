#include "contexts/feed/domain/error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "platform/core/ids.hpp"

namespace ostrel::feed {

std::string FeedError::display() const {
  switch (kind) {
    case Kind::InvalidTransition:
      return fmt::format("illegal state transition: {} \u2192 {}", subject, target);
    case Kind::NotFound: return fmt::format("entity not found: {} id={}", subject, target);
    case Kind::Duplicate: return "duplicate: " + subject;
    case Kind::Database: return "database error: " + subject;
    case Kind::Internal: return "internal error: " + subject;
    case Kind::Code: return subject;
  }
  return subject;
}

FeedError FeedError::from(const IpcError& error) { return code(error.message); }

std::ostream& operator<<(std::ostream& out, const FeedError& error) {
  return out << error.display();
}

IpcError IpcError::from(const FeedError& error) {
  std::uint8_t kind = 7;
  switch (error.kind) {
    case FeedError::Kind::InvalidTransition: kind = 1; break;
    case FeedError::Kind::NotFound: kind = 2; break;
    case FeedError::Kind::Duplicate: kind = 3; break;
    case FeedError::Kind::Database: kind = 5; break;
    case FeedError::Kind::Internal:
    case FeedError::Kind::Code: kind = 7; break;
  }
  return make(kind, error.display());
}

std::string new_id(std::string_view prefix) {
  auto uuid = core::new_uuid_v4();
  // Without a random device no id can be made; the prefix alone would collide,
  // so the failure text is embedded and the insert that uses it is unique-checked.
  return fmt::format("{}-{}", prefix, uuid ? *uuid : uuid.error());
}

}  // namespace ostrel::feed
