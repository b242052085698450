// What a registry learns of another process's writes at its next refresh:
// the records appended to the log are read from where this registry left
// off, and whatever else happened to the files (a fold, a whole-file write,
// a log cut, torn, rewritten or replaced) is read whole; either way the
// registry ends as a whole re-read leaves it. Also the lock folder a store
// keeps open between its operations, and the lookup by identity of a
// loaded registry.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/identity/registry_lock.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/registry_fold.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::kb {
namespace {

namespace fs = std::filesystem;
using identity::FlushPolicy;
using identity::IdentityRegistry;
using identity::RegistryLock;
using testing::CountingOpens;
using testing::TempDir;

// A second process, forked, that reads one byte at a time from `to` and
// answers on `from`.
struct Peer {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  bool tell(char byte) const { return ::write(to, &byte, 1) == 1; }
  char hear() const {
    char byte = 0;
    return ::read(from, &byte, 1) == 1 ? byte : '\0';
  }
  // The child's exit status once it ended; the pipes closed.
  int end() const {
    ::close(to);
    ::close(from);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
  }
};

// `body(in, out)` in the child, which then exits 0.
Peer fork_peer(const std::function<void(int in, int out)>& body) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    body(to_child[0], from_child[1]);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return Peer{child, to_child[1], from_child[0]};
}

// UUID version 4 text drawn from `rng`, so a run is the same every time.
std::string id_from(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string out(36, '0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = hex[rng() % 16];
  out[8] = out[13] = out[18] = out[23] = '-';
  out[14] = '4';
  out[19] = "89ab"[rng() % 4];
  return out;
}

std::string fingerprint_from(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (int i = 0; i < 64; ++i) out.push_back(hex[rng() % 16]);
  return out;
}

// A loaded registry's lookup by identity answers as a plain map of every
// identity to its path through many changes: issued, re-keyed in place,
// carried and released entries. It was filled twice when its first use
// decoded the loaded entries, so a released entry's node stayed in it.
TEST(RegistryIndex, ALoadedRegistryResolvesEveryIdentityAsAPlainMapDoes) {
  TempDir dir;
  const VaultScope scope = testing::bind_or_die(dir.path());
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> at;  // path -> identity
  {
    auto base = *IdentityRegistry::empty();
    for (int i = 0; i < 300; ++i) {
      const std::string path = "n" + std::to_string(i) + ".md";
      const std::string id = id_from(rng);
      ASSERT_TRUE(base.reinstate(path, id));
      at[path] = id;
    }
    ASSERT_TRUE(base.flush_with_policy(scope, FlushPolicy::Ordinary));
  }
  auto registry = *IdentityRegistry::load(scope);
  ASSERT_TRUE(registry.entries_pending());
  std::vector<std::string> gone;
  const auto check = [&](int step) {
    for (const auto& [path, id] : at) {
      auto found = registry.require_rel(id);
      ASSERT_TRUE(found) << "step " << step << ": " << path;
      EXPECT_EQ(*found, path) << "step " << step;
    }
    for (const auto& id : gone) EXPECT_FALSE(registry.require_rel(id)) << "step " << step;
  };
  check(-1);
  for (int step = 0; step < 3000; ++step) {
    const std::string path = "n" + std::to_string(rng() % 400) + ".md";
    auto it = at.find(path);
    switch (rng() % 3) {
      case 0: {
        // A new identity for the path, in place of any it had.
        const std::string id = id_from(rng);
        ASSERT_TRUE(registry.reinstate(path, id));
        if (it != at.end()) gone.push_back(it->second);
        at[path] = id;
        break;
      }
      case 1:
        if (it == at.end()) break;
        ASSERT_EQ(registry.release(path).size(), 1u);
        gone.push_back(it->second);
        at.erase(it);
        break;
      default: {
        const std::string to = "m" + std::to_string(step) + ".md";
        if (it == at.end()) break;
        ASSERT_EQ(*registry.carry_through_rename(path, to), 1u);
        at[to] = it->second;
        at.erase(path);
        break;
      }
    }
    if (step % 100 == 0) check(step);
  }
  check(3000);
}

// The other process: a registry of its own that takes the lock, merges and
// writes as a store does, or a hand that changes the log's bytes directly.
enum Command : char {
  kAppend = 'a',   // one to three flushes of a few changes, each appended
  kFold = 'f',     // changes appended, then the log folded into the live file
  kWhole = 'w',    // changes the log cannot carry: the whole file written
  kCut = 'c',      // the log cut at any length
  kTorn = 't',     // the start of a record left at the log's end
  kUnsound = 'u',  // a framed record a load refuses, and a sound one after it
  kReplace = 'r',  // the same bytes put in the log's place as a new file
  kRewrite = 'e',  // the log rewritten in place without its first record
  kQuit = 'q',
};

std::string pool_path(std::mt19937_64& rng) { return "p" + std::to_string(rng() % 24) + ".md"; }

// A few changes on paths the two sides share.
void change_some(IdentityRegistry& registry, std::mt19937_64& rng) {
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    const std::string path = pool_path(rng);
    switch (rng() % 4) {
      case 0: (void)registry.reinstate(path, id_from(rng)); break;
      case 1: (void)registry.release(path); break;
      case 2: {
        const std::string to = pool_path(rng);
        if (to != path) (void)registry.carry_through_rename(path, to);
        break;
      }
      default: registry.update_fingerprint(path, fingerprint_from(rng)); break;
    }
  }
}

