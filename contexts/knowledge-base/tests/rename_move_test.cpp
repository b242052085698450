// Rename and move of documents and folders on a real vault: identities
// follow, refusals change nothing, the navigation order follows and the
// bookkeeping failures become the receipt's notice.
#include <cstring>

#include "contexts/knowledge-base/store/navigation_order.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;

// Fails every exclusive create of a name holding `part`.
class CreateFaultPort : public SysPort {
 public:
  explicit CreateFaultPort(std::string part) : part_(std::move(part)) {}
  int openat(int d, const char* n, int f, mode_t m) override {
    // Only opens that would create are failed, so reading an existing file of that name still
    // works. The substring match also catches longer names built around `part`.
    if ((f & O_CREAT) && std::strstr(n, part_.c_str())) {
      // Callers of openat learn the reason from errno, so it has to be set before -1 is returned.
      errno = EIO;
      return -1;
    }
    return SysPort::openat(d, n, f, m);
  }

 private:
  std::string part_;
};

using RenameMove = StructureTest;

// The receipt is checked against the disk, then the identity is looked up again through a reopened
// store.
TEST_F(RenameMove, ADocumentRenameKeepsItsIdentityAndAnswersTheNewHint) {
  const auto id = create("notes/a.md", "alpha");
  auto receipt = store_->rename_document(id, "b.md");
  ASSERT_TRUE(receipt) << receipt.error().to_json_text();
  EXPECT_EQ(receipt->previous_rel_path, "notes/a.md");
  EXPECT_EQ(receipt->rel_path, "notes/b.md");
  ASSERT_TRUE(receipt->object_ref);
  EXPECT_EQ(receipt->object_ref->stable_id, id);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "notes/b.md").c_str(), &st), 0);
  // The hint is the modification time in whole milliseconds, a colon and the size in bytes.
  // 1700000000 s and 123456789 ns would give "1700000000123:5", where 5 is the length of "alpha".
  EXPECT_EQ(receipt->object_ref->revision_hint,
            std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000) + ":5");
  EXPECT_EQ(read_file(dir_ / "notes/b.md"), "alpha");
  EXPECT_FALSE(exists("notes/a.md"));
  const auto json = receipt->to_json();
  // This pins the position of the member as well as its presence: the outcome has to be written
  // first.
  EXPECT_EQ(json.begin().key(), "outcome");
  EXPECT_EQ(json["outcome"], "renamed");
  EXPECT_FALSE(json.contains("propertiesNotice"));
  // After reopening, the path can only come from what was stored in the vault, not from the memory
  // of the store that did the rename.
  reopen();
  EXPECT_EQ(path_of(id), "notes/b.md");
}

TEST_F(RenameMove, RefusalsLeaveTheTreeAndIdentitiesAsTheyWere) {
  const auto a = create("a.md", "A");
  const auto b = create("b.md", "B");
  create("dir/inner.md", "I");
  mkdir("dir/sub");
  // A null code means that only the refusal itself is checked, and an absent message leaves the
  // wording open.
  struct Case {
    const char* what;
    // Held as a function so that an operation runs inside the loop, after the checks of the case
    // before it.
    std::function<StoreStatus()> op;
    const char* code;
    std::optional<std::string_view> message;
  };
  const std::vector<Case> cases = {
      {"onto an existing name", [&] { return status_of(store_->rename_document(a, "b.md")); },
       "target-exists", std::string_view("target already exists")},
      {"a name with a slash", [&] { return status_of(store_->rename_document(a, "x/y.md")); },
       nullptr, std::nullopt},
      {"onto the manifest",
       [&] { return status_of(store_->rename_document(a, ".ostrel-properties.json")); },
       "protected", kAppPrivate},
      {"into .ostrel", [&] { return status_of(store_->move_document(a, ".ostrel")); }, "protected",
       kAppPrivate},
      {"into a missing folder", [&] { return status_of(store_->move_document(a, "nowhere")); },
       "not-found", std::nullopt},
      {"a folder into itself", [&] { return status_of(store_->move_folder("dir", "dir")); },
       "internal", std::string_view("cannot move a directory into itself")},
      {"a folder below itself", [&] { return status_of(store_->move_folder("dir", "dir/sub")); },
       "internal", std::string_view("cannot move a directory into itself")},
      {"an unknown identity",
       [&] {
         return status_of(store_->rename_document("aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee", "z"));
       },
       "not-found", std::string_view("no document carries this identity")},
  };
  // The cases share one vault. Contents and identities are checked after each of them, so a
  // refusal that did change something is reported under its own name and does not surface in a
  // later case.
  for (const auto& c : cases) {
    auto result = c.op();
    ASSERT_FALSE(result) << c.what;
    if (c.code) {
      EXPECT_EQ(code_of(result.error()), c.code) << c.what;
    }
    if (c.message) {
      EXPECT_EQ(result.error().message(), *c.message) << c.what;
    }
    EXPECT_EQ(read_file(dir_ / "a.md"), "A") << c.what;
    EXPECT_EQ(read_file(dir_ / "b.md"), "B") << c.what;
    EXPECT_TRUE(exists("dir/inner.md")) << c.what;
    EXPECT_EQ(path_of(a), "a.md") << c.what;
    EXPECT_EQ(path_of(b), "b.md") << c.what;
  }
  // "dirb" begins with the text "dir" but is a sibling, so the test for a folder moved into itself
  // has to respect the path separator.
  mkdir("dirb");
  EXPECT_TRUE(store_->move_folder("dir", "dirb"));  // a prefix is not "into itself"
}

