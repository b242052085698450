// Remote packages: the rules on ids, versions, progress and error lines;
// read_resolved over real state trees; and the real program installing,
// promoting, rolling back and cancelling from a loopback mirror, then
// resolving the active package at its next start, and starting on time
// beside a manager that never answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "apps/desktop/extension/remote_distribution.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::extension {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;

TEST(RemoteRules, PackageIdsAndVersions) {
  // Lower-case letters, digits, hyphens and dots are accepted; a single letter is enough and a
  // digit may end a segment, as in "c9".
  for (auto id : {"ostrel.feed", "a-b.c9", "ostrel.press", "a"})
    EXPECT_TRUE(valid_package_id(id)) << id;
  // Each dotted segment must begin with a letter, which refuses "9a" and also "a.9b". An empty
  // segment, a hyphen at either end, a capital and an underscore are refused as well.
  for (auto id : {"9a", "a..b", "-a", "a-", "A", "", "a.9b", "a_b"})
    EXPECT_FALSE(valid_package_id(id)) << id;
  // The two lengths fix the limit from both sides: 128 characters pass and 129 do not.
  EXPECT_TRUE(valid_package_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_package_id(std::string(129, 'a')));
  for (auto v : {"1.0.0", "2024.1+build-3", "A", "1-rc.1"}) EXPECT_TRUE(valid_version(v)) << v;
  // Versions are looser than ids but must not begin with a dot or a hyphen. A version becomes a
  // command-line argument of the manager, where "--state-root" could be read as an option, and
  // "../x" could lead out of a folder.
  for (auto v : {"", "../x", "1..2", "--state-root", ".1", "1/2", "1 2", "-1"})
    EXPECT_FALSE(valid_version(v)) << v;
  // Here the limit is 80 characters, again tried on both sides.
  EXPECT_TRUE(valid_version(std::string(80, '1')));
  EXPECT_FALSE(valid_version(std::string(81, '1')));
}

TEST(RemoteRules, ProgressAndPhaseLines) {
  using Kind = ProgressLine::Kind;
  struct Case {
    const char* line;
    Kind kind;
  };
  // Three outcomes are kept apart: a well-formed line is progress or phase, a line with a known
  // prefix but bad contents is ignored, and anything else is a diagnostic. Equal counts pass,
  // while a total of zero or more received than the total does not. The twenty-digit total exceeds
  // the largest 64-bit number, 18446744073709551615.
  for (const Case& c : std::initializer_list<Case>{
           {"REMOTE_PROGRESS 10 20", Kind::progress},
           {"REMOTE_PROGRESS +10 20", Kind::progress},
           {"REMOTE_PROGRESS 20 20", Kind::progress},
           {"REMOTE_PROGRESS 10 0", Kind::ignored},
           {"REMOTE_PROGRESS 11 10", Kind::ignored},
           {"REMOTE_PROGRESS 1 2 3", Kind::ignored},
           {"REMOTE_PROGRESS 1  2", Kind::ignored},
           {"REMOTE_PROGRESS -1 2", Kind::ignored},
           {"REMOTE_PROGRESS 1 99999999999999999999", Kind::ignored},
           {"REMOTE_PHASE catalog", Kind::phase},
           {"REMOTE_PHASE committing", Kind::phase},
           {"REMOTE_PHASE staging", Kind::ignored},
           {"REMOTE_PHASE catalog ", Kind::ignored},
           {"remote_progress 1 2", Kind::diagnostic},
           {"REMOTE_ERROR X", Kind::diagnostic},
       })
    EXPECT_EQ(classify_progress_line(c.line).kind, c.kind) << c.line;
  // The table compares kinds only, so the two numbers are checked here; different values show that
  // they are not exchanged.
  auto judged = classify_progress_line("REMOTE_PROGRESS 7 9");
  EXPECT_EQ(judged.received, 7u);
  EXPECT_EQ(judged.total, 9u);
}

TEST(RemoteRules, TheLastErrorLineCounts) {
  struct Case {
    const char* err;
    const char* code;
  };
  // The limit on an error code is 80 characters, so this one is too long by a single letter.
  const std::string long_code(81, 'A');
  const std::string fits(80, 'A');
  // The last REMOTE_ERROR line decides even when it is malformed: "bad" after "GOOD" gives the
  // general code and does not fall back to the earlier one. A carriage return at the end is
  // dropped, and a digit, as in CODE9, makes a code invalid.
  for (const Case& c : std::initializer_list<Case>{
           {"REMOTE_ERROR FIRST\nnoise\nREMOTE_ERROR LAST_ONE\n", "LAST_ONE"},
           {"REMOTE_ERROR GOOD\r\n", "GOOD"},
           {"REMOTE_ERROR GOOD\nREMOTE_ERROR bad\n", "remote_manager_unavailable"},
           {"REMOTE_ERROR CODE9\n", "remote_manager_unavailable"},
           {"nothing here\n", "remote_manager_unavailable"},
           {"", "remote_manager_unavailable"},
       })
    EXPECT_EQ(failed_run_code(c.err), c.code) << c.err;
  EXPECT_EQ(failed_run_code("REMOTE_ERROR " + long_code), "remote_manager_unavailable");
  EXPECT_EQ(failed_run_code("REMOTE_ERROR " + fits), fits);
}

TEST(RemoteRules, CancelWithoutAnInstallIsNothing) {
  // Called twice because a cancel may be repeated or arrive when the install is already over;
  // neither case is an error, and the first call leaves nothing behind that upsets the second.
  EXPECT_TRUE(cancel_remote_install());
  EXPECT_TRUE(cancel_remote_install());
}

