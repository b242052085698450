/*
 * Exercises Keychain over three backends: the session's system keyring, one that reports itself
 * unavailable, and a SQLite file named by an environment variable. The system tests act through
 * Keychain and look from the other side with secret-tool, so both must agree on the service and
 * account attributes. The keyring outlives a test, so tests use fresh handles and remove what they
 * stored. The development tests get a temporary directory each and set the variable before they
 * make a Keychain. Across the backends, errors keep one order: the handle is checked first, then
 * the secret's length, and only then does the backend answer.
 */
#include "platform/credentials/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentials/development_store.hpp"
#include "platform/credentials/tests/test_support.hpp"

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::credentials::testing;  // NOLINT(google-build-using-namespace)

// The rows vary one part of a good UUID at a time, so a wrong result points at one rule. The first
// digit of the third group is the version, accepted here as 1, 4 and 8 and refused as 0 and 9. The
// first digit of the fourth group is the variant, accepted as 8, a, b and B and refused as 7 and c
// to f.
TEST(ValidHandleTest, AcceptsOnlyCanonicalUuidText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-169f-8165-70867728950e", true},   // version 1, variant 8
      {"0f8fad5b-d9cb-869f-b165-70867728950e", true},   // version 8, variant b
      {"0f8fad5b-d9cb-469f-B165-70867728950e", true},   // upper-case variant
      {"0f8fad5b-d9cb-069f-a165-70867728950e", false},  // version 0
      {"0f8fad5b-d9cb-969f-a165-70867728950e", false},  // version 9
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
      {"0f8fad5b-d9cb-469f-d165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-e165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-f165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-7165-70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},        // no hyphens
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},  // braces
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},     // 35 bytes
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},   // 37 bytes
      {"0f8fad5b_d9cb-469f-a165-70867728950e", false},    // wrong separator
      {"0f8fad5g-d9cb-469f-a165-70867728950e", false},    // not hex
      {"", false},
  };
  // The text is printed on failure because the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(valid_handle(c.text), c.valid) << c.text;
}

// The native host sends these same strings in its error replies, and the client decodes them back
// to the enum, so a renamed string breaks that exchange as well as this test.
TEST(ErrorCodeTest, NamesEveryCode) {
  EXPECT_EQ(error_code(CredentialError::protocol_error), "protocol_error");
  EXPECT_EQ(error_code(CredentialError::resource_limit), "resource_limit");
  EXPECT_EQ(error_code(CredentialError::command_conflict), "command_conflict");
  EXPECT_EQ(error_code(CredentialError::credential_unavailable), "credential_unavailable");
}

// The system keychain against the session's gnome-keyring, checked from the
// outside with secret-tool.
class SystemKeychainTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the handle is new each time. The items
  // themselves live in the session's keyring and stay there until a test removes them.
  Keychain keychain_ = Keychain::system(kService);
  std::string handle_ = fresh_handle();
};

TEST_F(SystemKeychainTest, StoredItemIsVisibleToSecretToolAndRemovalRemovesIt) {
  ASSERT_TRUE(keychain_.store(handle_, "sk-live-visible").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "sk-live-visible");
  // Service and account both select the item.
  EXPECT_EQ(secret_tool_lookup("com.ostrel.other", handle_), std::nullopt);
  // The result wraps a bool: true and false are both successful answers, while a lookup that fails
  // gives an error instead.
  EXPECT_EQ(keychain_.inspect(handle_), true);

  ASSERT_TRUE(keychain_.remove(handle_).has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), std::nullopt);
  EXPECT_EQ(keychain_.inspect(handle_), false);
}

