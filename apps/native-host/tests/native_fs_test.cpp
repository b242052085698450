// The file tools on real trees under a temporary root.
#include "apps/native-host/native_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "apps/native-host/tests/tool_root.hpp"
#include "platform/core/text.hpp"

namespace ostrel::native_host::native_fs {
namespace {

namespace fs = std::filesystem;
using native_host::testing::code_of;
using native_host::testing::put;
using native_host::testing::slurp;
using native_host::testing::TempRoot;

// Calls the tools in this process through execute(), with no host or protocol line between. Each
// helper fills in the payload for one tool, and paths are given relative to the fixture's root.
class NativeFs : public native_host::testing::ToolRoot {
 protected:
  // An empty argument names the root itself.
  std::string abs(const std::string& relative = "") const {
    return relative.empty() ? root_.str() : at(relative).string();
  }

  // An empty `root` stands for the fixture's root, so a test can pass another root to check how it
  // is refused.
  Outcome run(const std::string& tool, Json input, const std::string& root = "") const {
    return execute(
        Json{{"root", root.empty() ? root_.str() : root}, {"toolVersion", tool}, {"input", input}});
  }
  Outcome list(const std::string& dir = "") const { return run("list@1", {{"path", abs(dir)}}); }
  Outcome glob(const std::string& pattern, const std::string& dir = "") const {
    return run("glob@1", {{"path", abs(dir)}, {"pattern", pattern}});
  }
  Outcome grep(const std::string& pattern, const std::string& dir = "") const {
    return run("grep@1", {{"path", abs(dir)}, {"pattern", pattern}});
  }