// A state root with package trees laid out on disk.
class ResolvedList : public ::testing::Test {
 protected:
  void SetUp() override {
    // state_root makes the folder as well as naming it, so the helpers below can build their trees
    // under it at once.
    auto made = state_root(dir.path() / "data");
    ASSERT_TRUE(made) << made.error();
    root = *made;
  }
  // Lays out packages/<name>/v1 with one folder for each source and, if asked, runtime files that
  // hold their own names. It returns the v1 folder, which is what an entry gives as its root.
  fs::path package(const std::string& name, std::vector<std::string> sources,
                   std::vector<std::string> runtime = {}) {
    fs::path at = root / "packages" / name / "v1";
    for (const auto& source : sources) fs::create_directories(at / "sources" / source);
    for (const auto& file : runtime) {
      fs::create_directories(at / "runtime");
      std::ofstream(at / "runtime" / file) << file;
    }
    return at;
  }
  // Builds an entry in the form that read_resolved takes. It never touches the disk, so a test can
  // name paths that were not made or lie elsewhere. The empty "runtime" object is part of the
  // form, as its removal is refused below.
  static Json entry(const std::string& id, const fs::path& at, std::vector<std::string> sources) {
    Json roots = Json::array();
    for (const auto& source : sources) roots.push_back((at / "sources" / source).string());
    return Json{{"packageId", id},
                {"root", at.string()},
                {"sourceRoots", roots},
                {"runtime", Json::object()}};
  }

  TempDir dir;
  fs::path root;
};

TEST_F(ResolvedList, StateRootIsPrivateAndRefusedWhenOpened) {
  struct stat info {};
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  // The mask keeps the permission bits alone, since st_mode also holds the file type.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::chmod(root.c_str(), 0755);
  // Read access for others is refused and not quietly repaired. Once the mode is 0700 again the
  // same call succeeds, so the mode was the sole reason.
  EXPECT_EQ(state_root(dir.path() / "data").error(), "remote_state_unavailable");
  ::chmod(root.c_str(), 0700);
  EXPECT_TRUE(state_root(dir.path() / "data"));
}

TEST_F(ResolvedList, AcceptsPressCraftAndPlainPackages) {
  auto sample = package("ostrel.sample", {"sample"});
  auto press = package("ostrel.press", {"press"});
  const std::vector<std::string> craft_files = {
      "craft-content-runtime.mjs", "craft-skia.node", "craft-font.otf",
      "craft-font-LICENSE",        "craft-serif.otf", "craft-serif-LICENSE"};
  auto craft = package("ostrel.craft", {"craft", "craft-xiaohongshu", "craft-wechat"}, craft_files);
  Json press_entry = entry("ostrel.press", press, {"press"});
  // The press entry carries a digest and no runtime member. The same omission in the ostrel.sample
  // entry is refused in the next test, so the two forms must be kept apart.
  press_entry["pressResourcesDigest"] = std::string(64, 'a');
  press_entry.erase("runtime");
  Json craft_entry = entry("ostrel.craft", craft, {"craft", "craft-xiaohongshu", "craft-wechat"});
  // Each runtime file maps its name to its full path inside the package, and package() has already
  // written the files there.
  for (const auto& name : craft_files)
    craft_entry["runtime"][name] = (craft / "runtime" / name).string();
  auto installed = read_resolved(
      Json::array({entry("ostrel.sample", sample, {"sample"}), press_entry, craft_entry}), root);
  ASSERT_TRUE(installed) << installed.error();
  // One root from the sample, one from press and three from craft. The press and craft roots are
  // also reported in fields of their own, so they appear in this list and there too.
  EXPECT_EQ(installed->source_roots.size(), 5u);
  EXPECT_EQ(installed->press_source_root, press / "sources" / "press");
  EXPECT_EQ(installed->press_resources_digest, std::string(64, 'a'));
  EXPECT_EQ(installed->craft_runtime_root, craft / "runtime");
  EXPECT_EQ(installed->craft_source_roots.size(), 3u);
  EXPECT_EQ(installed->package_ids,
            (std::set<std::string>{"ostrel.sample", "ostrel.press", "ostrel.craft"}));
  // An empty list is a valid answer meaning that nothing is installed, and is not an error.
  EXPECT_EQ(read_resolved(Json::array(), root).value(), InstalledRemote{});

  // Craft roots in another order, a seventh runtime member.
  Json reordered = craft_entry;
  // The same three roots, with only the last two exchanged. Nothing is missing, so the refusal
  // shows that the order itself is part of the rule.
  std::swap(reordered["sourceRoots"][1], reordered["sourceRoots"][2]);
  EXPECT_EQ(read_resolved(Json::array({reordered}), root).error(), "remote_output_invalid");
  Json seventh = craft_entry;
  // The six proper members stay in place, so it is the added name that makes the entry invalid.
  seventh["runtime"]["extra"] = "x";
  EXPECT_EQ(read_resolved(Json::array({seventh}), root).error(), "remote_output_invalid");
}

