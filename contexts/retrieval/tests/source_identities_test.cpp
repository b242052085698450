// The saved file identities: a snapshot walk takes the digest of a file
// whose status is unchanged without reading it, reads every file whose
// status moved (even with its size and modification time put back), keeps
// only settled statuses, and a torn, foreign or other-version record is
// worth nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "contexts/retrieval/byte_record.hpp"
#include "contexts/retrieval/index_metadata.hpp"
#include "contexts/retrieval/lower_case.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "contexts/retrieval/source_identities.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"
#include "contexts/retrieval/vault_walk.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/tests/same_times_edit.hpp"

namespace ostrel::retrieval {
namespace {

using testing::always;
using testing::Vault;

// Counts text reads; the walk reads from several threads at once.
struct ReadCounting final : VaultSource {
  explicit ReadCounting(VaultSource& wrapped) : inner(wrapped) {}
  VaultSource& inner;
  std::atomic<int> reads{0};
  std::string vault_instance_id() override { return inner.vault_instance_id(); }
  RetrievalResult<std::vector<ListedEntry>> list(
      std::optional<std::string_view> folder,
      const std::function<bool(std::string_view)>& filter) override {
    // The stamps a listing carries are aged like those of `stamp`.
    auto rows = inner.list(folder, filter);
    if (rows) {
      for (auto& row : *rows) row.stamp = testing::aged(row.stamp, age_ns);
    }
    return rows;
  }
  RetrievalResult<std::string> read_text_at(std::string_view rel_path) override {
    ++reads;
    return inner.read_text_at(rel_path);
  }
  RetrievalResult<std::vector<std::string>> observe_paths(std::span<const std::string> p) override {
    return inner.observe_paths(p);
  }
  RetrievalResult<std::optional<std::vector<std::string>>> observe_paths_cancellable(
      std::span<const std::string> p, const IsCurrent& is_current) override {
    return inner.observe_paths_cancellable(p, is_current);
  }
  RetrievalResult<FileBytes> read_bytes_bounded(std::string_view id,
                                                std::uint64_t budget) override {
    return inner.read_bytes_bounded(id, budget);
  }
  std::optional<EntryStamp> stamp(std::string_view rel_path) override {
    return testing::aged(inner.stamp(rel_path), age_ns);
  }
  // Shifts every stamp's times back, so that fresh files count as settled.
  std::int64_t age_ns = 0;
};

std::string digest_of(std::string_view text) { return *core::digest(text); }

TEST(VaultWalk, AMarkdownNameIsOneWhoseFullLowerCaseEndsInMdOrMarkdown) {
  // "\u212A" is the Kelvin sign, lower-cased to "k"; "\u0130" to "i" and a
  // combining dot.
  const struct {
    std::string_view name;
    bool markdown;
  } cases[] = {
      {"", false},
      {"d", false},
      {"md", false},
      {".md", true},
      {"a.MD", true},
      {"a.Markdown", true},
      {"a.markdown.txt", false},
      {"a.mdx", false},
      {"\u65e5\u672c.mD", true},
      {"\u30ce\u30fc\u30c8.MARKDOWN", true},
      {"\u00e9t\u00e9.txt", false},
      {"a.mar\u212Adown", true},
      {"\u212A.md", true},
      {"a.\u212Amd", false},
      {"a.m\u0130d", false},
      {"a.\u00e9md", false},
      {"\u00e9.markdow", false},
      {"\u00e9arkdown", false},
      {"\u00e9.arkdown", false},
      {"x\u00e9.m\u00c9", false},
  };
  for (const auto& c : cases) {
    const std::string lowered = lower_whole(c.name);
    const bool by_mapping = std::string_view(lowered).ends_with(".md") ||
                            std::string_view(lowered).ends_with(".markdown");
    EXPECT_EQ(by_mapping, c.markdown) << c.name;
    EXPECT_EQ(is_markdown_name(c.name), c.markdown) << c.name;
  }
}

TEST(SourceIdentities, UnchangedStatusesSpareReadsAndEveryMovedStatusIsRead) {
  Vault vault;
  for (int i = 0; i < 150; ++i) {
    vault.put("f" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md",
              "note " + std::to_string(i));
  }
  // Every status recorded with a digest no file has: a taken digest shows.
  SourceIdentities known{vault.source->vault_instance_id(), {}};
  auto plain = scan_source_snapshot(*vault.source, always());
  ASSERT_TRUE(plain && *plain);
  ASSERT_EQ((*plain)->size(), 150u);
  for (const auto& s : **plain) {
    known.files[s.rel_path] = KnownSource{*vault.source->stamp(s.rel_path), std::string(64, 'a')};
  }
  ReadCounting counting(*vault.source);
  SourceIdentities learned;
  WalkIdentities walk{&known, &learned};
  auto taken = scan_source_snapshot(counting, always(), &walk);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(counting.reads.load(), 0);
  EXPECT_EQ(walk.read, 0u);
  for (const auto& s : **taken) EXPECT_EQ(s.content_sha256, std::string(64, 'a'));
  // Fresh files have not settled: none is learned, so none is trusted later.
  EXPECT_TRUE(learned.files.empty());

  // Same size, modification time put back: the change time still moved.
  ASSERT_TRUE(core::testing::rewrite_keeping_times(vault.root / "f3/n3.md", "NOTE 3"));
  // A file the record does not know, and one it knows that is gone.
  vault.put("f0/new.md", "new");
  std::filesystem::remove(vault.root / "f1/n1.md");

  counting.reads = 0;
  WalkIdentities again{&known, nullptr};
  auto after = scan_source_snapshot(counting, always(), &again);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(counting.reads.load(), 2);
  ASSERT_EQ((*after)->size(), 150u);
  for (const auto& s : **after) {
    if (s.rel_path == "f3/n3.md") {
      EXPECT_EQ(s.content_sha256, digest_of("NOTE 3"));
    } else if (s.rel_path == "f0/new.md") {
      EXPECT_EQ(s.content_sha256, digest_of("new"));
    } else {
      EXPECT_EQ(s.content_sha256, std::string(64, 'a')) << s.rel_path;
    }
    EXPECT_NE(s.rel_path, "f1/n1.md");
  }
  // Without a record the walk is the plain one.
  auto fresh = scan_source_snapshot(*vault.source, always());
  ASSERT_TRUE(fresh && *fresh);
  for (const auto& s : **fresh) {
    EXPECT_NE(s.content_sha256, std::string(64, 'a'));
  }
}

// A walk that finds every recorded file as recorded, and no other, learns
// nothing new and says so; one file more, less or changed, and it learns.
TEST(SourceIdentities, AWalkOverTheRecordedFilesAloneLeavesTheRecordAsItIs) {
  Vault vault;
  for (int i = 0; i < 40; ++i) {
    vault.put("f" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".md",
              "note " + std::to_string(i));
  }
  ReadCounting aged(*vault.source);
  aged.age_ns = 10 * kStampSettleNs;
  auto record = [&] {
    SourceIdentities out;
    WalkIdentities walk{nullptr, &out};
    EXPECT_TRUE(scan_source_snapshot(aged, always(), &walk));
    EXPECT_FALSE(walk.unchanged);
    return out;
  };
  SourceIdentities known = record();
  ASSERT_EQ(known.files.size(), 40u);

  SourceIdentities learned;
  WalkIdentities again{&known, &learned};
  auto same = scan_source_snapshot(aged, always(), &again);
  ASSERT_TRUE(same && *same);
  EXPECT_TRUE(again.unchanged);
  EXPECT_EQ(again.read, 0u);
  EXPECT_TRUE(learned.files.empty());
  EXPECT_EQ((*same)->size(), 40u);

  auto learns_again = [&](const SourceIdentities& record_then, const char* what) {
    SourceIdentities relearned;
    WalkIdentities walk{&record_then, &relearned};
    ASSERT_TRUE(scan_source_snapshot(aged, always(), &walk)) << what;
    EXPECT_FALSE(walk.unchanged) << what;
    EXPECT_NE(relearned.files, record_then.files) << what;
  };
  vault.put("f0/n0.md", "note 0 edited");
  learns_again(known, "a changed file");
  known = record();
  auto lacking = known;
  lacking.files.erase("f0/n0.md");
  learns_again(lacking, "a file the record lacks");
  auto more = known;
  more.files["f0/gone.md"] = known.files["f1/n1.md"];
  learns_again(more, "a recorded file that is gone");

  // Recorded as they are, but not settled (their times lie ahead): nothing
  // is learned, and the record is not taken for what the walk would learn.
  ReadCounting ahead(*vault.source);
  ahead.age_ns = -10 * kStampSettleNs;
  SourceIdentities unsettled{vault.source->vault_instance_id(), {}};
  for (const auto& [rel_path, source] : known.files) {
    unsettled.files[rel_path] = KnownSource{*ahead.stamp(rel_path), source.content_sha256};
  }
  SourceIdentities none;
  WalkIdentities walk{&unsettled, &none};
  ASSERT_TRUE(scan_source_snapshot(ahead, always(), &walk));
  EXPECT_EQ(walk.read, 0u);
  EXPECT_FALSE(walk.unchanged);
  EXPECT_TRUE(none.files.empty());
}

// A record read back finds each file it holds by path, at its status alone,
// and holds the files it was written from, however many.
TEST(SourceIdentities, ARecordReadBackFindsEveryFileAsWritten) {
  for (int count : {0, 1, 2, 17, 5000}) {
    SourceIdentities written{"vault-a", {}};
    for (int i = 0; i < count; ++i) {
      const std::string rel = "Ordner " + std::to_string(i % 7) + "/Nöte " + std::to_string(i) +
                              (i % 2 ? ".md" : ".markdown");
      written.files[rel] = KnownSource{EntryStamp{1, static_cast<std::uint64_t>(i), 0100644,
                                                  static_cast<std::uint64_t>(i), i, -i},
                                       digest_of(rel)};
    }
    auto read = decode_source_identities(encode_source_identities(written));
    ASSERT_TRUE(read) << count;
    EXPECT_EQ(read->file_count(), static_cast<std::size_t>(count));
    EXPECT_EQ(read->all_files(), written.files) << count;
    EXPECT_TRUE(read->same_files(written)) << count;
    EXPECT_TRUE(written.same_files(*read)) << count;
    for (const auto& [rel, known] : written.files) {
      EXPECT_EQ(read->digest_of(rel, known.stamp), known.content_sha256) << rel;
      EntryStamp other = known.stamp;
      other.changed_ns += 1;
      EXPECT_EQ(read->digest_of(rel, other), std::nullopt) << rel;
      EXPECT_EQ(read->digest_of(rel + "x", known.stamp), std::nullopt) << rel;
    }
    // Written again from the form it was read in: the same record.
    auto again = decode_source_identities(encode_source_identities(*read));
    ASSERT_TRUE(again) << count;
    EXPECT_EQ(again->all_files(), written.files) << count;
    if (count > 0) {
      SourceIdentities fewer = written;
      fewer.files.erase(fewer.files.begin());
      EXPECT_FALSE(read->same_files(fewer)) << count;
    }
  }
  // A path written twice: the later entry counts, once.
  std::string bytes = "OSTRLSI\n";
  put_value<std::uint32_t>(bytes, kSourceIdentitiesVersion);
  put_text(bytes, "vault-a");
  put_value<std::uint8_t>(bytes, 0);
  put_value<std::uint64_t>(bytes, 3);
  for (auto [rel, c] : {std::pair{"a.md", 'a'}, std::pair{"b.md", 'b'}, std::pair{"a.md", 'c'}}) {
    put_text(bytes, rel);
    put_stamp(bytes, EntryStamp{1, 2, 0100644, 3, 4, 5});
    put_text(bytes, std::string(64, c));
  }
  put_value<std::uint64_t>(bytes, core::fnv1a64(std::string_view(bytes)));
  auto twice = decode_source_identities(bytes);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->file_count(), 2u);
  EXPECT_EQ(twice->digest_of("a.md", EntryStamp{1, 2, 0100644, 3, 4, 5}), std::string(64, 'c'));
  EXPECT_EQ(twice->all_files().size(), 2u);
}

// A record is written in the order a walk lists the files, so the next
// walk finds each at its own place; a walk whose places moved (a file added
// or gone ahead of others) finds every file by path, and a status that moved
// is never taken for the recorded one, wherever it is looked for.
TEST(SourceIdentities, ARecordInWalkOrderIsFoundByPlaceAndByPathAlike) {
  Vault vault;
  // Names around '/' in byte order, folders of several depths, a segment
  // that is a prefix of another.
  for (const char* rel : {"z.md", "a b/n.md", "a-c/n.md", "a/n.md", "a/b/n.md", "a/b c/n.md",
                          "ab/n.md", "a/b/c/n.md", "a/b/d.md", "a/B.md", "a.md", "Ä/ö.md"}) {
    vault.put(rel, rel);
  }
  ReadCounting aged(*vault.source);
  aged.age_ns = 10 * kStampSettleNs;
  SourceIdentities learned{"vault-a", {}};
  WalkIdentities walk{nullptr, &learned};
  auto listed = scan_source_stamps(aged, always(), &walk);
  ASSERT_TRUE(listed && *listed);
  std::vector<std::string> order;
  for (const auto& s : **listed) order.push_back(s.rel_path);
  ASSERT_EQ(order.size(), 12u);
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_TRUE(walk_order_less(order[i - 1], order[i])) << order[i - 1] << " " << order[i];
    EXPECT_FALSE(walk_order_less(order[i], order[i - 1])) << order[i];
  }
  auto read = decode_source_identities(encode_source_identities(learned));
  ASSERT_TRUE(read && read->recorded);
  EXPECT_TRUE(read->recorded->in_walk_order());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& known = learned.files.at(order[i]);
    EXPECT_EQ(read->digest_of(order[i], known.stamp, i), known.content_sha256) << order[i];
    // Asked at another place, as after a file added ahead of it.
    EXPECT_EQ(read->digest_of(order[i], known.stamp, (i + 1) % order.size()), known.content_sha256)
        << order[i];
    EntryStamp moved = known.stamp;
    moved.changed_ns += 1;
    EXPECT_EQ(read->digest_of(order[i], moved, i), std::nullopt) << order[i];
    EXPECT_EQ(read->digest_of(order[i] + "x", known.stamp, i), std::nullopt) << order[i];
  }
  EXPECT_EQ(read->file_count(), order.size());

  // Edited in place with the same size and its modification time put back,
  // every file still at its place: the change time moved, so it is read.
  ASSERT_TRUE(core::testing::rewrite_keeping_times(vault.root / "a/b/n.md", "A/b/n.md"));
  SourceIdentities after_edit{"vault-a", {}};
  WalkIdentities edit_walk{&*read, &after_edit};
  auto edited_walk = scan_source_snapshot(aged, always(), &edit_walk);
  ASSERT_TRUE(edited_walk && *edited_walk);
  EXPECT_FALSE(edit_walk.unchanged);
  EXPECT_EQ(edit_walk.read, 1u);
  EXPECT_EQ(after_edit.files.at("a/b/n.md").content_sha256, digest_of("A/b/n.md"));
  EXPECT_EQ(after_edit.files.at("a/n.md").content_sha256, digest_of("a/n.md"));

  // One file more and one less, ahead of others' places: the walk against
  // the same record reads the new one and the edited one alone.
  vault.put("a/b/a new.md", "new");
  std::filesystem::remove(vault.root / "a/n.md");
  SourceIdentities relearned{"vault-a", {}};
  WalkIdentities again{&*read, &relearned};
  auto changed = scan_source_snapshot(aged, always(), &again);
  ASSERT_TRUE(changed && *changed);
  EXPECT_FALSE(again.unchanged);
  EXPECT_EQ(again.read, 2u);
  EXPECT_EQ((*changed)->size(), 12u);
  EXPECT_EQ(relearned.files.count("a/n.md"), 0u);
  EXPECT_EQ(relearned.files.at("a/b/a new.md").content_sha256, digest_of("new"));
}