TEST_F(SystemKeychainTest, SeesItemsWrittenByOtherClients) {
  // secret-tool reads the password from its standard input, which is the third argument here. The
  // attributes service and account are the ones Keychain searches by; an item stored under other
  // attributes would not be found.
  auto run = testing::run_tool(
      "/usr/bin/secret-tool", {"store", "--label", "peer", "service", kService, "account", handle_},
      "from-peer");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto seen = keychain_.with_secret(handle_, [](std::string_view s) { return std::string(s); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "from-peer");
  // The conflict check looks at the keyring itself, so an item that another client made blocks
  // store just like one of our own.
  EXPECT_EQ(keychain_.store(handle_, "mine").error(), CredentialError::command_conflict);
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

// store and replace differ only when the handle is already held: store leaves "first" in place and
// reports command_conflict, while replace puts "third" there. Reading back through secret-tool
// shows what the keyring holds after the refusal, not just what the call returned.
TEST_F(SystemKeychainTest, StoreRefusesAHeldHandleAndKeepsTheOldSecretWhileReplaceOverwrites) {
  ASSERT_TRUE(keychain_.store(handle_, "first").has_value());
  auto again = keychain_.store(handle_, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), CredentialError::command_conflict);
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "first");

  ASSERT_TRUE(keychain_.replace(handle_, "third").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "third");
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

// replace needs no earlier store, so a caller that wants a value set whatever was there before can
// call it alone.
TEST_F(SystemKeychainTest, ReplaceCreatesAMissingSecret) {
  ASSERT_TRUE(keychain_.replace(handle_, "created").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "created");
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

// UUID digits mean the same in either case, but the handle is used as plain text and is not
// folded. Two spellings of one UUID are therefore two items, and storing or removing one leaves
// the other as it was. Callers must keep the exact spelling they stored with.
TEST_F(SystemKeychainTest, UpperCaseHandleNamesAnotherItem) {
  const std::string loud = upper(handle_);
  // A handle made of digits alone would equal its upper-case form, and the rest of the test would
  // then compare an item with itself.
  ASSERT_NE(loud, handle_);
  ASSERT_TRUE(keychain_.store(loud, "upper").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, loud), "upper");
  EXPECT_EQ(secret_tool_lookup(kService, handle_), std::nullopt);
  EXPECT_EQ(keychain_.inspect(handle_), false);
  ASSERT_TRUE(keychain_.store(handle_, "lower").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, loud), "upper");
  ASSERT_TRUE(keychain_.remove(loud).has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "lower");
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

// The limit is inclusive: kMaxSecretBytes bytes are stored whole, and one more byte gives
// resource_limit. An empty secret is a different error, protocol_error.
TEST_F(SystemKeychainTest, SecretLengthLimits) {
  const std::string largest(kMaxSecretBytes, 'k');
  ASSERT_TRUE(keychain_.store(handle_, largest).has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), largest);

  const std::string other = fresh_handle();
  EXPECT_EQ(keychain_.store(other, std::string(kMaxSecretBytes + 1, 'k')).error(),
            CredentialError::resource_limit);
  // The oversized and the empty replace both aim at a handle that holds a secret, so the lookup
  // below can show that a refused replace did not first delete the old value.
  EXPECT_EQ(keychain_.replace(handle_, std::string(kMaxSecretBytes + 1, 'k')).error(),
            CredentialError::resource_limit);
  EXPECT_EQ(keychain_.store(other, "").error(), CredentialError::protocol_error);
  EXPECT_EQ(keychain_.replace(handle_, "").error(), CredentialError::protocol_error);
  // Refusals change nothing.
  EXPECT_EQ(keychain_.inspect(other), false);
  EXPECT_EQ(secret_tool_lookup(kService, handle_), largest);
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

TEST_F(SystemKeychainTest, SecretsAreOpaqueBytes) {
  // A NUL byte and multi-byte UTF-8 survive the round trip unshortened.
  const std::string secret("a\0b\xc3\xa9\xf0\x9f\x94\x91", 9);
  // The explicit length 9 is 1 + 1 + 1 bytes for a, NUL and b, then 2 and 4 bytes for the two
  // multi-byte characters. Without it the string constructor would stop at the NUL and the test
  // would store only "a".
  ASSERT_TRUE(keychain_.store(handle_, secret).has_value());
  auto seen = keychain_.with_secret(handle_, [](std::string_view s) { return std::string(s); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, secret);
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

TEST_F(SystemKeychainTest, InvalidHandleIsRefusedByEveryOperationBeforeTheKeychain) {
  // This handle has the right shape but version 9, so only the version rule can refuse it.
  const std::string bad = "0f8fad5b-d9cb-969f-a165-70867728950e";
  EXPECT_EQ(keychain_.entry(bad).error(), CredentialError::protocol_error);
  EXPECT_EQ(keychain_.store(bad, "x").error(), CredentialError::protocol_error);
  // The handle check comes before the secret check.
  EXPECT_EQ(keychain_.store(bad, std::string(kMaxSecretBytes + 1, 'x')).error(),
            CredentialError::protocol_error);
  EXPECT_EQ(keychain_.replace(bad, "x").error(), CredentialError::protocol_error);
  EXPECT_EQ(keychain_.remove(bad).error(), CredentialError::protocol_error);
  EXPECT_EQ(keychain_.inspect(bad).error(), CredentialError::protocol_error);
  // The flag is set only inside the actions, so it shows that a refused handle does not reach the
  // caller's code.
  bool ran = false;
  EXPECT_EQ(keychain_.with_secret(bad, [&](std::string_view) { ran = true; }).error(),
            CredentialError::protocol_error);
  EXPECT_EQ(
      keychain_.with_optional_secret(bad, [&](std::optional<std::string_view>) { ran = true; })
          .error(),
      CredentialError::protocol_error);
  EXPECT_FALSE(ran);
  // The lookup goes round Keychain, so it would find an item that store or replace had written
  // before refusing.
  EXPECT_EQ(secret_tool_lookup(kService, bad), std::nullopt);
}

TEST_F(SystemKeychainTest, HandleWithoutSecret) {
  // Removing a missing secret succeeds, so a caller can repeat a removal without first asking
  // whether the item is there.
  EXPECT_TRUE(keychain_.remove(handle_).has_value());
  EXPECT_EQ(keychain_.inspect(handle_), false);
  bool ran = false;
  // Absence is an error for with_secret, whose action does not run. with_optional_secret treats it
  // as a normal case and runs the action with nullopt.
  auto strict = keychain_.with_secret(handle_, [&](std::string_view) { ran = true; });
  EXPECT_EQ(strict.error(), CredentialError::credential_unavailable);
  EXPECT_FALSE(ran);
  auto optional = keychain_.with_optional_secret(handle_, [](std::optional<std::string_view> s) {
    return s.has_value() ? std::string("present") : std::string("absent");
  });
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ(*optional, "absent");
}

TEST_F(SystemKeychainTest, ActionResultIsReturnedInsideTheStoreResult) {
  ASSERT_TRUE(keychain_.store(handle_, "abc").has_value());
  // The action's own failure is the inner level, not a store failure.
  auto outcome =
      keychain_.with_secret(handle_, [](std::string_view s) -> core::Result<std::size_t> {
        // "abc" has 3 bytes, fewer than 10, so the action fails. The outer result still has a
        // value, since the secret was read, and that value is the inner failure. Callers have to
        // check both levels.
        if (s.size() < 10) return core::fail("too short");
        return s.size();
      });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "too short");
  auto present = keychain_.with_optional_secret(
      handle_, [](std::optional<std::string_view> s) { return s.value_or("none").size(); });
  // The length 3 is that of "abc". Had the action been given nullopt, the fallback "none" would
  // have made it 4.
  EXPECT_EQ(present, 3u);
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

TEST_F(SystemKeychainTest, PasswordThatIsNotUtf8IsUnavailable) {
  // The bytes ff and fe cannot occur in UTF-8 text. They are written with secret-tool so that the
  // item exists before Keychain first sees it.
  auto run = testing::run_tool(
      "/usr/bin/secret-tool", {"store", "--label", "peer", "service", kService, "account", handle_},
      "\xff\xfe");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // inspect answers with an error and not with true, so an item that exists but cannot be used is
  // not reported as present. with_optional_secret likewise does not pass it off as absent.
  EXPECT_EQ(keychain_.inspect(handle_).error(), CredentialError::credential_unavailable);
  EXPECT_EQ(keychain_.with_secret(handle_, [](std::string_view) { return 1; }).error(),
            CredentialError::credential_unavailable);
  EXPECT_EQ(
      keychain_.with_optional_secret(handle_, [](std::optional<std::string_view>) { return 1; })
          .error(),
      CredentialError::credential_unavailable);
  // store checks first, and the check fails, so nothing is written.
  EXPECT_EQ(keychain_.store(handle_, "new").error(), CredentialError::credential_unavailable);
  // The damaged item, made by another client, is overwritten in place.
  ASSERT_TRUE(keychain_.replace(handle_, "mended").has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "mended");
  EXPECT_EQ(keychain_.inspect(handle_), true);
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
  // No item is left under the handle after one removal, so replace did not leave the damaged one
  // beside the new one.
  EXPECT_EQ(secret_tool_lookup(kService, handle_), std::nullopt);
}

// Both services hold an item under the same handle, so only the service can tell them apart. A
// removal that matched on the account alone would also take "ours".
TEST_F(SystemKeychainTest, RemoveDeletesOnlyThisServicesItem) {
  Keychain other = Keychain::system("com.ostrel.test.other-service");
  ASSERT_TRUE(keychain_.store(handle_, "ours").has_value());
  ASSERT_TRUE(other.store(handle_, "theirs").has_value());
  ASSERT_TRUE(other.remove(handle_).has_value());
  EXPECT_EQ(secret_tool_lookup(kService, handle_), "ours");
  ASSERT_TRUE(keychain_.remove(handle_).has_value());
}

// Eight threads share one Keychain, each with its own handle, so the failures counted here come
// from sharing the object or the connection behind it and not from two threads wanting the same
// item.
TEST_F(SystemKeychainTest, ConcurrentCallsFromManyThreads) {
  constexpr int kThreads = 8;
  std::vector<std::string> handles;
  for (int i = 0; i < kThreads; ++i) handles.push_back(fresh_handle());
  // Each thread writes only its own element, and int elements are separate objects, so no lock is
  // needed. The handles are complete before the first thread starts and are only read afterwards.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      const std::string secret = "secret-" + std::to_string(i);
      const auto seen = [&] {
        return keychain_.with_secret(handles[i], [](std::string_view s) { return std::string(s); });
      };
      if (!keychain_.store(handles[i], secret)) ++failures[i];
      if (seen() != secret) ++failures[i];
      if (!keychain_.replace(handles[i], secret + "!")) ++failures[i];
      if (seen() != secret + "!") ++failures[i];
      if (!keychain_.remove(handles[i])) ++failures[i];
      if (keychain_.inspect(handles[i]) != false) ++failures[i];
    });
  }
  // The joins must come before the counts are read; they make each thread's last write visible
  // here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
}

