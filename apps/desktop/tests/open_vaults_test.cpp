// The vault owner in process: typed records out, and a mutex poisoned by an
// unwinding holder answered as a failure value.
#include "apps/desktop/knowledge/open_vaults.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "contexts/knowledge-base/editors/editor_catalog.hpp"
#include "contexts/knowledge-base/registry/folder_identity_port.hpp"
#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/retrieval/search_command.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fs = std::filesystem;

class OpenVaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-open-vaults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "vault");
    vaults_ = OpenVaults::create(root_ / "data", root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The documents the search command answers for `query`, by relPath.
  retrieval::CommandResult<std::optional<retrieval::SearchResponse>> search(
      const std::string& recent_id, const std::string& query) {
    return retrieval::knowledge_search(*vaults_, {recent_id, query, std::nullopt, std::nullopt});
  }
  static std::vector<std::string> paths(const retrieval::SearchResponse& response) {
    std::vector<std::string> out;
    for (const auto& d : response.documents) out.push_back(d.rel_path);
    return out;
  }

  fs::path root_;
  std::shared_ptr<OpenVaults> vaults_;
};

TEST_F(OpenVaultsTest, ASaveThroughTheStoreUpdatesTheVaultsSearchIndex) {
  fs::create_directories(root_ / "vault/sub");
  std::ofstream(root_ / "vault/sub/note.md") << "first line\nold apricot words\n";
  std::ofstream(root_ / "vault/other.md") << "nothing to see\n";
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  const std::string rid = entry->recent_id;

  auto before = search(rid, "apricot");
  ASSERT_TRUE(before) << before.error().reply_text();
  ASSERT_TRUE(*before);
  EXPECT_EQ(paths(**before), std::vector<std::string>{"sub/note.md"});
  EXPECT_EQ((*before)->indexed_documents, 2u);
  EXPECT_TRUE(fs::exists(root_ / "data/retrieval-indexes" / rid / "ostrel-index.json"));

  auto saved =
      vaults_->with_store(rid, [](kb::DocumentStore& s) -> kb::StoreResult<kb::WriteOutcome> {
        auto listed = OSTREL_TRY(s.list("sub"));
        const std::string id = listed.at(0).object_ref->stable_id;
        auto read = OSTREL_TRY(s.read(id));
        return s.write(id, "fresh banana words", read.hash);
      });
  ASSERT_TRUE(saved) << saved.error().message;

  auto fresh = search(rid, "banana");
  ASSERT_TRUE(fresh && *fresh);
  ASSERT_EQ(paths(**fresh), std::vector<std::string>{"sub/note.md"});
  const auto& match = (*fresh)->documents[0].matches.at(0);
  EXPECT_EQ(match.snippet, "fresh banana words");
  EXPECT_EQ(match.line, 1u);
  EXPECT_EQ(match.column, 7u);
  auto old = search(rid, "apricot");
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->documents.empty());
  EXPECT_EQ((*old)->indexed_documents, 2u);
}

TEST_F(OpenVaultsTest, TheEditorsSaveIsFoundAtOnceAndAnsweredForTheNamedVaultOnly) {
  std::ofstream(root_ / "vault/note.md") << "old apricot words\n";
  fs::create_directories(root_ / "other");
  auto entry = vaults_->register_vault(root_ / "vault");
  auto other = vaults_->register_vault(root_ / "other");
  ASSERT_TRUE(entry && other);
  const std::string rid = entry->recent_id;
  auto listed = vaults_->with_store(rid, [](kb::DocumentStore& s) { return s.list(std::nullopt); });
  ASSERT_TRUE(listed) << listed.error().message;
  const std::string id = listed->at(0).object_ref->stable_id;
  // A store reopened after the registration: the save opens it.
  ASSERT_TRUE(vaults_->register_vault(root_ / "vault"));
  EXPECT_EQ(vaults_->cached_store_count(), 0u);

  // The first save opens the store, the second finds it cached, with its
  // index ready: the index has the new text at once.
  auto first = vaults_->write_document(rid, id, "fresh kiwi words", "wrong");
  ASSERT_TRUE(first) << first.error().message;
  const auto* stale = std::get_if<kb::VaultWriteConflict>(&first->value);
  ASSERT_TRUE(stale);
  std::string hash = stale->current_hash.value_or("");
  for (const std::string text : {"fresh kiwi words", "fresh mango words"}) {
    auto saved = vaults_->write_document(rid, id, text, hash);
    ASSERT_TRUE(saved) << saved.error().message;
    const auto* written = std::get_if<kb::WrittenOutcome>(&saved->value);
    ASSERT_TRUE(written);
    hash = written->after_hash;
    auto found = search(rid, text.substr(6, 4));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(paths(**found), std::vector<std::string>{"note.md"});
    EXPECT_EQ((*found)->documents.at(0).stable_id, id);
  }
  auto old = search(rid, "kiwi");
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->documents.empty());

  auto elsewhere = vaults_->write_document(other->recent_id, id, "lost", hash);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code_text(), "not-found");
  EXPECT_EQ(elsewhere.error().message, "the selected vault does not own this document identity");
  auto unknown = vaults_->write_document("rv-0000", id, "lost", hash);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code_text(), "vault-not-found");
  std::ifstream note(root_ / "vault/note.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "fresh mango words");
}

