// The saved match texts on their own: a file is taken up only whole, for
// the vault, stored state and count it was saved for; a failed or killed
// write leaves the file that was there.
#include "contexts/retrieval/match_text_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"
#include "contexts/retrieval/walk_memo.hpp"

namespace ostrel::retrieval {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

MatchCache sample_cache(int documents) {
  MatchCache cache;
  for (int i = 0; i < documents; ++i) {
    const std::string rel =
        "Ordner " + std::to_string(i % 3) + "/Nöte " + std::to_string(i) + ".md";
    // Bodies across many 4 MiB pieces for the later entries.
    std::string body = i == 0 ? std::string() : "ÜBER Σ 搜索 " + std::string(i * 97 % 5000, 'x');
    cache.insert(3 * i + 1, match_text_of(IndexedDocument{"id-" + std::to_string(i % 5), rel,
                                                          rel.substr(rel.find('/') + 1), body}));
  }
  return cache;
}

std::vector<std::string> entries_of(const MatchCache& cache) {
  std::vector<std::string> out;
  cache.each([&](DocId id, const MatchText& t) {
    out.push_back(std::to_string(id) + "|" + std::string(t.stable_id) + "|" +
                  std::string(t.rel_path) + "|" + std::string(t.name) + "|" +
                  std::string(t.sort_key) + "|" + std::string(t.lowered_name) + "|" +
                  std::string(t.lowered_parent) + "|" + std::string(t.lowered_body) + "|" +
                  std::to_string(t.stable_id_hash));
  });
  return out;
}

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name != kMatchTextFile) out.push_back(name);
  }
  return out;
}

constexpr int kDocuments = 2000;

TEST(MatchTextFile, LoadsOnlyWhatWasSavedWholeForThisVaultStateAndCount) {
  TempDir dir;
  const auto file = dir / kMatchTextFile;
  const MatchCache saved = sample_cache(kDocuments);
  const auto expected = entries_of(saved);
  ASSERT_GT(saved.bytes(), 3u << 20);
  auto flip = [&](std::size_t from_end) {
    std::string bytes = read_file(file);
    bytes[bytes.size() - from_end] ^= 0x20;
    write_file(file, bytes);
  };
  auto poke = [&](std::size_t at, char value) {
    std::string bytes = read_file(file);
    bytes[at] = value;
    write_file(file, bytes);
  };
  auto cut = [&](std::size_t keep) {
    std::string bytes = read_file(file);
    write_file(file, bytes.substr(0, keep));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string vault = "vault-a";
    std::string state = "state-1";
    std::uint64_t count = kDocuments;
    bool loads = false;
  };
  const std::vector<Case> cases = {
      {"as saved", [] {}, "vault-a", "state-1", kDocuments, true},
      {"another vault", [] {}, "vault-b"},
      {"another stored state", [] {}, "vault-a", "state-2"},
      {"another document count", [] {}, "vault-a", "state-1", kDocuments + 1},
      {"no stored state", [] {}, "vault-a", ""},
      {"a byte of the last text", [&] { flip(40); }},
      {"a byte of the checksum", [&] { flip(1); }},
      {"a byte of the vault id", [&] { poke(64 + 4, 'V'); }},
      {"the format version", [&] { poke(8, 2); }},
      {"the magic", [&] { poke(0, 'X'); }},
      {"the entry count", [&] { poke(24, 1); }, "vault-a", "state-1", (kDocuments & ~0xff) | 1},
      {"cut by one byte", [&] { cut(fs::file_size(file) - 1); }},
      {"cut after the header", [&] { cut(64); }},
      {"empty", [&] { cut(0); }},
      {"a byte appended", [&] { write_file(file, read_file(file) + "x"); }},
      {"missing", [&] { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved)) << c.name;
    c.change();
    auto loaded = load_match_texts(dir.path(), c.vault, c.state, c.count, kMatchCacheBudget);
    EXPECT_EQ(loaded != nullptr, c.loads) << c.name;
    if (loaded) {
      EXPECT_EQ(entries_of(*loaded), expected) << c.name;
      EXPECT_EQ(loaded->bytes(), saved.bytes()) << c.name;
      EXPECT_EQ(loaded->shared_stable_ids(), saved.shared_stable_ids()) << c.name;
    }
    // Read ahead, before the state is known, then taken for it: the same.
    auto read = read_saved_match_texts(dir.path(), kMatchCacheBudget);
    auto taken = read ? match_texts_for(std::move(*read), c.vault, c.state, c.count) : nullptr;
    EXPECT_EQ(taken != nullptr, c.loads) << c.name << ", read ahead";
    if (taken) {
      EXPECT_EQ(entries_of(*taken), expected) << c.name << ", read ahead";
    }
  }
  // A budget the saved texts do not fit in takes none of them.
  ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved));
  EXPECT_EQ(load_match_texts(dir.path(), "vault-a", "state-1", kDocuments, saved.bytes() / 2),
            nullptr);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// Changes the file or fails a read at the nth pread (counting from 1; the