// A bus that takes the connection and never answers must not hang a call:
// the call limit ends it as a failure.
TEST(SecretServiceStoreTest, CallLimitEndsAWaitOnASilentBus) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/ostrel-silent-bus-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::string socket_path = (dir / "bus").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is strict to leave one byte for the closing NUL. That byte is already zero
  // because the address was value-initialised, so the copy need not add it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);  // never accepted: connects, then silence

  const auto started = std::chrono::steady_clock::now();
  // The lookup runs in a process of its own with its own environment, so the silent bus's address
  // replaces the session's for that process alone.
  auto silent = run_tool(
      OSTREL_BOUNDED_LOOKUP, {"300"}, "",
      {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path}});
  EXPECT_EQ(silent.out, "failed\n");
  // Well inside D-Bus's own 25 s call timeout, which an unbounded lookup
  // would wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  fs::remove_all(dir);

  // The same short limit is plenty for the session's real keyring.
  auto real = run_tool(OSTREL_BOUNDED_LOOKUP, {"3000"});
  // "absent" means that the keyring answered and had no such item, while "failed" above means that
  // no answer came. The pair shows that the limit ends a wait without breaking a normal lookup.
  EXPECT_EQ(real.out, "absent\n");
}

// The arguments are checked even when there is no keychain to ask. A bad handle or secret
// therefore gets the same code as on a working system, and credential_unavailable appears only for
// calls that would have gone on to the backend.
TEST(UnavailableKeychainTest, AnswersUnavailableAfterTheChecks) {
  const Keychain keychain = Keychain::unavailable(kService);
  const std::string handle = fresh_handle();
  EXPECT_EQ(keychain.store("bad", "x").error(), CredentialError::protocol_error);
  EXPECT_EQ(keychain.store(handle, "").error(), CredentialError::protocol_error);
  EXPECT_EQ(keychain.store(handle, std::string(kMaxSecretBytes + 1, 'x')).error(),
            CredentialError::resource_limit);
  EXPECT_EQ(keychain.store(handle, "x").error(), CredentialError::credential_unavailable);
  EXPECT_EQ(keychain.replace(handle, "x").error(), CredentialError::credential_unavailable);
  EXPECT_EQ(keychain.remove(handle).error(), CredentialError::credential_unavailable);
  EXPECT_EQ(keychain.inspect(handle).error(), CredentialError::credential_unavailable);
  EXPECT_EQ(keychain.entry(handle).error(), CredentialError::credential_unavailable);
  // An unreachable keychain is not the same as a missing secret: the action is not run with
  // nullopt, and the call fails instead.
  EXPECT_EQ(keychain.with_optional_secret(handle, [](std::optional<std::string_view>) { return 0; })
                .error(),
            CredentialError::credential_unavailable);
}