// A save while the registry stands still binds the registered root afresh:
// a vault folder moved away or replaced behind the cached store is seen, and
// the moved folder keeps its note as it was.
TEST_F(OpenVaultsTest, ASaveSeesTheVaultFolderMovedOrReplacedBehindItsCachedStore) {
  struct Case {
    const char* name;
    bool replaced;
    const char* code;
  };
  for (const Case c :
       {Case{"gone", false, "vault-not-found"}, Case{"replaced", true, "identity-conflict"}}) {
    SCOPED_TRACE(c.name);
    const fs::path vault = root_ / c.name;
    fs::create_directories(vault);
    std::ofstream(vault / "note.md") << "old words";
    auto entry = vaults_->register_vault(vault);
    ASSERT_TRUE(entry);
    const std::string rid = entry->recent_id;
    auto listed =
        vaults_->with_store(rid, [](kb::DocumentStore& s) { return s.list(std::nullopt); });
    ASSERT_TRUE(listed) << listed.error().message;
    const std::string id = listed->at(0).object_ref->stable_id;
    auto read = vaults_->with_store(rid, [&](kb::DocumentStore& s) { return s.read(id); });
    ASSERT_TRUE(read);
    auto saved = vaults_->write_document(rid, id, "kept words", read->hash);
    ASSERT_TRUE(saved) << saved.error().message;
    const auto* written = std::get_if<kb::WrittenOutcome>(&saved->value);
    ASSERT_TRUE(written);

    const fs::path moved = root_ / (std::string(c.name) + "-moved");
    fs::rename(vault, moved);
    if (c.replaced) fs::create_directories(vault);
    auto lost = vaults_->write_document(rid, id, "lost words", written->after_hash);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code_text(), c.code) << lost.error().message;
    std::ifstream note(moved / "note.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "kept words");
  }
}

// Two owners on one application-data folder, each with its own connection
// to the vault registry and its own store of the vault, as two processes
// have: what one changes between two commands of the other is seen by the
// other's next command, though its store and the store's binding are kept.
TEST_F(OpenVaultsTest, AKeptStoreSeesWhatAnotherOwnerChangedBetweenTwoCommands) {
  std::ofstream(root_ / "vault/note.md") << "old words";
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  const std::string rid = entry->recent_id;
  auto other = OpenVaults::create(root_ / "data", root_ / "home");
  const auto read = [&](OpenVaults& owner, const std::string& id) {
    return owner.with_store_holding(id, rid, [&](kb::DocumentStore& s) { return s.read(id); });
  };
  auto listed = vaults_->with_store(rid, [](kb::DocumentStore& s) { return s.list(std::nullopt); });
  ASSERT_TRUE(listed) << listed.error().message;
  const std::string id = listed->at(0).object_ref->stable_id;
  auto before = read(*vaults_, id);
  ASSERT_TRUE(before) << before.error().message;
  ASSERT_TRUE(read(*other, id));

  // An identity the other owner issued is found by this owner's next
  // command, and the rename it makes is what the other reads next.
  auto made = other->with_store(rid, [](kb::DocumentStore& s) {
    return s.create_with_initial_identity("made.md", "made words", true, std::nullopt, std::nullopt,
                                          std::nullopt);
  });
  ASSERT_TRUE(made) << made.error().message;
  const std::string made_id = made->object_ref.stable_id;
  auto renamed = vaults_->with_store_holding(
      made_id, rid, [&](kb::DocumentStore& s) { return s.rename_document(made_id, "renamed.md"); });
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->rel_path, "renamed.md");
  auto seen = read(*other, made_id);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->rel_path, "renamed.md");

  // The other owner forgets the vault: this owner's next commands on it,
  // a move and a save, are refused as for any vault not registered, and
  // change nothing.
  ASSERT_TRUE(other->forget(rid));
  auto moved = vaults_->with_store_holding(id, rid, [&](kb::DocumentStore& s) {
    return s.move_document(id, std::string_view("elsewhere"));
  });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code_text(), "vault-not-found") << moved.error().message;
  auto saved = vaults_->write_document(rid, id, "lost words", before->hash);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code_text(), "vault-not-found") << saved.error().message;
  std::ifstream note(root_ / "vault/note.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "old words");
}

