/*
 * Checks the client that stores and removes secrets by starting a native host program, writing one
 * JSON request to its standard input and reading one JSON reply from its output. Some tests run a
 * working host and confirm the effect in the keyring, with secret-tool or a local Keychain. Others
 * write small shell scripts that record what they are given, answer badly or hang. Decoding is
 * also tested on its own, without a process. Each call starts a new child, so a script's output
 * files describe the latest call.
 */
#include "platform/credentials/native_credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/tests/temp_dir.hpp"
#include "platform/credentials/tests/test_support.hpp"

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::credentials::testing;  // NOLINT(google-build-using-namespace)

// Scripts that stand in for a misbehaving native host.
class ScriptDir {
 public:
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Linux refuses to execute a file that is still open for writing. Using a name again
    // replaces the earlier script.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string read(const std::string& name) const {
    return testing::read_file((dir_ / name).string());
  }
  const fs::path& path() const { return dir_; }

 private:
  // Must stay declared before dir_, which is initialised from it; members are initialised in the
  // order of declaration.
  core::testing::TempDir temp_{"ostrel-client-"};
  const fs::path dir_ = temp_.path();
};

TEST(NativeCredentialStoreTest, StoresAndRemovesThroughTheNativeHost) {
  const NativeCredentialStore store(testing::stand_in_program());
  const std::string h = fresh_handle();
  // The quotes, backslash, newline and control byte 01 all need escaping in JSON, and the last two
  // bytes are one UTF-8 character. The lookup shows that they are restored exactly on the other
  // side.
  ASSERT_TRUE(store.store(h, "sk-through-pipe \"quoted\" \\ \n\x01 \xc3\xa9").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, h), "sk-through-pipe \"quoted\" \\ \n\x01 \xc3\xa9");

  // The native host's codes pass through.
  EXPECT_EQ(store.store(h, "other").error(), CredentialError::command_conflict);
  EXPECT_EQ(secret_tool_lookup(kService, h), "sk-through-pipe \"quoted\" \\ \n\x01 \xc3\xa9");
  EXPECT_EQ(store.store(fresh_handle(), std::string(kMaxSecretBytes + 1, 'x')).error(),
            CredentialError::resource_limit);
  EXPECT_EQ(store.store("not-a-handle", "x").error(), CredentialError::protocol_error);
  EXPECT_EQ(store.store(fresh_handle(), "").error(), CredentialError::protocol_error);

  ASSERT_TRUE(store.remove(h).has_value());
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
  EXPECT_TRUE(store.remove(h).has_value());
}

// Each side in turn stores an item that the other then sees, so an item can be stored directly and
// removed through the pipe, or the reverse. This holds only while both use the same service name
// and attributes.
TEST(NativeCredentialStoreTest, DesktopAndNativeHostShareItems) {
  const NativeCredentialStore pipe(testing::stand_in_program());
  const Keychain local = Keychain::system(kService);
  const std::string mine = fresh_handle();
  ASSERT_TRUE(local.store(mine, "stored-here").has_value());
  EXPECT_EQ(pipe.store(mine, "stored-there").error(), CredentialError::command_conflict);
  ASSERT_TRUE(pipe.remove(mine).has_value());
  EXPECT_EQ(local.inspect(mine), false);

  const std::string theirs = fresh_handle();
  ASSERT_TRUE(pipe.store(theirs, "stored-there").has_value());
  EXPECT_EQ(local.with_secret(theirs, [](std::string_view s) { return std::string(s); }),
            "stored-there");
  ASSERT_TRUE(local.remove(theirs).has_value());
}

TEST(NativeCredentialStoreTest, ChildGetsOneSwitchAClearedEnvironmentAndTheRequestOnStdin) {
  ScriptDir dir;
  const std::string out = dir.path().string();
  // The script writes one argument per line and copies the environment it was started with from
  // /proc, where later changes by the shell do not show. Its last cat ends only at end of input,
  // so the client has to close the pipe before it can get a reply.
  const std::string program =
      dir.script("record", "printf '%s\\n' \"$@\" > " + out + "/argv\ncat /proc/$$/environ > " +
                               out + "/environ\ncat > " + out + "/stdin\nprintf '{\"ok\":true}'\n");
  const NativeCredentialStore store(program);
  const std::string h = fresh_handle();
  ASSERT_TRUE(store.store(h, "sk-recorded").has_value());
  EXPECT_EQ(dir.read("argv"), "--credential-stdio\n");
  EXPECT_EQ(dir.read("stdin"),
            R"({"operation":"store","handle":")" + h + R"(","secret":"sk-recorded"})");
  std::string expected_environment;
  // /proc lists the variables as name=value, each ended by a NUL, in the order they were passed.
  // The comparison is exact, so an extra inherited variable would fail it.
  for (const auto& variable : NativeCredentialStore::child_environment()) {
    expected_environment += variable.name + "=" + variable.value + '\0';
  }
  EXPECT_EQ(dir.read("environ"), expected_environment);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(expected_environment.rfind("PATH=/usr/bin:/bin", 0), 0u);
  // Under the test session the bus address is set and must reach the child.
  EXPECT_NE(expected_environment.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos);

  ASSERT_TRUE(store.remove(h).has_value());
  // The script's redirection truncates the file, so only the second request is in it. A remove
  // request carries no secret field.
  EXPECT_EQ(dir.read("stdin"), R"({"operation":"remove","handle":")" + h + R"("})");
}