bool flush_in_turn(IdentityRegistry& registry, const VaultScope& scope,
                   const std::function<void()>& also = {}) {
  auto lock = RegistryLock::acquire(scope, true);
  if (!lock || !registry.refresh_under(scope, *lock)) return false;
  if (also) also();
  return registry.flush_appending(scope, FlushPolicy::Ordinary, *lock).has_value();
}

std::string log_path(const TempDir& dir) { return dir / std::string(identity::kJournalPath); }

void append_bytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// Serves commands until kQuit; answers each with one byte.
void serve(const TempDir& dir, int in, int out, std::uint64_t seed) {
  const VaultScope scope = testing::bind_or_die(dir.path());
  auto loaded = IdentityRegistry::load(scope);
  if (!loaded) ::_exit(3);
  IdentityRegistry registry = std::move(*loaded);
  std::mt19937_64 rng(seed);
  const std::string log = log_path(dir);
  for (char command = 0; ::read(in, &command, 1) == 1 && command != kQuit;) {
    bool ok = true;
    std::error_code ec;
    const bool has_log = fs::exists(log, ec);
    switch (command) {
      case kAppend:
        for (int n = 1 + static_cast<int>(rng() % 3); ok && n > 0; --n) {
          change_some(registry, rng);
          ok = flush_in_turn(registry, scope);
        }
        break;
      case kFold:
        change_some(registry, rng);
        ok = flush_in_turn(registry, scope) && [&] {
          RegistryLock lock;
          return registry.fold(scope, lock).has_value();
        }();
        break;
      case kWhole:
        change_some(registry, rng);
        ok = flush_in_turn(registry, scope, [&] {
          registry.mark_attachment_dir("attachments/d" + std::to_string(rng() % 1000));
        });
        break;
      case kCut:
        if (has_log) fs::resize_file(log, rng() % (fs::file_size(log) + 1), ec);
        break;
      case kTorn: {
        if (!has_log) break;
        identity::JournalRecord record{rng() % 1000, {{pool_path(rng), std::nullopt}}};
        const std::string line = *identity::encode_journal_record(record);
        append_bytes(log, std::string_view(line).substr(0, 1 + rng() % (line.size() - 1)));
        break;
      }
      case kUnsound: {
        if (!has_log) break;
        identity::IdentityEntry bad{"not-an-identity", 1, std::nullopt, std::nullopt};
        identity::IdentityEntry good{id_from(rng), 1, std::nullopt, std::nullopt};
        append_bytes(log, *identity::encode_journal_record({1, {{pool_path(rng), bad}}}));
        append_bytes(log, *identity::encode_journal_record({1, {{pool_path(rng), good}}}));
        break;
      }
      case kReplace:
        if (has_log) {
          fs::copy_file(log, log + ".copy", ec);
          fs::rename(log + ".copy", log, ec);
        }
        break;
      case kRewrite:
        if (has_log) {
          const std::string bytes = testing::read_file(log);
          const std::size_t header = bytes.find('\n') + 1;
          const std::size_t first = bytes.find('\n', header);
          if (first == std::string::npos) break;
          const std::string shorter = bytes.substr(0, header) + bytes.substr(first + 1);
          const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
          if (fd >= 0) {
            (void)!::write(fd, shorter.data(), shorter.size());
            ::close(fd);
          }
        }
        break;
      default: ok = false;
    }
    const char answer = ok ? 'y' : 'n';
    if (::write(out, &answer, 1) != 1) ::_exit(4);
  }
}

