// Structural operations at scale: rename and move of a folder of 10,000
// tracked notes with a custom order over all of them, and trash plus restore
// of one note in vaults of growing size (the cost of one note's operation
// against the size of the vault).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "contexts/knowledge-base/store/document_store.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::kb::DocumentStore;

// mkdtemp replaces the trailing XXXXXX in place, so the returned string is the path of the
// directory it made. Removing that directory is left to the caller.
std::string make_vault(const std::string& tag) {
  std::string pattern =
      (fs::temp_directory_path() / ("ostrel-structure-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// File names start again at note-0 in each folder, and `first` shifts only the number in the text:
// with first = 10,000, note-0.md holds "note 10000". Notes written with separate ranges therefore
// differ in content even where their names match.
void write_notes(const std::string& folder, int count, int first) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string body = "note " + std::to_string(first + i) + "\n";
    const std::string path = folder + "/note-" + std::to_string(i) + ".md";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A short write counts as a failure too, so a run never measures a vault with truncated notes.
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      std::abort();
    ::close(fd);
  }
}

// Lists each given folder once before handing the store over, so that first listing stays outside
// the timed loops. Folders are named relative to the root.
std::unique_ptr<DocumentStore> open_observed(const std::string& root,
                                             const std::vector<std::string>& folders) {
  auto store = DocumentStore::open(root);
  if (!store) std::abort();
  for (const auto& folder : folders)
    if (!(*store)->list(std::string_view(folder))) std::abort();
  return std::move(*store);
}

// A folder of 10,000 observed notes whose order lists every one.
struct BigFolder {
  // Members are initialised in declaration order, so the directory exists before the constructor
  // body writes notes into it.
  std::string root = make_vault("folder");
  std::unique_ptr<DocumentStore> store;
  BigFolder() {
    write_notes(root + "/big", 10'000, 0);
    fs::create_directories(root + "/dest");
    store = open_observed(root, {"big"});
    std::vector<std::string> children;
    // The order runs from note-9999 down to note-0, the reverse of the order the files were
    // created in, and names every note.
    for (int i = 9'999; i >= 0; --i) children.push_back("big/note-" + std::to_string(i) + ".md");
    // The first write passes an empty revision, and the second must pass the one this write
    // returned. The second also places "big" and "dest" at the top level.
    auto order = store->write_navigation_order("big", children, "");
    if (!order || !store->write_navigation_order("", {"big", "dest"}, order->revision))
      std::abort();
  }
  ~BigFolder() {
    // The store has to be closed before its directory goes. Left to member destruction, it would
    // close only after this body had removed the files.
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Each iteration renames in the opposite direction to the last, so the source always exists and
// one vault serves the whole run without untimed resets.
void BM_RenameFolderOf10kNotes(benchmark::State& state) {
  BigFolder vault;
  bool there = false;
  for (auto _ : state) {
    auto receipt = there ? vault.store->rename_folder("big2", "big")
                         : vault.store->rename_folder("big", "big2");
    // A rename that succeeds but carries a properties notice also ends the run.
    if (!receipt || receipt->properties_notice) std::abort();
    there = !there;
  }
  // Checks outside the timing that the custom order followed the folder. After an odd number of
  // renames, say 3, `there` is true and the 10,000 entries must sit under "big2"; `at` throws if
  // that key is missing.
  auto order = vault.store->read_navigation_order();
  if (!order || order->folders.at(there ? "big2" : "big").size() != 10'000) std::abort();
}
BENCHMARK(BM_RenameFolderOf10kNotes)->Unit(benchmark::kMillisecond);

void BM_MoveFolderOf10kNotes(benchmark::State& state) {
  BigFolder vault;
  bool moved = false;
  for (auto _ : state) {
    // An empty destination means the top level, so this undoes the move into "dest" and the next
    // iteration starts from "big" again.
    auto receipt = moved ? vault.store->move_folder("dest/big", std::nullopt)
                         : vault.store->move_folder("big", "dest");
    if (!receipt || receipt->properties_notice) std::abort();
    moved = !moved;
  }
}
BENCHMARK(BM_MoveFolderOf10kNotes)->Unit(benchmark::kMillisecond);

// One note trashed and restored in a vault of `range(0)` tracked notes
// (folders of 10,000).
void BM_TrashAndRestoreOneNote(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const std::string root = make_vault("trash");
  std::vector<std::string> folders;
  // Fills folders of 10,000 until `total` is reached: 1,000 gives f0 alone with 1,000 notes,
  // 100,000 gives f0 to f9.
  for (int done = 0, f = 0; done < total; done += 10'000, ++f) {
    folders.push_back("f" + std::to_string(f));
    write_notes(root + "/" + folders.back(), std::min(10'000, total - done), done);
  }
  auto store = open_observed(root, folders);
  auto listed = store->list(std::string_view("f0"));
  if (!listed) std::abort();
  // The id is read once and reused for the whole run, so a restore has to bring the note back
  // under the same id, or the next remove aborts.
  const std::string id = listed->front().object_ref->stable_id;
  for (auto _ : state) {
    auto trashed = store->remove(id);
    if (!trashed) std::abort();
    if (!store->restore(trashed->trash_id)) std::abort();
  }
  store.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_TrashAndRestoreOneNote)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// One note renamed in a vault of `range(0)` tracked notes.
void BM_RenameOneNote(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const std::string root = make_vault("rename");
  std::vector<std::string> folders;
  for (int done = 0, f = 0; done < total; done += 10'000, ++f) {
    folders.push_back("f" + std::to_string(f));
    write_notes(root + "/" + folders.back(), std::min(10'000, total - done), done);
  }
  auto store = open_observed(root, folders);
  auto listed = store->list(std::string_view("f0"));
  if (!listed) std::abort();
  const std::string id = listed->front().object_ref->stable_id;
  bool renamed = false;
  for (auto _ : state) {
    // `listed` is a snapshot from before the loop, so its name stays the original one. Iterations
    // alternate between "renamed.md" and that name, and no rename targets the name the note
    // already has.
    if (!store->rename_document(id, renamed ? listed->front().name : "renamed.md")) std::abort();
    renamed = !renamed;
  }
  store.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_RenameOneNote)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