TEST(SourceIdentities, TornForeignAndOtherVersionRecordsLoadEmpty) {
  testing::TempDir dir;
  SourceIdentities ids{"vault-a", {}};
  ids.files["a/b.md"] = KnownSource{EntryStamp{1, 2, 0100644, 3, 4, 5}, std::string(64, 'c')};
  ids.files["c.md"] = KnownSource{EntryStamp{6, 7, 0100600, 8, 9, 10}, std::string(64, 'd')};
  ASSERT_TRUE(save_source_identities(dir.path(), ids));
  auto loaded = load_source_identities(dir.path(), "vault-a");
  EXPECT_EQ(loaded.all_files(), ids.files);
  EXPECT_TRUE(loaded.same_files(ids));
  EXPECT_EQ(loaded.digest_of("c.md", EntryStamp{6, 7, 0100600, 8, 9, 10}), std::string(64, 'd'));
  EXPECT_EQ(loaded.digest_of("c.md", EntryStamp{6, 7, 0100600, 8, 9, 11}), std::nullopt);
  EXPECT_EQ(load_source_identities(dir.path(), "vault-b").file_count(), 0u);

  const std::string bytes = encode_source_identities(ids);
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decode_source_identities(std::string_view(bytes).substr(0, cut))) << cut;
  }
  for (std::size_t at : {std::size_t{3}, std::size_t{9}, bytes.size() / 2}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    EXPECT_FALSE(decode_source_identities(flipped)) << at;
  }
  testing::write_file(dir / std::string(kSourceIdentitiesFile), bytes.substr(0, bytes.size() - 3));
  EXPECT_EQ(load_source_identities(dir.path(), "vault-a").file_count(), 0u);
}

