#pragma once
// The vault registry's identity port over real folders, counting its calls.
// Every load and write goes through the identity registry's own persistence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "contexts/knowledge-base/registry/folder_identity_port.hpp"

namespace ostrel::kb::registry::testing {

class FolderIdentities : public FolderIdentityPort {
 public:
  StoreResult<identity::IdentityRegistry> load(const std::filesystem::path& root) override {
    ++loads;
    return FolderIdentityPort::load(root);
  }
  StoreResult<std::string> ensure_persisted(const std::filesystem::path& root,
                                            identity::IdentityRegistry& registry) override {
    ++persists;
    return FolderIdentityPort::ensure_persisted(root, registry);
  }
  StoreResult<std::string> fork_copy(const std::filesystem::path& root,
                                     identity::IdentityRegistry& registry) override {
    ++forks;
    return FolderIdentityPort::fork_copy(root, registry);
  }

  static std::filesystem::path file_of(const std::filesystem::path& root) {
    return root / std::string(identity::kRegistryPath);
  }
  // The live file's bytes, for assertions.
  static std::optional<std::string> read(const std::filesystem::path& root) {
    std::ifstream in(file_of(root), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int loads = 0;
  int persists = 0;
  int forks = 0;
};

// (Re)opens the registry held in `slot` on `data_dir`.
inline void reopen_registry(std::optional<VaultRegistry>& slot,
                            const std::filesystem::path& data_dir, VaultIdentityPort& identities) {
  slot.reset();
  auto opened = VaultRegistry::open(data_dir, identities);
  ASSERT_TRUE(opened) << opened.error().message();
  slot.emplace(std::move(*opened));
}

}  // namespace ostrel::kb::registry::testing