  // The output lines of a listing result, sorted.
  static std::vector<std::string> lines(const Outcome& outcome) {
    std::vector<std::string> out;
    // A failed outcome gives the same empty vector as a tool that found nothing; a test that must
    // tell them apart checks the outcome itself.
    if (!outcome) return out;
    std::stringstream s(outcome->at("output").get<std::string>());
    for (std::string line; std::getline(s, line);) out.push_back(line);
    // Sorting makes the comparison independent of the order in which the tool reports entries. In
    // expected lists "directory" lines therefore come before "file" lines, and names starting with
    // a dot before those starting with a letter.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Of the eleven names put in the root, four are listed. The .git folder, both .env names, the two
// model-dispatch files and both links stay hidden.
TEST_F(NativeFs, ListShowsOneLevelAndHidesProtectedNamesAndLinks) {
  put(at("notes.md"), "n");
  put(at("docs/a.md"), "a");
  put(at("docs/deep/b.md"), "b");
  put(at(".git/config"), "c");
  put(at(".env"), "secret");
  put(at(".env.production"), "a credential file: read only once allowed, never walked");
  // Shares the first four characters of .env, yet has to stay visible: the rule covers .env and
  // .env.production but not every name that begins this way.
  put(at(".envelope.md"), "kept: not a credential name");
  put(at("model-dispatch.sqlite3"), "");
  put(at("model-dispatch.sqlite3-wal"), "");
  // The extra x at the end makes this an ordinary name, so database side files cannot be matched
  // by prefix alone.
  put(at("runvale.sqlite3-journalx"), "");
  fs::create_symlink("/etc/passwd", at("passwd-link"));
  fs::create_directory_symlink("/etc", at("etc-link"));

  EXPECT_EQ(lines(list()),
            (std::vector<std::string>{"directory\tdocs", "file\t.envelope.md", "file\tnotes.md",
                                      "file\trunvale.sqlite3-journalx"}));
  EXPECT_EQ(lines(list("docs")),
            (std::vector<std::string>{"directory\tdocs/deep", "file\tdocs/a.md"}));
  auto listed = list();
  ASSERT_TRUE(listed);
  // The count covers directories as well as files: docs and three files.
  EXPECT_EQ(listed->at("matches"), 4);
  EXPECT_EQ(listed->at("truncated"), false);
  EXPECT_EQ(listed->at("hint"), "");
  // Nothing reached through the links, even recursively.
  auto all = lines(glob("**"));
  // The five are the three visible files in the root plus docs/a.md and docs/deep/b.md; glob gives
  // no lines for directories.
  EXPECT_EQ(all.size(), 5u);
  for (const std::string& line : all) EXPECT_EQ(line.find("link"), std::string::npos) << line;
}

TEST_F(NativeFs, RootsAndPathsOutsideTheRulesAreDenied) {
  put(at("a/x.md"), "x");
  put(at(".ssh/id"), "k");
  // The sibling's path begins with the root's full text, so a plain string prefix test would take
  // it for a path inside the root.
  put(root_.str() + "-sibling/y.md", "y");
  fs::create_directory_symlink(at("a"), at("link"));
  struct Case {
    std::string root, path, code;
  };
  // Each case is root, search path, expected code. "a/../a" is refused although it would resolve
  // to a folder inside the root, whereas "." parts are accepted, as the last case shows.
  std::vector<Case> cases = {
      {abs(), abs(".ssh"), "scope_denied"},
      {abs(".ssh"), abs(".ssh"), "scope_denied"},
      {abs("link"), abs("link"), "scope_denied"},
      {abs(), abs("link"), "scope_denied"},
      {abs(), abs("a/../a"), "scope_denied"},
      {abs(), root_.str() + "-sibling", "scope_denied"},
      {"/", "/tmp", "scope_denied"},
      {"relative/root", "relative/root", "scope_denied"},
      {abs(), "a", "scope_denied"},
      {abs(), abs("a/x.md"), "scope_denied"},  // a file is no search directory
      {abs(), abs("missing"), "scope_denied"},
      {abs() + "/./", abs("a/."), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(run("list@1", {{"path", c.path}}, c.root)), c.code)
        << c.root << " " << c.path;
  }
  // The sibling lies beside the root, not in it, so removing the root's tree would leave it
  // behind.
  fs::remove_all(root_.str() + "-sibling");
}

TEST_F(NativeFs, IgnoreFilesLayerFromTheRootDown) {
  // A later line overrides an earlier one: *.log hides x.log, then !keep.log brings keep.log back.
  // "/docs" is tied to the folder of the ignore file, so docs/top.md disappears but
  // src/docs/inner.md stays.
  put(at(".gitignore"), "build/\n*.log\n!keep.log\n/docs\n# comment\n\\#literal\n");
  put(at("build/out.txt"), "");
  put(at("x.log"), "");
  put(at("keep.log"), "");
  put(at("docs/top.md"), "");
  put(at("src/docs/inner.md"), "");
  // Applies only below src, so src/generated is hidden and the root's generated is not. The
  // carriage return must be dropped from the line, or the pattern would match neither.
  put(at("src/.gitignore"), "generated\r\n");
  put(at("src/generated"), "");
  put(at("generated"), "");
  put(at("src/build"), "a file: build/ is directory-only");
  // The file name really contains a backslash. It is missing from the expected list because the
  // pattern's backslash is matched as an ordinary character.
  put(at("\\#literal"), "");

  EXPECT_EQ(lines(glob("**")),
            (std::vector<std::string>{".gitignore", "generated", "keep.log", "src/.gitignore",
                                      "src/build", "src/docs/inner.md"}));
  // The same layers apply when the search starts below the root.
  EXPECT_EQ(lines(glob("**", "src")),
            (std::vector<std::string>{"src/.gitignore", "src/build", "src/docs/inner.md"}));
  // With src/docs now hidden here and /docs hidden by the root's file, no .md file is left to
  // match.
  put(at("src/.gitignore"), "docs\n");
  EXPECT_EQ(lines(glob("**/*.md")), std::vector<std::string>{});
}

// Eight lines give four rules. The lone "/", the lone "!", the path with ".." and the comment are
// dropped. Leading spaces belong to the pattern, trailing ones do not.
TEST(NativeFsRules, IgnoreLinesParse) {
  auto rules = parse_ignore_rules("  lead\ntrail   \n!/a/b/\n/\n!\na/../b\n#x\nc/**\n");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].pattern, "  lead");
  EXPECT_EQ(rules[1].pattern, "trail");
  EXPECT_EQ(rules[2].pattern, "a/b");
  // The marks are taken off the pattern and kept as flags: "!/a/b/" becomes "a/b" with all three
  // set.
  EXPECT_TRUE(rules[2].negated && rules[2].directory_only && rules[2].anchored);
  EXPECT_EQ(rules[3].pattern, "c/**");
  EXPECT_TRUE(rules[3].anchored && !rules[3].directory_only);
}

TEST(NativeFsRules, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.md", "a.md", true},
      {"*.md", "docs/b.md", false},
      {"**/*.md", "a.md", true},
      {"**/*.md", "docs/deep/b.md", true},
      {"docs/*.md", "docs/b.md", true},
      {"docs/*.md", "docs/x/b.md", false},
      {"src/**/*.rs", "src/a.rs", false},
      {"src/**/*.rs", "src/x/a.rs", true},
      {"?.md", "a.md", true},
      {"?.md", "/.md", false},
      {"a?", "a", false},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"*", "", true},
      {"**", "a/b/c", true},
      {"A.md", "a.md", false},
      {"***", "a/b", true},
      {"a*b*c", "aXbYc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
  // Many stars against a long near miss: decided without exploring the
  // exponential number of ways to split the text.
  std::string text(3000, 'a');
  // The text has no b, so a matcher that backtracks over every star would try the splits one after
  // another before it could say no.
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(glob_match("**a**a**a**a**a**a**a**a**a**a**a", text));
}

TEST_F(NativeFs, GlobLinesAreRootRelative) {
  put(at("a.md"), "");
  put(at("docs/b.md"), "");
  put(at("docs/c.txt"), "");
  EXPECT_EQ(lines(glob("*.md")), std::vector<std::string>{"a.md"});
  EXPECT_EQ(lines(glob("**/*.md")), (std::vector<std::string>{"a.md", "docs/b.md"}));
  EXPECT_EQ(lines(glob("docs/*.md")), std::vector<std::string>{"docs/b.md"});
  // The pattern is matched against the path below the search directory, here "b.md", but the line
  // is written from the root. Matched from the root, "*.md" could not reach docs/b.md.
  EXPECT_EQ(lines(glob("*.md", "docs")), std::vector<std::string>{"docs/b.md"});
  EXPECT_EQ(code_of(run("glob@1", {{"path", abs()}, {"pattern", 3}})), "protocol_error");
  EXPECT_EQ(code_of(run("glob@1", {{"path", abs()}, {"other", "*"}})), "protocol_error");
}

// Lines have the form path:number:text, counted from 1. bad.md is left out because it is not valid
// UTF-8, and linked.md because it has a second hard link; neither makes the call fail.
TEST_F(NativeFs, GrepReportsNumberedLinesAndSkipsUnreadableFiles) {
  put(at("notes/a.md"), "one\ntwo\nthree match\r\nfour\nmatch last");
  put(at("bad.md"), "match \xff\xfe\n");
  put(at("crlf.txt"), "match\r\n\r\n");
  put(at("b.md"), "nothing here\n");
  put(at("linked.md"), "match from a linked file\n");
  fs::create_hard_link(at("linked.md"), at("linked-again.md"));
  EXPECT_EQ(lines(grep("match")),
            (std::vector<std::string>{"crlf.txt:1:match", "notes/a.md:3:three match",
                                      "notes/a.md:5:match last"}));
  // The "h$" only matches if the carriage return is gone before the pattern is tried, not just
  // before the line is printed.
  EXPECT_EQ(lines(grep("^t.*h$", "notes")), (std::vector<std::string>{"notes/a.md:3:three match"}));
  EXPECT_EQ(code_of(grep("(unbalanced")), "protocol_error");
  EXPECT_EQ(code_of(grep("(a)\\1")), "protocol_error");  // no back-references
  EXPECT_EQ(code_of(run("grep@1", {{"path", abs()}, {"pattern", nullptr}})), "protocol_error");
}

TEST_F(NativeFs, BudgetsCutTheWalkTheMatchesAndTheOutput) {
  // More than 4,096 names in one directory.
  for (int i = 0; i < 4097; ++i) put(at("wide/f" + std::to_string(i)), "");
  auto wide = list("wide");
  ASSERT_TRUE(wide);
  // The 4,097th name is left out, and the result says so through both the flag and the hint
  // instead of failing.
  EXPECT_EQ(wide->at("truncated"), true);
  EXPECT_EQ(wide->at("matches"), 4096);
  EXPECT_EQ(wide->at("hint"), std::string(kTruncatedHint));

  // A tree of exactly 4,096 entries reports truncated.
  fs::remove_all(at("wide"));
  // 16 directories with 255 files each make 16 + 4,080 = 4,096 entries. Directories use up the
  // budget but are no matches, so 4,080 are reported. The flag is set on reaching the budget, not
  // only on passing it.
  for (int d = 0; d < 16; ++d) {
    for (int f = 0; f < 255; ++f) put(at("t/d" + std::to_string(d) + "/f" + std::to_string(f)), "");
  }
  auto tree = glob("**", "t");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->at("truncated"), true);
  EXPECT_EQ(tree->at("matches"), 4096 - 16);
  fs::remove_all(at("t"));