// Another program on the same application data, in a process of its own:
// its vault registry answers one request per line ("register\t<root>",
// "rename\t<recentId>\t<name>", "forget\t<recentId>") with "ok\t<recentId>"
// or "error\t<message>". Forked before the owner under test starts any
// thread, so that the child takes no lock another thread held.
class RegistryProcess {
 public:
  explicit RegistryProcess(const fs::path& data_dir) {
    int to[2];
    int from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(data_dir, to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    out_ = to[1];
    in_ = from[0];
  }
  ~RegistryProcess() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string ask(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "error\tthe other program is gone";
    return read_line(in_).value_or("error\tthe other program is gone");
  }

 private:
  static std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      out.push_back(line.substr(at, tab - at));
    out.push_back(line.substr(at));
    return out;
  }
  static void serve(const fs::path& data_dir, int in, int out) {
    kb::registry::FolderIdentityPort identities;
    std::optional<kb::registry::VaultRegistry> registry;
    while (auto line = read_line(in)) {
      const auto f = fields(*line);
      if (!registry) {
        auto opened = kb::registry::VaultRegistry::open(data_dir, identities);
        if (opened) registry.emplace(std::move(*opened));
      }
      std::string answer = "error\tthe registry does not open";
      const auto done = [&](const auto& result, const std::string& rid) {
        answer = result ? "ok\t" + rid : "error\t" + result.error().message();
      };
      if (registry && f[0] == "register" && f.size() == 2) {
        auto made = registry->register_vault(f[1], 1);
        done(made, made ? made->recent_id : "");
      } else if (registry && f[0] == "rename" && f.size() == 3) {
        done(registry->rename(f[1], f[2]), f[1]);
      } else if (registry && f[0] == "forget" && f.size() == 2) {
        done(registry->forget(f[1]), f[1]);
      }
      answer += "\n";
      if (::write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// What another process changes in the vault registry (a vault added, one
// renamed, one removed) is seen by this owner's next command, though the
// owner keeps its store of the vault and the store's binding.
TEST_F(OpenVaultsTest, AnotherProcessesChangesToTheRegistryAreSeenByTheNextCommand) {
  RegistryProcess other(root_ / "data");
  std::ofstream(root_ / "vault/note.md") << "old words";
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry) << entry.error().message;
  const std::string rid = entry->recent_id;
  auto listed = vaults_->with_store(rid, [](kb::DocumentStore& s) { return s.list(std::nullopt); });
  ASSERT_TRUE(listed) << listed.error().message;
  const std::string id = listed->at(0).object_ref->stable_id;
  const auto read = [&] {
    return vaults_->with_store_holding(id, rid, [&](kb::DocumentStore& s) { return s.read(id); });
  };
  auto before = read();
  ASSERT_TRUE(before) << before.error().message;
  const auto names = [&] {
    std::map<std::string, std::string> out;
    auto recent = vaults_->list_recent();
    EXPECT_TRUE(recent) << recent.error().message;
    if (recent)
      for (const auto& e : *recent) out[e.recent_id] = e.display_name;
    return out;
  };

  // Added: listed, and its store opens for this owner.
  fs::create_directories(root_ / "second");
  std::ofstream(root_ / "second/other.md") << "other words";
  const std::string added = other.ask("register\t" + (root_ / "second").string());
  ASSERT_TRUE(added.starts_with("ok\t")) << added;
  const std::string second = added.substr(3);
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{rid, "vault"}, {second, "second"}}));
  auto other_listed =
      vaults_->with_store(second, [](kb::DocumentStore& s) { return s.list(std::nullopt); });
  ASSERT_TRUE(other_listed) << other_listed.error().message;
  EXPECT_EQ(other_listed->size(), 1u);
  ASSERT_TRUE(read());