// header is the first, the body's first piece the second, the rest follow
// on several threads), or cuts every read short.
class ChangingRead : public kb::SysPort {
 public:
  ChangingRead(int nth, std::function<ssize_t()> change) : nth_(nth), change_(std::move(change)) {}
  ssize_t pread(int fd, void* b, std::size_t n, off_t at) override {
    if (++seen_ == nth_) {
      if (ssize_t failed = change_(); failed != 0) return failed;
    }
    return SysPort::pread(fd, b, nth_ == 0 ? std::min<std::size_t>(n, 4093) : n, at);
  }

 private:
  int nth_;
  std::function<ssize_t()> change_;
  std::atomic<int> seen_ = 0;
};

// A load inserts each entry a few entries after reading it: caches around
// that distance come back whole and in order, with their shared stableIds.
TEST(MatchTextFile, CachesOfEveryFewEntriesLoadWhole) {
  for (int documents : {0, 1, 2, 15, 16, 17, 33, 100}) {
    TempDir dir;
    const MatchCache saved = sample_cache(documents);
    ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved)) << documents;
    auto loaded = load_match_texts(dir.path(), "vault-a", "state-1",
                                   static_cast<std::uint64_t>(documents), kMatchCacheBudget);
    ASSERT_NE(loaded, nullptr) << documents;
    EXPECT_EQ(entries_of(*loaded), entries_of(saved)) << documents;
    EXPECT_EQ(loaded->bytes(), saved.bytes()) << documents;
    EXPECT_EQ(loaded->shared_stable_ids(), saved.shared_stable_ids()) << documents;
    // The last entry must fit too: a budget one byte short takes none.
    if (documents > 0) {
      EXPECT_EQ(load_match_texts(dir.path(), "vault-a", "state-1",
                                 static_cast<std::uint64_t>(documents), saved.bytes() - 1),
                nullptr)
          << documents;
    }
  }
}

TEST(MatchTextFile, AFileWhoseSizeChangesWhileItIsReadLoadsAsNothing) {
  TempDir dir;
  const auto file = dir / kMatchTextFile;
  const MatchCache saved = sample_cache(kDocuments);
  auto resize = [&](std::function<std::uintmax_t(std::uintmax_t)> to) {
    return [&, to] {
      fs::resize_file(file, to(fs::file_size(file)));
      return ssize_t{0};
    };
  };
  struct Case {
    const char* name;
    int nth;
    std::function<ssize_t()> change;
    bool loads = false;
  };
  const std::vector<Case> cases = {
      {"every read cut short", 0, [] { return ssize_t{0}; }, true},
      {"an interrupted read", 3,
       [] {
         errno = EINTR;
         return ssize_t{-1};
       },
       true},
      {"a failed read", 3,
       [] {
         errno = EIO;
         return ssize_t{-1};
       }},
      {"cut before the header", 1, resize([](auto) { return 10; })},
      {"cut by a byte after the first piece", 3, resize([](auto n) { return n - 1; })},
      {"cut to the first piece", 3, resize([](auto) { return 64 + (4 << 20); })},
      {"grown by a byte", 3, resize([](auto n) { return n + 1; })},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved)) << c.name;
    // More than the first piece, which is read on its own.
    ASSERT_GT(fs::file_size(file), (4u << 20) + 96) << c.name;
    std::unique_ptr<MatchCache> loaded;
    {
      ChangingRead port(c.nth, c.change);
      kb::ScopedSysPort scoped(port);
      loaded = load_match_texts(dir.path(), "vault-a", "state-1", kDocuments, kMatchCacheBudget);
    }
    EXPECT_EQ(loaded != nullptr, c.loads) << c.name;
    if (loaded) {
      EXPECT_EQ(entries_of(*loaded), entries_of(saved)) << c.name;
    }
  }
}

// Shows every file's times a minute older than they are, so that a file
// just written counts as settled.
class AgedStatus : public kb::SysPort {
 public:
  static constexpr std::int64_t kAgeSeconds = 60;
  int fstat(int fd, struct stat* out) override {
    const int r = SysPort::fstat(fd, out);
    if (r == 0) {
      out->st_mtim.tv_sec -= kAgeSeconds;
      out->st_ctim.tv_sec -= kAgeSeconds;
    }
    return r;
  }
};