TEST_F(ResolvedList, RefusesWhatLiesOutsideItsPlace) {
  auto sample = package("ostrel.sample", {"sample", "other"});
  // The folder exists and has a proper sources tree, so what is wrong with it is its place and not
  // a missing path.
  fs::create_directories(root / "outside" / "sources" / "x");
  // The link leads to the genuine v1 folder. Its target would be accepted under its own name, so
  // the case tests the way there.
  fs::create_symlink(sample, root / "packages" / "link");
  struct Case {
    const char* name;
    Json list;
    const char* error;
  };
  Json no_runtime = entry("ostrel.sample", sample, {"sample"});
  no_runtime.erase("runtime");
  Json linked = entry("ostrel.sample", sample, {"sample"});
  linked["root"] = (root / "packages" / "link").string();
  Json dotted = entry("ostrel.sample", sample, {"sample"});
  // This path names the same existing folder as the plain entry does; it is refused for the ".."
  // in its text, although it would resolve to an allowed place.
  dotted["root"] = (root / "packages" / "ostrel.sample" / ".." / "ostrel.sample" / "v1").string();
  Json twice = entry("ostrel.sample", sample, {"sample", "sample"});
  Json outside = entry("ostrel.sample", root / "outside", {"x"});
  Json bad_id = entry("Ostrel", sample, {"sample"});
  // The 33 roots are all the same, yet the expected error is the one for bad form, while two equal
  // roots give the one for a bad install. So the count is judged before the repeats are.
  Json many = entry("ostrel.sample", sample, {});
  for (int i = 0; i < 33; ++i)
    many["sourceRoots"].push_back((sample / "sources" / "sample").string());
  // The two codes divide the work: remote_output_invalid is for a list of the wrong form,
  // including a repeated package id, and remote_install_invalid for paths that are not where or
  // what they should be. A new check must choose between them on that ground.
  for (const Case& c : std::initializer_list<Case>{
           {"runtime missing", Json::array({no_runtime}), "remote_output_invalid"},
           {"root through a link", Json::array({linked}), "remote_install_invalid"},
           {"root with ..", Json::array({dotted}), "remote_install_invalid"},
           {"a source twice", Json::array({twice}), "remote_install_invalid"},
           {"outside packages", Json::array({outside}), "remote_install_invalid"},
           {"id with a capital", Json::array({bad_id}), "remote_output_invalid"},
           {"33 source roots", Json::array({many}), "remote_output_invalid"},
           {"same id twice",
            Json::array({entry("ostrel.sample", sample, {"sample"}),
                         entry("ostrel.sample", sample, {"other"})}),
            "remote_output_invalid"},
           {"not an array", Json::object(), "remote_output_invalid"},
       }) {
    auto result = read_resolved(c.list, root);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

// --- manager runs against a scripted manager -------------------------------

const fs::path kScriptedManager =
    testing::kSourceDir / "apps" / "desktop" / "extension" / "tests" / "scripted-manager.mjs";

// Runs the real request code against a script in the manager's place. The two sides meet in the
// state root: the test writes scenario.json there before a request, and the arguments the script
// received are read from args.json afterwards.
class ManagerRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::copy_runtime_folder(
        dir.path(), {{"remote-package-manager.mjs", kScriptedManager}}, false);
    context.resource_dir = dir.path() / "resources";
    context.app_data_dir = dir.path() / "data";
    // The payload comes in an ordered JSON type. Writing it out and parsing it again gives the
    // plain Json that the expected events are made of.
    context.progress = [this](const core::OrderedJson& payload) {
      events.push_back(Json::parse(payload.dump()));
    };
    root = state_root(context.app_data_dir).value();
  }
  // The steps are keyed by the manager's command, with "*" for any. The temporary stream is closed
  // at the end of the statement, so the file is complete before a manager starts.
  void scenario(const Json& steps) { std::ofstream(root / "scenario.json") << steps.dump(); }
  // Throws if the file is absent, so it is to be called only after a request that did start the
  // manager.
  Json args() { return Json::parse(std::ifstream(root / "args.json")); }
  static ManagerArgs install_args() { return {"ostrel.sample", "1.0.0", "china"}; }

  TempDir dir;
  RemoteContext context;
  fs::path root;
  std::vector<Json> events;
};

TEST_F(ManagerRuns, ReplyLimitsAndErrorLines) {
  // 32766 letters and two quotation marks make exactly 32768 bytes, the largest reply accepted.
  const std::string fits = "\"" + std::string(32766, 'x') + "\"";
  struct Case {
    const char* name;
    Json step;
    std::string error;  // empty: success
  };
  // The 32769-byte reply differs from the first by a trailing space, which JSON allows, so only
  // its size can fail it. The last case has a valid body but exit code 3: the output counts only
  // when the manager ends with 0.
  for (const Case& c : std::initializer_list<Case>{
           {"32768 bytes", {{"stdout", fits}}, ""},
           {"32769 bytes", {{"stdout", fits + " "}}, "remote_manager_unavailable"},
           {"not JSON", {{"stdout", "{"}}, "remote_output_invalid"},
           {"last code",
            {{"stderr", "REMOTE_ERROR FIRST\nREMOTE_ERROR SECOND\n"}, {"code", 1}},
            "SECOND"},
           {"lower case",
            {{"stderr", "REMOTE_ERROR GOOD\nREMOTE_ERROR bad\n"}, {"code", 1}},
            "remote_manager_unavailable"},
           {"success needs exit 0", {{"stdout", "[]"}, {"code", 3}}, "remote_manager_unavailable"},
       }) {
    scenario({{"offers", c.step}});
    auto reply = manager_request(context, "offers");
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error();
    } else {
      // Stops the test here if the request succeeded, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
    }
  }
  // The command line and the refusals before anything starts.
  scenario({{"*", {{"stdout", "{}"}}}});
  // Only the package id is given; rollback needs neither version nor mirror. Positions 3 and 4 of
  // the arguments are left unchecked below.
  ASSERT_TRUE(manager_request(context, "check-rollback", {"ostrel.sample", {}, {}}));
  EXPECT_EQ(args()[0], "check-rollback");
  EXPECT_EQ(args()[1], "--state-root");
  EXPECT_EQ(args()[2], root.string());
  EXPECT_EQ(args()[5], "--package-id");
  // The file from the run above is removed, so that its absence further down can show that no
  // manager was started by the refused requests.
  fs::remove(root / "args.json");
  // Install needs all three values and here lacks the mirror; the promote after it has none at
  // all, and the last has a version shaped like an option.
  EXPECT_EQ(manager_request(context, "install", {"ostrel.sample", "1.0.0", {}}).error(),
            "remote_selection_invalid");
  EXPECT_EQ(manager_request(context, "promote").error(), "remote_selection_invalid");
  EXPECT_EQ(manager_request(context, "install", {"ostrel.sample", "--state-root", "china"}).error(),
            "remote_selection_invalid");
  EXPECT_FALSE(fs::exists(root / "args.json")) << "a refused request started the manager";
  EXPECT_FALSE(active_cancel_file());
}