// The development store, selected only through its environment variable.
class DevelopmentKeychainTest : public ::testing::Test {
 protected:
  // The variable is cleared both before and after each test, since the environment belongs to the
  // whole process. A value inherited from the shell or left by another test would otherwise choose
  // the file.
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-devstore-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "credentials.sqlite3";
    ::unsetenv(kDevelopmentStoreVariable);
  }
  void TearDown() override {
    ::unsetenv(kDevelopmentStoreVariable);
    fs::remove_all(dir_);
  }
  // lstat reports on a symbolic link itself and not on its target. The mask drops the file type
  // and keeps the permission, set-id and sticky bits, so a regular file with st_mode 0100600 gives
  // 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }
  fs::path dir_;
  // Only a name at first; the file appears when a test writes it or when the store is first used.
  fs::path path_;
};

// Unset, empty and relative values are all refused when the Keychain is made, before any
// operation. A relative path would make the store depend on the directory the program was started
// in.
TEST_F(DevelopmentKeychainTest, RefusedUnlessTheVariableNamesAnAbsolutePath) {
  EXPECT_EQ(Keychain::development(kService).error(), CredentialError::credential_unavailable);
  ::setenv(kDevelopmentStoreVariable, "", 1);
  EXPECT_EQ(Keychain::development(kService).error(), CredentialError::credential_unavailable);
  ::setenv(kDevelopmentStoreVariable, "relative/credentials.sqlite3", 1);
  EXPECT_EQ(Keychain::development(kService).error(), CredentialError::credential_unavailable);
  // The refusal must also leave nothing behind in the working directory.
  EXPECT_FALSE(fs::exists("relative"));
  ::setenv(kDevelopmentStoreVariable, path_.c_str(), 1);
  EXPECT_TRUE(Keychain::development(kService).has_value());
}

