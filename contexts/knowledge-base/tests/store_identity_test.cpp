// The document store loads and flushes its identity registry through the
// registry's own persistence: recovery from the backup at open, the archive
// of the unreadable live file, and observation flushes that keep a legacy
// backup.
#include <gtest/gtest.h>

#include <filesystem>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;

constexpr std::string_view kLegacyId = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";

std::unique_ptr<DocumentStore> open_or_fail(const std::string& root) {
  auto opened = DocumentStore::open(root);
  EXPECT_TRUE(opened) << opened.error().to_json_text();
  return opened ? std::move(*opened) : nullptr;
}

TEST(StoreIdentity, OpenRecoversFromTheBackupAndTheFirstWriteArchivesTheUnreadableFile) {
  TempDir dir;
  std::string kept_id;
  {
    auto store = open_or_fail(dir.path());
    ASSERT_TRUE(store);
    auto receipt = store->create_with_initial_identity("a.md", "one", true, std::nullopt,
                                                       std::nullopt, std::nullopt);
    ASSERT_TRUE(receipt);
    kept_id = receipt->object_ref.stable_id;
    ASSERT_TRUE(store->create_with_initial_identity("b.md", "two", true, std::nullopt, std::nullopt,
                                                    std::nullopt));
  }
  // The second create went to the registry's log; folding it in writes the
  // whole file again and makes the first one the backup.
  {
    auto folded = identity::IdentityRegistry::load(bind_or_die(dir.path()));
    ASSERT_TRUE(folded);
    ASSERT_TRUE(folded->ensure_persisted(bind_or_die(dir.path())));
  }
  const std::string backup = read_file(dir / identity::kRegistryBackupPath);
  const std::string torn = "{\"schemaVersion\":2,\"vaultInst";
  write_file(dir / identity::kRegistryPath, torn);

  auto store = open_or_fail(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->holds(kept_id));
  ASSERT_TRUE(store->create_with_initial_identity("c.md", "three", true, std::nullopt, std::nullopt,
                                                  std::nullopt));
  EXPECT_EQ(read_file(dir / identity::archive_path(identity::ArchiveKind::Unreadable, torn)), torn);
  EXPECT_EQ(read_file(dir / identity::kRegistryBackupPath), backup);
  auto reloaded = identity::IdentityRegistry::load(bind_or_die(dir.path()));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded->id_at("a.md"), kept_id);
  EXPECT_TRUE(reloaded->id_at("c.md"));
}

TEST(StoreIdentity, ListingFlushKeepsALegacyBackupAndAnEditReplacesIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".ostrel");
  const std::string legacy = R"({"schemaRevision":2,"entries":[{"canonicalFileId":")" +
                             std::string(kLegacyId) +
                             R"(","exactPath":"old.md","lifecycle":"active"}]})";
  write_file(dir / identity::kRegistryBackupPath, legacy);
  write_file(dir / "old.md", "old");
  write_file(dir / "new.md", "new");
  auto store = open_or_fail(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->holds(kLegacyId));

  auto listed = store->list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().to_json_text();
  EXPECT_EQ(read_file(dir / identity::kRegistryBackupPath), legacy);
  EXPECT_EQ(read_file(dir / identity::archive_path(identity::ArchiveKind::Legacy, legacy)), legacy);
  const std::string first = read_file(dir / identity::kRegistryPath);

  // The next listing meets a new file and the edit after it issues one:
  // both are durable, and neither replaces the legacy backup.
  write_file(dir / "later.md", "later");
  ASSERT_TRUE(store->list(std::nullopt));
  ASSERT_TRUE(store->create_with_initial_identity("c.md", "c", true, std::nullopt, std::nullopt,
                                                  std::nullopt));
  EXPECT_EQ(read_file(dir / identity::kRegistryBackupPath), legacy);
  auto durable = identity::IdentityRegistry::load(bind_or_die(dir.path()));
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->id_at("old.md"), std::optional<std::string>(kLegacyId));
  EXPECT_TRUE(durable->id_at("later.md"));
  EXPECT_TRUE(durable->id_at("c.md"));

  // An ordinary whole-file write rotates over it.
  ASSERT_TRUE(durable->ensure_persisted(bind_or_die(dir.path())));
  EXPECT_EQ(read_file(dir / identity::kRegistryBackupPath), first);
  auto folded = identity::decode_registry_file(read_file(dir / identity::kRegistryPath));
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->entries.contains("later.md"));
  EXPECT_TRUE(folded->entries.contains("c.md"));
}

}  // namespace
}  // namespace ostrel::kb