TEST_F(ManagerRuns, StreamedInstallSendsProgressAndKeepsShortDiagnostics) {
  // Good and bad lines are mixed on purpose. Of the progress lines "10 0" and the one with two
  // spaces must vanish, as must the phase "staging", while the last line supplies the error code.
  scenario({{"install",
             {{"stderr",
               "REMOTE_PHASE catalog\nREMOTE_PROGRESS 10 20\nREMOTE_PROGRESS 10 0\n"
               "REMOTE_PROGRESS 1  2\nREMOTE_PHASE staging\nnote\r\nREMOTE_PROGRESS 20 20\n"
               "REMOTE_ERROR LATE\n"},
              {"code", 1}}}});
  EXPECT_EQ(manager_request(context, "install", install_args()).error(), "LATE");
  // The whole list is compared, so an event too many fails as surely as one missing. A progress
  // line is sent on with the phase "downloading", though the manager's line names no phase.
  EXPECT_EQ(events, (std::vector<Json>{
                        Json{{"packageId", "ostrel.sample"}, {"phase", "catalog"}},
                        Json{{"packageId", "ostrel.sample"},
                             {"phase", "downloading"},
                             {"received", 10},
                             {"total", 20}},
                        Json{{"packageId", "ostrel.sample"},
                             {"phase", "downloading"},
                             {"received", 20},
                             {"total", 20}},
                    }));
  auto sent = args();
  // The option and its value close the command line of a streamed install. The path is a hidden
  // file directly in the state root.
  const auto cancel = sent[sent.size() - 1].get<std::string>();
  EXPECT_EQ(sent[sent.size() - 2], "--cancel-file");
  EXPECT_TRUE(cancel.starts_with(root.string() + "/.") && cancel.ends_with(".cancel")) << cancel;
  // The file is a signal to cancel, so it must not be left on disk after the run, nor stay
  // registered as the active one.
  EXPECT_FALSE(fs::exists(cancel));
  EXPECT_FALSE(active_cancel_file());

  // A code past the 4096 bytes of kept diagnostics is lost.
  std::string noise;
  // Forty lines of 100 bytes give 4000, and the line of 85 added next brings the sum to 4085. The
  // error line takes 18 bytes more, which makes 4103 and passes the limit of 4096.
  for (int i = 0; i < 40; ++i) noise += std::string(99, 'n') + "\n";
  noise += std::string(84, 'm') + "\n";  // 4085 bytes kept: the code's line no longer fits
  scenario({{"install", {{"stderr", noise + "REMOTE_ERROR LATE\n"}, {"code", 1}}}});
  EXPECT_EQ(manager_request(context, "install", install_args()).error(),
            "remote_manager_unavailable");
}

TEST_F(ManagerRuns, TheRuntimeFolderDecides) {
  scenario({{"*", {{"stdout", "[]"}}}});
  EXPECT_TRUE(manager_request(context, "resolve"));
  // At start-up the same empty answer turns into an empty result, equal to one made by default.
  EXPECT_EQ(resolve_at_startup(context), InstalledRemote{});
  // A trailing space leaves the JSON's meaning as it was, so the refusal shows that the file's
  // exact bytes are checked.
  std::ofstream(dir.path() / "resources" / "runtime" / "official-distribution.json", std::ios::app)
      << " ";
  EXPECT_EQ(manager_request(context, "resolve").error(), "remote_bundle_integrity");
  // The folder is laid out afresh, which removes the altered file. The different error shows that
  // a folder without a usable distribution is told apart from one that was changed.
  desktop::testing::copy_runtime_folder(dir.path(), {}, true);
  EXPECT_EQ(manager_request(context, "resolve").error(), "remote_distribution_unavailable");
}

// --- the real program against a loopback mirror ---------------------------

const fs::path kMirrorScript =
    testing::kSourceDir / "hosts" / "remote-package-manager" / "tests" / "mirror.mjs";

