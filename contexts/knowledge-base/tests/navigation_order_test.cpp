// The navigation order: strict file form, validation, the revision check,
// the merge of one folder's children, and the lock held by another process.
#include <signal.h>
#include <sys/wait.h>

#include "contexts/knowledge-base/store/navigation_order.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

using Navigation = StructureTest;

// Checks how a wanted order of children is merged into a stored one, and how the store keeps the
// result in .ostrel/navigation-order.json. A write passes a folder, its children and the revision
// last seen; success returns a new revision that the next write must present, and an empty
// revision stands for no file yet. The tests chain writes this way, feed in malformed files, and
// let a child process hold the lock to see what a write and a document move do meanwhile.
TEST(NavigationMerge, RequestedChildrenTakeTheStoredPlacesTheyName) {
  struct Case {
    std::vector<std::string> stored, requested, merged;
  };
  // In the first case a and c hold places 0 and 2; these are refilled in the requested order, c
  // then a, while b and d stay put. Names not stored before, such as x, go to the end, and an
  // empty request keeps the stored order.
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, {"c", "a"}, {"c", "b", "a", "d"}},
      {{"a", "b"}, {"b", "a", "x"}, {"b", "a", "x"}},
      {{}, {"x", "y"}, {"x", "y"}},
      {{"a", "b"}, {}, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_children(c.stored, c.requested), c.merged);
}

TEST_F(Navigation, AFreshVaultReadsEmptyAndTheFirstWriteSetsARevision) {
  auto empty = store_->read_navigation_order();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json().dump(), R"({"version":1,"revision":"","folders":{}})");
  // Reading must not create the private folder; this has to be checked before the first document
  // is created.
  EXPECT_FALSE(exists(".ostrel"));
  create("a.md");
  create("b.md");
  auto first = store_->write_navigation_order("", {"b.md", "a.md"}, "");
  ASSERT_TRUE(first) << first.error().to_json_text();
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(first->revision.size(), 36u);
  const std::string saved = read_file(dir_ / ".ostrel/navigation-order.json");
  EXPECT_EQ(saved, R"({"version":1,"revision":")" + first->revision +
                       R"(","folders":{"":["b.md","a.md"]}})");
  // The empty revision was right for the first write but no longer matches the saved one, so the
  // file must stay as it was.
  auto stale = store_->write_navigation_order("", {"a.md", "b.md"}, "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), kNavigationStale);
  EXPECT_EQ(read_file(dir_ / ".ostrel/navigation-order.json"), saved);
  // Naming no children keeps the order, yet the write still counts and yields a new revision.
  auto same = store_->write_navigation_order("", {}, first->revision);
  ASSERT_TRUE(same);
  EXPECT_NE(same->revision, first->revision);
  EXPECT_EQ(same->folders.at(""), (std::vector<std::string>{"b.md", "a.md"}));
  auto fresh = store_->write_navigation_order("sub", {}, same->revision);
  EXPECT_FALSE(fresh);  // no such folder to list
  mkdir("sub");
  // The failed write did not use up the revision, so the same one works once the folder exists.
  fresh = store_->write_navigation_order("sub", {}, same->revision);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->folders.at("sub").empty());
}

TEST_F(Navigation, WritesNamingOtherThanTheFolderEntriesAreRefused) {
  create("a.md");
  // The document is removed again so that its name is a proper sibling with no entry behind it.
  // That is reported as a changed folder, unlike a path from another folder or a repeated name.
  const auto gone = create("gone.md");
  ASSERT_TRUE(store_->remove(gone));
  create("d/x.md");
  struct Case {
    std::string folder;
    std::vector<std::string> children;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"", {"d/x.md"}, "invalid navigation siblings"},
      {"", {"a.md", "a.md"}, "invalid navigation siblings"},
      {"", {"gone.md"}, kNavigationFolderChanged},
      {"", {".ostrel"}, kAppPrivate},
      {"d", {"a.md"}, "invalid navigation siblings"},
  };
  for (const auto& c : cases) {
    // The empty revision stays valid through the loop because no case gets as far as writing a
    // file.
    auto refused = store_->write_navigation_order(c.folder, c.children, "");
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_FALSE(exists(".ostrel/navigation-order.json"));
}