// Identities belong to documents, so a folder operation has to rewrite the paths of those below
// it, at depth one and deeper: p/q/two.md becomes r/q/two.md and then dest/r/q/two.md.
TEST_F(RenameMove, FolderRenameAndMoveCarryEveryIdentityInside) {
  const auto top = create("p/one.md", "1");
  const auto deep = create("p/q/two.md", "2");
  mkdir("dest");
  auto renamed = store_->rename_folder("p", "r");
  ASSERT_TRUE(renamed) << renamed.error().to_json_text();
  // A folder has no identity of its own, so its receipt carries none and the JSON shows null.
  EXPECT_FALSE(renamed->object_ref);
  EXPECT_TRUE(renamed->to_json()["objectRef"].is_null());
  EXPECT_EQ(path_of(top), "r/one.md");
  EXPECT_EQ(path_of(deep), "r/q/two.md");
  auto moved = store_->move_folder("r", "dest");
  ASSERT_TRUE(moved) << moved.error().to_json_text();
  EXPECT_EQ(moved->rel_path, "dest/r");
  EXPECT_EQ(moved->to_json().begin().key(), "outcome");
  reopen();
  EXPECT_EQ(path_of(top), "dest/r/one.md");
  EXPECT_EQ(path_of(deep), "dest/r/q/two.md");
  // No target folder means the root of the vault, so only the file name is left of the path.
  auto back = store_->move_document(deep, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rel_path, "two.md");
  EXPECT_EQ(path_of(deep), "two.md");
}

TEST_F(RenameMove, ACheckedRenameRefusesAFileChangedSinceItsSnapshot) {
  const auto id = create("c.md", "first");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "c.md").c_str(), &st), 0);
  // The snapshot holds device and inode, content hash, size and modification time in milliseconds,
  // as they were before the edit.
  FileIdentitySnapshot seen{
      "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
      content_hash(std::string_view("first")), static_cast<std::uint64_t>(st.st_size),
      static_cast<std::uint64_t>(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000)};
  // "edited" has 6 bytes and "first" has 5, so size and hash differ even if both writes fall into
  // the same millisecond.
  write_file(dir_ / "c.md", "edited");
  auto refused = store_->rename_document_checked(id, "d.md", seen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "write-failed");
  EXPECT_EQ(refused.error().message(), "source changed before rename");
  // The refusal has to come before the rename: the old name is still there and the new one was not
  // made.
  EXPECT_TRUE(exists("c.md"));
  EXPECT_FALSE(exists("d.md"));
}