// A restart on an unchanged vault opens the stored index: nothing is read
// but the texts of files the record does not vouch for, and the answers are
// those of the first handle.
TEST(SourceIdentities, ARestartOpensTheStoredIndexAndAnswersAlike) {
  Vault vault;
  for (int i = 0; i < 40; ++i)
    vault.put("d/n" + std::to_string(i) + ".md", "alpha " + std::to_string(i));
  std::vector<std::string> first;
  {
    SearchIndex index(vault.index_dir());
    auto found = index.search(*vault.source, "alpha 1", std::nullopt, always());
    ASSERT_TRUE(found && *found);
    for (const auto& d : (*found)->documents) first.push_back(d.rel_path);
  }
  ASSERT_TRUE(std::filesystem::exists(vault.index_dir() / std::string(kSourceIdentitiesFile)));
  const auto database = vault.index_dir() / "index.sqlite3";
  struct stat built {};
  ASSERT_EQ(::stat(database.c_str(), &built), 0);
  SearchIndex restarted(vault.index_dir());
  auto found = restarted.search(*vault.source, "alpha 1", std::nullopt, always());
  ASSERT_TRUE(found && *found);
  std::vector<std::string> second;
  for (const auto& d : (*found)->documents) second.push_back(d.rel_path);
  EXPECT_EQ(second, first);
  struct stat opened {};
  ASSERT_EQ(::stat(database.c_str(), &opened), 0);
  EXPECT_EQ(opened.st_ino, built.st_ino) << "the index was rebuilt";
}

