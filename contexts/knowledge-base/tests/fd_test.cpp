/*
 * Checks the descriptor-based file layer of a vault on real temporary directories: binding a root,
 * walking relative names below it, and creating, renaming, listing, reading and removing what the
 * walk reaches. A typical case lays out files with raw system calls, binds a scope on the
 * directory, calls the layer, then compares both the returned error and what is left on disk. Some
 * errors are compared as whole JSON text, so there the code, message, path and key order are all
 * fixed. System faults come from a port object installed for the length of a C++ scope. Two cases
 * need more than one actor: one runs its calls as an unprivileged user, and one races a thread
 * that swaps directories.
 */
#include "contexts/knowledge-base/vault_fs/fd.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
using Code = StoreErrorCode;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits: a directory with st_mode 040700 gives 0700. A failed lstat leaves the zeroed struct
// and yields 0, which none of the expected modes equals.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A root has to be absolute, more than the top of the file system, and a real directory. The link
// row points at a directory that binds when named directly, so its refusal comes from the link
// alone.
TEST(VaultScopeTest, BindRefusesUnboundedAndNonDirectoryRoots) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0755);
  ::symlink((dir / "real").c_str(), (dir / "link").c_str());
  write_file(dir / "file", "x");
  struct Row {
    std::string path;
    std::string json;
  };
  // The last row passes its length of 8 so that the NUL stays inside the string. Built from the
  // bare literal it would end at /tmp/a and test an ordinary missing path instead.
  const std::vector<Row> rows = {
      {"relative/dir",
       R"({"code":"path-escape","message":"a vault root must be a bounded directory","path":"relative/dir"})"},
      {"/", R"({"code":"path-escape","message":"a vault root must be a bounded directory"})"},
      {"//.",
       R"({"code":"path-escape","message":"a vault root must be a bounded directory","path":"."})"},
      {dir / "link", R"({"code":"not-a-directory","message":"cannot open the vault root"})"},
      {dir / "file", R"({"code":"not-a-directory","message":"cannot open the vault root"})"},
      {dir / "missing", R"({"code":"vault-not-found","message":"cannot open the vault root"})"},
      {std::string("/tmp/a\0b", 8),
       R"({"code":"not-a-directory","message":"cannot open the vault root"})"},
  };
  for (const auto& row : rows) {
    auto scope = VaultScope::bind(row.path);
    // Stops on a row that binds, because the next line reads the error, which a successful result
    // does not hold.
    ASSERT_FALSE(scope) << row.path;
    EXPECT_EQ(scope.error().to_json_text(), row.json) << row.path;
  }
  EXPECT_TRUE(VaultScope::bind(dir / "real"));
}

// The refusing walk runs before the creating one: once a/b exists, the walk without creation would
// succeed and the not-found answer could not be seen.
TEST(VaultScopeTest, DescendCreatesPrivateDirectoriesOnlyWhenAsked) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  auto missing = scope.descend_to_parent("a/b/c.md", false);
  ASSERT_FALSE(missing);
  // The error names the whole requested path, not the first directory that was missing.
  EXPECT_EQ(missing.error().to_json_text(),
            R"({"code":"not-found","message":"path not found","path":"a/b/c.md"})");

  auto parent = scope.descend_to_parent("a/b/c.md", true);
  ASSERT_TRUE(parent);
  // The walk splits off the last name and hands it back next to the open parent, so the caller can
  // act on the leaf relative to that descriptor.
  EXPECT_EQ(parent->leaf, "c.md");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  // The exclusive create succeeds, which shows that the walk made the directories but left the
  // leaf alone. The third argument is the path for error reports; the operation itself uses the
  // descriptor and the leaf name.
  ASSERT_TRUE(create_leaf_exclusive(parent->dir, "c.md", "a/b/c.md"));
  EXPECT_EQ(read_file(dir / "a/b/c.md"), "");
  EXPECT_EQ(mode_of(dir / "a/b/c.md"), 0600u);

  // A single name has no directory to walk through, so its parent is the root itself and nothing
  // has to be created. That top.md does not exist is no error, since the leaf is not looked up
  // here.
  auto one = scope.descend_to_parent("top.md", false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->leaf, "top.md");
  // An empty relative path stands for the root, confirmed by finding directory a directly below
  // the result.
  auto root = scope.descend_to_dir("");
  ASSERT_TRUE(root);
  EXPECT_TRUE(stat_leaf(*root, "a", "a")->is_dir);
}

