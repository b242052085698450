// The program's command line, environment and start-up checks.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "apps/native-host/entry.hpp"
#include "apps/native-host/tests/host_session.hpp"

namespace ostrel::native_host::testing {
namespace {

// Starts the host program with chosen arguments and environment, and checks how it settles its
// configuration before serving requests. Cases that must fail go through run(), which collects the
// exit status and stderr; cases that must work keep the process or session open and send a
// handshake. One test calls switch_value() directly to pin down how arguments are searched. The
// last looks for test hook names in the program files and then shows that the shipped one ignores
// such a variable.
struct Outcome {
  int status;
  std::string stderr_text;
};

// Input is closed first, so a host that accepted its settings would meet end of input instead of
// waiting for requests. Stderr is read before the exit status, because a child blocked on a full
// pipe would not exit.
Outcome run(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}) {
  HostProcess process(args, env);
  process.close_input();
  std::string err = process.stderr_text();
  return {process.wait(), err};
}

TEST(Entry, ConfigurationFailuresWriteOneLineAndExitTwo) {
  TempRoot root;
  std::string gen = fresh_uuid();
  // A setting that is missing ends as "unavailable", one that is present but malformed as
  // "rejected". The last row relies on this: --db-root has no value after it, so the relative path
  // from the environment is used, and "rejected" shows that it was read.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* line;
  } cases[] = {
      {"nothing", {}, {}, "native configuration unavailable\n"},
      {"no_generation", {"--db-root", root.str()}, {}, "native configuration unavailable\n"},
      {"switch_with_second_argument",
       {"--credential-stdio", "x"},
       {},
       "native configuration unavailable\n"},
      {"relative_root",
       {"--db-root", "rel/dir", "--generation", gen},
       {},
       "native configuration rejected\n"},
      {"bad_generation",
       {"--db-root", root.str(), "--generation", "not-a-uuid"},
       {},
       "native configuration rejected\n"},
      {"braced_generation",
       {"--db-root", root.str()},
       {{"OSTREL_HOST_GENERATION", "{" + gen + "}"}},
       "native configuration rejected\n"},
      {"db_root_last_reads_environment",
       {"--generation", gen, "--db-root"},
       {{"OSTREL_NATIVE_DB_ROOT", "relative"}},
       "native configuration rejected\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, 2) << c.name;
    // Compared in full, so a second line or a stray message fails the case too.
    EXPECT_EQ(r.stderr_text, c.line) << c.name;
  }
}

TEST(Entry, RootMustNotBeALinkOrAFile) {
  TempRoot base;
  std::filesystem::create_directories(base.file("real"));
  // The target is a proper directory, so the refusal is due to the link itself.
  std::filesystem::create_directory_symlink(base.file("real"), base.file("link"));
  std::ofstream(base.file("plain")) << "x";
  std::string gen = fresh_uuid();
  Outcome link = run({"--db-root", base.file("link"), "--generation", gen});
  EXPECT_EQ(link.status, 2);
  EXPECT_EQ(link.stderr_text, "native configuration rejected\n");
  // An absolute path to a plain file gets past the configuration checks and fails later, when
  // storage is set up, hence the other message.
  Outcome file = run({"--db-root", base.file("plain"), "--generation", gen});
  EXPECT_EQ(file.status, 2);
  EXPECT_EQ(file.stderr_text, "native storage unavailable\n");
}

TEST(Entry, FirstSwitchWinsAndRootIsCreatedPrivate) {
  TempRoot base;
  // The case matters further down, where the same UUID in lower case is turned away.
  std::string gen = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2";  // upper case is accepted
  HostSession host(base.file("first/nested"), gen);
  // The first --db-root wins; the second value would be rejected as relative.
  HostProcess process(
      {"--db-root", base.file("first/nested"), "--db-root", "relative", "--generation", gen}, {});
  process.send(envelope(gen, "handshake", Json{{"buildVersion", "0.1.0"}}).dump());
  auto line = process.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(Json::parse(*line).contains("result")) << *line;
  EXPECT_EQ(process.wait(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(base.file("first/nested").c_str(), &st), 0);
  // Masks out the file type and leaves the permission bits: full access for the owner and none for
  // anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(base.file("first/nested/runvale.sqlite3")));
  EXPECT_TRUE(std::filesystem::exists(base.file("first/nested/native-requests.sqlite3")));

  // Requests must carry the generation exactly, letter case included.
  Json lower = host.call("handshake", Json{{"buildVersion", "0.1.0"}});
  EXPECT_TRUE(lower.contains("result"));
  // Equal as a UUID but not as text, and it is the text that has to match.
  std::string other_case = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  host.send(envelope(other_case, "query", Json{{"statementId", "x"}, {"params", Json::array()}}));
  EXPECT_EQ(code_of(host.next()), "unauthorized");
}

TEST(Entry, EnvironmentSuppliesSettingsWhenNoArguments) {
  TempRoot root;
  std::string gen = fresh_uuid();
  // With no arguments at all, both settings must come from the environment.
  HostProcess process({}, {{"OSTREL_NATIVE_DB_ROOT", root.str()}, {"OSTREL_HOST_GENERATION", gen}});
  process.send(envelope(gen, "handshake", Json{{"buildVersion", "0.1.0"}}).dump());
  auto line = process.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(Json::parse(*line).contains("result"));
  EXPECT_EQ(process.wait(), 0);
}

TEST(Entry, CredentialPipeModeAnswersOneLineAndExitsZero) {
  HostProcess process({"--credential-stdio"}, {});
  // One request, then end of input: this mode takes no database root or generation. The test asks
  // for an object and leaves its content open.
  process.send(R"({"operation":"remove","handle":"7d444840-9dc0-41d1-b245-5ffdce74fad2"})");
  process.close_input();
  auto line = process.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(Json::parse(*line).is_object());
  EXPECT_EQ(process.wait(), 0);
}

TEST(SwitchValue, SearchesAdjacentPairsFromTheFront) {
  // Pairs are tried from the front: ("prog", "--db-root") does not match, ("--db-root",
  // "--generation") does. So the next switch is taken as the value and the later "b" is not
  // reached.
  std::vector<std::string> argv{"prog", "--db-root", "--generation", "--db-root", "b"};
  EXPECT_EQ(switch_value(argv, "--db-root"), "--generation");  // taken unchanged
  // A switch at the very end has no pair, so there is no value.
  EXPECT_EQ(switch_value({"prog", "--db-root"}, "--db-root"), std::nullopt);
  EXPECT_EQ(switch_value({"--db-root", "prog"}, "--db-root"), "prog");  // the program path counts
}

// Test hooks exist only in the test build of the program: the shipped binary
// holds no trace of the stall variable and ignores it.
TEST(Entry, ShippedProgramHasNoTestHooks) {
  // Reads in binary and keeps zero bytes, so the search covers the whole program file.
  auto bytes_of = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // A common prefix, so one search also finds longer names such as the stall variable set below.
  const std::string hook = "OSTREL_NATIVE_TEST";
  EXPECT_EQ(bytes_of(host_binary()).find(hook), std::string::npos);
  // Shows that the search does find the name where the hooks are built in; without it the check
  // above would prove little.
  EXPECT_NE(bytes_of(testing_host_binary()).find(hook), std::string::npos);
  // Nor of the development credential store, which only tests may use.
  EXPECT_EQ(bytes_of(host_binary()).find("OSTREL_DEVELOPMENT_CREDENTIAL_STORE"), std::string::npos);

  TempRoot root;
  // Sets the stall on the shipped program, where it must have no effect.
  HostSession host(root.str(), fresh_uuid(), {{"OSTREL_NATIVE_TEST_STALL", "bootstrap:600000"}});
  ASSERT_TRUE(host.call("handshake", Json{{"buildVersion", "0.1.0"}}).contains("result"));
  host.send(envelope(host.generation(), "bootstrap", notes_bootstrap()));
  // Answered long before the ten minutes a test build would hold it.
  EXPECT_TRUE(host.next(std::chrono::seconds(60)).contains("result"));
}

}  // namespace
}  // namespace ostrel::native_host::testing