// A walk that finds every file as recorded opens the index without reading
// the metadata again, while the metadata file keeps the status it had when
// it last held their snapshot; when either moves it is compared again, and
// a metadata file that no longer holds the snapshot makes a rebuild.
TEST(SourceIdentities, AnUnchangedWalkOpensWithoutTheMetadataUntilEitherMoves) {
  Vault vault;
  for (int i = 0; i < 40; ++i)
    vault.put("d/n" + std::to_string(i) + ".md", "alpha " + std::to_string(i));
  ReadCounting source(*vault.source);
  source.age_ns = 10 * kStampSettleNs;
  const auto database = vault.index_dir() / "index.sqlite3";
  const auto metadata = vault.index_dir() / std::string(kIndexMetadataFile);
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(database.c_str(), &st), 0);
    return st.st_ino;
  };
  // A new handle's first search: its answer, and whether it read the metadata.
  auto restart = [&](std::uint64_t& compared) {
    SearchIndex index(vault.index_dir());
    auto found = index.search(source, "alpha 1", std::nullopt, always());
    EXPECT_TRUE(found && *found);
    compared = index.metadata_compared();
    std::vector<std::string> out;
    if (found && *found) {
      for (const auto& d : (*found)->documents) out.push_back(d.rel_path);
    }
    return out;
  };
  std::uint64_t compared = 0;
  const auto first = restart(compared);
  ASSERT_EQ(first.size(), 11u);
  const auto built = inode();
  EXPECT_FALSE(load_source_identities(vault.index_dir(), vault.source->vault_instance_id())
                   .metadata.has_value());

  // Compared once, and vouched for from then on.
  EXPECT_EQ(restart(compared), first);
  EXPECT_EQ(compared, 1u);
  auto record = load_source_identities(vault.index_dir(), vault.source->vault_instance_id());
  ASSERT_TRUE(record.metadata);
  struct stat st {};
  ASSERT_EQ(::lstat(metadata.c_str(), &st), 0);
  EXPECT_EQ(record.metadata->stamp.inode, st.st_ino);
  EXPECT_EQ(record.metadata->version, kIndexMetadataVersion);
  EXPECT_EQ(restart(compared), first);
  EXPECT_EQ(compared, 0u);
  EXPECT_EQ(inode(), built);

  // The metadata rewritten as it was: its status moved, so it is compared.
  const std::string text = testing::read_file(metadata);
  testing::write_file(metadata, text);
  EXPECT_EQ(restart(compared), first);
  EXPECT_EQ(compared, 1u);
  EXPECT_EQ(inode(), built);
  EXPECT_EQ(restart(compared), first);
  EXPECT_EQ(compared, 0u);

  // The metadata of another snapshot: compared, and the index rebuilt.
  const auto at = text.find("\"byteSize\":");
  ASSERT_NE(at, std::string::npos);
  std::string other = text;
  other.insert(at + 11, "1");
  testing::write_file(metadata, other);
  EXPECT_EQ(restart(compared), first);
  EXPECT_EQ(compared, 1u);
  // A rebuild records no vouched metadata; an opening that compared does.
  auto vouched = [&] {
    return load_source_identities(vault.index_dir(), vault.source->vault_instance_id())
        .metadata.has_value();
  };
  EXPECT_FALSE(vouched());

  // A file changed in the vault: its walk is not unchanged, and it is compared.
  EXPECT_EQ(restart(compared), first);
  EXPECT_TRUE(vouched());
  EXPECT_EQ(restart(compared), first);
  EXPECT_EQ(compared, 0u);
  vault.put("d/n5.md", "alpha 1 now");
  auto changed = restart(compared);
  EXPECT_EQ(compared, 1u);
  EXPECT_NE(std::find(changed.begin(), changed.end(), "d/n5.md"), changed.end());
  EXPECT_FALSE(vouched());
}

}  // namespace
}  // namespace ostrel::retrieval
