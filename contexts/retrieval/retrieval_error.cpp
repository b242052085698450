/*
 * Builds retrieval errors and turns them into reply text. Each error carries two codes: one that
 * retrieval's own code branches on, and a store code that names the failure in the envelope.
 * Errors raised here derive the second from the first through wire_of, while from_store keeps the
 * store's own.
 */
#include "contexts/retrieval/retrieval_error.hpp"

#include <utility>

namespace ostrel::retrieval {
namespace {

using kb::StoreErrorCode;

// The code text an error of retrieval's own names in its envelope.
StoreErrorCode wire_of(RetrievalErrorCode code) {
  switch (code) {
    case RetrievalErrorCode::NotFound: return StoreErrorCode::NotFound;
    case RetrievalErrorCode::InvalidExtraction: return StoreErrorCode::ReadFailed;
    case RetrievalErrorCode::IndexCorrupt: return StoreErrorCode::ConfigCorrupt;
    // These have no store code of their own and leave the switch for Internal. Listing them
    // without a default lets a compiler warn when a new code is added.
    case RetrievalErrorCode::Store:
    case RetrievalErrorCode::IndexUnavailable:
    case RetrievalErrorCode::Unauthorized:
    case RetrievalErrorCode::HostUnavailable: break;
  }
  return StoreErrorCode::Internal;
}

}  // namespace

RetrievalError RetrievalError::make(RetrievalErrorCode code, std::string_view message) {
  return RetrievalError(code, wire_of(code), std::string(message), std::nullopt);
}

RetrievalError RetrievalError::with_path(RetrievalErrorCode code, std::string_view message,
                                         std::string_view path) {
  // Lets StoreError judge the path. If it comes back without one, the caller's code is given up
  // too and the error is treated as a store refusal.
  auto checked = kb::StoreError::with_path(wire_of(code), message, path);
  if (!checked.path()) return from_store(checked);
  return RetrievalError(code, checked.code(), checked.message(), checked.path());
}

RetrievalError RetrievalError::from_store(const kb::StoreError& error) {
  // A missing document is the one store refusal the index acts on.
  auto code = error.code() == StoreErrorCode::NotFound ? RetrievalErrorCode::NotFound
                                                       : RetrievalErrorCode::Store;
  // The store's code is passed on unchanged: a ReadFailed refusal becomes Store for callers here,
  // yet its envelope still says ReadFailed.
  return RetrievalError(code, error.code(), error.message(), error.path());
}

RetrievalError RetrievalError::unauthorized() {
  return make(RetrievalErrorCode::Unauthorized, kUnauthorized);
}

RetrievalError RetrievalError::host_unavailable() {
  return make(RetrievalErrorCode::HostUnavailable, kHostUnavailable);
}

std::string RetrievalError::to_json_text() const {
  auto envelope = path_ ? kb::StoreError::with_path(wire_, message_, *path_)
                        : kb::StoreError::make(wire_, message_);
  return envelope.to_json_text();
}

std::string RetrievalError::reply_text() const {
  // These two answers are bare words, not JSON, so they are settled before an envelope is built.
  if (code_ == RetrievalErrorCode::Unauthorized) return std::string(kUnauthorized);
  if (code_ == RetrievalErrorCode::HostUnavailable) return std::string(kHostUnavailable);
  return to_json_text();
}

}  // namespace ostrel::retrieval
