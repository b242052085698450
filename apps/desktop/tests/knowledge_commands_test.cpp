// The vault commands through the real program: `ostrel-desktop --headless`,
// one invocation per line, with fresh data and home folders per test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_folders.hpp"
#include "apps/desktop/tests/program_runner.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::call;

// Runs vault commands through the program and compares the replies, looked up by call id, with
// what then lies on disk. State passes from one run to the next through the data and home folders
// under root_, so a test that needs an id or hash from a reply ends that run and builds the next
// batch from it. A line with a dialog answer stands before the command that opens the dialog, and
// a line adding a second webview stands before the call made from it. Failures arrive either as
// plain text or as a store error, which is JSON inside the error string and goes through
// store_error. The last test keeps one process alive instead, because it checks an index held
// across changes.
class KnowledgeCommands : public testing::ProgramFolders {
 protected:
  KnowledgeCommands() : ProgramFolders("knowledge") {}

  // Gives the line for a dialog that returned folders, for example
  // {"dialogAnswer":["/tmp/x/notes"]}. The paths stay a list even when there is one; cancelled and
  // failed dialogs have other shapes, so tests write those lines by hand.
  static std::string answer(const std::vector<std::string>& paths) {
    return core::dump_compact(Json{{"dialogAnswer", paths}}).value();
  }
  // The store error inside an error reply (its text is compact JSON).
  static Json store_error(const Json& reply) {
    // A reply without an error is recorded as a failure here, and the fallback text "null" then
    // parses to JSON null. The caller's comparison fails as well, but the test goes on and shows
    // its other results.
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    auto parsed = core::parse_json(reply.value("error", std::string("null")));
    EXPECT_TRUE(parsed) << reply.dump();
    // Text that is not JSON gives a null value, after the expectation above has printed the whole
    // reply.
    return parsed ? *parsed : Json();
  }
};

TEST_F(KnowledgeCommands, AFreshInstallationGetsItsHomeVaultOnce) {
  // The command is called twice in one process: the second call must find the vault the first one
  // registered, which the equal recentId and the list of one entry confirm.
  auto replies = run_each({call("home", "knowledge_resolve_home_vault"),
                           call("again", "knowledge_resolve_home_vault"),
                           call("list", "knowledge_list_recent_vaults")});
  const Json& home = replies["home"]["ok"];
  EXPECT_EQ(home["state"], "ready");
  EXPECT_EQ(home["vault"]["displayName"], "Ostrel");
  EXPECT_EQ(home["vault"]["displayLocation"], "Documents/Ostrel");
  EXPECT_EQ(home["vault"]["home"], true);
  EXPECT_TRUE(fs::is_directory(root_ / "home/Documents/Ostrel"));
  // A bare folder would satisfy the check above; the registry file shows that the folder was also
  // set up as a vault.
  EXPECT_TRUE(fs::exists(root_ / "home/Documents/Ostrel/.ostrel/objectref-registry.json"));
  EXPECT_EQ(replies["again"]["ok"]["vault"]["recentId"], home["vault"]["recentId"]);
  // Stops the test on a wrong size, so that element 0 is read from a list known to hold it.
  ASSERT_EQ(replies["list"]["ok"].size(), 1u);
  EXPECT_EQ(replies["list"]["ok"][0]["recentId"], home["vault"]["recentId"]);
}

TEST_F(KnowledgeCommands, PickingAFolderRegistersIt) {
  fs::create_directories(root_ / "notes");
  // Two picks need two answers, so the same folder is queued once before each pick.
  auto replies = run_each(
      {call("home", "knowledge_resolve_home_vault"), answer({(root_ / "notes").string()}),
       call("pick", "knowledge_pick_vault"), answer({(root_ / "notes").string()}),
       call("again", "knowledge_pick_vault"), call("list", "knowledge_list_recent_vaults")});
  const Json& picked = replies["pick"]["ok"];
  EXPECT_EQ(picked["displayName"], "notes");
  EXPECT_EQ(picked["home"], false);
  EXPECT_EQ(picked["availability"], "ok");
  // Picking a folder that is already registered must return its entry and not add a second one;
  // the list size of 2 below (Home and notes) depends on this too.
  EXPECT_EQ(replies["again"]["ok"]["recentId"], picked["recentId"]);
  // The comparison allows equality because both picks happen in one short run and may get the same
  // timestamp.
  EXPECT_GE(replies["again"]["ok"]["lastOpenedAt"].get<std::uint64_t>(),
            picked["lastOpenedAt"].get<std::uint64_t>());
  const Json& list = replies["list"]["ok"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["home"], true);  // Home first
  EXPECT_EQ(list[1]["recentId"], picked["recentId"]);
}