// A reply that is not exactly one JSON value, or is too long, is a protocol_error. Well-formed
// JSON that is neither exactly {"ok":true} nor a known error code becomes credential_unavailable,
// so an unknown code such as "unauthorized" does not pass for success.
TEST(NativeCredentialStoreTest, DecodesRepliesByTheTable) {
  struct Case {
    std::string reply;
    std::optional<CredentialError> expected;  // nullopt: success
  };
  std::string padded = "{\"ok\":true}";
  // Trailing spaces bring the reply to the largest accepted size without changing its meaning, so
  // the row with one space more fails on length alone.
  padded.resize(kMaxPipeReplyBytes, ' ');
  const Case cases[] = {
      {"{\"ok\":true}\n", std::nullopt},
      {" {\"ok\" : true} ", std::nullopt},
      {padded, std::nullopt},
      {padded + " ", CredentialError::protocol_error},
      {"", CredentialError::protocol_error},
      {"not json", CredentialError::protocol_error},
      {"{\"ok\":true}{}", CredentialError::protocol_error},
      {"{\"ok\":true,\"x\":1}", CredentialError::credential_unavailable},
      {"{\"ok\":false}", CredentialError::credential_unavailable},
      {"{\"ok\":1}", CredentialError::credential_unavailable},
      {"{\"error\":\"protocol_error\"}", CredentialError::protocol_error},
      {"{\"error\":\"resource_limit\"}", CredentialError::resource_limit},
      {"{\"error\":\"command_conflict\"}", CredentialError::command_conflict},
      {"{\"error\":\"credential_unavailable\"}", CredentialError::credential_unavailable},
      {"{\"error\":\"unauthorized\"}", CredentialError::credential_unavailable},
      {"{\"error\":7}", CredentialError::credential_unavailable},
      {"{}", CredentialError::credential_unavailable},
      {"[]", CredentialError::credential_unavailable},
      {"true", CredentialError::credential_unavailable},
  };
  for (const auto& c : cases) {
    const auto outcome = NativeCredentialStore::decode_reply(c.reply);
    if (c.expected) {
      ASSERT_FALSE(outcome.has_value()) << c.reply;
      EXPECT_EQ(outcome.error(), *c.expected) << c.reply;
    } else {
      EXPECT_TRUE(outcome.has_value()) << c.reply;
    }
  }
}

TEST(NativeCredentialStoreTest, MisbehavingChildren) {
  ScriptDir dir;
  const std::string h = fresh_handle();
  // Each call rewrites the same script. The bodies mostly begin by draining standard input, so
  // that the client's write completes and only the reply is under test.
  const auto call = [&](const std::string& body) {
    return NativeCredentialStore(dir.script("host", body), std::chrono::milliseconds(2000))
        .store(h, "s");
  };
  EXPECT_EQ(call("cat >/dev/null\nprintf '{\"ok\":true,\"x\":1}'\n").error(),
            CredentialError::credential_unavailable);
  EXPECT_EQ(call("cat >/dev/null\nhead -c 4097 /dev/zero | tr '\\0' ' '\n").error(),
            CredentialError::protocol_error);
  // Exits at once without reading: the write may fail or the reply is empty.
  const auto early = call("exit 0\n");
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error() == CredentialError::credential_unavailable ||
              early.error() == CredentialError::protocol_error);
  // A good reply decides the outcome; the exit status 3 does not turn it into a failure.
  EXPECT_TRUE(call("cat >/dev/null\nprintf '{\"ok\":true}'; exit 3\n").has_value());
}

TEST(NativeCredentialStoreTest, ChildThatNeverAnswersIsKilledAtTheTimeout) {
  ScriptDir dir;
  // The shell waits on a child of its own, which must die with it. It notes
  // its pid first, and the timeout leaves a loaded machine time to start it.
  const std::string program =
      dir.script("hang", "echo $$ > " + dir.path().string() + "/pid\ncat >/dev/null\nsleep 60\n");
  const NativeCredentialStore store(program, std::chrono::milliseconds(2000));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(store.store(fresh_handle(), "s").error(), CredentialError::credential_unavailable);
  // The script would sleep for 60 seconds, so ending within 30 shows that the call did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const std::string pid = dir.read("pid");
  ASSERT_FALSE(pid.empty());
  // A killed process keeps its /proc entry until its parent has waited for it. The missing entry
  // therefore shows that the shell was both ended and reaped by the time store returned.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n')) + "/status"));
}

TEST(NativeCredentialStoreTest, UnstartableProgramAndUnsendableSecret) {
  const NativeCredentialStore missing("/nonexistent/ostrel-native-host");
  // A program that cannot be started is reported like an unreachable keychain, for both
  // operations, and not as a fault in the request.
  EXPECT_EQ(missing.store(fresh_handle(), "s").error(), CredentialError::credential_unavailable);
  EXPECT_EQ(missing.remove(fresh_handle()).error(), CredentialError::credential_unavailable);
  // Not UTF-8: no JSON text can carry it, so no process is started at all
  // (which would have answered credential_unavailable).
  EXPECT_EQ(missing.store(fresh_handle(), "\xff").error(), CredentialError::protocol_error);
}

}  // namespace
}  // namespace ostrel::credentials