// A file whose checksum held once is taken on its status alone while that
// status lasts: any change to the file, or a record that is torn or names
// another checksum, has the file checked whole again.
TEST(MatchTextFile, AFileCheckedOnceIsTakenOnItsStatusUntilItChanges) {
  TempDir dir;
  const auto file = dir / kMatchTextFile;
  const auto record = dir / kMatchTextCheckedFile;
  const MatchCache saved = sample_cache(kDocuments);
  const auto expected = entries_of(saved);
  AgedStatus aged;
  auto load = [&] {
    kb::ScopedSysPort scoped(aged);
    return load_match_texts(dir.path(), "vault-a", "state-1", kDocuments, kMatchCacheBudget);
  };
  auto status_now = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    st.st_mtim.tv_sec -= AgedStatus::kAgeSeconds;
    st.st_ctim.tv_sec -= AgedStatus::kAgeSeconds;
    return entry_stamp_of(st);
  };
  auto checksum_now = [&] {
    const std::string bytes = read_file(file);
    return bytes.substr(bytes.size() - 32);
  };
  auto flip_last_text = [&] {
    std::string bytes = read_file(file);
    bytes[bytes.size() - 40] ^= 0x20;
    write_file(file, bytes);
  };

  // A status that has not settled is not recorded.
  ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved));
  ASSERT_NE(load_match_texts(dir.path(), "vault-a", "state-1", kDocuments, kMatchCacheBudget),
            nullptr);
  EXPECT_FALSE(fs::exists(record));

  struct Case {
    const char* name;
    std::function<void()> change;
    bool loads = false;
    // Loaded, the texts are the changed file's, not the saved ones.
    bool as_changed = false;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, true},
      {"a byte of the last text", flip_last_text},
      {"a byte of the last text, the record torn",
       [&] {
         flip_last_text();
         write_file(record, read_file(record).substr(0, 40));
       }},
      {"a byte of the last text, the record for its status and another checksum",
       [&] {
         flip_last_text();
         write_file(record, encode_match_text_check(status_now(), std::string(32, 'x')));
       }},
      {"a byte of the checksum, the record for its status and the old checksum",
       [&] {
         const std::string old = checksum_now();
         std::string bytes = read_file(file);
         bytes[bytes.size() - 1] ^= 0x20;
         write_file(file, bytes);
         write_file(record, encode_match_text_check(status_now(), old));
       }},
      {"missing", [&] { fs::remove(file); }},
      // The record is trusted as the file's identity: one that names the
      // changed file's status and checksum vouches for it unhashed.
      {"a byte of the last text, the record for its status and checksum",
       [&] {
         flip_last_text();
         write_file(record, encode_match_text_check(status_now(), checksum_now()));
       },
       true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved)) << c.name;
    // The first load checks the file whole and records its status.
    auto first = load();
    ASSERT_NE(first, nullptr) << c.name;
    EXPECT_EQ(entries_of(*first), expected) << c.name;
    ASSERT_TRUE(fs::exists(record)) << c.name;
    EXPECT_EQ(read_file(record), encode_match_text_check(status_now(), checksum_now())) << c.name;
    c.change();
    auto loaded = load();
    EXPECT_EQ(loaded != nullptr, c.loads) << c.name;
    if (loaded) {
      EXPECT_EQ(entries_of(*loaded) != expected, c.as_changed) << c.name;
    }
    // What was refused stays refused on the next load too.
    if (!c.loads) {
      EXPECT_EQ(load(), nullptr) << c.name;
    }
  }
  // A record left beside the file is no temporary of a save.
  fs::remove(record);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// A settled file is mapped, and its cache holds only while the file stays
