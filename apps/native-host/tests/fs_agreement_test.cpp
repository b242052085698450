// The file tools against git and ripgrep on generated trees, for the ignore
// rules all three share: "*", "?", a leading "**/", anchoring, directory-only
// rules, negation and one ".gitignore" per directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "apps/native-host/native_fs.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::native_host::native_fs {
namespace {

namespace fs = std::filesystem;
using native_host::testing::TempRoot;
using Set = std::set<std::string>;

using native_host::testing::put;

// Runs a tool in `cwd` with a clean environment; its output split at `sep`.
Set run_tool(const std::string& cwd, const std::string& home, std::vector<std::string> args,
             std::string_view input = "", char sep = '\n') {
  core::Command command;
  // The first element is the program and the rest its arguments, so `args` must not be empty.
  command.program = args.front();
  command.args.assign(args.begin() + 1, args.end());
  // The test passes an empty home directory and system configuration is switched off, so no
  // personal or machine-wide ignore rules can reach git.
  command.environment = std::vector<core::EnvironmentVariable>{
      {"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  command.working_directory = cwd;
  // Without input the tool gets a null stdin and cannot sit waiting for one.
  command.stdin_mode = input.empty() ? core::Stdio::null : core::Stdio::pipe;
  command.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child) << args.front();
  if (!child) return {};
  auto output = child->communicate(input, 1 << 24);
  EXPECT_TRUE(output);
  if (!output) return {};
  // The exit status is left unchecked on purpose of the tools' conventions: git check-ignore and
  // rg exit with 1 when they merely find nothing. A set also makes the order of output irrelevant.
  Set lines;
  std::stringstream s(output->out);
  for (std::string line; std::getline(s, line, sep);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

// The counterpart of run_tool() for our own tools. A truncated answer fails here, since a
// shortened list would otherwise show up as a disagreement over ignore rules.
Set output_lines(const Outcome& outcome) {
  EXPECT_TRUE(outcome);
  Set lines;
  if (!outcome) return lines;
  EXPECT_EQ(outcome->at("truncated"), false);
  std::stringstream s(outcome->at("output").get<std::string>());
  for (std::string line; std::getline(s, line);) lines.insert(line);
  return lines;
}

// A random tree with ignore files built from the shared rules.
void generate(const fs::path& root, unsigned seed) {
  std::vector<std::string> directories;
  // Seeded by the caller, so a failing seed named in the trace can be run again for the same tree.
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
  };
  const std::vector<std::string> dir_names = {"src", "build", "lib", "docs",
                                              "gen", "a",     "b",   "tmp1"};
  // "gen" and "build" are directory names as well, so a directory-only rule such as "build/" also
  // meets a plain file of that name.
  const std::vector<std::string> file_names = {"x.log", "keep.log", "y.md", "z.md",  "a.txt",
                                               "b.tmp", "gen",      "c",    "notes", "q.md",
                                               "build", "tmpfile",  "m.rs", "n.rs",  ".hidden"};
  // Drawn at random and in random order, which matters because a later rule overrides an earlier
  // one: "*.log" then "!keep.log" keeps the file, the reverse order ignores it.
  const std::vector<std::string> rules = {
      "*.log", "!keep.log", "build/", "/lib", "gen",   "**/gen", "?.md",     "docs/",
      "!y.md", "*.tmp",     "a/b",    "tmp*", "!tmp1", "/*.rs",  "src/*.rs", "**/docs/*.md",
      "c",     "!c",        "*.md",   "/a",   "b/",    "*",      "!*.rs",    "notes"};
  directories.push_back("");
  // Holds the directories made in the last round; each of the three rounds puts up to three
  // children in every one of them.
  std::vector<std::string> frontier = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (const auto& dir : frontier) {
      int subdirs = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int i = 0; i < subdirs; ++i) {
        std::string child = dir.empty() ? pick(dir_names) : dir + "/" + pick(dir_names);
        // The same name can be drawn twice, and a second entry would have its files generated
        // twice.
        if (std::find(directories.begin(), directories.end(), child) != directories.end()) continue;
        if (fs::exists(root / child)) continue;  // a file took the name
        fs::create_directories(root / child);
        directories.push_back(child);
        next.push_back(child);
      }
    }
    frontier = next;
  }
  // Files come after all directories are in place, so a file name that is already a directory is
  // simply skipped below.
  for (const auto& dir : directories) {
    int files = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int i = 0; i < files; ++i) {
      fs::path file = root / dir / pick(file_names);
      if (fs::exists(file)) continue;
      int lines = std::uniform_int_distribution<int>(1, 4)(rng);
      std::string text;
      for (int l = 0; l < lines; ++l) text += (rng() % 2 ? "alpha beta\n" : "gamma\n");
      put(file, text);
    }
    // About two directories in three get an ignore file, so some are governed solely by the rules
    // of their parents.
    if (rng() % 3 != 0) {
      std::string ignore;
      int count = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int i = 0; i < count; ++i) ignore += pick(rules) + "\n";
      if (!fs::is_directory(root / dir / ".gitignore")) put(root / dir / ".gitignore", ignore);
    }
  }
}