  // More than 4,096 matching lines.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "x\n";
  put(at("many.txt"), many);
  auto matched = grep("x");
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->at("matches"), 4096);
  EXPECT_EQ(matched->at("truncated"), true);
  fs::remove(at("many.txt"));

  // Output over 65,536 bytes is cut on a character boundary.
  std::string line;
  for (int i = 0; i < 3000; ++i) line += "\xe4\xbd\xa0";  // 9,000 bytes of a 3-byte character
  std::string body;
  // Each output line takes 9,012 bytes: the prefix "wide.txt:1:" has 11, the text 9,000 and the
  // newline 1. Seven lines take 63,084, so the eighth crosses the budget and is the one cut.
  for (int i = 0; i < 8; ++i) body += line + "\n";
  put(at("wide.txt"), body);
  auto cut = grep("\xe4\xbd\xa0");
  ASSERT_TRUE(cut);
  const std::string output = cut->at("output").get<std::string>();
  EXPECT_LE(output.size(), kOutputBudget);
  // The cut may give up at most three bytes, less than one longest UTF-8 character.
  EXPECT_GT(output.size(), kOutputBudget - 4);
  EXPECT_TRUE(core::is_valid_utf8(output));
  EXPECT_EQ(cut->at("truncated"), true);
  EXPECT_EQ(cut->at("matches"), 8);  // the result that was cut counts
}

