// Random sequences of in-app operations (create, save, rename, move,
// duplicate, trash, restore, purge, reorder) mixed with outside changes by
// another process (mv, cp, rm, rewrite), checked after every step against a
// reference model of the tree: the bytes of every file, the identity of
// every document the model knows, and the trash. The seed is printed on
// failure; OSTREL_MODEL_SEED replays one.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "contexts/knowledge-base/tests/structure_test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

constexpr int kSteps = 160;
// The empty string is the vault root, and "a/c" gives "a" a subfolder to count among its children.
// Steps put files only in these folders, and check() looks only here, so a path made elsewhere
// would be missed.
const std::vector<std::string> kFolders = {"", "a", "b", "a/c"};

struct File {
  std::string text;
  std::optional<std::string> id;  // none until the store has been seen to issue one
};

// What a restore must bring back. The id is not optional as in File, because trash() takes only
// files whose identity is known.
struct Trashed {
  std::string trash_id, path, text, id;
};

// Predicts the name the store gives a duplicate. The suffix goes before the last dot, and a dot in
// first place starts no extension. If "n4.md" is copied while "n4（副本）.md" is taken, the loop
// starts at 2 and gives "n4（副本 2）.md".
std::string copy_name(const std::set<std::string>& taken, const std::string& leaf) {
  const auto dot = leaf.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? leaf.substr(0, dot) : leaf;
  const std::string ext = split ? leaf.substr(dot) : "";
  std::string candidate = stem + "（副本）" + ext;
  for (int n = 2; taken.contains(candidate); ++n)
    candidate = stem + "（副本 " + std::to_string(n) + "）" + ext;
  return candidate;
}

class Model {
 public:
  Model(const TempDir& dir, DocumentStore& store, std::uint64_t seed)
      : dir_(dir), store_(store), random_(seed) {}

  void step() {
    // Values run from 0 to 12, and create holds two of the thirteen. An operation that finds no
    // suitable file or trash entry returns early and leaves `last` as it was.
    switch (pick(13)) {
      case 0:
      case 1: create(); break;
      case 2: save(); break;
      case 3: rename(); break;
      case 4: move(); break;
      case 5: duplicate(); break;
      case 6: trash(); break;
      case 7: restore(); break;
      case 8: purge(); break;
      case 9: reorder(); break;
      case 10: outside_move(); break;
      case 11: outside_copy(); break;
      case 12: outside_rm_or_rewrite(); break;
      default: break;
    }
    // Runs even when the operation failed, since a fatal assertion returns only from the function
    // it stands in.
    check();
  }

  std::string last;