TEST_F(Navigation, EveryMalformedFileFailsEveryRead) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Text of the wrong shape, including repeated keys, trailing text and a negative version, is
  // reported as invalid JSON. Text that decodes but holds a value out of range, such as version 2
  // or a 65-character revision, gets the shorter message. The oversized file is all spaces, so its
  // message shows that the size is checked before parsing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":1,"revision":"","folders":{},"extra":1})", "invalid navigation order JSON"},
      {R"({"version":1,"revision":""})", "invalid navigation order JSON"},
      {R"({"version":2,"revision":"","folders":{}})", "invalid navigation order"},
      {R"({"version":1,"revision":"","revision":"","folders":{}})",
       "invalid navigation order JSON"},
      {R"({"version":1,"revision":"","folders":{"":["a"],"":["b"]}})",
       "invalid navigation order JSON"},
      {R"({"version":1,"revision":"","folders":{}} x)", "invalid navigation order JSON"},
      {R"({"version":1,"revision":"","folders":{"":[1]}})", "invalid navigation order JSON"},
      {R"({"version":-1,"revision":"","folders":{}})", "invalid navigation order JSON"},
      {R"({"version":1,"revision":")" + std::string(65, 'r') + R"(","folders":{}})",
       "invalid navigation order"},
      {R"({"version":1,"revision":")" + id + R"(","folders":{"a":["b/c"]}})",
       "invalid navigation siblings"},
      {std::string(kNavigationOrderMaxBytes + 1, ' '), "navigation order too large"},
  };
  mkdir(".ostrel");
  for (const auto& [text, message] : cases) {
    write_file(dir_ / ".ostrel/navigation-order.json", text);
    auto read = store_->read_navigation_order();
    ASSERT_FALSE(read) << text.substr(0, 80);
    EXPECT_EQ(read.error().message(), message) << text.substr(0, 80);
    EXPECT_EQ(code_of(read.error()), "config-corrupt");
  }
  fs::remove(dir_ / ".ostrel/navigation-order.json");
  // A directory in the file's place is an error of its own and is not read as a missing order.
  mkdir(".ostrel/navigation-order.json");
  EXPECT_EQ(store_->read_navigation_order().error().message(), "navigation order is not a file");
}

// Holds the lock file with flock(1), in a process group of its own that
// the destructor ends.
class OutsideHolder {
 public:
  // The child's output goes into the pipe, and flock runs the echo only once it has the lock, so
  // reading "held" proves that the lock is taken. With -n a failed attempt ends at once; the pipe
  // then closes and the read returns short.
  explicit OutsideHolder(const std::string& lock_path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("flock", "flock", "-n", "-o", lock_path.c_str(), "-c", "echo held; exec sleep 60",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Zero-filled and longer than the five bytes read, so the text is always terminated.
    char line[8] = {};
    held_ = ::read(fds[0], line, 5) == 5 && std::string(line) == "held\n";
    ::close(fds[0]);
  }
  ~OutsideHolder() {
    // Without a child pid_ is -1, and the negation below would send the signal to process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    // Killing the whole group ends the sleeping command along with flock; waiting then makes sure
    // that flock is gone, and its lock with it, before the scope is left.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would kill and wait for the same process group a second time.
  OutsideHolder(const OutsideHolder&) = delete;
  OutsideHolder& operator=(const OutsideHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(Navigation, ALockHeldByAnotherProcessIsBusyAtOnce) {
  const auto id = create("a.md");
  mkdir("d");
  auto order = store_->write_navigation_order("", {"a.md"}, "");
  ASSERT_TRUE(order);
  const std::string before = read_file(dir_ / ".ostrel/navigation-order.json");
  {
    // The inner scope decides how long the lock is held: it is free again at the closing brace.
    OutsideHolder holder(dir_ / ".ostrel/navigation-order.lock");
    ASSERT_TRUE(holder.held());
    auto busy = store_->write_navigation_order("", {"a.md"}, order->revision);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), kNavigationBusy);
    // The move itself succeeds although the order cannot be updated; the failure comes back as a
    // notice in the result.
    auto moved = store_->move_document(id, "d");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->properties_notice,
              "文件已移动或改名，但自定义排序更新失败：" + std::string(kNavigationBusy));
  }
  EXPECT_EQ(read_file(dir_ / ".ostrel/navigation-order.json"), before);
  // The order file was not touched while the lock was held, so the earlier revision is still
  // current, and the document is now listed under its new folder.
  EXPECT_TRUE(store_->write_navigation_order("d", {"d/a.md"}, order->revision));
}

}  // namespace
}  // namespace ostrel::kb