TEST_F(RenameMove, TheNavigationOrderFollowsRenamesAndMoves) {
  create("x/a.md");
  const auto b = create("x/b.md");
  create("x/c.md");
  const auto y = create("y/one.md");
  create("y/deep/two.md");
  mkdir("z");
  // The empty revision stands for "no order written yet". A later write passes the revision it got
  // from the last write or read.
  auto order = store_->write_navigation_order("x", {"x/c.md", "x/b.md", "x/a.md"}, "");
  ASSERT_TRUE(order) << order.error().to_json_text();
  ASSERT_TRUE(store_->write_navigation_order("y", {"y/one.md", "y/deep"}, order->revision));

  // An entry is replaced in place: x/b.md was second and x/bee.md is second.
  ASSERT_TRUE(store_->rename_document(b, "bee.md"));  // keeps its place
  auto read = store_->read_navigation_order();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->folders.at("x"), (std::vector<std::string>{"x/c.md", "x/bee.md", "x/a.md"}));

  // Folder z had no order before the move. It gets one because the moved document has to be listed
  // in its new folder, while y keeps only y/deep.
  ASSERT_TRUE(store_->move_document(y, "z"));  // z gets its entries, the moved one last
  read = store_->read_navigation_order();
  EXPECT_EQ(read->folders.at("y"), (std::vector<std::string>{"y/deep"}));
  EXPECT_EQ(read->folders.at("z"), (std::vector<std::string>{"z/one.md"}));

  // The revision comes from the latest read, because the rename and the move have changed the
  // order since the last explicit write.
  ASSERT_TRUE(store_->write_navigation_order("y/deep", {"y/deep/two.md"}, read->revision));
  ASSERT_TRUE(store_->move_folder("y", "z"));  // keys and children below move too
  read = store_->read_navigation_order();
  // Both kinds of mention move along: the key y becomes z/y, the key y/deep becomes z/y/deep, and
  // the entries under them get the new prefix. In z itself the moved folder is added after
  // z/one.md.
  EXPECT_FALSE(read->folders.contains("y"));
  EXPECT_EQ(read->folders.at("z/y"), (std::vector<std::string>{"z/y/deep"}));
  EXPECT_EQ(read->folders.at("z/y/deep"), (std::vector<std::string>{"z/y/deep/two.md"}));
  EXPECT_EQ(read->folders.at("z"), (std::vector<std::string>{"z/one.md", "z/y"}));
}

// With no order there is nothing to update, so no order file may appear. The lock file shows that
// the move still took the lock before finding that out.
TEST_F(RenameMove, AMoveWithoutAnyOrderWritesNoOrderFileButMakesTheLock) {
  const auto id = create("m.md");
  mkdir("d");
  ASSERT_TRUE(store_->move_document(id, "d"));
  EXPECT_TRUE(exists(".ostrel/navigation-order.lock"));
  EXPECT_FALSE(exists(".ostrel/navigation-order.json"));
}

// Two failures are set up at once: the order cannot be locked and the properties manifest cannot
// be created. The rename still succeeds and reports both in one notice.
TEST_F(RenameMove, FailedBookkeepingBecomesTheNoticeInOrder) {
  const auto id = create("n.md");
  create("o.md");
  ASSERT_TRUE(store_->write_navigation_order("", {"o.md", "n.md"}, ""));
  auto scope = bind_or_die(dir_.path());
  auto held = navigation_lock(scope);  // another open file: its lock excludes ours
  ASSERT_TRUE(held);
  // Declared before the guard that installs it, so the port outlives its use.
  CreateFaultPort port(".ostrel-properties.json");
  ScopedSysPort installed(port);
  auto receipt = store_->rename_document(id, "n2.md");
  ASSERT_TRUE(receipt) << receipt.error().to_json_text();
  ASSERT_TRUE(receipt->properties_notice);
  const std::string notice = *receipt->properties_notice;
  // The text says that the file was moved or renamed but updating the custom order failed.
  // Requiring it at the start fixes the sequence of the two parts.
  EXPECT_TRUE(
      notice.starts_with("文件已移动或改名，但自定义排序更新失败：navigation order busy; retry"))
      << notice;
  // The second part says that the file was renamed but the audit update failed. Since the notice
  // starts with the other part, finding this one anywhere puts it second.
  const auto split = notice.find("；文件已改名，审计更新失败：");
  EXPECT_NE(split, std::string::npos) << notice;
  EXPECT_EQ(receipt->to_json().begin().key(), "outcome");
  EXPECT_TRUE(receipt->to_json().contains("propertiesNotice"));
  // The document has its new name and its identity follows, so neither failure rolled the rename
  // back.
  EXPECT_TRUE(exists("n2.md"));
  EXPECT_EQ(path_of(id), "n2.md");
}

}  // namespace
}  // namespace ostrel::kb