TEST(VaultScopeTest, WalkRefusesLinksAndFilesOnTheWay) {
  TempDir dir, outside;
  ::mkdir((outside / "d").c_str(), 0755);
  ::symlink(outside.path().c_str(), (dir / "link").c_str());
  ::mkdir((dir / "real").c_str(), 0755);
  ::symlink(outside.path().c_str(), (dir / "real/inner").c_str());
  write_file(dir / "x", "file");
  auto scope = bind_or_die(dir.path());
  // A link anywhere on a walk of several names, even before a name that is
  // missing, is refused as a link and never answered as not found.
  for (const char* rel : {"link/d", "x", "x/y", "link/missing", "real/inner/d", "real/x/../d"}) {
    auto walked = scope.descend_to_dir(rel);
    ASSERT_FALSE(walked) << rel;
    EXPECT_EQ(walked.error().code(), Code::PathEscape) << rel;
    // The reported path is the one the caller asked for, whichever name on the way caused the
    // refusal.
    EXPECT_EQ(walked.error().path(), std::optional<std::string>(rel));
  }
  // With creation, a link on the way is refused too, and nothing is made beyond it.
  auto created = scope.descend_to_parent("link/new/f.md", true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code(), Code::PathEscape);
  // Looks at the far side of the link: d was made during setup, so a walk that had followed the
  // link would show up as an extra entry, new.
  EXPECT_EQ(names_in(outside.path()), (std::set<std::string>{"d"}));
}

// A name counts as taken even when it is a link to nothing. An open that followed the dangling
// link would create a file called nowhere and report success, so the refusal has to concern the
// name and not its target.
TEST(FdOpsTest, ExclusiveOperationsNeverTouchATakenName) {
  TempDir dir;
  write_file(dir / "taken", "keep");
  ::symlink("nowhere", (dir / "dangling").c_str());
  write_file(dir / "src", "moving");
  auto scope = bind_or_die(dir.path());
  const auto& root = scope.root();

  for (const char* name : {"taken", "dangling"}) {
    auto made = create_leaf_exclusive(root, name, name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), Code::TargetExists);
  }
  EXPECT_EQ(make_dir(root, "taken", "taken").error().code(), Code::TargetExists);
  // The arguments are source directory and name, target directory and name, then the path used in
  // errors.
  EXPECT_EQ(rename_exclusive(root, "src", root, "taken", "taken").error().code(),
            Code::TargetExists);
  EXPECT_EQ(read_file(dir / "taken"), "keep");
  EXPECT_EQ(read_link_target(root, "dangling"), std::optional<std::string>("nowhere"));

  // The plain rename replaces an existing target, unlike the exclusive one. It also proves that
  // the refused rename above left src in place, as there would be nothing to move otherwise.
  ASSERT_TRUE(rename_leaf(root, "src", "taken", "taken"));
  EXPECT_EQ(read_file(dir / "taken"), "moving");
  // The length of 3 keeps the NUL inside the name. Cut at the NUL it would read a, a free name,
  // and the create would succeed on something the caller never asked for.
  EXPECT_EQ(create_leaf_exclusive(root, std::string("a\0b", 3), "a").error().message(),
            kInvalidName);
}

