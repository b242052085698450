#pragma once
// RetrievalError: the error value of search and extraction. A refusal of the
// vault's store comes in through from_store, at the source port and at the
// vault bridge, and keeps the store's code and path, so a reply names a vault
// failure exactly as the vault's own commands do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "platform/core/result.hpp"

namespace ostrel::retrieval {

enum class RetrievalErrorCode : std::uint8_t {
  Store,              // the vault's store refused; the reply carries its code
  NotFound,           // the document or search target is not there
  InvalidExtraction,  // an extraction result that is invalid or stale
  IndexCorrupt,       // a stored index document lacks a field
  IndexUnavailable,   // the index engine or its files failed
  Unauthorized,       // the caller or its input is refused
  HostUnavailable,    // the vault bridge could not run the work
};

inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kHostUnavailable = "knowledge_vault_host_unavailable";

class RetrievalError {
 public:
  static RetrievalError make(RetrievalErrorCode code, std::string_view message);
  // An absolute-like path is refused as the store refuses it: the error
  // becomes an internal one without a path.
  static RetrievalError with_path(RetrievalErrorCode code, std::string_view message,
                                  std::string_view path);
  static RetrievalError from_store(const kb::StoreError& error);
  static RetrievalError unauthorized();
  static RetrievalError host_unavailable();

  RetrievalErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& path() const { return path_; }

  // The vault error envelope {"code","message","path"}.
  std::string to_json_text() const;
  // What a search command answers: "unauthorized",
  // "knowledge_vault_host_unavailable", or the envelope.
  std::string reply_text() const;

  friend bool operator==(const RetrievalError&, const RetrievalError&) = default;

 private:
  RetrievalError(RetrievalErrorCode code, kb::StoreErrorCode wire, std::string message,
                 std::optional<std::string> path)
      : code_(code), wire_(wire), message_(std::move(message)), path_(std::move(path)) {}

  RetrievalErrorCode code_;
  kb::StoreErrorCode wire_;  // the code text the envelope names
  std::string message_;
  std::optional<std::string> path_;
};

template <class T>
using RetrievalResult = core::Result<T, RetrievalError>;
using RetrievalStatus = core::Status<RetrievalError>;

}  // namespace ostrel::retrieval