  // Renamed: the next listing has the new name.
  ASSERT_EQ(other.ask("rename\t" + rid + "\tRenamed"), "ok\t" + rid);
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{rid, "Renamed"}, {second, "second"}}));
  ASSERT_TRUE(read());

  // Removed: the next commands on it are refused and change nothing.
  ASSERT_EQ(other.ask("forget\t" + rid), "ok\t" + rid);
  auto gone = read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code_text(), "vault-not-found") << gone.error().message;
  auto saved = vaults_->write_document(rid, id, "lost words", before->hash);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code_text(), "vault-not-found") << saved.error().message;
  std::ifstream note(root_ / "vault/note.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "old words");
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{second, "second"}}));
}

TEST_F(OpenVaultsTest, SearchAnswersTheVaultsFailures) {
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  auto unknown = search("rv-0000", "x");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().reply_text().find("\"code\":\"vault-not-found\""), std::string::npos)
      << unknown.error().reply_text();

  EXPECT_THROW(
      (void)vaults_->with_store(
          entry->recent_id, [](kb::DocumentStore&) -> bool { throw std::runtime_error("torn"); }),
      std::runtime_error);
  auto poisoned = search(entry->recent_id, "x");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().reply_text(), "knowledge_vault_host_unavailable");
}

TEST_F(OpenVaultsTest, RegisteredVaultsAreListedAndTheirStoresCached) {
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->display_name, "vault");
  auto listed = vaults_->list_recent();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].recent_id, entry->recent_id);

  auto hidden = vaults_->with_store(entry->recent_id,
                                    [](kb::DocumentStore& s) { return s.set_show_hidden(true); });
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(*hidden);
  auto again =
      vaults_->with_store(entry->recent_id, [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);  // the same cached store
  EXPECT_EQ(vaults_->cached_store_count(), 1u);

  auto unknown =
      vaults_->with_store("rv-0000", [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code_text(), "vault-not-found");
  EXPECT_FALSE(unknown.error().host_refusal());
}

TEST_F(OpenVaultsTest, AVaultOpenedAheadIsCachedAndOneThatCannotOpenIsLeftToItsCommand) {
  fs::create_directories(root_ / "torn/.ostrel");
  auto torn = vaults_->register_vault(root_ / "torn");
  // Torn after its registration, as a crash of another writer leaves it.
  std::ofstream(root_ / "torn/.ostrel/objectref-registry.json", std::ios::trunc)
      << "{\"schemaVersion\":2,";
  std::ofstream(root_ / "vault/note.md") << "apricot\n";
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry && torn);
  ASSERT_EQ(vaults_->cached_store_count(), 0u);

  vaults_->open_ahead(entry->recent_id);
  EXPECT_EQ(vaults_->cached_store_count(), 1u);
  vaults_->open_ahead(torn->recent_id);
  vaults_->open_ahead("rv-0000");
  EXPECT_EQ(vaults_->cached_store_count(), 1u);

  // The store opened ahead answers the vault's first command.
  auto listed = vaults_->with_store(entry->recent_id,
                                    [](kb::DocumentStore& s) { return s.list(std::nullopt); });
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "note.md");
  EXPECT_EQ(vaults_->cached_store_count(), 1u);
  // The failed open is reported by the first command, as without it.
  auto refused =
      vaults_->with_store(torn->recent_id, [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code_text(), "config-corrupt");
}

