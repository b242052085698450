#pragma once
// `DevelopmentStore`: secrets in a plain SQLite file (table `credentials`,
// keyed by service and handle), for development machines without a Secret
// Service. Only Keychain::development creates one, and only when
// OSTREL_DEVELOPMENT_CREDENTIAL_STORE names the file. The file is kept at
// mode 0600 and deleted rows are overwritten (secure_delete). The database
// is opened per call and closed before the call returns. A file or directory
// owned by another user, a directory that others can write, or a path through
// a symbolic link is refused.
#include <string>

#include "platform/credentials/secret_store.hpp"

namespace ostrel::credentials {

inline constexpr unsigned kDevelopmentStoreMode = 0600;

class DevelopmentStore final : public SecretStore {
 public:
  explicit DevelopmentStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  core::Result<std::optional<Secret>, StoreFailure> read(const KeychainEntry& entry) const override;
  core::Status<StoreFailure> write(const KeychainEntry& entry,
                                   std::string_view secret) const override;
  core::Status<StoreFailure> erase(const KeychainEntry& entry) const override;

 private:
  std::string path_;
};

}  // namespace ostrel::credentials