// as it was; one not yet settled is read whole, and its cache holds
// whatever becomes of the file.
TEST(MatchTextFile, ACacheOfASettledFileHoldsOnlyWhileTheFileIsAsItWas) {
  TempDir dir;
  const auto file = dir / kMatchTextFile;
  const MatchCache saved = sample_cache(kDocuments);
  const auto expected = entries_of(saved);
  struct Case {
    const char* name;
    bool settled;
    std::function<void()> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"settled, unchanged", true, [] {}, true},
      {"settled, cut", true, [&] { fs::resize_file(file, 0); }, false},
      {"settled, cut by its last byte", true,
       [&] { fs::resize_file(file, fs::file_size(file) - 1); }, false},
      {"settled, replaced by a later save", true,
       [&] { ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-2", saved)); }, true},
      {"not settled, cut", false, [&] { fs::resize_file(file, 0); }, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", saved)) << c.name;
    std::unique_ptr<MatchCache> loaded;
    {
      AgedStatus aged;
      std::optional<kb::ScopedSysPort> scoped;
      if (c.settled) scoped.emplace(aged);
      loaded = load_match_texts(dir.path(), "vault-a", "state-1", kDocuments, kMatchCacheBudget);
    }
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(entries_of(*loaded), expected) << c.name;
    EXPECT_TRUE(loaded->backing_holds()) << c.name;
    c.change();
    // Every text read again: none may fault, whatever became of the file.
    const auto after = entries_of(*loaded);
    EXPECT_EQ(loaded->backing_holds(), c.holds) << c.name;
    if (c.holds) {
      EXPECT_EQ(after, expected) << c.name;
    }
  }
}

// Fails one call of a kind (counting from 1) with ENOSPC, or stops the
// process there when `stop` is set.
class FailingCall : public kb::SysPort {
 public:
  enum class Call { Write, Rename };
  FailingCall(Call call, int nth, std::function<void()> stop = {})
      : call_(call), nth_(nth), stop_(std::move(stop)) {}
  ssize_t write(int fd, const void* b, std::size_t n) override {
    return hit(Call::Write) ? -1 : SysPort::write(fd, b, n);
  }
  int renameat(int a, const char* b, int c, const char* d) override {
    return hit(Call::Rename) ? -1 : SysPort::renameat(a, b, c, d);
  }
  int calls() const { return seen_; }

 private:
  bool hit(Call call) {
    if (call != call_ || ++seen_ != nth_) return false;
    if (stop_) stop_();
    errno = ENOSPC;
    return true;
  }
  Call call_;
  int nth_;
  std::function<void()> stop_;
  int seen_ = 0;
};

TEST(MatchTextFile, AFailedOrKilledWriteLeavesTheSavedFileAsItWas) {
  TempDir dir;
  const MatchCache old_cache = sample_cache(10);
  const MatchCache new_cache = sample_cache(kDocuments);
  auto expect_old_file = [&](const std::string& what) {
    auto loaded = load_match_texts(dir.path(), "vault-a", "state-1", 10, kMatchCacheBudget);
    ASSERT_NE(loaded, nullptr) << what;
    EXPECT_EQ(entries_of(*loaded), entries_of(old_cache)) << what;
    EXPECT_EQ(load_match_texts(dir.path(), "vault-a", "state-2", kDocuments, kMatchCacheBudget),
              nullptr)
        << what;
  };
  ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-1", old_cache));

  // How many writes a whole save takes: each of them may fail.
  int writes = 0;
  {
    TempDir counting;
    FailingCall port(FailingCall::Call::Write, 0);
    kb::ScopedSysPort scoped(port);
    ASSERT_TRUE(save_match_texts(counting.path(), "vault-a", "state-2", new_cache));
    writes = port.calls();
  }
  ASSERT_GE(writes, 4);
  for (int nth : {1, 2, writes / 2, writes}) {
    FailingCall port(FailingCall::Call::Write, nth);
    kb::ScopedSysPort scoped(port);
    EXPECT_FALSE(save_match_texts(dir.path(), "vault-a", "state-2", new_cache)) << nth;
    expect_old_file("write " + std::to_string(nth));
    EXPECT_TRUE(temporaries_in(dir.path()).empty()) << nth;
  }
  {
    FailingCall port(FailingCall::Call::Rename, 1);
    kb::ScopedSysPort scoped(port);
    EXPECT_FALSE(save_match_texts(dir.path(), "vault-a", "state-2", new_cache));
    expect_old_file("rename");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }

  // A process killed in the middle of its write.
  testing::kill_child_where_it_stops([&](const std::function<void()>& stop) {
    FailingCall port(FailingCall::Call::Write, writes / 2, stop);
    kb::ScopedSysPort scoped(port);
    (void)save_match_texts(dir.path(), "vault-a", "state-2", new_cache);
  });
  if (HasFatalFailure()) return;
  expect_old_file("killed");
  EXPECT_EQ(temporaries_in(dir.path()).size(), 1u);
  // The next save takes the killed writer's temporary away.
  ASSERT_TRUE(save_match_texts(dir.path(), "vault-a", "state-2", new_cache));
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
  auto loaded = load_match_texts(dir.path(), "vault-a", "state-2", kDocuments, kMatchCacheBudget);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(entries_of(*loaded), entries_of(new_cache));
}

}  // namespace
}  // namespace ostrel::retrieval