// Over many random rounds a second process appends, folds, writes the whole
// file, or cuts, tears, rewrites or replaces the log, while this process's
// registry changes paths of its own (the same ones at times) and writes
// some of them. After each round this registry's refresh leaves exactly
// what the same refresh reading everything again leaves, and, with nothing
// of its own left to write, what a fresh load of the files gives (with a
// counter that never goes back). After an append alone the live file is
// not read at all.
TEST(RegistryRefresh, ReadingOnlyTheNewRecordsEndsAsReadingEverythingAgain) {
  TempDir dir;
  const VaultScope scope = testing::bind_or_die(dir.path());
  std::mt19937_64 rng(2024);
  {
    auto base = *IdentityRegistry::empty();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(base.reinstate(pool_path(rng), id_from(rng)));
    ASSERT_TRUE(base.flush_with_policy(scope, FlushPolicy::Ordinary));
  }
  const Peer child = fork_peer([&](int in, int out) { serve(dir, in, out, 99); });
  ASSERT_GT(child.pid, 0);
  const auto ask = [&](char command) { return child.tell(command) && child.hear() == 'y'; };

  auto registry = *IdentityRegistry::load(scope);
  const Command commands[] = {kAppend, kAppend, kAppend,  kAppend,  kFold,   kWhole,
                              kCut,    kTorn,   kUnsound, kReplace, kRewrite};
  int appends_read_alone = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // This side's own changes, written or left pending.
    if (rng() % 2) {
      change_some(registry, rng);
      if (rng() % 2) {
        ASSERT_TRUE(flush_in_turn(registry, scope));
      }
    }
    const Command command = commands[rng() % std::size(commands)];
    ASSERT_TRUE(ask(command)) << command;

    auto lock = RegistryLock::acquire(scope, true);
    ASSERT_TRUE(lock && lock->held());
    IdentityRegistry reference = registry;
    CountingOpens opens{std::string(identity::kRegistryLeaf)};
    {
      const ScopedSysPort port(opens);
      ASSERT_TRUE(registry.refresh_under(scope, *lock));
    }
    {
      const identity::ScopedWholeRefresh whole;
      ASSERT_TRUE(reference.refresh(scope));
    }
    ASSERT_EQ(registry.file(), reference.file()) << command;
    ASSERT_EQ(registry.dirty(), reference.dirty()) << command;
    ASSERT_EQ(registry.journal_pending(), reference.journal_pending()) << command;
    if (!registry.dirty()) {
      auto fresh = IdentityRegistry::load(scope);
      ASSERT_TRUE(fresh);
      // The counter never goes back, also past a log cut short.
      auto mine = registry.file();
      ASSERT_GE(mine.revision, fresh->file().revision) << command;
      mine.revision = fresh->file().revision;
      ASSERT_EQ(mine, fresh->file()) << command;
    }
    if (command == kAppend) {
      EXPECT_EQ(opens.opens, 0) << "the live file was read again after appends alone";
      if (opens.opens == 0) ++appends_read_alone;
    }
    // Now and then this side's changes go on top of what it learned.
    if (registry.dirty() && rng() % 2) {
      ASSERT_TRUE(registry.flush_appending(scope, FlushPolicy::Ordinary, *lock));
    }
  }
  EXPECT_GT(appends_read_alone, 50);
  ASSERT_TRUE(child.tell(kQuit));
  const int status = child.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two stores on one vault in two processes: each of one store's next