// push_bounded() returns true only if the whole text fitted; otherwise it keeps the whole
// characters that fit.
TEST(NativeFsBudget, PushBoundedStopsAtTheBudget) {
  std::string out(kOutputBudget - 2, 'a');
  // Two bytes are free and each character here takes two, so the first goes in and the second does
  // not.
  EXPECT_FALSE(push_bounded(out, "\xc3\xa9\xc3\xa9"));
  EXPECT_EQ(out.size(), kOutputBudget);
  EXPECT_FALSE(push_bounded(out, "b"));
  EXPECT_EQ(out.size(), kOutputBudget);
  std::string small;
  EXPECT_TRUE(push_bounded(small, "abc"));
  std::string three(kOutputBudget - 2, 'a');
  // A three-byte character does not fit into the two free bytes, so nothing is added and the
  // output stays short of the budget.
  EXPECT_FALSE(push_bounded(three, "\xe4\xbd\xa0"));
  EXPECT_EQ(three.size(), kOutputBudget - 2);
}

// Each refused payload has one thing wrong: a missing or extra key, a wrong type, an unknown tool
// version or a revision other than "missing". The last one is well formed and shows that the
// shared parts are accepted.
TEST_F(NativeFs, PayloadShapes) {
  struct Case {
    Json payload;
    const char* code;
  };
  const std::string r = abs();
  std::vector<Case> cases = {
      {Json::array(), "protocol_error"},
      {Json{{"root", r}, {"toolVersion", "list@1"}}, "protocol_error"},
      {Json{{"root", r}, {"toolVersion", "list@2"}, {"input", {{"path", r}}}}, "protocol_error"},
      {Json{{"root", r}, {"toolVersion", "list@1"}, {"input", {{"path", 1}}}}, "protocol_error"},
      {Json{{"root", r}, {"toolVersion", "list@1"}, {"input", {{"path", r}, {"x", 1}}}},
       "protocol_error"},
      {Json{{"root", r}, {"toolVersion", "glob@1"}, {"input", {{"path", r}}}}, "protocol_error"},
      {Json{{"root", r},
            {"toolVersion", "write@1"},
            {"input", {{"path", r + "/n"}, {"expectedRevision", "sha256:00"}, {"content", ""}}}},
       "protocol_error"},
      {Json{{"root", r},
            {"toolVersion", "write@1"},
            {"input", {{"path", r + "/n"}, {"expectedRevision", "missing"}, {"content", 1}}}},
       "protocol_error"},
      {Json{{"root", 1}, {"toolVersion", "list@1"}, {"input", {{"path", r}}}}, "protocol_error"},
      {Json{{"root", r}, {"toolVersion", "list@1"}, {"input", {{"path", r}}}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(execute(c.payload)), c.code) << c.payload.dump();
}

TEST_F(NativeFs, WriteCreatesNewFilesOnly) {
  put(at("docs/old.md"), "old");
  auto write = [&](const std::string& path, const std::string& content) {
    return run("write@1", {{"path", path}, {"expectedRevision", "missing"}, {"content", content}});
  };
  auto made = write(abs("docs/new.md"), "héllo");
  ASSERT_TRUE(made) << code_of(made);
  // Bytes are counted, not characters: the é takes two in UTF-8, so five letters make 6.
  EXPECT_EQ(*made, (Json{{"bytes", 6}, {"created", true}}));
  EXPECT_EQ(slurp(at("docs/new.md")), "héllo");
  // The new file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(at("docs/new.md")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink("/nonexistent-target", at("dangling"));
  EXPECT_EQ(code_of(write(abs("docs/old.md"), "x")), "revision_conflict");
  EXPECT_EQ(code_of(write(abs("docs"), "x")), "revision_conflict");
  // A link whose target does not exist still occupies the name. Following it would create a file
  // at the link's target.
  EXPECT_EQ(code_of(write(abs("dangling"), "x")), "revision_conflict");
  EXPECT_EQ(slurp(at("docs/old.md")), "old");
  // The parent folder must already exist; a write makes no folders.
  EXPECT_EQ(code_of(write(abs("missing/new.md"), "x")), "scope_denied");
  EXPECT_EQ(code_of(write(abs(), "x")), "scope_denied");
  EXPECT_EQ(code_of(write(abs(".env"), "x")), "scope_denied");
  // One byte over the limit is refused before a file appears, while exactly kWriteLimit bytes, as
  // in the last line of this test, are accepted.
  EXPECT_EQ(code_of(write(abs("big"), std::string(kWriteLimit + 1, 'x'))), "resource_limit");
  EXPECT_FALSE(fs::exists(at("big")));
  EXPECT_TRUE(write(abs("limit"), std::string(kWriteLimit, 'x')));
}

// Write, file flush and directory flush failures leave no file behind.
TEST_F(NativeFs, FailedWritesRemoveTheNewFile) {
  // write_calls() hands out a table shared by the whole process. The destructor puts the real
  // calls back on every way out, so later tests do not run with the failing ones.
  struct Restore {
    WriteCalls saved = write_calls();
    ~Restore() { write_calls() = saved; }
  } restore;
  auto write = [&](const std::string& name) {
    return run("write@1",
               {{"path", abs(name)}, {"expectedRevision", "missing"}, {"content", "data"}});
  };
  write_calls().write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOMEM;
    return -1;
  };
  // The error number picks the code: ENOMEM is a resource limit, whereas after EIO the outcome
  // counts as unknown.
  EXPECT_EQ(code_of(write("a")), "resource_limit");
  EXPECT_FALSE(fs::exists(at("a")));
  write_calls().write = [](int, const void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(code_of(write("b")), "outcome_unknown");
  EXPECT_FALSE(fs::exists(at("b")));
  // The real write has to be back here, or the call would fail before it reached any flush.
  write_calls() = restore.saved;
  // Only the directory's flush fails (the second fsync of the call).
  static int fsyncs = 0;
  // The counter is static so that the lambda can use it without a capture; it is set to zero here
  // because a static keeps its value if the test runs again in the same process.
  fsyncs = 0;
  write_calls().fsync = [](int fd) {
    if (++fsyncs == 2) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  EXPECT_EQ(code_of(write("c")), "outcome_unknown");
  // Exactly two flushes, the file and then the directory, which shows that the failure came from
  // the second one.
  EXPECT_EQ(fsyncs, 2);
  EXPECT_FALSE(fs::exists(at("c")));
}

// A directory swapped for a link to outside the root while walks run: no
// walk ever lists what lies behind the link.
TEST_F(NativeFs, RacingSymlinkNeverEscapesTheRoot) {
  TempRoot outside;
  put(fs::path(outside.str()) / "escaped-secret.txt", "secret");
  // These files have the same content as the one outside, so grep matches both; only the word
  // "escaped" in the file name tells a line from outside apart.
  for (int i = 0; i < 20; ++i) put(at("sub/inner/f" + std::to_string(i) + ".txt"), "secret");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path dir = at("sub/inner"), parked = at("sub/parked"), link = at("sub/link");
    // An exception leaving the thread would end the whole program, so the link is made with the
    // overload that reports through ec.
    std::error_code ec;
    fs::create_directory_symlink(outside.str(), link, ec);
    while (!stop) {
      // inner is the real directory, then the link to outside, and back.
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, parked.c_str(), 0);
      ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, dir.c_str(), 0);
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), 0);
      ::renameat2(AT_FDCWD, parked.c_str(), AT_FDCWD, dir.c_str(), 0);
    }
  });
  int listed = 0, denied = 0;
  for (int i = 0; i < 400; ++i) {
    for (const auto& tool : {"glob@1", "grep@1"}) {
      auto result = run(
          tool, {{"path", abs()}, {"pattern", tool == std::string("glob@1") ? "**" : "secret"}});
      if (!result) {
        // A walk that meets the swap halfway may be refused, but with no other code.
        EXPECT_EQ(code_of(result), "scope_denied");
        ++denied;
        continue;
      }
      ++listed;
      EXPECT_EQ(result->at("output").get<std::string>().find("escaped"), std::string::npos);
    }
    // Here the swapped name is the search directory itself, not something met further down the
    // walk. Being refused is fine, so only a successful listing is checked.
    auto below = run("list@1", {{"path", abs("sub/inner")}});
    if (below) {
      EXPECT_EQ(below->at("output").get<std::string>().find("escaped"), std::string::npos);
    }
  }
  stop = true;
  // The thread uses `stop` and the folders of this test, so it must end before they are destroyed.
  swapper.join();
  // If every walk had been refused, the checks above would have proved nothing.
  EXPECT_GT(listed, 0);
}

