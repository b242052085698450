#pragma once
// A stand-in for the file layer's registry loader and writer over real
// folders: the live file is read whole and rewritten in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "contexts/knowledge-base/registry/registry.hpp"

namespace ostrel::kb::registry::testing {

class FolderIdentities : public VaultIdentityPort {
 public:
  StoreResult<identity::IdentityRegistry> load(const std::filesystem::path& root) override {
    ++loads;
    if (!std::filesystem::is_directory(root)) return core::fail(StoreError::make(StoreErrorCode::VaultNotFound, "cannot open the vault root"));
    auto bytes = read(root);
    if (!bytes) return identity::IdentityRegistry::empty();
    return identity::IdentityRegistry::from_bytes(*bytes);
  }
  StoreResult<std::string> ensure_persisted(const std::filesystem::path& root,
                                            identity::IdentityRegistry& registry) override {
    ++persists;
    if (!read(root) || registry.legacy_bytes()) registry.mark_dirty();
    OSTREL_TRY_VOID(flush(root, registry));
    return registry.file().vault_instance_id;
  }
  StoreResult<std::string> fork_copy(const std::filesystem::path& root, identity::IdentityRegistry& registry) override {
    ++forks;
    Io io(*this, root);
    return registry.fork_copy(io);
  }

  static std::filesystem::path file_of(const std::filesystem::path& root) {
    return root / std::string(identity::kRegistryPath);
  }
  static std::optional<std::string> read(const std::filesystem::path& root) {
    std::ifstream in(file_of(root), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static StoreStatus flush(const std::filesystem::path& root, identity::IdentityRegistry& registry) {
    if (!registry.dirty()) return {};
    std::filesystem::create_directories(file_of(root).parent_path());
    std::ofstream(file_of(root), std::ios::binary | std::ios::trunc) << *registry.pretty_bytes();
    registry.drop_legacy_bytes();
    registry.mark_flushed();
    return {};
  }

  int loads = 0;
  int persists = 0;
  int forks = 0;

 private:
  class Io : public identity::RegistryFileIo {
   public:
    Io(FolderIdentities& owner, std::filesystem::path root) : owner_(owner), root_(std::move(root)) {}
    StoreResult<std::optional<std::string>> read_bounded(std::string_view) override { return owner_.read(root_); }
    StoreStatus flush_ordinary(identity::IdentityRegistry& registry) override { return owner_.flush(root_, registry); }

   private:
    FolderIdentities& owner_;
    std::filesystem::path root_;
  };
};

// (Re)opens the registry held in `slot` on `data_dir`.
inline void reopen_registry(std::optional<VaultRegistry>& slot, const std::filesystem::path& data_dir,
                            VaultIdentityPort& identities) {
  slot.reset();
  auto opened = VaultRegistry::open(data_dir, identities);
  ASSERT_TRUE(opened) << opened.error().message();
  slot.emplace(std::move(*opened));
}

}  // namespace ostrel::kb::registry::testing