// Runs the mirror script as a child for as long as the object lives. The script reports its
// addresses and files in one JSON line at the start, and takes what it is to serve from
// mirror.json, which the tests can replace while it runs.
class Mirror {
 public:
  // Cannot report failure to its caller: if the script does not start, or ends before its first
  // line is complete, info_ stays null. The fixture checks for this before anything uses it.
  explicit Mirror(const fs::path& dir) : dir_(dir) {
    core::Command command;
    command.program = "/usr/bin/node";
    command.args = {kMirrorScript.string(), dir.string()};
    // Held open for the life of the object; closing it is how the destructor tells the script to
    // end.
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
    command.stderr_mode = core::Stdio::inherit;
    auto child = core::Child::spawn(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    std::string line;
    std::array<std::uint8_t, 512> buffer{};
    // A read may return part of a line, so the pieces are joined until a newline has come. The
    // caller is held here until the mirror is ready.
    while (line.find('\n') == std::string::npos) {
      auto got = child_->stdout_pipe().read_some(buffer);
      if (!got || *got == 0) return;
      line.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    info_ = Json::parse(line);
  }
  // The input is closed before the wait. In the other order the wait could last for ever, as the
  // script would have had no sign to stop.
  ~Mirror() {
    if (child_) child_->stdin_pipe().close();
    if (child_) (void)child_->wait();
  }
  const Json& info() const { return info_; }
  // Written under another name and then renamed, so the script sees either the old configuration
  // or the whole new one, never half a file.
  void serve(const Json& config) const {
    std::ofstream(dir_ / "mirror.json.tmp") << config.dump();
    fs::rename(dir_ / "mirror.json.tmp", dir_ / "mirror.json");
  }

 private:
  fs::path dir_;
  std::optional<core::Child> child_;
  Json info_;
};

// Describes a package for the mirror. `archive` selects how the mirror treats it: "normal" is
// installable, while the tests use "tampered", "missing" and "stall" to provoke failures. The
// version is also written into a file, so the contents differ from one version to the next.
Json sample(const std::string& version, const std::string& archive = "normal") {
  Json files = {
      {"sources/sample/manifest.json",
       R"({"packageId":"ostrel.sample","contributionId":"ostrel.sample.surface.sample","surfaceId":"sample"})"},
      {"sources/sample/version.txt", version}};
  // Only the stalling archive gets the 300,000-byte file. The tests that use it wait for a count
  // of received bytes before they cancel or kill.
  if (archive == "stall") files["sources/sample/big.txt"] = std::string(300'000, 'x');
  return Json{
      {"packageId", "ostrel.sample"}, {"version", version}, {"archive", archive}, {"files", files}};
}

// The press package: agent-side resources, so the agent host prepares and
// binds it too.
Json press(const std::string& version) {
  return Json{
      {"packageId", "ostrel.press"},
      {"version", version},
      {"archive", "normal"},
      {"files",
       {{"sources/press/manifest.json",
         R"({"packageId":"ostrel.press","contributionId":"ostrel.press.surface.press","surfaceId":"press"})"},
        {"sources/press/resources.json", "{}"}}}};
}

// One run of the program from an install tree of its own; its standard
// error is collected for the start-up lines.
class Program {
 public:
  // The binary is taken from `root` and not from the build, so that it finds the runtime folder
  // which bundle() wrote beside it. That folder must be complete before this is called.
  Program(const fs::path& root, std::vector<core::EnvironmentVariable> extra) {
    std::vector<core::EnvironmentVariable> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"OSTREL_APP_DATA_DIR", (root / "data").string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    desktop::testing::LiveOptions options;
    options.program = (root / "bin" / "ostrel-desktop").string();
    options.stderr_mode = core::Stdio::pipe;
    options.bound = std::chrono::seconds(60);
    auto& driver = driver_.emplace(env, options);
    // Without a running child there is no pipe to read and no thread is started, which is why each
    // join below first asks joinable().
    if (driver.running())
      errors_ = std::thread([this, &driver] {
        std::array<std::uint8_t, 4096> buffer{};
        // Reads until the pipe closes or fails. The pipe must be drained all the time, for a
        // program that writes to a full one would block and stop answering.
        for (;;) {
          auto got = driver.child().stderr_pipe().read_some(buffer);
          if (!got || *got == 0) break;
          // The lock is taken after the read and covers the append alone, so errors() does not
          // wait while the program is silent.
          std::lock_guard lock(mutex_);
          err_.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
      });
  }
  // A failed ASSERT leaves the test early and ends up here. The thread must be joined before the
  // members go, as destroying a joinable std::thread ends the whole test process.
  ~Program() { finish(); }

  void send(const Json& line) { driver_->send_line(line); }
  Json call(int id, const std::string& command, const Json& args,
            std::vector<Json>* events = nullptr, const std::string& window = "main") {
    send(Json{{"id", id}, {"command", command}, {"args", args}, {"window", window}});
    return reply(id, events);
  }
  // Events met on the way are kept if the caller gave a vector and are lost otherwise. Replies
  // with other ids are dropped in either case. The end of the output gives null, on which
  // contains() is false.
  Json reply(int id, std::vector<Json>* events = nullptr) {
    for (Json line = driver_->next_line(); !line.is_null(); line = driver_->next_line()) {
      if (line.value("id", Json()) == id) return line;
      if (events && line.contains("event")) events->push_back(line);
    }
    return Json();
  }
  // The next event named `name`.
  Json event(const std::string& name) {
    // Everything before the event is dropped, replies included, so this must not be called while
    // an earlier reply is still wanted.
    for (Json line = driver_->next_line(); !line.is_null(); line = driver_->next_line())
      if (line.value("event", Json()) == name) return line;
    return Json();
  }
  bool finish() {
    // A second call, or one after kill(), does nothing and returns true. So the destructor may
    // follow an explicit finish without asking the driver twice.
    if (!driver_ || done_) return true;
    done_ = true;
    const bool ok = driver_->finish();
    // Joined after the driver has finished, because the thread ends only when the pipe is closed.
    // From here on the collected text is complete.
    if (errors_.joinable()) errors_.join();
    return ok;
  }
  std::string errors() {
    // Returns a copy made under the lock. Before finish() it holds what has been read so far, so
    // an absence found then is weaker than one found afterwards.
    std::lock_guard lock(mutex_);
    return err_;
  }
  // Sends an install of the sample and waits until its download is under
  // way, without waiting for the reply.
  void start_install(int id, const std::string& version) {
    send(Json{
        {"id", id},
        {"command", "vesko_remote_install"},
        {"window", "main"},
        {"args", {{"packageId", "ostrel.sample"}, {"version", version}, {"mirror", "china"}}}});
    // The phase event for the download carries no count and is passed over; the first one with
    // "received" shows that bytes have arrived. If the output ends, the loop ends as well and the
    // caller notices it later.
    for (Json e = event("vesko-remote-progress"); !e.is_null(); e = event("vesko-remote-progress"))
      if (e["payload"].contains("received")) break;
  }
  pid_t pid() const { return driver_->pid(); }
  // kill -9 of the program alone, then its reaping.
  void kill() {
    // Set first, so that the destructor's finish() does not try to end a process in the orderly
    // way when it is already dead.
    done_ = true;
    (void)driver_->child().kill(SIGKILL);
    (void)driver_->child().wait();
    // The thread sees the end of the pipe once no process holds its writing end any longer.
    if (errors_.joinable()) errors_.join();
  }

 private:
  std::optional<desktop::testing::LiveDriver> driver_;
  std::thread errors_;
  std::mutex mutex_;
  std::string err_;
  // Set by finish() and kill() alike: the program has been dealt with and the driver is not to be
  // asked again.
  bool done_ = false;
};

// Joins a mirror, an install tree and a data folder under one temporary directory. A test calls
// bundle(), then serve() if it needs packages, and then starts one or more programs, which share
// the data and so see what earlier ones installed.
class RemoteProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mirror comes first, as bundle() and environment() both read its info.
    mirror.emplace(dir.path() / "mirror");
    ASSERT_TRUE(mirror->info().is_object());
    desktop::testing::make_install_tree(dir.path());
    fs::create_directories(dir.path() / "home");
  }
  // Puts the mirror's own trust file in place of the shipped one, so that the program accepts what
  // this mirror signs. A test may also exchange the manager, which is why SetUp does not do this
  // itself.
  void bundle(const fs::path& manager = {}) {
    std::vector<std::pair<std::string, fs::path>> replace = {
        {"official-distribution.json", mirror->info()["trust"].get<std::string>()}};
    if (!manager.empty()) replace.emplace_back("remote-package-manager.mjs", manager);
    desktop::testing::copy_runtime_folder(dir.path() / "lib" / "ostrel", replace, false);
  }
  // Directs the program's connections to the mirror and names the certificate authority to accept
  // for it. The variable for the time limits is set only when a test asks for it, which leaves the
  // program's own limits in force otherwise.
  std::vector<core::EnvironmentVariable> environment(const std::string& timeouts = {}) const {
    std::vector<core::EnvironmentVariable> env = {
        {"OSTREL_TEST_CONNECT_TO", mirror->info()["connectTo"].get<std::string>()},
        {"OSTREL_TEST_CA_FILE", mirror->info()["ca"].get<std::string>()}};
    if (!timeouts.empty()) env.push_back({kRemoteTimeoutsVariable, timeouts});
    return env;
  }
  static bool has_application(const Json& snapshot, const std::string& package_id) {
    // An error reply or no reply at all counts as not having the application, so a failed snapshot
    // fails the test and does not throw.
    if (!snapshot.contains("ok")) return false;
    for (const auto& app : snapshot["ok"]["applications"])
      if (app["packageId"] == package_id) return true;
    return false;
  }

  TempDir dir;
  std::optional<Mirror> mirror;
};

TEST_F(RemoteProgram, InstallsPromotesRollsBackAndResolvesAtTheNextStart) {
  bundle();
  mirror->serve(
      Json{{"signature", "good"},
           {"packages",
            Json::array({sample("1.0.0"), sample("1.1.0"), sample("2.0.0", "tampered"),
                         sample("3.0.0", "missing"), sample("4.0.0", "stall"), press("1.0.0")})}});
  {
    Program program(dir.path(), environment());
    ASSERT_FALSE(program.event("vesko-host-ready").is_null());

    auto offers = program.call(1, "vesko_remote_offers", Json::object());
    ASSERT_TRUE(offers.contains("ok")) << offers.dump();
    // Two packages, with five versions of the sample. The tampered and the missing archive are
    // offered like the rest, since their faults come to light only at the install.
    ASSERT_EQ(offers["ok"]["packages"].size(), 2u);
    EXPECT_EQ(offers["ok"]["packages"][0]["versions"].size(), 5u);

    // Windows other than "main" and values outside their rules are refused.
    program.send(Json{{"addWebview", "side"}});
    EXPECT_EQ(
        program.call(2, "vesko_remote_install",
                     {{"packageId", "ostrel.sample"}, {"version", "1.0.0"}, {"mirror", "china"}},
                     nullptr, "side")["error"],
        "unauthorized");
    EXPECT_EQ(program.call(3, "vesko_remote_cancel", Json::object(), nullptr, "side")["error"],
              "unauthorized");
    for (const auto& args :
         {Json{{"packageId", "ostrel.sample"}, {"version", "../1"}, {"mirror", "china"}},
          Json{{"packageId", "ostrel.sample"}, {"version", "1.0.0"}, {"mirror", "China"}},
          Json{{"packageId", "9a"}, {"version", "1.0.0"}, {"mirror", "china"}}})
      EXPECT_EQ(program.call(4, "vesko_remote_install", args)["error"], "remote_selection_invalid");

    // Collected by the call up to its reply, so all the progress of this install is in hand when
    // the checks begin.
    std::vector<Json> events;
    auto installed = program.call(
        5, "vesko_remote_install",
        {{"packageId", "ostrel.sample"}, {"version", "1.0.0"}, {"mirror", "china"}}, &events);
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_EQ(installed["ok"]["activation"], "installed");
    EXPECT_EQ(installed["ok"]["version"], "1.0.0");
    EXPECT_EQ(installed["ok"]["restartRequired"], true);
    EXPECT_TRUE(installed["ok"]["veskoRevision"].is_string());
    std::vector<std::string> phases;
    bool downloaded = false;
    for (const auto& e : events) {
      if (e["event"] != "vesko-remote-progress") continue;
      EXPECT_EQ(e["payload"]["packageId"], "ostrel.sample");
      // Events with a count are the steps of the download and are judged by whether one reached
      // the total. The others are changes of phase, so "downloading" appears once in the list
      // below however many counts were sent.
      if (e["payload"].contains("received"))
        downloaded = downloaded || e["payload"]["received"] == e["payload"]["total"];
      else phases.push_back(e["payload"]["phase"]);
    }
    EXPECT_EQ(phases,
              (std::vector<std::string>{"catalog", "downloading", "verifying", "committing"}));
    EXPECT_TRUE(downloaded);
    // The runtime admitted the package's application at once.
    EXPECT_TRUE(has_application(
        program.call(6, "vesko_rpc_v1", {{"method", "snapshot"}, {"input", Json::object()}}),
        "ostrel.sample"));

    // A staged update is promoted; a rollback returns to the first version.
    auto update = program.call(
        7, "vesko_remote_install",
        {{"packageId", "ostrel.sample"}, {"version", "1.1.0"}, {"mirror", "overseas"}});
    ASSERT_TRUE(update.contains("ok")) << update.dump();
    EXPECT_EQ(update["ok"]["version"], "1.1.0");
    auto back = program.call(8, "vesko_remote_rollback", {{"packageId", "ostrel.sample"}});
    ASSERT_TRUE(back.contains("ok")) << back.dump();
    EXPECT_EQ(back["ok"]["version"], "1.0.0");

    auto pressed =
        program.call(20, "vesko_remote_install",
                     {{"packageId", "ostrel.press"}, {"version", "1.0.0"}, {"mirror", "china"}});
    ASSERT_TRUE(pressed.contains("ok")) << pressed.dump();

    // What the mirror cannot vouch for changes nothing.
    EXPECT_EQ(
        program.call(
            9, "vesko_remote_install",
            {{"packageId", "ostrel.sample"}, {"version", "2.0.0"}, {"mirror", "china"}})["error"],
        "REMOTE_ARCHIVE_INTEGRITY");
    EXPECT_EQ(
        program.call(
            10, "vesko_remote_install",
            {{"packageId", "ostrel.sample"}, {"version", "3.0.0"}, {"mirror", "china"}})["error"],
        "REMOTE_ARCHIVE_NOT_FOUND");
    // No version 9.9.9 is in the catalog. The two cases above it are listed there and fail later,
    // at the archive, so the three codes mark different stages.
    EXPECT_EQ(
        program.call(
            11, "vesko_remote_install",
            {{"packageId", "ostrel.sample"}, {"version", "9.9.9"}, {"mirror", "china"}})["error"],
        "REMOTE_VERSION_UNKNOWN");

    // A cancel while the download stalls ends the install.
    program.start_install(12, "4.0.0");
    auto cancelled = program.call(13, "vesko_remote_cancel", Json::object());
    EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
    EXPECT_EQ(program.reply(12)["error"], "REMOTE_CANCELLED");
    for (const auto& entry : fs::directory_iterator(dir.path() / "data" / "vesko-remote-v1"))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".cancel")) << entry.path();

    // The program is running while the catalog is exchanged, and the next install already meets
    // the bad signature, so the earlier catalog is not relied upon.
    mirror->serve(Json{{"signature", "bad"}, {"packages", Json::array({sample("5.0.0")})}});
    EXPECT_EQ(
        program.call(
            14, "vesko_remote_install",
            {{"packageId", "ostrel.sample"}, {"version", "5.0.0"}, {"mirror", "china"}})["error"],
        "REMOTE_CATALOG_SIGNATURE_INVALID");
    // Finished before the error text is searched, because only then has all of it been collected.
    EXPECT_TRUE(program.finish());
    EXPECT_EQ(program.errors().find("Vesko remote packages unavailable"), std::string::npos)
        << program.errors();
  }