 private:
  // n must be at least 1: with 0, n - 1 wraps round to the largest size_t. This is why callers
  // test for an empty collection first.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  // Names and texts draw on one counter that is never reset, so a first create gives "n0.md"
  // holding "text 1". A fresh name therefore meets no existing or trashed path, and a fresh text
  // belongs to one file until something copies it.
  std::string fresh_name() { return "n" + std::to_string(counter_++) + ".md"; }
  std::string fresh_text() { return "text " + std::to_string(counter_++) + "\n"; }
  std::string folder() { return kFolders[pick(kFolders.size())]; }
  static std::string join(const std::string& folder, const std::string& leaf) {
    return folder.empty() ? leaf : folder + "/" + leaf;
  }
  static std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  // Leaf names of the files and subfolders directly in the folder: for "a", the path "a/n0.md"
  // gives "n0.md" and "a/c" gives "c". The root is skipped as a child because parent("") is ""
  // again, which would make it its own child.
  std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& [path, file] : files_)
      if (parent(path) == folder) names.insert(path.substr(folder.empty() ? 0 : folder.size() + 1));
    for (const auto& f : kFolders)
      if (!f.empty() && parent(f) == folder)
        names.insert(f.substr(folder.empty() ? 0 : folder.size() + 1));
    return names;
  }
  // A file the store has given an identity.
  std::optional<std::string> known() {
    std::vector<std::string> paths;
    for (const auto& [path, file] : files_)
      if (file.id) paths.push_back(path);
    if (paths.empty()) return std::nullopt;
    return paths[pick(paths.size())];
  }
  std::optional<std::string> any_file() {
    if (files_.empty()) return std::nullopt;
    auto it = files_.begin();
    std::advance(it, static_cast<long>(pick(files_.size())));
    return it->first;
  }

  void create() {
    const std::string path = join(folder(), fresh_name());
    const std::string text = fresh_text();
    last = "create " + path;
    auto receipt = store_.create_with_initial_identity(path, text, true, std::nullopt, std::nullopt,
                                                       std::nullopt);
    ASSERT_TRUE(receipt) << receipt.error().to_json_text();
    files_[path] = File{text, receipt->object_ref.stable_id};
  }
  void save() {
    auto path = known();
    if (!path) return;
    auto& file = files_[*path];
    last = "save " + *path;
    // The write needs the hash of the content it replaces, so it is read just before. The new text
    // is unique, so a file that once shared its content can again be recognised after an outside
    // move.
    auto current = store_.read(*file.id);
    ASSERT_TRUE(current) << current.error().to_json_text();
    const std::string text = fresh_text();
    auto saved = store_.write(*file.id, text, current->hash);
    ASSERT_TRUE(saved) << saved.error().to_json_text();
    ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(saved->value));
    file.text = text;
  }
  void rename() {
    auto path = known();
    if (!path) return;
    const std::string to = join(parent(*path), fresh_name());
    last = "rename " + *path + " -> " + to;
    auto receipt = store_.rename_document(*files_[*path].id, fs::path(to).filename().string());
    ASSERT_TRUE(receipt) << receipt.error().to_json_text();
    ASSERT_EQ(receipt->rel_path, to);
    // References into a std::map survive insertion, so adding the new key does not disturb the old
    // entry being copied. The erase has to come last.
    files_[to] = files_[*path];
    files_.erase(*path);
  }
  void move() {
    auto path = known();
    if (!path) return;
    const std::string dest = folder();
    const std::string to = join(dest, fs::path(*path).filename().string());
    last = "move " + *path + " -> " + dest;
    auto receipt = store_.move_document(*files_[*path].id, dest);
    // A move into the file's own folder is refused like one onto another file. The second case
    // arises through copies: "n0（副本）.md" is moved from "a" to "b", "n0.md" is duplicated again in
    // "a", and that copy is then sent to "b" too.
    if (to == *path || files_.contains(to)) {
      ASSERT_FALSE(receipt);
      EXPECT_EQ(code_of(receipt.error()), "target-exists");
      return;
    }
    ASSERT_TRUE(receipt) << receipt.error().to_json_text();
    files_[to] = files_[*path];
    files_.erase(*path);
  }
  void duplicate() {
    auto path = known();
    if (!path) return;
    const std::string folder_path = parent(*path);
    // Worked out from the model before the store acts, so the store's choice of name is tested and
    // not merely copied.
    const std::string to =
        join(folder_path, copy_name(names_in(folder_path), fs::path(*path).filename().string()));
    last = "duplicate " + *path + " -> " + to;
    auto receipt = store_.duplicate_document(*files_[*path].id);
    ASSERT_TRUE(receipt) << receipt.error().to_json_text();
    ASSERT_EQ(receipt->rel_path, to);
    files_[to] = File{files_[*path].text, receipt->object_ref->stable_id};
    shared_.insert(files_[*path].text);
  }
  void trash() {
    auto path = known();
    if (!path) return;
    last = "trash " + *path;
    auto receipt = store_.remove(*files_[*path].id);
    ASSERT_TRUE(receipt) << receipt.error().to_json_text();
    // The entry is built from files_, so it must be pushed before the erase below.
    trash_.push_back({receipt->trash_id, *path, files_[*path].text, *files_[*path].id});
    files_.erase(*path);
  }
  void restore() {
    if (trash_.empty()) return;
    const std::size_t at = pick(trash_.size());
    const auto entry = trash_[at];
    last = "restore " + entry.path;
    auto receipt = store_.restore(entry.trash_id);
    // The old path can be taken again, for example when a trashed copy's name is given to the next
    // duplicate. The refusal must leave the entry in the trash, so the model keeps it as well.
    if (files_.contains(entry.path)) {
      ASSERT_FALSE(receipt);
      EXPECT_EQ(code_of(receipt.error()), "target-exists");
      return;
    }
    ASSERT_TRUE(receipt) << receipt.error().to_json_text();
    // The original id is put back, so the following check() fails if the store issues a new one.
    files_[entry.path] = File{entry.text, entry.id};
    trash_.erase(trash_.begin() + static_cast<long>(at));
  }
  void purge() {
    if (trash_.empty()) return;
    const std::size_t at = pick(trash_.size());
    last = "purge " + trash_[at].path;
    ASSERT_TRUE(store_.purge(trash_[at].trash_id, false));
    trash_.erase(trash_.begin() + static_cast<long>(at));
  }
  void reorder() {
    const std::string f = folder();
    std::vector<std::string> children;
    // Subfolders are among the names, so they are shuffled together with the files.
    for (const auto& name : names_in(f)) children.push_back(join(f, name));
    std::shuffle(children.begin(), children.end(), random_);
    last = "reorder " + f;
    auto current = store_.read_navigation_order();
    ASSERT_TRUE(current) << current.error().to_json_text();
    auto order = store_.write_navigation_order(f, children, current->revision);
    ASSERT_TRUE(order) << order.error().to_json_text();
    // The requested children keep the requested order in the stored list.
    const auto& stored = order->folders.at(f);
    std::vector<std::string> seen;
    for (const auto& child : stored)
      if (std::find(children.begin(), children.end(), child) != children.end())
        seen.push_back(child);
    EXPECT_EQ(seen, children);
  }
  void outside_move() {
    auto path = any_file();
    if (!path) return;
    const std::string to = join(folder(), fresh_name());
    last = "outside mv " + *path + " -> " + to;
    // The target name is fresh, so this rename never replaces a file.
    as_second_process([&] { fs::rename(dir_ / *path, dir_ / to); });
    files_[to] = files_[*path];
    // A move is recognised by its content; content that more than one
    // tracked path may hold is ambiguous and earns a new identity.
    if (shared_.contains(files_[to].text)) files_[to].id.reset();
    files_.erase(*path);
  }
  void outside_copy() {
    auto path = any_file();
    if (!path) return;
    const std::string to = join(folder(), fresh_name());
    last = "outside cp " + *path + " -> " + to;
    as_second_process([&] { fs::copy_file(dir_ / *path, dir_ / to); });
    // The id stays open until check() reads it from the listing, where it must differ from the
    // source's, which keeps its own.
    files_[to] = File{files_[*path].text, std::nullopt};
    shared_.insert(files_[*path].text);
  }
  void outside_rm_or_rewrite() {
    auto path = any_file();
    if (!path) return;
    if (pick(2) == 0) {
      last = "outside rm " + *path;
      as_second_process([&] { fs::remove(dir_ / *path); });
      // Nothing goes into trash_: a file removed from outside must not add a row to the store's
      // trash.
      files_.erase(*path);
      return;
    }
    const std::string text = fresh_text();
    last = "outside rewrite " + *path;
    as_second_process([&] { write_file(dir_ / *path, text); });
    // The id is kept, because new content at the same path must not change the document's
    // identity.
    files_[*path].text = text;
  }

  // Compares the store's listing, the disk and the model. A missing listing or a differing set of
  // files ends the check at once, since the comparisons after it rely on both.
  void check() {
    std::map<std::string, std::string> ids;  // path -> id, as listed
    for (const auto& f : kFolders) {
      auto listed = store_.list(f.empty() ? std::nullopt : std::optional<std::string_view>(f));
      ASSERT_TRUE(listed) << listed.error().to_json_text();
      for (const auto& node : *listed)
        if (!node.directory && node.object_ref) ids[node.rel_path] = node.object_ref->stable_id;
    }
    std::set<std::string> on_disk;
    for (const auto& f : kFolders)
      for (const auto& entry : fs::directory_iterator(dir_ / f))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
          on_disk.insert(join(f, entry.path().filename().string()));
    std::set<std::string> expected;
    for (const auto& [path, file] : files_) expected.insert(path);
    ASSERT_EQ(on_disk, expected);
    std::set<std::string> distinct;
    for (auto& [path, file] : files_) {
      EXPECT_EQ(read_file(dir_ / path), file.text) << path;
      ASSERT_TRUE(ids.contains(path)) << path;
      // Accepts whatever id the store issued, so the next line can fail only for ids learnt
      // earlier. The uniqueness test below still applies to a new one.
      if (!file.id) file.id = ids[path];  // learnt once issued
      EXPECT_EQ(ids[path], *file.id) << path << " changed identity";
      EXPECT_TRUE(distinct.insert(*file.id).second) << path << " shares an identity";
    }
    auto rows = store_.list_trash();
    ASSERT_TRUE(rows);
    // The trash is compared by count and recoverability only; an entry's text and id are tested
    // once restore() brings it back.
    ASSERT_EQ(rows->size(), trash_.size());
    for (const auto& row : *rows) EXPECT_TRUE(row.recoverable) << row.rel_path;
  }

  // The model owns neither the folder nor the store, so both must outlive it.
  const TempDir& dir_;
  DocumentStore& store_;
  std::mt19937_64 random_;
  std::map<std::string, File> files_;
  std::vector<Trashed> trash_;
  // Texts are never taken out, even when one holder is left, so an outside move of such a file
  // always drops its id and learns it anew.
  std::set<std::string> shared_;  // texts that were ever copied
  int counter_ = 0;
};

TEST(StructureModel, RandomOperationsAndOutsideChangesKeepBytesAndIdentities) {
  std::vector<std::uint64_t> seeds;
  // A given seed replaces both defaults. Otherwise one run repeats the same sequence every time
  // and a second one varies.
  if (const char* fixed = std::getenv("OSTREL_MODEL_SEED")) {
    seeds.push_back(std::strtoull(fixed, nullptr, 10));
  } else {
    seeds = {20261215, std::random_device{}()};
  }
  for (const auto seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (OSTREL_MODEL_SEED to replay)");
    TempDir dir;
    // Made before the store opens and never removed by a step; check() iterates over each of them,
    // and directory_iterator throws on a missing folder.
    for (const auto& f : kFolders) fs::create_directories(dir / f);
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    Model model(dir, *store, seed);
    for (int i = 0; i < kSteps; ++i) {
      model.step();
      // Assertions inside step() do not end this loop by themselves. Stopping here names the step
      // that went wrong, before a model out of line with the vault causes further failures.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
        FAIL() << "step " << i << ": " << model.last;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::kb
