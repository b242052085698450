#pragma once
// Shared fixtures of the retrieval tests: a temporary directory, files
// written straight to disk, and a real vault with its store and index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/document_store_source.hpp"
#include "contexts/retrieval/search_hooks_port.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::retrieval::testing {

class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("ostrel-retrieval-") {}
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stamp with both times moved back by `age_ns` (forward when negative), as
// a source reports it that makes fresh files count as settled, or not.
inline std::optional<EntryStamp> aged(std::optional<EntryStamp> stamp, std::int64_t age_ns) {
  if (stamp) {
    stamp->modified_ns -= age_ns;
    stamp->changed_ns -= age_ns;
  }
  return stamp;
}

// Runs `work` in a child process and kills it where `work` calls the stop
// it is given: the child reports there through a pipe and waits. A failure
// when the child ended before it stopped.
inline void kill_child_where_it_stops(
    const std::function<void(const std::function<void()>& stop)>& work) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    work([&] {
      char c = 'k';
      (void)::write(fds[1], &c, 1);
      while (true) ::pause();
    });
    ::_exit(3);  // it never stopped
  }
  ::close(fds[1]);
  char c = 0;
  ssize_t got = ::read(fds[0], &c, 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, 1) << "the child ended before it stopped, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));
}

inline IsCurrent always() {
  return [] { return true; };
}

// The relPaths a search answers, in its order (at most 100).
inline std::vector<std::string> answer(SearchIndex& index, VaultSource& source,
                                       std::string_view q) {
  auto r = index.search(source, q, 100, always());
  std::vector<std::string> out;
  EXPECT_TRUE(r && *r) << q;
  if (r && *r) {
    for (const auto& d : (*r)->documents) out.push_back(d.rel_path);
  }
  return out;
}

// The same answer from a scan of every file of the vault as it is on disk.
inline std::vector<std::string> scan(VaultSource& source, std::string_view q) {
  auto docs = scan_documents_from(source, std::nullopt, always());
  std::vector<SearchDocument> found;
  EXPECT_TRUE(docs && *docs);
  if (!docs || !*docs) return {};
  for (const auto& d : **docs) {
    if (auto m = collect_document(IndexedDocument{"", d.rel_path, d.name, d.text}, q))
      found.push_back(*m);
  }
  rank_documents(found);
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(d.rel_path);
  return out;
}

// A vault folder, its store, and an index directory outside the vault.
struct Vault {
  TempDir root;
  TempDir data;
  std::unique_ptr<kb::DocumentStore> store;
  std::unique_ptr<DocumentStoreSource> source;

  Vault() { reopen_store(); }
  void reopen_store() {
    source.reset();
    store.reset();
    auto opened = kb::DocumentStore::open(root.path().string());
    if (!opened) {
      ADD_FAILURE() << opened.error().to_json_text();
      return;
    }
    store = std::move(*opened);
    source = std::make_unique<DocumentStoreSource>(*store);
  }
  std::filesystem::path index_dir() const { return data / "retrieval-indexes/vault-1"; }
  void put(std::string_view rel, std::string_view text) const { write_file(root / rel, text); }
};

// A vault whose store tells the search index of every change, the index
// filled once the files are written and `open` is called.
struct ListenedStore {
  TempDir root;
  TempDir data;
  std::shared_ptr<GuardedSearchIndex> index;
  std::shared_ptr<SearchIndexMaintenance> maintenance;
  std::unique_ptr<kb::DocumentStore> store;
  std::unique_ptr<DocumentStoreSource> source;

  void open() {
    index = std::make_shared<GuardedSearchIndex>(std::in_place, data / "index");
    maintenance = std::make_shared<SearchIndexMaintenance>(index);
    auto opened = kb::DocumentStore::open(root.path().string(), {maintenance});
    if (!opened) {
      ADD_FAILURE() << opened.error().to_json_text();
      return;
    }
    store = std::move(*opened);
    source = std::make_unique<DocumentStoreSource>(*store);
    (void)answer(**index->lock(), *source, "shared");
  }
};

}  // namespace ostrel::retrieval::testing