TEST_F(DevelopmentKeychainTest, KeepsOwnerOnlyFileAndTheSameErrorCodes) {
  ::setenv(kDevelopmentStoreVariable, path_.c_str(), 1);
  auto keychain = Keychain::development(kService);
  ASSERT_TRUE(keychain.has_value());
  // Creating the value touches no file.
  EXPECT_FALSE(fs::exists(path_));
  const std::string handle = fresh_handle();
  // The first write creates the database file, so the mode can only be checked after this line.
  ASSERT_TRUE(keychain->store(handle, "dev-secret").has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(keychain->store(handle, "again").error(), CredentialError::command_conflict);
  auto seen = keychain->with_secret(handle, [](std::string_view s) { return std::string(s); });
  EXPECT_EQ(seen, "dev-secret");
  ASSERT_TRUE(keychain->replace(handle, "changed").has_value());
  EXPECT_EQ(keychain->with_secret(handle, [](std::string_view s) { return std::string(s); }),
            "changed");
  EXPECT_EQ(keychain->store(fresh_handle(), std::string(kMaxSecretBytes + 1, 'x')).error(),
            CredentialError::resource_limit);
  EXPECT_EQ(keychain->store("nope", "x").error(), CredentialError::protocol_error);
  ASSERT_TRUE(keychain->remove(handle).has_value());
  // The second removal finds nothing and still succeeds, as with the system keychain.
  EXPECT_TRUE(keychain->remove(handle).has_value());
  EXPECT_EQ(keychain->inspect(handle), false);
  EXPECT_EQ(keychain->with_secret(handle, [](std::string_view) { return 0; }).error(),
            CredentialError::credential_unavailable);
  // Nothing of it reached the system keychain, and no journal is left behind.
  EXPECT_EQ(secret_tool_lookup(kService, handle), std::nullopt);
  // The loop covers whatever is left in the directory, the database included, so a side file with
  // a wider mode would fail here too.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
}

// Two Keychains open the same file under different service names. The second store of the same
// handle succeeds where a shared key would give command_conflict, and the first service still
// reads "a" afterwards.
TEST_F(DevelopmentKeychainTest, ServicesAreSeparateInOneFile) {
  ::setenv(kDevelopmentStoreVariable, path_.c_str(), 1);
  auto ours = Keychain::development(kService);
  auto theirs = Keychain::development("com.ostrel.test.account-session");
  ASSERT_TRUE(ours && theirs);
  const std::string handle = fresh_handle();
  ASSERT_TRUE(ours->store(handle, "a").has_value());
  EXPECT_EQ(theirs->inspect(handle), false);
  ASSERT_TRUE(theirs->store(handle, "b").has_value());
  EXPECT_EQ(ours->with_secret(handle, [](std::string_view s) { return std::string(s); }), "a");
}

TEST_F(DevelopmentKeychainTest, NarrowsAWiderFileAndRefusesALink) {
  // An empty file is a valid empty database.
  { std::ofstream touch(path_.string()); }
  // The mode that ofstream gives a new file depends on the umask, so 0644 is set explicitly to be
  // sure there is something to narrow.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ::setenv(kDevelopmentStoreVariable, path_.c_str(), 1);
  auto keychain = Keychain::development(kService);
  ASSERT_TRUE(keychain.has_value());
  const std::string handle = fresh_handle();
  ASSERT_TRUE(keychain->store(handle, "s").has_value());
  EXPECT_EQ(mode_of(path_), 0600u);

  // The link points at the database that has just worked, so the link is the only thing that can
  // cause the refusal.
  const fs::path link = dir_ / "link.sqlite3";
  fs::create_symlink(path_, link);
  ::setenv(kDevelopmentStoreVariable, link.c_str(), 1);
  auto linked = Keychain::development(kService);
  // Making the Keychain succeeds because only the variable is looked at then. The file is examined
  // at the first operation, which is where the error shows.
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->inspect(handle).error(), CredentialError::credential_unavailable);
  EXPECT_EQ(linked->store(fresh_handle(), "s").error(), CredentialError::credential_unavailable);
}

