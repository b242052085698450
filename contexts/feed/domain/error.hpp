#pragma once
// The feed core's error model. FeedError is the one failure value of every
// feed operation; display() is the text a caller is answered with, so those
// texts are an interface, and the desktop makes them only where it replies.
// IpcError is the numbered form a store failure takes inside the store's
// queries.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contexts/feed/domain/clock.hpp"
#include "platform/core/json.hpp"

namespace ostrel::feed {

struct IpcError;

struct FeedError {
  // Code: a failure code ("feed_input_list") or the text a lower layer
  // failed with (SQLite, the transport, a permit), displayed as it is.
  enum class Kind { InvalidTransition, NotFound, Duplicate, Database, Internal, Code };
  Kind kind = Kind::Code;
  std::string subject;  // the state left, the entity's kind, the code or the message
  std::string target;   // the state aimed at, or the entity's id

  FeedError() = default;
  FeedError(Kind kind_of, std::string subject_text, std::string target_text)
      : kind(kind_of), subject(std::move(subject_text)), target(std::move(target_text)) {}
  // The lower layers and the ports fail with texts; each passes on as a Code.
  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions)
  FeedError(std::string text) : subject(std::move(text)) {}
  // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions)
  FeedError(const char* text) : subject(text) {}

  static FeedError invalid_transition(std::string from, std::string to) {
    return {Kind::InvalidTransition, std::move(from), std::move(to)};
  }
  static FeedError not_found(std::string entity, std::string id) {
    return {Kind::NotFound, std::move(entity), std::move(id)};
  }
  static FeedError duplicate(std::string text) { return {Kind::Duplicate, std::move(text), {}}; }
  static FeedError database(std::string text) { return {Kind::Database, std::move(text), {}}; }
  static FeedError internal(std::string text) { return {Kind::Internal, std::move(text), {}}; }
  static FeedError code(std::string text) { return {Kind::Code, std::move(text), {}}; }
  // A numbered store failure: its message is already the text to display.
  static FeedError from(const IpcError& error);

  // Whether this is the failure code `text`.
  bool is(std::string_view text) const { return kind == Kind::Code && subject == text; }
  std::string display() const;

  friend bool operator==(const FeedError&, const FeedError&) = default;
};

// The display text (logs and test messages).
std::ostream& operator<<(std::ostream& out, const FeedError& error);

struct IpcError {
  std::string message;
  std::optional<core::Json> details;
  bool retryable = false;
  std::uint8_t kind = 7;

  static IpcError from(const FeedError& error);
  static IpcError make(std::uint8_t kind, std::string message) {
    return {std::move(message), std::nullopt, false, kind};
  }
};

// "{prefix}-{uuid v4}"; the random device failing is reported as its text.
std::string new_id(std::string_view prefix);

}  // namespace ostrel::feed