TEST_F(KnowledgeCommands, DialogOutcomesOtherThanAFolder) {
  // The folder really exists, so its refusal below comes from where it lies and not from its
  // absence.
  fs::create_directories(root_ / "data/inside");
  auto replies =
      run_each({"{\"dialogAnswer\":null}", call("cancel", "knowledge_pick_vault"),
                R"({"dialogAnswer":{"error":"portal gone"}})",
                call("failed", "knowledge_pick_vault"), answer({"relative/path"}),
                call("denied", "knowledge_pick_vault"), answer({(root_ / "data/inside").string()}),
                call("inside", "knowledge_pick_vault"), "{\"dialogAnswer\":null}",
                call("pick-cancel", "knowledge_confirm_home_vault", {{"disposition", "pick"}}),
                call("list", "knowledge_list_recent_vaults")});
  // Cancelling is a success with a null value. The whole reply is compared, so an error key or a
  // missing ok would show up as a difference.
  EXPECT_EQ(replies["cancel"], Json({{"id", "cancel"}, {"ok", nullptr}}));
  // The dialog's own text, "portal gone", does not reach the caller; a fixed code stands in its
  // place.
  EXPECT_EQ(replies["failed"]["error"], "knowledge_vault_host_unavailable");
  // A relative path is turned down with a plain code, whereas the folder inside the data folder
  // gets a JSON store error. That is why only the latter is read through store_error.
  EXPECT_EQ(replies["denied"]["error"], "knowledge_vault_scope_denied");
  EXPECT_EQ(store_error(replies["inside"]),
            Json({{"code", "persist-failed"},
                  {"message", "refusing to register a vault inside the app data dir"}}));
  EXPECT_EQ(replies["pick-cancel"]["ok"], nullptr);
  // Only the Home vault that start-up resolved is registered.
  ASSERT_EQ(replies["list"]["ok"].size(), 1u);
  EXPECT_EQ(replies["list"]["ok"][0]["home"], true);
}

TEST_F(KnowledgeCommands, RefusalsOfTheFrameAndTheRegistry) {
  // One character over the limit of 100 that the expected message names.
  const std::string too_long(101, 'n');
  auto replies = run_each(
      {R"({"addWebview":"verifier"})",
       call("other", "knowledge_list_recent_vaults", Json::object(), "verifier"),
       R"({"addWebview":"verifier"})",
       call("other-bad-args", "knowledge_forget_vault", Json::object(), "verifier"),
       call("case", "knowledge_confirm_home_vault", {{"disposition", "Pick"}}),
       call("empty", "knowledge_confirm_home_vault", {{"disposition", ""}}),
       call("missing", "knowledge_rename_recent_vault", {{"recentId", "rv-1"}}),
       call("typed", "knowledge_forget_vault", {{"recentId", 7}}),
       call("home", "knowledge_resolve_home_vault"),
       call("long", "knowledge_rename_recent_vault",
            {{"recentId", "rv-1"}, {"displayName", too_long}}),
       call("abs", "knowledge_rename_recent_vault", {{"recentId", "rv-1"}, {"displayName", "/x"}}),
       call("unknown", "knowledge_rename_recent_vault",
            {{"recentId", "rv-1"}, {"displayName", "x"}}),
       call("forget-unknown", "knowledge_forget_vault", {{"recentId", "rv-nothing"}})});
  EXPECT_EQ(replies["other"]["error"], "unauthorized");
  // Argument errors come before the caller check.
  EXPECT_EQ(replies["other-bad-args"]["error"],
            "invalid args `recentId` for command `knowledge_forget_vault`: command "
            "knowledge_forget_vault missing "
            "required key recentId");
  // Dispositions are matched exactly: "Pick" differs from the accepted "pick" by its capital, and
  // it is refused in the same way as an empty one, as unauthorized and not as an argument error.
  EXPECT_EQ(replies["case"]["error"], "unauthorized");
  EXPECT_EQ(replies["empty"]["error"], "unauthorized");
  // recentId was given, so the message names displayName, the argument that is absent.
  EXPECT_EQ(replies["missing"]["error"],
            "invalid args `displayName` for command `knowledge_rename_recent_vault`: command "
            "knowledge_rename_recent_vault missing required key displayName");
  EXPECT_EQ(replies["typed"]["error"],
            "invalid args `recentId` for command `knowledge_forget_vault`: invalid type: integer, "
            "expected a string");
  // The id rv-1 is unknown in all three renames, yet a bad name is what gets reported here and for
  // "/x". The name is therefore checked before the vault is looked up; only the acceptable name
  // "x" gets as far as vault-not-found.
  EXPECT_EQ(store_error(replies["long"]),
            Json({{"code", "path-escape"},
                  {"message", "a vault display name is limited to 100 characters"}}));
  EXPECT_EQ(store_error(replies["abs"]),
            Json({{"code", "path-escape"},
                  {"message", "a vault display name must not be an absolute path"}}));
  EXPECT_EQ(store_error(replies["unknown"]),
            Json({{"code", "vault-not-found"},
                  {"message", "unknown vault reference; there is nothing to rename"}}));
  EXPECT_EQ(replies["forget-unknown"]["ok"], nullptr);
  // "Ostrel Vault" is the name a fresh Home gets when the default folder is not used. Its absence
  // shows that the refused dispositions created nothing.
  EXPECT_FALSE(fs::exists(root_ / "home/Documents/Ostrel Vault"));
}