// operations finds a note where the other process's last move left it, and
// reads the registry's log from where it left off, never the live file.
TEST(RegistryRefresh, AStoresNextOperationReadsOnlyWhatTheOtherProcessAppended) {
  TempDir dir;
  // No quiet fold in either process while the test runs.
  struct Resting {
    Resting() { set_registry_quiet_period(std::chrono::hours(1)); }
    ~Resting() { set_registry_quiet_period(kRegistryQuietPeriod); }
  } const resting;
  std::vector<std::string> ids;
  {
    auto setup = DocumentStore::open(dir.path());
    ASSERT_TRUE(setup);
    ASSERT_TRUE((*setup)->create_folder(std::nullopt, "a"));
    ASSERT_TRUE((*setup)->create_folder(std::nullopt, "b"));
    for (int i = 0; i < 12; ++i) {
      auto receipt = (*setup)->create_with_initial_identity(
          "a/n" + std::to_string(i) + ".md", "n", true, std::nullopt, std::nullopt, std::nullopt);
      ASSERT_TRUE(receipt);
      ids.push_back(receipt->object_ref.stable_id);
    }
  }
  // Moves the note it is told of to the other folder; ends without closing
  // its store, whose close would fold the log into the live file.
  const Peer child = fork_peer([&](int in, int out) {
    auto store = DocumentStore::open(dir.path());
    if (!store) ::_exit(3);
    for (char which = 0; ::read(in, &which, 1) == 1 && which != 'q';) {
      const std::string& id = ids[static_cast<std::size_t>(which)];
      auto at = (*store)->read(id);
      const bool moved =
          at && (*store)->move_document(id, at->rel_path.starts_with("a/") ? "b" : "a");
      const char answer = moved ? 'y' : 'n';
      if (::write(out, &answer, 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  });
  ASSERT_GT(child.pid, 0);
  auto ours = DocumentStore::open(dir.path());
  ASSERT_TRUE(ours);
  std::map<std::string, std::string> folder;  // identity -> its folder now
  for (const auto& id : ids) folder[id] = "a";
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t theirs = static_cast<std::size_t>(round % 6);
    ASSERT_TRUE(child.tell(static_cast<char>(theirs)));
    ASSERT_EQ(child.hear(), 'y');
    folder[ids[theirs]] = folder[ids[theirs]] == "a" ? "b" : "a";
    CountingOpens opens{std::string(identity::kRegistryLeaf)};
    {
      const ScopedSysPort port(opens);
      for (const auto& [id, at] : folder) {
        auto read = (*ours)->read(id);
        ASSERT_TRUE(read) << read.error().to_json_text();
        EXPECT_EQ(read->rel_path.substr(0, 2), at + "/");
      }
      // A move of this side's own, which the other side sees in turn.
      const std::string& mine = ids[6 + static_cast<std::size_t>(round % 6)];
      folder[mine] = folder[mine] == "a" ? "b" : "a";
      ASSERT_TRUE((*ours)->move_document(mine, folder[mine]));
    }
    EXPECT_EQ(opens.opens, 0);
  }
  ASSERT_TRUE(child.tell('q'));
  const int status = child.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ours->reset();
}

// A kept lock folder is taken again without an open; a ".ostrel" put in
// its place is the one locked next; and in a process forked since, the
// kept descriptor (which shares its flock with the parent's) is not used:
// the child's hold keeps the parent out.
TEST(RegistryLock, AKeptFolderIsReusedUntilReplacedOrForked) {
  TempDir dir;
  const VaultScope scope = testing::bind_or_die(dir.path());
  identity::KeptLockFolder kept;
  int kept_fd = -1;
  {
    auto first = RegistryLock::acquire(scope, true, kept);
    ASSERT_TRUE(first && first->held() && first->excludes_others());
    kept_fd = first->folder()->get();
  }
  ASSERT_TRUE(kept.open());
  const auto try_other = [&] {
    const int other = ::open((dir / ".ostrel").c_str(), O_RDONLY | O_DIRECTORY);
    const bool took = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) == 0;
    if (other >= 0) ::close(other);
    return took;
  };
  {
    CountingOpens opens{std::string(identity::kRegistryLockPath)};
    const ScopedSysPort port(opens);
    auto again = RegistryLock::acquire(scope, true, kept);
    ASSERT_TRUE(again && again->held());
    EXPECT_EQ(again->folder()->get(), kept_fd);
    EXPECT_EQ(opens.opens, 0);
    // Held through the kept descriptor: another open file of the folder
    // is kept out.
    EXPECT_FALSE(try_other());
  }
  // Let go: the folder is free again, the descriptor still kept.
  EXPECT_TRUE(try_other());
  EXPECT_TRUE(kept.open());

  fs::rename(dir / ".ostrel", dir / ".ostrel-old");
  fs::create_directory(dir / ".ostrel");
  {
    auto replaced = RegistryLock::acquire(scope, true, kept);
    ASSERT_TRUE(replaced && replaced->held());
    struct stat held {
    }, now{};
    ASSERT_EQ(::fstat(replaced->folder()->get(), &held), 0);
    ASSERT_EQ(::stat((dir / ".ostrel").c_str(), &now), 0);
    EXPECT_EQ(held.st_ino, now.st_ino);
    kept_fd = replaced->folder()->get();
  }

  const Peer child = fork_peer([&](int in, int out) {
    auto held = RegistryLock::acquire(scope, true, kept);
    const char answer = held && held->held() ? 'h' : 'n';
    char go = 0;
    if (::write(out, &answer, 1) != 1 || ::read(in, &go, 1) != 1) ::_exit(2);
  });
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(child.hear(), 'h');
  // The parent's own kept descriptor: the child's hold keeps it out.
  errno = 0;
  EXPECT_NE(::flock(kept_fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(child.tell('g'));
  const int status = child.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child is gone: the parent takes its turn through its kept folder.
  auto after = RegistryLock::acquire(scope, true, kept);
  ASSERT_TRUE(after && after->held() && after->excludes_others());
}

}  // namespace
}  // namespace ostrel::kb