// EINVAL is what renameat2 answers when the file system does not support the requested flag. The
// fallback gives the target a hard link, which fails if the name exists, and so keeps the promise
// not to overwrite.
TEST(FdOpsTest, ExclusiveRenameFallsBackToLinkWhereTheFileSystemLacksIt) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  ::mkdir((dir / "d").c_str(), 0700);
  auto scope = bind_or_die(dir.path());
  // Installed after the scope is bound, so the injected fault concerns the renames below and not
  // the setup.
  FaultPort no_exclusive(Call::RenameAt2, 1, EINVAL, true);
  ScopedSysPort installed(no_exclusive);
  EXPECT_EQ(rename_exclusive(scope.root(), "a", scope.root(), "b", "b").error().code(),
            Code::TargetExists);
  ASSERT_TRUE(rename_exclusive(scope.root(), "a", scope.root(), "c", "c"));
  // Linking alone would leave the file under both names. That a is gone shows the fallback also
  // removed the source name.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"b", "c", "d"}));
  EXPECT_EQ(read_file(dir / "c"), "A");
  // Directories cannot be linked: the fallback refuses them.
  auto dir_moved = rename_exclusive(scope.root(), "d", scope.root(), "e", "e");
  ASSERT_FALSE(dir_moved);
  EXPECT_EQ(dir_moved.error().message(), "cannot rename");
  EXPECT_TRUE(names_in(dir.path()).contains("d"));
}

// Four names are on disk but three rows come back: the byte 0xff never occurs in UTF-8, so that
// entry is dropped without failing the listing.
TEST(FdReadTest, ListingSkipsNonUtf8AndEnforcesItsRowLimit) {
  TempDir dir;
  write_file(dir / "a.md", "aaa");
  ::mkdir((dir / "sub").c_str(), 0700);
  ::symlink("a.md", (dir / "ln").c_str());
  write_file(dir / "bad\xff", "x");
  auto scope = bind_or_die(dir.path());
  auto rows = read_dir_entries(scope.root(), "");
  ASSERT_TRUE(rows);
  std::map<std::string, LeafStat> by_name;
  // The order of directory entries is up to the file system, so the rows are looked up by name.
  for (auto& row : *rows) by_name[row.name] = row.stat;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["a.md"].byte_size, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(by_name["a.md"].is_file);
  EXPECT_TRUE(by_name["a.md"].modified_ms.has_value());
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_FALSE(by_name["sub"].byte_size.has_value());
  // The link is described as itself, not as the a.md it points to.
  EXPECT_TRUE(by_name["ln"].is_symlink);

  // The limit is inclusive, and a skipped name does not count towards it: four entries on disk
  // pass a limit of 3, since three of them become rows. With a limit of 2 the call fails instead
  // of returning a shortened list.
  EXPECT_TRUE(read_dir_entries_limited(scope.root(), "", 3));
  auto over = read_dir_entries_limited(scope.root(), "", 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the directory has too many entries");
}

TEST(FdReadTest, StatTimesAndLinkTargets) {
  TempDir dir;
  write_file(dir / "old", "x");
  // Access and modification time are both set to five seconds before 1970. Milliseconds are
  // unsigned here, so such a time is reported as absent and not wrapped to a huge number.
  const struct timespec before_epoch[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), before_epoch, AT_SYMLINK_NOFOLLOW), 0);
  ::symlink(std::string(1023, 'a').c_str(), (dir / "l1023").c_str());
  ::symlink(std::string(1024, 'a').c_str(), (dir / "l1024").c_str());
  auto scope = bind_or_die(dir.path());
  EXPECT_FALSE(stat_leaf(scope.root(), "old", "old")->modified_ms.has_value());
  // A target of 1023 bytes is the longest of the two returned. At 1024 the answer is empty, so a
  // caller never takes a cut-off target for the real one.
  EXPECT_EQ(read_link_target(scope.root(), "l1023")->size(), 1023u);
  EXPECT_FALSE(read_link_target(scope.root(), "l1024"));
  // A regular file has no target, and that is answered with an empty optional.
  EXPECT_FALSE(read_link_target(scope.root(), "old"));
  // Part milliseconds are cut off, not rounded: 1 * 1000 + 999999999 / 1000000 is 1999, where
  // rounding would give 2000.
  EXPECT_EQ(timespec_millis(1, 999'999'999), std::optional<std::uint64_t>(1999));
  // A tenth of INT64_MAX times 1000 is a hundred times INT64_MAX, beyond 64 bits even unsigned, so
  // the conversion gives nothing.
  EXPECT_FALSE(timespec_millis(INT64_MAX / 10, 0));

  EXPECT_EQ((InodeId{16777220, 81234}).to_json().dump(), R"({"dev":16777220,"ino":81234})");
  // The object form accepts its keys in any order and ignores unknown ones.
  EXPECT_EQ(InodeId::from_json(core::Json::parse(R"({"ino":2,"x":0,"dev":1})")),
            std::optional<InodeId>(InodeId{1, 2}));
  // A two-element array is read as well, device first and inode second. A missing field or a
  // negative number below gives no id.
  EXPECT_EQ(InodeId::from_json(core::Json::parse("[3,4]")), std::optional<InodeId>(InodeId{3, 4}));
  EXPECT_FALSE(InodeId::from_json(core::Json::parse(R"({"dev":1})")));
  EXPECT_FALSE(InodeId::from_json(core::Json::parse("[1,-2]")));
}