TEST_F(KnowledgeCommands, ForgettingHomeThenResolvingCreatesAFreshHome) {
  // Home is resolved in a run of its own because its id is needed to write the forget call of the
  // next run.
  auto first = run_each({call("home", "knowledge_resolve_home_vault")});
  const std::string old_id = first["home"]["ok"]["vault"]["recentId"];
  auto replies =
      run_each({call("forget", "knowledge_forget_vault", {{"recentId", old_id}}),
                call("home", "knowledge_resolve_home_vault"),
                call("fresh", "knowledge_confirm_home_vault", {{"disposition", "create-fresh"}}),
                call("list", "knowledge_list_recent_vaults")});
  EXPECT_EQ(replies["forget"]["ok"], nullptr);
  // The folder "Ostrel" is still on disk but is not taken up again, so resolving makes "Ostrel
  // Vault". That name is then in use, and create-fresh moves on to "Ostrel Vault 2".
  EXPECT_EQ(replies["home"]["ok"]["vault"]["displayName"], "Ostrel Vault");
  EXPECT_NE(replies["home"]["ok"]["vault"]["recentId"], old_id);
  EXPECT_EQ(replies["fresh"]["ok"]["created"], true);
  EXPECT_EQ(replies["fresh"]["ok"]["vault"]["displayName"], "Ostrel Vault 2");
  EXPECT_EQ(replies["fresh"]["ok"]["vault"]["home"], true);
  const Json& list = replies["list"]["ok"];
  ASSERT_EQ(list.size(), 2u);  // the forgotten default folder stays off the list
  // The vault made last has become Home and so leads the list, ahead of "Ostrel Vault", which was
  // Home before it.
  EXPECT_EQ(list[0]["displayName"], "Ostrel Vault 2");
  // Forgetting removes the registration and leaves the folder on disk.
  EXPECT_TRUE(fs::is_directory(root_ / "home/Documents/Ostrel"));
}

TEST_F(KnowledgeCommands, AcceptingTheProposalOverAFileIsRefused) {
  fs::create_directories(root_ / "home/Documents");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(root_ / "home/Documents/Ostrel") << "not a folder";
  auto replies = run_each(
      {call("accept", "knowledge_confirm_home_vault", {{"disposition", "accept-proposal"}}),
       call("home", "knowledge_resolve_home_vault")});
  // An explicit acceptance of the proposed place is not quietly redirected: it fails, while the
  // plain resolve that follows may choose another folder.
  EXPECT_EQ(store_error(replies["accept"]),
            Json({{"code", "not-a-directory"},
                  {"message", "the Home Vault location is not a directory"}}));
  // Resolution falls back to a fresh folder.
  EXPECT_EQ(replies["home"]["ok"]["vault"]["displayName"], "Ostrel Vault");
}