  // The next start resolves the active version and hands it to the runtime.
  Program restarted(dir.path(), environment());
  ASSERT_FALSE(restarted.event("vesko-host-ready").is_null());
  auto snapshot =
      restarted.call(1, "vesko_rpc_v1", {{"method", "snapshot"}, {"input", Json::object()}});
  // The mirror now serves a badly signed catalog without these packages, so both applications must
  // come from what was stored in the data folder.
  EXPECT_TRUE(has_application(snapshot, "ostrel.sample")) << snapshot.dump();
  EXPECT_TRUE(has_application(snapshot, "ostrel.press")) << snapshot.dump();
  EXPECT_TRUE(restarted.finish());
  EXPECT_EQ(restarted.errors().find("Vesko remote packages unavailable"), std::string::npos)
      << restarted.errors();
}

// The program killed outright while the manager waits on a stalled mirror
// (holding its lock) and both hosts run: nothing it started lives on, by
// process group or anywhere below it, and the next start resolves the
// installed package at once.
TEST_F(RemoteProgram, AKilledProgramLeavesNoChildAndTheNextStartResolves) {
  bundle();
  mirror->serve(Json{{"signature", "good"},
                     {"packages", Json::array({sample("1.0.0"), sample("4.0.0", "stall")})}});
  {
    Program program(dir.path(), environment());
    ASSERT_FALSE(program.event("vesko-host-ready").is_null());
    auto installed =
        program.call(1, "vesko_remote_install",
                     {{"packageId", "ostrel.sample"}, {"version", "1.0.0"}, {"mirror", "china"}});
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_TRUE(program.finish());
  }
  // The full path of this test's own copy of the manager, by which its processes are told from
  // those of other tests.
  const auto manager =
      dir.path() / "lib" / "ostrel" / "resources" / "runtime" / "remote-package-manager.mjs";
  // The test's own process group remains alive throughout, so a child that shares it must be left
  // out of the group check below.
  const pid_t own_group = ::getpgrp();
  constexpr int kKills = 5;
  for (int round = 0; round < kKills; ++round) {
    Program program(dir.path(), environment());
    ASSERT_FALSE(program.event("vesko-host-ready").is_null()) << "round " << round;
    EXPECT_EQ(program.errors().find("Vesko remote packages unavailable"), std::string::npos)
        << "round " << round << ": " << program.errors();
    auto snapshot =
        program.call(2, "vesko_rpc_v1", {{"method", "snapshot"}, {"input", Json::object()}});
    // From the second round on this also shows that the kill in the round before did no harm to
    // the installed package.
    EXPECT_TRUE(has_application(snapshot, "ostrel.sample")) << "round " << round;
    program.start_install(3, "4.0.0");
    // Recorded before the kill: once the program is dead its children get another parent and could
    // no longer be found by going down from its pid.
    const auto below = desktop::testing::descendants_of(program.pid());
    // Makes sure that a manager is indeed at work at the moment of the kill. Otherwise finding
    // none afterwards would mean nothing.
    ASSERT_FALSE(desktop::testing::processes_with(manager.string()).empty()) << "round " << round;
    ASSERT_GE(below.size(), 3u) << "round " << round;  // both hosts and the manager
    program.kill();
    for (const auto& child : below) {
      // The kill reaches the program alone and the others end a little later, so their end is
      // awaited and not demanded at once.
      EXPECT_TRUE(desktop::testing::eventually([&] {
        return !desktop::testing::still_running(child);
      })) << "round "
          << round << ": pid " << child.pid << " outlived the program";
      // Only a group that belongs to neither the test nor the program is checked as a whole. This
      // catches processes that were not among the recorded descendants but joined such a group.
      if (child.group != own_group && child.group != program.pid()) {
        EXPECT_TRUE(desktop::testing::eventually([&] {
          return !desktop::testing::group_alive(child.group);
        })) << "round "
            << round << ": group " << child.group << " outlived the program";
      }
    }
    EXPECT_TRUE(desktop::testing::processes_with(manager.string()).empty()) << "round " << round;
  }
  Program last(dir.path(), environment());
  ASSERT_FALSE(last.event("vesko-host-ready").is_null());
  EXPECT_TRUE(has_application(
      last.call(4, "vesko_rpc_v1", {{"method", "snapshot"}, {"input", Json::object()}}),
      "ostrel.sample"));
  EXPECT_TRUE(last.finish());
  EXPECT_EQ(last.errors().find("Vesko remote packages unavailable"), std::string::npos)
      << last.errors();
  // What the killed installs were downloading went with them.
  const auto tmp = dir.path() / "data" / "vesko-remote-v1" / "tmp";
  // Either outcome is clean: the folder may have been removed, or it may remain with nothing in
  // it.
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));
}