// A tree whose full grep would read for minutes: `count` sparse files of
// the largest size a grep still reads, each one long line of NUL bytes.
void sparse_tree(const fs::path& dir, int count) {
  // The function returns void because the ASSERT macros return without a value.
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    std::string name = (dir / ("f" + std::to_string(i) + ".txt")).string();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way stores no data; the gap reads as zero bytes, so the tree
    // costs reading time but hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReadLimit)), 0);
    ::close(fd);
  }
}

TEST_F(NativeFs, WalksStopAtTheirDeadline) {
  // 16 GiB of holes: a walk that ignored its deadline would read for many
  // seconds, far past the bound below.
  sparse_tree(at("big"), 1024);
  put(at("small/a.md"), "needle\n");
  using Clock = std::chrono::steady_clock;
  // Past already: every tool that walks answers at once.
  for (const char* tool : {"list@1", "glob@1", "grep@1"}) {
    // list takes no pattern, and an extra key would be refused as a protocol error before the
    // deadline mattered.
    Json input = {{"path", abs()}};
    if (std::string(tool) != "list@1") input["pattern"] = "needle";
    auto outcome =
        execute(Json{{"root", abs()}, {"toolVersion", tool}, {"input", input}}, Clock::now());
    EXPECT_EQ(code_of(outcome), "outcome_unknown") << tool;
  }
  // In the middle of reading the large files: the call ends soon after.
  auto deadline = Clock::now() + std::chrono::milliseconds(50);
  auto outcome = execute(Json{{"root", abs()},
                              {"toolVersion", "grep@1"},
                              {"input", {{"path", abs()}, {"pattern", "needle"}}}},
                         deadline);
  EXPECT_EQ(code_of(outcome), "outcome_unknown");
  // Measured from the deadline, not from the start, so the 50 ms of permitted work are not
  // counted.
  EXPECT_LT(Clock::now() - deadline, std::chrono::seconds(3));
  // Without a deadline the same tree is read to the end.
  auto whole = run("grep@1", {{"path", abs("small")}, {"pattern", "needle"}});
  // Searches only the small folder, since going through the large files without a deadline would
  // take too long.
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["output"], "small/a.md:1:needle\n");
}

}  // namespace
}  // namespace ostrel::native_host::native_fs