TEST_F(KnowledgeCommands, StartUpResolvesTheHomeVaultInTheBackground) {
  // A slow command keeps the program up while the background task runs.
  auto r = testing::run_program(
      {OSTREL_DESKTOP_EXE, "--headless"},
      R"({"id":1,"command":"test_echo_async","args":{"value":1,"delayMs":500}})"
      "\n",
      {"OSTREL_APP_DATA_DIR=" + (root_ / "data").string(), "HOME=" + (root_ / "home").string(),
       "OSTREL_TEST_COMMANDS=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The run was sent no vault command, so the registry and the vault folder can only come from
  // start-up.
  EXPECT_TRUE(fs::exists(root_ / "data/knowledge-vault-registry.sqlite3"));
  EXPECT_TRUE(fs::is_directory(root_ / "home/Documents/Ostrel/.ostrel"));
}

// The registered Home vault's store is opened at start, before any command
// names it: its opening sweeps what a dead writer left.
TEST_F(KnowledgeCommands, StartUpOpensTheRegisteredHomeVault) {
  const std::vector<std::string> env{"OSTREL_APP_DATA_DIR=" + (root_ / "data").string(),
                                     "HOME=" + (root_ / "home").string(), "OSTREL_TEST_COMMANDS=1"};
  // This command touches no vault, so whatever happens to the vault in either run is the work of
  // start-up.
  const std::string idle = R"({"id":1,"command":"test_echo_async","args":{"value":1,"delayMs":0}})"
                           "\n";
  // The first run creates and registers Home. Only the second run starts with a registered vault,
  // which is the case under test.
  auto first = testing::run_program({OSTREL_DESKTOP_EXE, "--headless"}, idle, env);
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path home = root_ / "home/Documents/Ostrel";
  ASSERT_TRUE(fs::is_directory(home / ".ostrel"));

  const pid_t dead = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffered
  // output it inherited from the test process.
  if (dead == 0) ::_exit(0);
  // The child has to be reaped: until then it remains a zombie whose process id still counts as
  // existing, and its leftover file could pass for that of a living writer.
  int status = 0;
  ::waitpid(dead, &status, 0);
  // The name carries the writer's process id: for a child with id 4242 it is
  // ".n.md.ostrel-wtmp-4242-1". A changed naming scheme for temporary files must be followed here,
  // or the sweep will not recognise this one.
  const fs::path left = home / (".n.md.ostrel-wtmp-" + std::to_string(dead) + "-1");
  std::ofstream(left) << "torn";
  // Makes sure the file was there before the second run, so that its absence afterwards means it
  // was removed.
  ASSERT_TRUE(fs::exists(left));
  auto second = testing::run_program({OSTREL_DESKTOP_EXE, "--headless"}, idle, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(fs::exists(left));
}

// The help vault beside the data folder.
constexpr std::string_view kStarterFolder = "data-libraries/Ostrel 帮助中心";
// Relative to the vault, so it serves both as the expected documentPath and, joined to the vault
// folder, as the file on disk.
constexpr std::string_view kLanding = "由此开始/从这里开始.md";

// An unreadable file gives "<missing>" and not an empty string, so a failed comparison tells a
// file that is absent from one that is empty. Binary mode keeps the bytes as they are.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the first entry with that name, or nullptr. The pointer leads into the caller's list, so
// the replies must stay alive and unchanged while it is used.
const Json* listed_named(const Json& list, std::string_view name) {
  for (const auto& e : list) {
    if (e["displayName"] == name) return &e;
  }
  return nullptr;
}

TEST_F(KnowledgeCommands, AFirstInstallIsOfferedTheHelpVaultWhileItIsListed) {
  auto replies = run_each(
      {call("initial", "knowledge_initial_vault"), call("again", "knowledge_initial_vault"),
       call("list", "knowledge_list_recent_vaults"), R"({"addWebview":"verifier"})",
       call("other", "knowledge_initial_vault", Json::object(), "verifier")});
  const Json& receipt = replies["initial"]["ok"];
  ASSERT_TRUE(receipt.is_object()) << replies["initial"].dump();
  EXPECT_EQ(receipt["documentPath"], kLanding);
  EXPECT_EQ(receipt["vault"]["displayName"], "Ostrel 帮助中心");
  EXPECT_EQ(receipt["vault"]["displayLocation"], "data-libraries/Ostrel 帮助中心");
  EXPECT_EQ(receipt["vault"]["availability"], "ok");
  EXPECT_EQ(receipt["vault"]["home"], false);
  // Asking does not use up the offer: the second call returns an identical receipt.
  EXPECT_EQ(replies["again"]["ok"], receipt);
  EXPECT_EQ(replies["other"]["error"], "unauthorized");
  const Json* listed = listed_named(replies["list"]["ok"], "Ostrel 帮助中心");
  ASSERT_NE(listed, nullptr) << replies["list"].dump();
  // The receipt and the list must name the same registration, since the id is what other commands
  // take.
  EXPECT_EQ((*listed)["recentId"], receipt["vault"]["recentId"]);

  const fs::path vault = root_ / kStarterFolder;
  EXPECT_EQ(slurp(vault / ".starter-source"), "ostrel-help-v1");
  // Checks for the opening of a front matter block, so the wording of the page can change without
  // breaking the test.
  EXPECT_TRUE(slurp(vault / kLanding).starts_with("---\n"));
  std::size_t documents = 0;
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    // The extension test leaves out files such as .starter-source, whose leading dot does not
    // begin an extension. The total is exact, so adding or removing a help document means changing
    // the number below.
    if (e.is_regular_file() && e.path().extension() == ".md") ++documents;
  }
  EXPECT_EQ(documents, 36u);

  // A later program run answers the same receipt and writes nothing.
  std::ofstream(vault / kLanding, std::ios::trunc) << "edited";
  auto later = run_each({call("later", "knowledge_initial_vault")});
  EXPECT_EQ(later["later"]["ok"]["vault"]["recentId"], receipt["vault"]["recentId"]);
  EXPECT_EQ(later["later"]["ok"]["documentPath"], kLanding);
  EXPECT_EQ(slurp(vault / kLanding), "edited");
}

TEST_F(KnowledgeCommands, AnOlderInstallationGetsTheHelpVaultButNoOffer) {
  // A registry written before starter content existed.
  fs::create_directories(root_ / "data");
  {
    // The handle lives in an inner scope, so it is gone before the program opens the same file.
    auto db = core::Database::open((root_ / "data/knowledge-vault-registry.sqlite3").string());
    ASSERT_TRUE(db);
    // The table gets no rows: the presence of the registry alone is enough to make this an older
    // installation, which is not offered the help vault.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE vault_entry(recent_id TEXT PRIMARY KEY, absolute_root TEXT NOT NULL UNIQUE,"
        " last_opened_at INTEGER NOT NULL, home INTEGER NOT NULL DEFAULT 0)"));
  }
  auto replies = run_each(
      {call("initial", "knowledge_initial_vault"), call("list", "knowledge_list_recent_vaults")});
  EXPECT_EQ(replies["initial"], Json({{"id", "initial"}, {"ok", nullptr}}));
  ASSERT_NE(listed_named(replies["list"]["ok"], "Ostrel 帮助中心"), nullptr)
      << replies["list"].dump();
  const fs::path vault = root_ / kStarterFolder;
  ASSERT_TRUE(fs::exists(vault / kLanding));

  // With the landing page deleted, another start must not put it back. The help content is laid
  // down once, and a user's deletion stands.
  fs::remove(vault / kLanding);
  auto again = run_each({call("again", "knowledge_initial_vault")});
  EXPECT_EQ(again["again"], Json({{"id", "again"}, {"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(vault / kLanding));
}

TEST_F(KnowledgeCommands, AForgottenHelpVaultIsHiddenAndNoLongerOffered) {
  auto first = run_each({call("initial", "knowledge_initial_vault")});
  const std::string id = first["initial"]["ok"]["vault"]["recentId"];
  auto replies = run_each({call("forget", "knowledge_forget_vault", {{"recentId", id}}),
                           call("initial", "knowledge_initial_vault"),
                           call("list", "knowledge_list_recent_vaults")});
  EXPECT_EQ(replies["forget"]["ok"], nullptr);
  // The offer depends on the vault being listed, so forgetting it turns the receipt of the first
  // run into a null answer.
  EXPECT_EQ(replies["initial"], Json({{"id", "initial"}, {"ok", nullptr}}));
  EXPECT_EQ(listed_named(replies["list"]["ok"], "Ostrel 帮助中心"), nullptr);
  EXPECT_TRUE(fs::exists(root_ / kStarterFolder / kLanding));  // the folder stays

  // Picking the folder again shows it and it keeps its id.
  auto picked =
      run_each({answer({(root_ / kStarterFolder).string()}), call("pick", "knowledge_pick_vault"),
                call("initial", "knowledge_initial_vault")});
  // The id survives forgetting and picking again, so references to the vault by that id hold.
  // Being listed once more also brings the offer back, as the next check shows.
  EXPECT_EQ(picked["pick"]["ok"]["recentId"], id);
  EXPECT_EQ(picked["initial"]["ok"]["vault"]["recentId"], id);
}

TEST_F(KnowledgeCommands, ForgettingWaitsForAPendingCrossVaultMove) {
  const fs::path notes = root_ / "notes";
  fs::create_directories(notes);
  auto setup = run_each({call("home", "knowledge_resolve_home_vault"), answer({notes.string()}),
                         call("pick", "knowledge_pick_vault")});
  const std::string home = setup["home"]["ok"]["vault"]["recentId"];
  const std::string picked = setup["pick"]["ok"]["recentId"];
  // The marker lies in the picked vault only, while the test tries to forget both vaults.
  const fs::path marker = notes / ".ostrel/cross-vault-moves/pending.json";
  fs::create_directories(marker.parent_path());

  // A well-formed marker: valid JSON with a UUID as its operation id. The two later versions break
  // one of these conditions each.
  std::ofstream(marker) << R"({"operationId":"0b7c8e2a-3f4d-4e5a-9b6c-7d8e9f0a1b2c"})";
  auto refused = run_each({call("other", "knowledge_forget_vault", {{"recentId", home}}),
                           call("self", "knowledge_forget_vault", {{"recentId", picked}}),
                           call("list", "knowledge_list_recent_vaults")});
  const Json pending = {{"code", "write-failed"},
                        {"message", "有跨库移动等待恢复；处理后再移除知识库"}};
  // The marker in notes also blocks forgetting Home, so the check looks beyond the vault being
  // removed.
  EXPECT_EQ(store_error(refused["other"]), pending);
  EXPECT_EQ(store_error(refused["self"]), pending);
  EXPECT_EQ(refused["list"]["ok"].size(), 2u);

  // A marker that cannot be parsed blocks as well: it is not taken to mean that no move is
  // pending.
  std::ofstream(marker, std::ios::trunc) << "{broken";
  auto broken = run_each({call("forget", "knowledge_forget_vault", {{"recentId", home}})});
  EXPECT_EQ(store_error(broken["forget"]),
            Json({{"code", "write-failed"},
                  {"message", "MOVE_RECOVERY_REQUIRED: invalid pending marker"}}));
  // This one parses, but its id is not a UUID, so it passes the check above and fails the next
  // with a message of its own.
  std::ofstream(marker, std::ios::trunc) << R"({"operationId":"not-a-uuid"})";
  auto bad_id = run_each({call("forget", "knowledge_forget_vault", {{"recentId", home}})});
  EXPECT_EQ(store_error(bad_id["forget"]),
            Json({{"code", "write-failed"},
                  {"message", "MOVE_RECOVERY_REQUIRED: invalid operation id"}}));

  // Removing the marker is all it takes to lift the block; the same forget call that was refused
  // earlier now goes through.
  fs::remove(marker);
  auto done = run_each({call("forget", "knowledge_forget_vault", {{"recentId", picked}}),
                        call("list", "knowledge_list_recent_vaults")});
  EXPECT_EQ(done["forget"]["ok"], nullptr);
  ASSERT_EQ(done["list"]["ok"].size(), 1u);
  EXPECT_EQ(done["list"]["ok"][0]["recentId"], home);
}

TEST_F(KnowledgeCommands, ListReadSaveAndReadBytesOfAPickedVault) {
  const fs::path vault = root_ / "vault";
  fs::create_directories(vault / "sub/inner");
  std::ofstream(vault / "note.md") << "hello";
  // The length is given because the data contains a zero byte: built from the pointer alone, the
  // string would end after 8 of its 10 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\x00\xff", 10);
  std::ofstream(vault / "img.png", std::ios::binary) << png;
  std::ofstream(vault / "t.CSV") << "a,b";
  std::ofstream(vault / ".hidden.md") << "h";

  auto picked = run_each({answer({vault.string()}), call("pick", "knowledge_pick_vault")});
  const std::string rid = picked["pick"]["ok"]["recentId"];
  auto listed = run_each(
      {call("list", "knowledge_vault_list", {{"recentId", rid}}),
       call("list-null", "knowledge_vault_list", {{"recentId", rid}, {"subPath", nullptr}})});
  const Json& nodes = listed["list"]["ok"];
  // A null subPath means the same as leaving it out: the top level of the vault.
  EXPECT_EQ(listed["list-null"]["ok"], nodes);
  std::map<std::string, std::string> ids;
  std::vector<std::string> names;
  for (const auto& node : nodes) {
    names.push_back(node["name"]);
    // Ids are kept only for nodes whose objectRef is an object; the assertion after the loop
    // insists on the three files used later.
    if (node["objectRef"].is_object()) ids[node["name"]] = node["objectRef"]["stableId"];
  }
  // Order counts in this comparison: the folder "sub" is sorted by name among the files. Its child
  // "inner" is absent because one level is listed, and .hidden.md is absent because hidden files
  // are not shown by default.
  EXPECT_EQ(names, (std::vector<std::string>{"img.png", "note.md", "sub", "t.CSV"}));
  // Must come before the lookups below, since operator[] on the map would quietly insert an empty
  // id for a missing name.
  ASSERT_TRUE(ids.count("note.md") && ids.count("img.png") && ids.count("t.CSV"));

  auto read = run_each(
      {call("read", "knowledge_vault_read", {{"stableId", ids["note.md"]}, {"recentId", rid}}),
       call("read-any", "knowledge_vault_read",
            {{"stableId", ids["note.md"]}, {"recentId", nullptr}})});
  const Json& content = read["read"]["ok"];
  EXPECT_EQ(content["text"], "hello");
  EXPECT_EQ(content["relPath"], "note.md");
  // With a null recentId the note is found by its stable id alone, and the same content hash comes
  // back.
  EXPECT_EQ(read["read-any"]["ok"]["hash"], content["hash"]);
  const std::string hash = content["hash"];

  // The first two writes send the same beforeHash. It is current for "save", which changes the
  // file, and so it is out of date by the time "stale" arrives.
  auto saved = run_each(
      {call("save", "knowledge_vault_write",
            {{"stableId", ids["note.md"]},
             {"recentId", rid},
             {"text", "hello, world"},
             {"beforeHash", hash}}),
       call("stale", "knowledge_vault_write",
            {{"stableId", ids["note.md"]}, {"text", "lost edit"}, {"beforeHash", hash}}),
       call("empty-hash", "knowledge_vault_write",
            {{"stableId", ids["note.md"]}, {"text", "lost edit"}, {"beforeHash", ""}}),
       call("csv", "knowledge_vault_write",
            {{"stableId", ids["t.CSV"]}, {"recentId", rid}, {"text", "x"}, {"beforeHash", ""}})});
  EXPECT_EQ(saved["save"]["ok"]["outcome"], "written");
  EXPECT_EQ(saved["save"]["ok"]["relPath"], "note.md");
  EXPECT_EQ(saved["stale"]["ok"]["outcome"], "conflict");
  EXPECT_EQ(saved["stale"]["ok"]["conflict"]["kind"], "stale-hash");
  // The conflict reports the hash the file has now, which is the one the successful save returned,
  // so a caller can tell which version it collided with.
  EXPECT_EQ(saved["stale"]["ok"]["conflict"]["currentHash"], saved["save"]["ok"]["afterHash"]);
  // An empty beforeHash does not switch the check off for an existing note; it counts as one that
  // does not match.
  EXPECT_EQ(saved["empty-hash"]["ok"]["conflict"]["kind"], "stale-hash");
  // The same empty hash gives a permission error here and not a conflict, so the right to save
  // this kind of file is checked before the hash.
  EXPECT_EQ(store_error(saved["csv"]),
            Json({{"code", "permission-denied"},
                  {"message", "this file requires its managed editor save authority"}}));
  std::ifstream note(vault / "note.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "hello, world");
  std::ifstream csv(vault / "t.CSV");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(csv), {}), "a,b");

  auto bytes = run_each(
      {call("png", "knowledge_vault_read_bytes", {{"recentId", rid}, {"stableId", ids["img.png"]}}),
       call("no-rid", "knowledge_vault_read_bytes", {{"stableId", ids["img.png"]}}),
       call("ghost", "knowledge_vault_read_bytes",
            {{"recentId", "rv-0000"}, {"stableId", ids["img.png"]}}),
       R"({"addWebview":"verifier"})",
       call("other", "knowledge_vault_read", {{"stableId", ids["note.md"]}}, "verifier"),
       call("hidden", "knowledge_vault_set_show_hidden", {{"recentId", rid}, {"showHidden", true}}),
       call("hidden-typed", "knowledge_vault_set_show_hidden",
            {{"recentId", rid}, {"showHidden", "yes"}}),
       call("moves", "knowledge_vault_list_move_folders",
            {{"recentId", rid}, {"excludeSubtree", "sub"}}),
       call("unknown-id", "knowledge_vault_read",
            {{"stableId", "00000000-0000-4000-8000-000000000000"}, {"recentId", rid}})});
  // Bytes travel as an array of numbers from 0 to 255. Converting to unsigned matters: the first
  // byte, 0x89, must be 137, where a signed char would give -119.
  std::vector<std::uint8_t> expected(png.begin(), png.end());
  EXPECT_EQ(bytes["png"]["ok"]["bytes"], Json(expected));
  EXPECT_EQ(bytes["png"]["ok"]["byteSize"], 10);
  // Unlike knowledge_vault_read, this command does not accept a call without recentId.
  EXPECT_EQ(bytes["no-rid"]["error"],
            "invalid args `recentId` for command `knowledge_vault_read_bytes`: command "
            "knowledge_vault_read_bytes "
            "missing required key recentId");
  EXPECT_EQ(store_error(bytes["ghost"])["code"], "vault-not-found");
  EXPECT_EQ(bytes["other"]["error"], "unauthorized");
  EXPECT_EQ(bytes["hidden"]["ok"], Json({{"recentId", rid}, {"showHidden", true}}));
  EXPECT_NE(bytes["hidden-typed"]["error"].get<std::string>().find(
                "invalid type: string, expected a boolean"),
            std::string::npos);
  // The vault's visible folders are "sub" and "sub/inner", and excluding the subtree of "sub"
  // takes out both.
  EXPECT_EQ(bytes["moves"]["ok"], Json::array());
  // The vault is known here and the file is not, hence a different code from the one for the
  // unknown vault above.
  EXPECT_EQ(store_error(bytes["unknown-id"])["code"], "not-found");
}

TEST_F(KnowledgeCommands, SearchFindsSavedNotesForTheMainWebviewOnly) {
  const fs::path vault = root_ / "vault";
  fs::create_directories(vault / "sub");
  std::ofstream(vault / "sub/note.md") << "hello";
  std::ofstream(vault / "other.md") << "nothing to see";
  auto picked = run_each({answer({vault.string()}), call("pick", "knowledge_pick_vault")});
  const std::string rid = picked["pick"]["ok"]["recentId"];
  auto listed =
      run_each({call("list", "knowledge_vault_list", {{"recentId", rid}, {"subPath", "sub"}})});
  // Listing "sub" puts its single note at index 0, so no search by name is needed.
  const std::string id = listed["list"]["ok"][0]["objectRef"]["stableId"];
  auto read =
      run_each({call("read", "knowledge_vault_read", {{"stableId", id}, {"recentId", rid}})});
  const std::string hash = read["read"]["ok"]["hash"];

  auto first =
      run_each({call("save", "knowledge_vault_write",
                     {{"stableId", id},
                      {"recentId", rid},
                      {"text", "first line\nold apricot words"},
                      {"beforeHash", hash}}),
                call("find", "knowledge_search", {{"recentId", rid}, {"query", "Apricot"}})});
  ASSERT_EQ(first["save"]["ok"]["outcome"], "written");
  const Json& found = first["find"]["ok"];
  // The query is echoed as typed, although "Apricot" matches the lower-case word in the note.
  EXPECT_EQ(found["query"], "Apricot");
  // Counts the notes in the index, sub/note.md and other.md, and not the single one that matched.
  EXPECT_EQ(found["indexedDocuments"], 2);
  ASSERT_EQ(found["documents"].size(), 1u) << found.dump();
  const Json& doc = found["documents"][0];
  EXPECT_EQ(doc["relPath"], "sub/note.md");
  EXPECT_EQ(doc["parentPath"], "sub");
  EXPECT_EQ(doc["objectRef"]["stableId"], id);
  ASSERT_EQ(doc["matches"].size(), 1u);
  EXPECT_EQ(doc["matches"][0]["matchKind"], "content");
  EXPECT_EQ(doc["matches"][0]["snippet"], "old apricot words");
  EXPECT_EQ(doc["matches"][0]["line"], 2);
  // Line and column count from 1 while the highlight counts from 0 with an exclusive end. In "old
  // apricot words" the match follows four characters, so the column is 5, the start is 4 and the
  // end is 4 + 7 = 11.
  EXPECT_EQ(doc["matches"][0]["column"], 5);
  EXPECT_EQ(doc["matches"][0]["highlight"],
            Json({{"target", "snippet"}, {"start", 4}, {"end", 11}}));

  auto second = run_each(
      {call("save", "knowledge_vault_write",
            {{"stableId", id},
             {"recentId", rid},
             {"text", "fresh banana words"},
             {"beforeHash", first["save"]["ok"]["afterHash"]}}),
       call("new", "knowledge_search", {{"recentId", rid}, {"query", "banana"}}),
       call("old", "knowledge_search", {{"recentId", rid}, {"query", "apricot"}}),
       R"({"addWebview":"verifier"})",
       call("other", "knowledge_search", {{"recentId", rid}, {"query", "banana"}}, "verifier"),
       R"({"addWebview":"verifier"})",
       call("other-next", "knowledge_search_next_extraction", {{"recentId", rid}}, "verifier"),
       R"({"addWebview":"verifier"})",
       call("other-complete", "knowledge_search_complete_extraction", {{"recentId", rid}},
            "verifier"),
       call("no-query", "knowledge_search", {{"recentId", rid}}),
       call("ghost", "knowledge_search", {{"recentId", "rv-0000"}, {"query", "banana"}}),
       call("next", "knowledge_search_next_extraction", {{"recentId", rid}})});
  ASSERT_EQ(second["save"]["ok"]["outcome"], "written");
  ASSERT_EQ(second["new"]["ok"]["documents"].size(), 1u) << second["new"].dump();
  EXPECT_EQ(second["new"]["ok"]["documents"][0]["relPath"], "sub/note.md");
  EXPECT_EQ(second["new"]["ok"]["documents"][0]["matches"][0]["line"], 1);
  // Saving replaced the text, so the old word must vanish from the index as well as the new one
  // appear.
  EXPECT_EQ(second["old"]["ok"]["documents"], Json::array());
  EXPECT_EQ(second["old"]["ok"]["matchedDocuments"], 0);
  EXPECT_EQ(second["other"], Json({{"id", "other"}, {"error", "unauthorized"}}));
  EXPECT_EQ(second["other-next"]["error"], "unauthorized");
  // A search command's caller is checked before its arguments are read.
  EXPECT_EQ(second["other-complete"], Json({{"id", "other-complete"}, {"error", "unauthorized"}}));
  // The search commands word a missing argument differently from the vault commands, which say
  // "missing required key".
  EXPECT_EQ(second["no-query"]["error"],
            "invalid args `query` for command `knowledge_search`: missing field `query`");
  EXPECT_EQ(store_error(second["ghost"])["code"], "vault-not-found");
  EXPECT_EQ(second["next"], Json({{"id", "next"}, {"ok", nullptr}}));
}

// One running program: a note created and a note whose properties were
// saved are found by their new words at once, with the index told what the
// store wrote.
TEST_F(KnowledgeCommands, CreatedAndPropertySavedNotesAreFoundInTheSameSession) {
  const fs::path vault = root_ / "vault";
  fs::create_directories(vault);
  std::ofstream(vault / "old.md") << "---\ntitle: T\n---\nplain body\n";
  testing::LiveProgram app(root_ / "data", root_ / "home");
  app.send(Json{{"dialogAnswer", {vault.string()}}});
  const Json picked = app.call("knowledge_pick_vault");
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string rid = picked["ok"]["recentId"];
  // Searches for a word and returns the paths in the order of the reply. A failed search is
  // recorded as a test failure and the test continues.
  const auto documents = [&](std::string_view word) {
    const Json found = app.call("knowledge_search", {{"recentId", rid}, {"query", word}});
    EXPECT_TRUE(found.contains("ok")) << found.dump();
    std::vector<std::string> out;
    for (const auto& d : found["ok"]["documents"]) out.push_back(d["relPath"]);
    return out;
  };
  // The index is built before either change.
  EXPECT_EQ(documents("plain"), std::vector<std::string>{"old.md"});
  // Neither word occurs yet, so a later hit can only come from the change made in between.
  EXPECT_TRUE(documents("quince").empty());
  EXPECT_TRUE(documents("persimmon").empty());

  // The arguments sit inside a "command" object here, whereas the other calls pass them at the top
  // level.
  const Json created = app.call("knowledge_vault_create", {{"command",
                                                            {{"recentId", rid},
                                                             {"relPath", "fresh.md"},
                                                             {"text", "quince words"},
                                                             {"exclusive", true}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_EQ(documents("quince"), std::vector<std::string>{"fresh.md"});

  const Json listed = app.call("knowledge_vault_list", {{"recentId", rid}});
  // The vault now holds two notes, so the older one is picked out by name and not by position.
  std::string old_id;
  for (const auto& node : listed["ok"])
    if (node["name"] == "old.md") old_id = node["objectRef"]["stableId"];
  ASSERT_FALSE(old_id.empty()) << listed.dump();
  const Json snap =
      app.call("knowledge_vault_properties_read", {{"recentId", rid}, {"stableId", old_id}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  // The patch hands back the revision and the source hash just read, as the state it expects to
  // change. The read therefore has to follow any other write to this note.
  const Json patched =
      app.call("knowledge_vault_properties_patch",
               {{"recentId", rid},
                {"stableId", old_id},
                {"expectedRevision", snap["ok"]["manifestRevision"]},
                {"expectedSource", snap["ok"]["sourceHash"]},
                {"action", {{"action", "setValue"}, {"key", "tags"}, {"value", {"persimmon"}}}}});
  ASSERT_TRUE(patched.contains("ok")) << patched.dump();
  // The word was added only as a tag, so finding it shows that property values are indexed along
  // with the text.
  EXPECT_EQ(documents("persimmon"), std::vector<std::string>{"old.md"});
  // The body is still found, so saving a property neither dropped it from the note nor from the
  // index.
  EXPECT_EQ(documents("plain"), std::vector<std::string>{"old.md"});
  EXPECT_TRUE(app.finish());
}

}  // namespace
}  // namespace ostrel::desktop
