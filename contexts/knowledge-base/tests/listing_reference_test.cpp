// The listing's cached paths against references: the fingerprint cache
// against an ordered map, and a long-lived store's listings, after random
// changes made beside it on disk, against a store opened fresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/fingerprint_cache.hpp"
#include "contexts/knowledge-base/store/store_records.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
namespace {

using testing::TempDir;
using testing::write_file;

// Keys that differ in one part at a time, as files of one folder do (the
// inode alone, the size alone, a time alone), so that a hash that ignores
// a part would put them together.
TEST(FingerprintCacheReference, FindsWhatAnOrderedMapHoldsThroughEveryGrowth) {
  std::mt19937_64 random(7);
  FingerprintCache cache;
  std::map<FingerprintKey, std::string> reference;
  std::map<FingerprintKey, const std::string*> handed;
  const auto key_of = [&](std::uint64_t n) {
    FingerprintKey key;
    key.dev = 2049;
    key.ino = 1000 + n / 4;
    key.size = n % 4 == 1 ? n : 7;
    key.mtime_s = 1'700'000'000;
    key.mtime_ns = n % 4 == 2 ? static_cast<std::int64_t>(n) : 0;
    key.ctime_s = 1'700'000'000;
    key.ctime_ns = n % 4 == 3 ? static_cast<std::int64_t>(n) : 0;
    return key;
  };
  for (std::uint64_t n = 0; n < 20'000; ++n) {
    const FingerprintKey key = key_of(random() % 30'000);
    const std::string hash = "hash-" + std::to_string(n);
    const std::string& kept = cache.remember(key, hash);
    const auto [at, added] = reference.emplace(key, hash);
    // A key cached already keeps its first hash, where it was.
    EXPECT_EQ(kept, at->second);
    if (added) handed[key] = &kept;
    else EXPECT_EQ(&kept, handed[key]);
  }
  EXPECT_EQ(cache.size(), reference.size());
  EXPECT_EQ(cache.generation(), 0u);
  for (std::uint64_t n = 0; n < 30'000; ++n) {
    const FingerprintKey key = key_of(n);
    const auto expected = reference.find(key);
    const std::string* found = cache.find(key);
    if (expected == reference.end()) {
      EXPECT_EQ(found, nullptr) << n;
    } else {
      ASSERT_NE(found, nullptr) << n;
      EXPECT_EQ(*found, expected->second);
      // Growth moved no entry.
      EXPECT_EQ(found, handed[key]);
    }
  }
  EXPECT_EQ(FingerprintCache().find(key_of(1)), nullptr);
}

// The folders of the vault, each as a listing text.
std::map<std::string, std::string> listed_texts(DocumentStore& store,
                                                const std::vector<std::string>& folders) {
  std::map<std::string, std::string> out;
  for (const auto& folder : folders) {
    const auto sub = folder.empty() ? std::nullopt : std::optional<std::string_view>(folder);
    auto reply = store.list_text(sub, std::string());
    EXPECT_TRUE(reply) << folder;
    if (!reply) continue;
    const auto* text = std::get_if<std::string>(&*reply);
    EXPECT_NE(text, nullptr) << folder;
    if (text) out[folder] = *text;
  }
  return out;
}

// Path to stable id of every file listed.
std::map<std::string, std::string> listed_ids(const std::map<std::string, std::string>& texts) {
  std::map<std::string, std::string> ids;
  for (const auto& [folder, text] : texts) {
    for (const auto& node : core::Json::parse(text)) {
      if (!node["objectRef"].is_null())
        ids[node["relPath"].get<std::string>()] = node["objectRef"]["stableId"];
    }
  }
  return ids;
}

// Rounds of changes made beside a long-lived store (new, changed, removed,
// renamed and moved files, each file touched once a round), each round
// followed by a listing of every folder through it (its repeat listings
// taken from its fingerprint cache and its registry's entries in name
// order) and through a store opened fresh: the texts are the same byte for
// byte, an unchanged or rewritten file keeps its identity, and a renamed or
// moved one takes its identity along, a rewritten one moved afterwards too.
TEST(ListingReference, RepeatListingsAfterOutsideChangesAreAFreshStoresBytes) {
  TempDir dir;
  // Changes land in these; "d" and "d/s2" are listed too but left alone.
  const std::vector<std::string> folders = {"", "a", "a/c", "b", "b/深"};
  std::vector<std::string> listed = folders;
  listed.insert(listed.end(), {"d", "d/s2"});
  for (const auto& folder : listed)
    if (!folder.empty()) std::filesystem::create_directories(dir / folder);
  std::mt19937 random(11);
  // Every text written has a length of its own: a file's status then never
  // matches another's, whatever inode the file system hands out again.
  int written = 0;
  const auto text = [&] { return std::string(static_cast<std::size_t>(40 + written++), 'x'); };
  std::set<std::string> files;
  int made = 0;
  const auto new_path = [&](const std::string& folder) {
    const int n = made++;
    std::string name = "note " + std::to_string(n) + (n % 3 ? ".md" : " \"q\".txt");
    return folder.empty() ? name : folder + "/" + name;
  };
  for (int i = 0; i < 40; ++i) {
    const std::string path = new_path(folders[random() % folders.size()]);
    write_file(dir / path, text());
    files.insert(path);
  }
  // Files of one content, left alone: the registry's entry after d/s1.md
  // is d/s2/x.md's, whose fingerprint is d/s3.md's too.
  const std::vector<std::string> pinned = {"d/s1.md", "d/s2/x.md", "d/s3.md"};
  for (const auto& path : pinned) write_file(dir / path, "the same content");
  auto opened = DocumentStore::open(dir.path());
  ASSERT_TRUE(opened);
  auto store = std::move(*opened);
  auto ids = listed_ids(listed_texts(*store, listed));
  ASSERT_EQ(ids.size(), files.size() + pinned.size());
  const auto pinned_ids = ids;

  for (int round = 0; round < 12; ++round) {
    std::map<std::string, std::string> expected;  // path to the id it keeps
    std::set<std::string> fresh;
    std::vector<std::string> rewritten;
    std::vector<std::string> untouched(files.begin(), files.end());
    std::shuffle(untouched.begin(), untouched.end(), random);
    for (int change = 0; change < 10 && !untouched.empty(); ++change) {
      const std::string path = untouched.back();
      untouched.pop_back();
      const std::string folder = folders[random() % folders.size()];
      switch (random() % 5) {
        case 0:  // rewritten in place
          write_file(dir / path, text());
          expected[path] = ids[path];
          rewritten.push_back(path);
          break;
        case 1:  // removed
          std::filesystem::remove(dir / path);
          files.erase(path);
          break;
        case 2:  // renamed or moved: its identity goes with it
        case 3: {
          const std::string to = new_path(folder);
          std::filesystem::rename(dir / path, dir / to);
          files.erase(path);
          files.insert(to);
          expected[to] = ids[path];
          break;
        }
        default: {  // a new file beside it
          const std::string added = new_path(folder);
          write_file(dir / added, text());
          files.insert(added);
          fresh.insert(added);
          expected[path] = ids[path];
        }
      }
    }
    for (const auto& path : untouched) expected[path] = ids[path];

    const auto check =
        [&](const std::map<std::string, std::string>& texts) -> std::map<std::string, std::string> {
      const auto now = listed_ids(texts);
      EXPECT_EQ(now.size(), files.size() + pinned.size()) << "round " << round;
      for (const auto& path : pinned) EXPECT_EQ(now.at(path), pinned_ids.at(path)) << path;
      std::set<std::string> before_ids;
      for (const auto& [path, id] : ids) before_ids.insert(id);
      for (const auto& path : files) {
        if (!now.contains(path)) {
          ADD_FAILURE() << path << " is not listed";
          continue;
        }
        if (fresh.contains(path)) {
          EXPECT_FALSE(before_ids.contains(now.at(path))) << path;
        } else {
          EXPECT_EQ(now.at(path), expected.at(path)) << path << ", round " << round;
        }
      }
      return now;
    };
    check(listed_texts(*store, listed));
    // A rewritten file moved next is recognised by the content its last
    // listing saw, before any other store has looked at it.
    for (const auto& path : rewritten) {
      const std::string to = new_path(folders[random() % folders.size()]);
      std::filesystem::rename(dir / path, dir / to);
      files.erase(path);
      files.insert(to);
      expected[to] = expected[path];
    }
    const auto texts = listed_texts(*store, listed);
    const auto now = check(texts);
    auto reopened = DocumentStore::open(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(listed_texts(**reopened, listed), texts) << "round " << round;
    reopened->reset();
    ids = now;
  }
}

}  // namespace
}  // namespace ostrel::kb
