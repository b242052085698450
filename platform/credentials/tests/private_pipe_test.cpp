#include "platform/credentials/private_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/credentials/keychain.hpp"
#include "platform/credentials/tests/test_support.hpp"

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::credentials::testing;  // NOLINT(google-build-using-namespace)

// A file descriptor holding `bytes`, positioned at the start.
UniqueFd memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("pipe-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_TRUE(write_all(fd.get(), bytes).has_value());
  // Writing leaves the offset at the end; without the rewind serve would meet end of file at once
  // and see an empty request.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Needs a seekable descriptor. On a pipe lseek fails, which is why the process tests call drain
// directly.
std::string read_back(int fd) {
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return testing::drain(fd);
}

// Serves `input` in this process and returns the answer written.
std::string serve_text(std::string_view input) {
  UniqueFd in = memory_file(input);
  UniqueFd out = memory_file("");
  // A refused request still counts as success here: the refusal travels in the answer text, and an
  // error status is kept for an answer that can't be written.
  EXPECT_TRUE(serve(in.get(), out.get()).has_value());
  return read_back(out.get());
}

// The secret is raw JSON and brings its own quotes, so a test can pass bad escapes, broken UTF-8
// or an unterminated string. Nothing is escaped here.
std::string store_request(const std::string& handle, const std::string& secret_json) {
  return R"({"operation":"store","handle":")" + handle + R"(","secret":)" + secret_json + "}";
}

std::string remove_request(const std::string& handle) {
  return R"({"operation":"remove","handle":")" + handle + R"("})";
}

// Whole answers with their newline, compared for equality, so a second line or stray output fails
// a test too.
constexpr const char* kOk = "{\"ok\":true}\n";
constexpr const char* kProtocolError = "{\"error\":\"protocol_error\"}\n";
constexpr const char* kResourceLimit = "{\"error\":\"resource_limit\"}\n";

TEST(PrivatePipeTest, RefusesEveryMalformedRequest) {
  // A well-formed handle, so that in the cases using it as it stands the refusal comes from the
  // other fault in the text.
  const std::string h = fresh_handle();
  const std::string cases[] = {
      "",
      "   \n",
      "[]",
      "\"store\"",
      "{}",
      "{\"operation\":\"inspect\",\"handle\":\"" + h + "\"}",
      "{\"operation\":\"Remove\",\"handle\":\"" + h + "\"}",
      "{\"operation\":\"remove\"}",
      "{\"handle\":\"" + h + "\"}",
      "{\"operation\":\"store\",\"handle\":\"" + h + "\"}",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\",\"secret\":\"x\"}",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\",\"extra\":\"x\"}",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\",\"handle\":\"" + h + "\"}",
      "{\"operation\":\"remove\",\"operation\":\"remove\",\"handle\":\"" + h + "\"}",
      "{\"operation\":\"remove\",\"handle\":7}",
      "{\"operation\":\"remove\",\"handle\":null}",
      "{\"operation\":\"store\",\"handle\":\"" + h + "\",\"secret\":[115]}",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\"} x",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\"}{}",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\",}",
      "{\"operation\":\"remove\" \"handle\":\"" + h + "\"}",
      "{\"operation\":\"remove\",\"handle\":\"" + h + "\"",
      "{'operation':'remove'}",
      store_request(h, "\"\xff\""),            // invalid UTF-8
      store_request(h, "\"\xc0\xaf\""),        // overlong
      store_request(h, "\"\\ud800\""),         // lone high surrogate
      store_request(h, "\"\\udc00\""),         // lone low surrogate
      store_request(h, "\"\\ud800\\u0041\""),  // high surrogate, no low
      store_request(h, "\"\\x41\""),           // unknown escape
      store_request(h, "\"\\u12\""),           // short escape
      store_request(h, "\"tab\there\""),       // raw control character
      store_request(h, "\"unterminated"),
      remove_request("0f8fad5b-d9cb-969f-a165-70867728950e"),  // version 9
      remove_request("{" + h + "}"),
      store_request(h, "\"\""),  // empty secret
  };
  for (const auto& input : cases) {
    EXPECT_EQ(serve_text(input), kProtocolError) << input;
  }
  // Several cases are store requests for this handle, so the lookup shows that a refused request
  // left nothing behind.
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
}

TEST(PrivatePipeTest, StoresAndRemovesInTheSystemKeychain) {
  const std::string h = fresh_handle();
  EXPECT_EQ(serve_text(store_request(h, "\"sk-pipe\"")), kOk);
  // The lookup goes round the pipe and checks the keychain itself, not just what serve says it
  // did.
  EXPECT_EQ(secret_tool_lookup(kService, h), "sk-pipe");
  EXPECT_EQ(serve_text(remove_request(h)), kOk);
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
  // Removing what is not there is success.
  EXPECT_EQ(serve_text(remove_request(h)), kOk);
}

TEST(PrivatePipeTest, MembersInAnyOrderWithEscapesAndWhiteSpace) {
  const std::string h = fresh_handle();
  const std::string input =
      " \r\n\t{ \"secret\" : \"\\u00e9\\ud83d\\udd11\\n\\\"\\/\" , \"h\\u0061ndle\":\"" + h +
      "\", \"operation\" : \"store\" }\n ";
  EXPECT_EQ(serve_text(input), kOk);
  EXPECT_EQ(secret_tool_lookup(kService, h), "\xc3\xa9\xf0\x9f\x94\x91\n\"/");
  EXPECT_EQ(serve_text("{\"handle\":\"" + h + "\",\"operation\":\"remove\"}"), kOk);
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
}

TEST(PrivatePipeTest, SecondStoreConflictsAndKeepsTheFirstSecret) {
  const std::string h = fresh_handle();
  EXPECT_EQ(serve_text(store_request(h, "\"first\"")), kOk);
  // A store to a handle in use is refused and does not overwrite; the lookup after it confirms
  // that the old value stands.
  EXPECT_EQ(serve_text(store_request(h, "\"second\"")), "{\"error\":\"command_conflict\"}\n");
  EXPECT_EQ(secret_tool_lookup(kService, h), "first");
  EXPECT_EQ(serve_text(remove_request(h)), kOk);
}

TEST(PrivatePipeTest, SecretAndInputSizeLimits) {
  const std::string h = fresh_handle();
  // One byte over the secret limit. The escaped request below is far longer and is accepted, so it
  // is the secret's size that is refused here, not the request's.
  EXPECT_EQ(serve_text(store_request(h, "\"" + std::string(kMaxSecretBytes + 1, 's') + "\"")),
            kResourceLimit);
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
  // Escapes count as the bytes they decode to: 8192 bytes written as 6-byte
  // escapes is still a secret of 8192 bytes.
  std::string escaped;
  for (std::size_t i = 0; i < kMaxSecretBytes; ++i) escaped += "\\u0041";
  // The escaped secret alone takes 8192 * 6 = 49152 bytes of text, so the request limit has to
  // leave room for that and the other members.
  EXPECT_EQ(serve_text(store_request(h, "\"" + escaped + "\"")), kOk);
  EXPECT_EQ(secret_tool_lookup(kService, h), std::string(kMaxSecretBytes, 'A'));
  EXPECT_EQ(serve_text(remove_request(h)), kOk);

  std::string exact = remove_request(h);
  // White space after the object is legal, so padding changes the length and nothing else. A
  // request of exactly the limit is served, and one more space turns it into a refusal.
  exact.resize(kMaxPipeRequestBytes, ' ');
  EXPECT_EQ(serve_text(exact), kOk);
  exact.push_back(' ');
  EXPECT_EQ(serve_text(exact), kResourceLimit);
  // A much longer stream is cut at the limit, never read to its end.
  UniqueFd in = memory_file(std::string(4 * kMaxPipeRequestBytes, ' '));
  UniqueFd out = memory_file("");
  // Called directly, not through serve_text, because the input's offset is needed afterwards.
  ASSERT_TRUE(serve(in.get(), out.get()).has_value());
  EXPECT_EQ(read_back(out.get()), kResourceLimit);
  // Reading one byte past the limit is enough to tell a request that fits from one that is too
  // long; the rest of the input stays unread.
  EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), static_cast<off_t>(kMaxPipeRequestBytes + 1));
}