TEST_F(OpenVaultsTest, AStorePoisonedByAnUnwindingHolderAnswersHostUnavailable) {
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  EXPECT_THROW(
      (void)vaults_->with_store(
          entry->recent_id, [](kb::DocumentStore&) -> bool { throw std::runtime_error("torn"); }),
      std::runtime_error);
  auto after =
      vaults_->with_store(entry->recent_id, [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().host_refusal());
  EXPECT_EQ(after.error().code_text(), kHostUnavailable);
  // The registry is untouched by the store's fault.
  EXPECT_TRUE(vaults_->list_recent());
}

// A port that stops the first stat of "gate.md" until it is let go: a
// listing of that note's folder is then caught in its read of the folder.
class GatePort final : public kb::SysPort {
 public:
  int stat_with_birth(int dir, const char* name, struct stat* out, struct timespec* birth,
                      bool* has_birth) override {
    if (std::string_view(name) == "gate.md") {
      std::unique_lock lock(mutex_);
      if (!reached_) {
        reached_ = true;
        changed_.notify_all();
        // Bounded only against a hang of the test itself.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
      }
    }
    return kb::SysPort::stat_with_birth(dir, name, out, birth, has_birth);
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// Listings asked together read their folders side by side: one caught in
// its read of a folder keeps no other listing of the vault waiting, and
// both answer their folders.
TEST_F(OpenVaultsTest, AListingCaughtInItsFolderReadKeepsNoOtherListingWaiting) {
  fs::create_directories(root_ / "vault/a");
  fs::create_directories(root_ / "vault/b");
  std::ofstream(root_ / "vault/a/gate.md") << "held";
  std::ofstream(root_ / "vault/b/free.md") << "free";
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  const std::string rid = entry->recent_id;
  auto list = [&](std::string_view sub) {
    return vaults_->with_store_unheld(
        rid, [&](kb::DocumentStore& s) { return s.list_text(sub, std::string()); });
  };
  // The store opened, and its first listings done, before the gate.
  ASSERT_TRUE(list("a"));
  ASSERT_TRUE(list("b"));
  auto text = [](const auto& listed) {
    if (!listed) return std::string("error: ") + listed.error().message;
    const auto* written = std::get_if<std::string>(&*listed);
    return written ? *written : std::string("records");
  };

  GatePort gate;
  kb::ScopedSysPort installed(gate);
  std::string caught;
  std::thread first([&] { caught = text(list("a")); });
  ASSERT_TRUE(gate.wait_reached());
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> other;
  std::thread second([&] {
    auto listed = text(list("b"));
    std::lock_guard lock(mutex);
    other = std::move(listed);
    done.notify_all();
  });
  bool answered = false;
  {
    std::unique_lock lock(mutex);
    answered = done.wait_for(lock, std::chrono::seconds(30), [&] { return other.has_value(); });
  }
  gate.open();
  second.join();
  first.join();
  EXPECT_TRUE(answered) << "the second listing waited for the first";
  EXPECT_NE(other->find("\"free.md\""), std::string::npos) << *other;
  EXPECT_NE(caught.find("\"gate.md\""), std::string::npos) << caught;
}

// The catalog kept between calls answers what a fresh walk answers after the
// program's own saves, renames and trashing and after outside edits the
// watcher reports; with the watcher stopped an outside edit is seen at once.
TEST_F(OpenVaultsTest, TheKeptEditorCatalogFollowsEveryChangeOfTheVault) {
  fs::create_directories(root_ / "vault/sub");
  std::ofstream(root_ / "vault/a.md") << "#one";
  std::ofstream(root_ / "vault/sub/b.md") << "---\ntitle: B\n---\n#bee";
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  const std::string rid = entry->recent_id;

  std::mutex mutex;
  std::condition_variable reported;
  std::set<std::string> seen;
  kb::WatchCallbacks callbacks;
  callbacks.on_change = [&](const kb::VaultChangeEvent& change) {
    vaults_->apply_external_search_change(rid, change);
    std::lock_guard lock(mutex);
    seen.insert(change.rel_path);
    reported.notify_all();
  };
  callbacks.on_lost = [&] { vaults_->mark_index_stale(rid); };
  ASSERT_TRUE(vaults_->start_watch(rid, callbacks));
  const auto wait_for = [&](std::initializer_list<std::string> any) {
    std::unique_lock lock(mutex);
    return reported.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::ranges::any_of(any, [&](const std::string& rel) { return seen.contains(rel); });
    });
  };

  const auto agrees = [&](const char* step) {
    for (const auto& [md_only, reading] : {std::pair{false, false}, {true, false}, {false, true}}) {
      auto kept = vaults_->editor_catalog(rid, md_only, reading);
      ASSERT_TRUE(kept) << step << ": " << kept.error().message;
      auto fresh = vaults_->with_store(rid, [&](kb::DocumentStore& s) {
        return kb::editor_catalog::editor_catalog_options(s, md_only, reading);
      });
      ASSERT_TRUE(fresh);
      EXPECT_EQ(kept->to_json().dump(), fresh->to_json().dump()) << step;
    }
  };
  const auto id_of = [&](const std::string& rel) {
    auto refs = vaults_->with_store(rid, [&](kb::DocumentStore& s) {
      return s.observe_paths(std::span<const std::string>(&rel, 1));
    });
    return refs && !refs->empty() ? refs->front().stable_id : std::string();
  };
  agrees("built");

  const auto a_id = id_of("a.md");
  auto saved = vaults_->with_store(rid, [&](kb::DocumentStore& s) -> kb::StoreResult<bool> {
    const auto& id = a_id;
    auto read = OSTREL_TRY(s.read(id));
    OSTREL_TRY(s.write(id, "---\nk: v\n---\n#two", read.hash));
    return true;
  });
  ASSERT_TRUE(saved);
  auto kept = vaults_->editor_catalog(rid, false, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->documents.at(0).inline_tags, std::vector<std::string>{"two"});
  agrees("saved");

  const auto b_id = id_of("sub/b.md");
  ASSERT_TRUE(vaults_->with_store(
      rid, [&](kb::DocumentStore& s) { return s.rename_document(b_id, "c.md"); }));
  agrees("renamed");

  std::ofstream(root_ / "vault/outside.md") << "#ext";
  std::ofstream(root_ / "vault/paper.pdf") << "%PDF-1.4";
  ASSERT_TRUE(wait_for({"outside.md"}));
  ASSERT_TRUE(wait_for({"paper.pdf"}));
  agrees("edited outside");

  ASSERT_TRUE(
      vaults_->with_store(rid, [&](kb::DocumentStore& s) { return s.remove_folder("sub"); }));
  agrees("folder trashed");

  fs::create_directories(root_ / "vault/new/deep");
  std::ofstream(root_ / "vault/new/deep/d.md") << "#deep";
  ASSERT_TRUE(wait_for({"new/deep/d.md", "new"}));
  agrees("folder made outside");

  ASSERT_TRUE(vaults_->stop_watch(rid));
  std::ofstream(root_ / "vault/unwatched.md") << "#late";
  kept = vaults_->editor_catalog(rid, false, false);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->to_json().dump().find("unwatched.md"), std::string::npos);
  agrees("unwatched");
}