TEST_F(DevelopmentKeychainTest, FileThatIsNotADatabaseIsUnavailable) {
  { std::ofstream(path_.string()) << "this is certainly not an sqlite database file, just text"; }
  ::setenv(kDevelopmentStoreVariable, path_.c_str(), 1);
  auto keychain = Keychain::development(kService);
  ASSERT_TRUE(keychain.has_value());
  EXPECT_EQ(keychain->store(fresh_handle(), "s").error(), CredentialError::credential_unavailable);
  // Removing an unknown handle normally succeeds. Here it must fail, because a file that cannot be
  // read as a database cannot show that the handle is missing.
  EXPECT_EQ(keychain->remove(fresh_handle()).error(), CredentialError::credential_unavailable);
}

// Layouts in which another user could read or swap the secrets are refused
// before any file is created or read.
TEST_F(DevelopmentKeychainTest, RefusesLayoutsOthersCouldReachOrSwap) {
  const std::string handle = fresh_handle();
  // Returns true only if the Keychain is made and then both store and inspect fail with
  // credential_unavailable. A failure to make it counts as false, so a path rejected too early
  // does not pass for a refused layout. The variable keeps the last path tried.
  auto refused = [&](const fs::path& store) {
    ::setenv(kDevelopmentStoreVariable, store.c_str(), 1);
    auto keychain = Keychain::development(kService);
    if (!keychain) return false;
    return keychain->store(handle, "s").error() == CredentialError::credential_unavailable &&
           keychain->inspect(handle).error() == CredentialError::credential_unavailable;
  };
  struct Case {
    const char* name;
    unsigned dir_mode;
  } modes[] = {
      {"world_writable", 0777}, {"group_writable", 0770}, {"world_writable_sticky", 01777}};
  // The sticky bit stops users from deleting or renaming each other's files but not from adding
  // new ones, so 01777 is refused like 0777.
  for (const auto& c : modes) {
    const fs::path dir = dir_ / c.name;
    fs::create_directory(dir);
    // create_directory is subject to the umask, which could quietly remove the very write bits
    // under test.
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    EXPECT_TRUE(refused(dir / "store.sqlite3")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "store.sqlite3")) << c.name;
  }

  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
  // The target has mode 0700 and is accepted at the end of this test, so the refusal must come
  // from the link in the path.
  fs::create_directory_symlink(real, dir_ / "linked");
  EXPECT_TRUE(refused(dir_ / "linked" / "store.sqlite3"));
  EXPECT_FALSE(fs::exists(real / "store.sqlite3"));

  // A directory of another user (root's /tmp, or one handed to nobody).
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(foreign);
  // With 0755 nobody but the owner can write here, which leaves the foreign owner as the only
  // reason to refuse.
  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  // Only root may give a directory away. Without that right, the test uses the file system's root
  // directory, which already belongs to another user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(refused(foreign / "store.sqlite3"));
    // A file of another user in a directory of ours: root could open it, and
    // its owner would go on reading it.
    const fs::path theirs = real / "theirs.sqlite3";
    { std::ofstream touch(theirs.string()); }
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    EXPECT_TRUE(refused(theirs));
    // A size of zero shows that the refused store wrote nothing into the other user's file.
    EXPECT_EQ(fs::file_size(theirs), 0u);
  } else {
    EXPECT_TRUE(refused(fs::path("/") / "store.sqlite3"));
  }

  // The safe layout next to them works.
  ::setenv(kDevelopmentStoreVariable, (real / "store.sqlite3").c_str(), 1);
  auto keychain = Keychain::development(kService);
  ASSERT_TRUE(keychain.has_value());
  // The handle is the one refused above; storing it now without a conflict fits with none of those
  // attempts having written to this store.
  EXPECT_TRUE(keychain->store(handle, "s").has_value());
}

}  // namespace
}  // namespace ostrel::credentials