TEST(PrivatePipeTest, UnreadableInputIsUnavailableAndUnwritableOutputIsReported) {
  // A directory can be opened for reading, but read on it fails, which gives a real input error
  // without a fake.
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd out = memory_file("");
  ASSERT_TRUE(serve(directory.get(), out.get()).has_value());
  EXPECT_EQ(read_back(out.get()), "{\"error\":\"credential_unavailable\"}\n");

  UniqueFd in = memory_file(remove_request(fresh_handle()));
  // Writing to a descriptor opened read-only fails with EBADF. The answer then has nowhere to go,
  // so serve hands the errno back to its caller.
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto status = serve(in.get(), read_only.get());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), EBADF);
  // The entry drops that failure: the exit status stays 0.
  UniqueFd again = memory_file(remove_request(fresh_handle()));
  EXPECT_EQ(run_credential_stdio(again.get(), read_only.get()), 0);
}

// The stand-in native host: the real process boundary.
class PipeProcessTest : public ::testing::Test {
 protected:
  // The child must still be running, since Linux no longer shows the arguments and environment of
  // a process that has exited. Both files separate their entries with NUL bytes, which stay in the
  // returned string.
  static std::string read_proc(pid_t pid, const char* leaf) {
    return testing::read_file("/proc/" + std::to_string(pid) + "/" + leaf);
  }
};