// The removal works from a listing, and the listing leaves out names that are not UTF-8. Such a
// name stays behind, the directory is then not empty, and the final removal of t fails with an
// error.
TEST(FdOpsTest, RemoveTreeStopsAtNamesItCannotList) {
  TempDir dir;
  ::mkdir((dir / "t").c_str(), 0700);
  ::mkdir((dir / "t/s").c_str(), 0700);
  write_file(dir / "t/s/f", "x");
  ::symlink("/etc/passwd", (dir / "t/l").c_str());
  write_file(dir / "t/bad\xff", "x");
  auto scope = bind_or_die(dir.path());
  auto t = open_dir_at(scope.root(), "t", "t");
  ASSERT_TRUE(t);
  auto removed = remove_tree(std::move(*t), scope.root(), "t", "t");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "cannot remove the directory");
  // Everything that could be listed is gone, including the nested s/f and the link l. The link was
  // unlinked as a name, so its target is still readable below.
  EXPECT_EQ(names_in(dir / "t"), (std::set<std::string>{"bad\xff"}));
  EXPECT_EQ(read_file("/etc/passwd").empty(), false);

  // Too deep: a directory 64 levels below the removed one is refused.
  std::string path = dir / "deep";
  ::mkdir(path.c_str(), 0700);
  // Adds 64 directories inside deep, so the innermost one sits exactly at the first refused level.
  for (int i = 0; i < 64; ++i) {
    path += "/d";
    ::mkdir(path.c_str(), 0700);
  }
  auto deep = open_dir_at(scope.root(), "deep", "deep");
  auto refused = remove_tree(std::move(*deep), scope.root(), "deep", "deep");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the directory is nested too deeply to remove");

  ::mkdir((dir / "stage").c_str(), 0700);
  write_file(dir / "stage/a", "x");
  ::mkdir((dir / "stage/n").c_str(), 0700);
  // This removal is meant for flat directories, so a nested one makes it fail instead of
  // descending.
  EXPECT_EQ(remove_shallow_dir(scope.root(), "stage", "stage").error().message(),
            "the directory to roll back holds a nested directory");
  ::rmdir((dir / "stage/n").c_str());
  write_file(dir / "stage/b", "y");
  EXPECT_TRUE(remove_shallow_dir(scope.root(), "stage", "stage"));
  EXPECT_FALSE(names_in(dir.path()).contains("stage"));
}

// The scope remembers which directory it opened. Renaming that directory away and making a new one
// under the old path keeps the text of the path but changes the identity. The old directory still
// exists under moved, so its inode number cannot be reused for the new one.
TEST(VaultScopeTest, SameRootFollowsTheDirectoryNotThePath) {
  TempDir dir;
  const std::string vault = dir / "v";
  ::mkdir(vault.c_str(), 0700);
  auto scope = bind_or_die(vault);
  EXPECT_TRUE(*scope.is_same_root(vault));
  ASSERT_EQ(::rename(vault.c_str(), (dir / "moved").c_str()), 0);
  ::mkdir(vault.c_str(), 0700);
  EXPECT_FALSE(*scope.is_same_root(vault));
  ::rmdir(vault.c_str());
  ::symlink((dir / "moved").c_str(), vault.c_str());
  // The link resolves to the very directory that was bound, yet it is refused with an error and
  // not answered with true or false.
  EXPECT_EQ(scope.is_same_root(vault).error().code(), Code::NotADirectory);
  ::unlink(vault.c_str());
  ASSERT_EQ(::rename((dir / "moved").c_str(), vault.c_str()), 0);
  EXPECT_TRUE(*scope.is_same_root(vault));
}