namespace ostrel::native_host::testing {
namespace {

// A grep over a tree too large to finish: the watchdog answers for it at the
// request's deadline, and the walk stops there too, so the next request is
// served at once rather than after the whole tree was read.
TEST(HostFilesystem, AGrepPastItsDeadlineFreesTheWorker) {
  // `db` holds the host's own stores and `tree` is the root given to the tools, so the listing
  // below shows nothing the host wrote.
  TempRoot db, tree;
  native_fs::sparse_tree(std::filesystem::path(tree.str()) / "big", 4000);
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  // Shortens the time after which an unanswered request is answered for, from a variable given to
  // the testing build of the host.
  HostSession host(db.str(), fresh_uuid(),
                   {{"OSTREL_NATIVE_TEST_UNANSWERED_MS", std::to_string(kLimit.count())}},
                   testing_host_binary());
  Json hello = host.call("handshake", Json{{"buildVersion", "0.1.0"},
                                           {"requiredFeatures", {"filesystem-effects/v1"}}});
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  // Taken before the grep is sent, so the final bound covers both requests.
  auto sent = std::chrono::steady_clock::now();
  host.send(envelope(host.generation(), "filesystem.effect",
                     Json{{"root", tree.str()},
                          {"toolVersion", "grep@1"},
                          {"input", {{"path", tree.str()}, {"pattern", "needle"}}}}));
  EXPECT_EQ(code_of(host.next(std::chrono::seconds(60))), "outcome_unknown");
  host.send(envelope(
      host.generation(), "filesystem.effect",
      Json{{"root", tree.str()}, {"toolVersion", "list@1"}, {"input", {{"path", tree.str()}}}}));
  // next() does not look at request ids, so a second, late answer to the grep would be read here
  // in place of the listing and fail the test.
  Json listed = host.next(std::chrono::seconds(60));
  ASSERT_TRUE(listed.contains("result")) << host.last_line();
  // list shows one level only, so the 4,000 files in big are not walked and the answer is quick
  // once the worker is free.
  EXPECT_EQ(listed["result"]["output"], "directory\tbig\n");
  // A walk that ran on would read 64 GiB first.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kLimit + std::chrono::seconds(15));
}

// The operation through the program: behind the feature it negotiated.
TEST(HostFilesystem, EffectsRunOnTheFilesystemWorker) {
  TempRoot db, tree;
  // TempRoot does not make its folder, and the tools need the root to exist.
  std::filesystem::create_directories(tree.str());
  HostSession host(db.str());
  Json hello = host.call("handshake", Json{{"buildVersion", "0.1.0"},
                                           {"requiredFeatures", {"filesystem-effects/v1"}}});
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  // A handshake that asks for the feature is enough; file effects are served here without a
  // bootstrap.
  Json made = host.call(
      "filesystem.effect",
      Json{{"root", tree.str()},
           {"toolVersion", "write@1"},
           {"input",
            {{"path", tree.file("n.md")}, {"expectedRevision", "missing"}, {"content", "hi"}}}});
  EXPECT_EQ(made["result"], (Json{{"bytes", 2}, {"created", true}})) << made.dump();
  Json listed = host.call(
      "filesystem.effect",
      Json{{"root", tree.str()}, {"toolVersion", "list@1"}, {"input", {{"path", tree.str()}}}});
  EXPECT_EQ(listed["result"]["output"], "file\tn.md\n") << listed.dump();
  // The same path again: "missing" no longer holds now that the first write made the file.
  Json again = host.call(
      "filesystem.effect",
      Json{{"root", tree.str()},
           {"toolVersion", "write@1"},
           {"input",
            {{"path", tree.file("n.md")}, {"expectedRevision", "missing"}, {"content", "x"}}}});
  EXPECT_EQ(code_of(again), "revision_conflict");
  // The root is valid, but the path lies outside it, so the scope rule is seen to hold through the
  // protocol as well.
  Json outside = host.call(
      "filesystem.effect",
      Json{{"root", tree.str()}, {"toolVersion", "list@1"}, {"input", {{"path", "/etc"}}}});
  EXPECT_EQ(code_of(outside), "scope_denied");
}

}  // namespace
}  // namespace ostrel::native_host::testing
