#pragma once
// The feed core's error model. Every feed operation reports failure to its
// caller as one text; FeedError and IpcError are the structured forms inside
// the core, and err() turns either into that text.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/core/json.hpp"

namespace ostrel::feed {

struct FeedError {
  enum class Kind { InvalidTransition, NotFound, Duplicate, Database, Internal };
  Kind kind;
  std::string subject;  // the state left, the entity's kind, or the message
  std::string target;   // the state aimed at, or the entity's id

  static FeedError invalid_transition(std::string from, std::string to) {
    return {Kind::InvalidTransition, std::move(from), std::move(to)};
  }
  static FeedError not_found(std::string entity, std::string id) {
    return {Kind::NotFound, std::move(entity), std::move(id)};
  }
  static FeedError duplicate(std::string text) { return {Kind::Duplicate, std::move(text), {}}; }
  static FeedError database(std::string text) { return {Kind::Database, std::move(text), {}}; }
  static FeedError internal(std::string text) { return {Kind::Internal, std::move(text), {}}; }

  std::string display() const;
};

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

std::string err(const FeedError& error);
std::string err(const IpcError& error);
inline std::string err(std::string text) { return text; }

// "{prefix}-{uuid v4}"; the random device failing is reported as its text.
std::string new_id(std::string_view prefix);
// UTC now as "%Y-%m-%dT%H:%M:%S.mmmZ".
std::string now_iso();
// Formats milliseconds since the Unix epoch in the now_iso form.
std::string format_iso_millis(std::int64_t millis);
std::int64_t now_millis();

}  // namespace ostrel::feed