// Each round interrupts one kind of call and then runs all three operations, so the operation that
// makes that call has to absorb the EINTR by itself.
TEST(FdOpsTest, InterruptedCallsAreRetried) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  for (Call call : {Call::OpenAt, Call::MkdirAt, Call::RenameAt2}) {
    FaultPort interrupted(call, 1, EINTR);
    ScopedSysPort installed(interrupted);
    // The call name keeps rounds apart: every round leaves a renamed directory behind, and a
    // shared name would collide with it in the next round.
    const std::string name = std::string("n-") + call_name(call);
    ASSERT_TRUE(make_dir(scope.root(), name, name)) << call_name(call);
    ASSERT_TRUE(rename_exclusive(scope.root(), name, scope.root(), name + "-r", name))
        << call_name(call);
    ASSERT_TRUE(open_dir_at(scope.root(), name + "-r", name)) << call_name(call);
    // Without this the case could pass although the injected fault was never met.
    EXPECT_EQ(interrupted.hits(), 1) << call_name(call);
  }
}

// Permission cases run as nobody: CI is root, and root never meets EACCES.
TEST(FdPermissionTest, RefusalsOfTheSystemAreNamed) {
  TempDir dir;
  const std::string base = world_searchable(dir);
  ::mkdir((dir / "locked").c_str(), 0700);
  write_file(dir / "locked/x", "secret");
  ::mkdir((dir / "open").c_str(), 0755);
  write_file(dir / "open/private.md", "root only", 0600);
  // The lambda hands back nothing but text, so each step appends its success word or its error,
  // and one comparison outside covers all four.
  const std::string out = as_nobody([&] {
    std::string text;
    auto bound = VaultScope::bind(dir / "locked");
    text += bound ? "bound" : bound.error().to_json_text();
    text += "\n";
    auto scope = VaultScope::bind(base);
    if (!scope) return text + "no scope";
    // The refusal to enter locked is reported as path-escape, not as permission-denied: the walk
    // could not establish what lies behind that name.
    auto walked = scope->descend_to_parent("locked/x", false);
    text += walked ? "walked" : walked.error().to_json_text();
    text += "\n";
    auto open = scope->descend_to_dir("open");
    // Mode 0755 lets other users enter the directory but not add names to it, so the walk succeeds
    // and the create is what fails.
    auto created = create_leaf_exclusive(*open, "new.md", "open/new.md");
    text += created ? "created" : created.error().to_json_text();
    text += "\n";
    auto read = open_leaf_read_flags(*open, "private.md", "open/private.md", 0);
    text += read ? "read" : read.error().to_json_text();
    return text;
  });
  EXPECT_EQ(
      out,
      R"({"code":"permission-denied","message":"cannot open the vault root"})"
      "\n"
      R"({"code":"path-escape","message":"resolved path escapes the vault root","path":"locked/x"})"
      "\n"
      R"({"code":"permission-denied","message":"permission denied","path":"open/new.md"})"
      "\n"
      R"({"code":"permission-denied","message":"permission denied","path":"open/private.md"})");
}