TEST(FsAgreement, GlobListAndGrepAgreeWithGitAndRipgrep) {
  if (!fs::exists("/usr/bin/git") || !fs::exists("/usr/bin/rg"))
    GTEST_SKIP() << "git or rg missing";
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempRoot base;
    const fs::path root = fs::path(base.str()) / "tree";
    const std::string home = base.file("home");
    fs::create_directories(root);
    fs::create_directories(home);
    generate(root, seed);
    // Needed by both tools: git has to have a repository, and rg by default honours .gitignore
    // only inside one. Nothing is added to the index, so every file counts as untracked.
    run_tool(root, home, {"/usr/bin/git", "init", "-q"});
    auto call = [&](const std::string& tool, const std::string& dir, const std::string& pattern) {
      Json input{{"path", dir.empty() ? root.string() : (root / dir).string()}};
      // Left out when empty, as for list@1, which is called without a pattern.
      if (!pattern.empty()) input["pattern"] = pattern;
      return execute(Json{{"root", root.string()}, {"toolVersion", tool}, {"input", input}});
    };

    Set ours = output_lines(call("glob@1", "", "**"));
    // -o lists untracked files and --exclude-standard applies the ignore rules. With -z names end
    // in a zero byte and are not quoted.
    Set git = run_tool(root, home, {"/usr/bin/git", "ls-files", "-o", "--exclude-standard", "-z"},
                       "", '\0');
    // --hidden brings in .hidden and the .gitignore files, which the other two list as well; the
    // glob then keeps out the repository's own directory.
    Set rg = run_tool(root, home, {"/usr/bin/rg", "--files", "--hidden", "-g", "!.git"});
    EXPECT_EQ(ours, git);
    EXPECT_EQ(ours, rg);

    // Each directory the walk reaches, from the root down: what list@1
    // leaves out is exactly what git check-ignore calls ignored.
    std::vector<std::string> queue = {""};
    while (!queue.empty()) {
      // Taken from the back, so the walk goes deep first; the order does not affect the result.
      std::string dir = queue.back();
      queue.pop_back();
      Set listed;
      for (const auto& line : output_lines(call("list@1", dir, ""))) {
        // A line is a kind, a tab and a path: "directory\tsrc" gives "src".
        std::string path = line.substr(line.find('\t') + 1);
        listed.insert(path);
        // Only listed directories are queued, so the walk does not enter an ignored one.
        if (line.starts_with("directory\t")) queue.push_back(path);
      }
      std::string children;
      Set on_disk;
      for (const auto& entry : fs::directory_iterator(root / dir)) {
        std::string name = entry.path().filename().string();
        if (name == ".git") continue;
        std::string path = dir.empty() ? name : dir + "/" + name;
        on_disk.insert(path);
        // Each path ends in a zero byte, the form that check-ignore expects with -z.
        children += path + '\0';
      }
      Set ignored =
          run_tool(root, home, {"/usr/bin/git", "check-ignore", "--stdin", "-z"}, children, '\0');
      for (const auto& path : on_disk) {
        // The two must differ: a path is either listed or ignored, and being both or neither is a
        // failure.
        EXPECT_NE(listed.contains(path), ignored.contains(path)) << path;
      }
    }

    // Both kinds of generated line match: "alpha beta" by the first branch, "gamma" by the second,
    // with m+ taking both m's. So every line of every visible file should be reported.
    Set grep = output_lines(call("grep@1", "", "alpha|^gam+a$"));
    // These flags give one path:line:text entry per match without colour codes, so the lines can
    // be compared with ours as they are.
    Set rg_grep = run_tool(root, home,
                           {"/usr/bin/rg", "-n", "--no-heading", "--with-filename", "--color",
                            "never", "--hidden", "-g", "!.git", "alpha|^gam+a$"});
    EXPECT_EQ(grep, rg_grep);
  }
}

}  // namespace
}  // namespace ostrel::native_host::native_fs