// A failure's envelope is what the value tree's compact dump wrote: the
// path only when there is one, and a text that is not UTF-8 refused whole.
TEST(VaultFailureEnvelope, IsTheValueTreesCompactTextOrTheFixedRefusal) {
  using kb::StoreErrorCode;
  const std::vector<VaultFailure> cases = {
      {StoreErrorCode::NotFound, "gone \"q\"\t\x01 \x7f", "a/\xe6\x96\x87.md", std::nullopt},
      {StoreErrorCode::Internal, "", std::nullopt, std::nullopt},
      VaultFailure::host(HostRefusal::ScopeDenied),
      {StoreErrorCode::ReadFailed, "bad \xff", std::nullopt, std::nullopt},
      {StoreErrorCode::ReadFailed, "m", "bad \xc0\x80", std::nullopt},
  };
  for (const auto& failure : cases) {
    core::OrderedJson tree;
    tree["code"] = failure.code_text();
    tree["message"] = failure.message;
    if (failure.path) tree["path"] = *failure.path;
    auto dumped = core::dump_compact(tree);
    EXPECT_EQ(envelope(failure),
              dumped
                  ? *dumped
                  : R"({"code":"internal","message":"the host could not serialize this failure"})");
  }
  EXPECT_EQ(envelope(cases[0]),
            "{\"code\":\"not-found\",\"message\":\"gone \\\"q\\\"\\t\\u0001 \x7f\","
            "\"path\":\"a/\xe6\x96\x87.md\"}");
  EXPECT_EQ(envelope(cases[2]), R"({"code":"knowledge_vault_scope_denied","message":""})");
}

}  // namespace
}  // namespace ostrel::desktop::knowledge