TEST_F(PipeProcessTest, SecretNeverReachesArgvEnvironmentOrStandardError) {
  const std::string h = fresh_handle();
  const std::string secret = "sk-never-in-argv-7f3a";
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/ostrel-pipe-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // The desktop may set the development variable for this child; the mode
  // must ignore it and use the system keychain.
  auto env = testing::current_environment();
  env.push_back({std::string(kDevelopmentStoreVariable), (dir / "dev.sqlite3").string()});
  // GLib would print its debug lines to standard error; the mode keeps it
  // silent all the same.
  env.push_back({"G_MESSAGES_DEBUG", "all"});
  auto child = core::Child::spawn(
      testing::piped_command(testing::stand_in_program(), {"--credential-stdio"}, env));
  ASSERT_TRUE(child.has_value());

  // Half the request, secret included, is in flight while the child waits
  // for the end of its input: look at what the system shows of the process.
  const std::string text = store_request(h, "\"" + secret + "\"");
  // The text ends in a quote and a brace. Holding back those two bytes sends the whole secret but
  // leaves the JSON incomplete.
  const std::size_t split = text.size() - 2;
  ASSERT_TRUE(write_all(child->stdin_pipe().fd(), text.substr(0, split)).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string cmdline = read_proc(child->pid(), "cmdline");
  const std::string environ_text = read_proc(child->pid(), "environ");
  // An exact match rules out any further argument. The NULs are added as characters because a C
  // string would end at the first one.
  EXPECT_EQ(cmdline,
            testing::stand_in_program() + std::string(1, '\0') + "--credential-stdio" + '\0');
  EXPECT_EQ(environ_text.find(secret), std::string::npos);
  // No answer while the input is still open.
  pollfd ready{child->stdout_pipe().fd(), POLLIN, 0};
  // Zero means that poll timed out. A hang-up would also make it return 1, so this shows as well
  // that the child has not closed its output.
  EXPECT_EQ(::poll(&ready, 1, 100), 0);
  ASSERT_TRUE(write_all(child->stdin_pipe().fd(), text.substr(split)).has_value());
  // The child answers at end of input; if this end stayed open, the drain below would wait without
  // end.
  child->stdin_pipe().close();

  EXPECT_EQ(testing::drain(child->stdout_pipe().fd()), kOk);
  EXPECT_EQ(testing::drain(child->stderr_pipe().fd()), "");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(secret_tool_lookup(kService, h), secret);
  // This file would exist had the child followed the development variable.
  EXPECT_FALSE(fs::exists(dir / "dev.sqlite3"));
  fs::remove_all(dir);

  // Failures write nothing to standard error either, and exit 0.
  auto conflict = testing::run_tool(testing::stand_in_program(), {"--credential-stdio"},
                                    store_request(h, "\"" + secret + "\""));
  EXPECT_EQ(conflict.out, "{\"error\":\"command_conflict\"}\n");
  EXPECT_EQ(conflict.err, "");
  EXPECT_EQ(conflict.exit_code, 0);
  auto removed =
      testing::run_tool(testing::stand_in_program(), {"--credential-stdio"}, remove_request(h));
  EXPECT_EQ(removed.out, kOk);
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
}

TEST_F(PipeProcessTest, UnreachableKeychainIsUnavailable) {
  const std::string h = fresh_handle();
  // The bus address names a socket that does not exist, so the child cannot reach a keychain. That
  // failure must come back as a normal answer with exit status 0.
  auto run = testing::run_tool(testing::stand_in_program(), {"--credential-stdio"},
                               store_request(h, "\"sk-nowhere\""),
                               {{"PATH", "/usr/bin:/bin"},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                {"G_MESSAGES_DEBUG", "all"}});
  EXPECT_EQ(run.out, "{\"error\":\"credential_unavailable\"}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(secret_tool_lookup(kService, h), std::nullopt);
}

}  // namespace
}  // namespace ostrel::credentials