TEST_F(RemoteProgram, AManagerThatNeverAnswersDoesNotHoldStartUp) {
  // It fills its error stream and never exits.
  const fs::path hung = dir.path() / "hung-manager.mjs";
  // Each line is 1024 bytes, so 256 of them make 262144, more than the 65536 bytes a Linux pipe
  // holds by default. The script gets past its writes only if somebody reads them, and the timer
  // then keeps it alive.
  std::ofstream(hung) << "const line = 'x'.repeat(1023) + '\\n';\n"
                         "for (let i = 0; i < 256; i += 1) process.stderr.write(line);\n"
                         "setInterval(() => {}, 1000);\n";
  bundle(hung);
  // Short limits for all three values, so that the test need not wait for the program's usual
  // ones.
  Program program(dir.path(), environment("300,300,300"));
  // The start-up has to reach this event although the manager gave no answer about the installed
  // packages.
  ASSERT_FALSE(program.event("vesko-host-ready").is_null());
  EXPECT_EQ(program.call(1, "vesko_remote_offers", Json::object())["error"],
            "remote_manager_timeout");
  // An install that shows no progress for the idle bound is ended too.
  EXPECT_EQ(
      program.call(
          2, "vesko_remote_install",
          {{"packageId", "ostrel.sample"}, {"version", "1.0.0"}, {"mirror", "china"}})["error"],
      "remote_manager_timeout");
  EXPECT_TRUE(program.finish());
  // The failure at start-up is reported on standard error and does not stop the program. The text
  // is searched after finish(), when it is complete.
  EXPECT_NE(program.errors().find("Vesko remote packages unavailable: remote_resolver_unavailable"),
            std::string::npos)
      << program.errors();
  const auto installed =
      dir.path() / "lib" / "ostrel" / "resources" / "runtime" / "remote-package-manager.mjs";
  // Three managers were started and hung: at start-up, for the offers and for the install. Giving
  // up on one must also end its process, so none may be left.
  EXPECT_TRUE(testing::eventually(
      [&] { return desktop::testing::processes_with(installed.string()).empty(); }));
}

}  // namespace
}  // namespace ostrel::desktop::extension