// A file below a folder is opened in one call where the kernel can walk to
// it; every path must get the answer the walk of one name at a time gives
// (the base port, which has no one-call open): links and files on the way
// refused, a missing name anywhere absent, the file's own bytes otherwise.
TEST(VaultScopeTest, OneCallOpenAnswersAsTheWalk) {
  TempDir dir, outside;
  ::mkdir((dir / "d").c_str(), 0755);
  ::mkdir((dir / "d/e").c_str(), 0755);
  write_file(dir / "d/e/f.md", "deep");
  write_file(dir / "d/x", "file");
  write_file(outside / "f.md", "OUTSIDE");
  ::symlink(outside.path().c_str(), (dir / "d/link").c_str());
  ::symlink((dir / "d/e/f.md").c_str(), (dir / "d/e/leaf-link.md").c_str());
  ::mkfifo((dir / "d/fifo").c_str(), 0600);
  auto scope = bind_or_die(dir.path());
  // One comparable value for every result. A true ok with empty bytes means the file does not
  // exist, which differs from a refusal, where code and path are filled.
  struct Answer {
    bool ok = false;
    std::optional<std::string> bytes;
    Code code{};
    std::optional<std::string> path;
    bool operator==(const Answer&) const = default;
  };
  const auto answer = [&](std::string_view rel) {
    auto read = read_at(scope, rel, 1024);
    if (!read) return Answer{false, std::nullopt, read.error().code(), read.error().path()};
    return Answer{true, *read, {}, {}};
  };
  struct Case {
    const char* rel;
    bool ok;
    std::optional<std::string> bytes;
  };
  // The link leaf-link.md points inside the vault and is refused all the same. The fifo has no
  // writer, so a plain blocking read-only open of it would hang the test.
  const Case cases[] = {
      {"d/e/f.md", true, "deep"},
      {"d/e/missing.md", true, std::nullopt},
      {"d/gone/f.md", true, std::nullopt},
      {"d/link/f.md", false, std::nullopt},
      {"d/e/leaf-link.md", false, std::nullopt},
      {"d/x/f.md", false, std::nullopt},
      {"d/e/../e/f.md", false, std::nullopt},
      {"d/fifo", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const Answer one_call = answer(c.rel);
    SysPort walk_only;
    Answer walked;
    {
      ScopedSysPort installed(walk_only);
      walked = answer(c.rel);
    }
    // Agreement alone would also hold if both ways gave the same wrong answer, so the next two
    // checks pin the expected result itself.
    EXPECT_EQ(one_call, walked);
    EXPECT_EQ(one_call.ok, c.ok);
    EXPECT_EQ(one_call.bytes, c.bytes);
  }
}

// A thread keeps swapping a directory of the vault with a link to a folder
// outside it; no walk may ever read or create anything outside.
TEST(VaultScopeTest, SwappedInSymlinkNeverLetsAWalkEscape) {
  TempDir vault, outside;
  ::mkdir((vault / "a").c_str(), 0700);
  // Both folders hold the same file name with different content, so the bytes read tell which
  // folder was reached.
  write_file(vault / "a/secret", "INSIDE");
  write_file(outside / "secret", "OUTSIDE");
  ::symlink(outside.path().c_str(), (vault / "b").c_str());
  auto scope = bind_or_die(vault.path());
  SelfWriteSuppressor suppressor;

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // The exchange is a single atomic step, so a exists at every moment, as the directory or as
      // the link. Two ordinary renames would leave gaps in which a is missing.
      if (::renameat2(AT_FDCWD, (vault / "a").c_str(), AT_FDCWD, (vault / "b").c_str(),
                      RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  int inside_reads = 0;
  // At least 1000 rounds, and on until the swapper has run and a read landed
  // inside: a loaded machine may not schedule the swapper for many rounds.
  const auto hang_bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 1000 || ((swaps.load() == 0 || inside_reads == 0) &&
                               std::chrono::steady_clock::now() < hang_bound);
       ++i) {
    // A refused walk is a normal outcome while a is the link, so failures are passed over and only
    // successful reads are checked.
    if (auto parent = scope.descend_to_parent("a/secret", false)) {
      if (auto bytes = read_leaf_bytes(parent->dir, "secret", "a/secret")) {
        ASSERT_EQ(text_of(*bytes), "INSIDE");
        ++inside_reads;
      }
    }
    // Every round uses a new name, so an earlier round's file cannot make the create fail.
    if (auto parent = scope.descend_to_parent("a/n" + std::to_string(i), true)) {
      (void)create_in_dir_bound(parent->dir, "n" + std::to_string(i), bytes_of("x"), "a/n",
                                suppressor);
    }
    (void)scope.descend_to_parent("a/sub/deeper/f", true);
  }
  // Has to come before the join, as the thread runs until it sees the flag.
  stop = true;
  swapper.join();
  // These two checks rule out an empty pass in which the threads never overlapped or every walk
  // was refused.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(inside_reads, 0);
  // Any n file or sub directory created through the link would be listed here.
  EXPECT_EQ(names_in(outside.path()), (std::set<std::string>{"secret"}));
  EXPECT_EQ(read_file(outside / "secret"), "OUTSIDE");
}

}  // namespace
}  // namespace ostrel::kb
