// The user MCP runner with real Node workers: our worker driving real
// servers inside the bubblewrap sandbox, and scripted workers for the
// runner's own rules.
#include "apps/native-host/user_mcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/native-host/tests/host_process.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "apps/native-host/user_mcp_launch.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::native_host::user_mcp {
namespace {

namespace fs = std::filesystem;
using native_host::testing::fresh_uuid;
using native_host::testing::TempRoot;
using namespace std::chrono_literals;

using native_host::testing::put;

std::string source(const std::string& relative) {
  return std::string(OSTREL_SOURCE_DIR) + "/" + relative;
}

// A bundle directory: node, a worker script and their manifest.
void make_bundle(const fs::path& dir, const std::string& worker_file,
                 const std::string& worker_name = std::string(kWorkerScript)) {
  fs::create_directories(dir);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link standing at node does not count as regular
  // and is replaced, while a regular file from an earlier call is kept.
  if (!fs::is_regular_file(fs::symlink_status(dir / "node"))) {
    fs::remove(dir / "node", ec);
    fs::create_hard_link("/usr/bin/node", dir / "node", ec);
    // A hard link cannot cross filesystems, so a failed link falls back to a copy. The copy takes
    // no error code and therefore throws if it fails too.
    if (ec) fs::copy_file("/usr/bin/node", dir / "node");
  }
  // Overwriting is needed because UserMcpRules calls this again on the directory its base class
  // has already filled with the real worker.
  fs::copy_file(worker_file, dir / worker_name, fs::copy_options::overwrite_existing);
  Json files = Json::object();
  // The digests are taken from the files as they lie in the bundle, after both are in place, so
  // the manifest agrees with what will run. A file changed later without a new manifest no longer
  // matches.
  for (const std::string& name : {std::string("node"), worker_name}) {
    files[name] = file_digest((dir / name).string(), kBundleFileLimit).value();
  }
  put(dir / "manifest.json", Json{{"files", files}}.dump());
}

// Runs the runner in process on a request text; the parsed answer line.
Json serve_text(const std::string& request, const Options& options, std::string* raw = nullptr) {
  TempRoot io;
  fs::create_directories(io.str());
  put(io.file("in"), request);
  int in = ::open(io.file("in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(io.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // serve reads up to the end of its input before it answers, and a regular file supplies that end
  // without a second thread. It returns whether the answer line was written, so a run that ends in
  // a refusal passes here as well.
  EXPECT_TRUE(serve(in, out, options));
  ::close(in);
  ::close(out);
  std::ifstream answer(io.file("out"));
  std::string line;
  std::getline(answer, line);
  // The raw text is handed out before parsing, because parse throws on anything that is not JSON,
  // an empty line included.
  if (raw) *raw = line;
  return Json::parse(line);
}

// Gives each test its own credential store, bundle and data root below one temporary directory.
// The store is chosen through a process-wide environment variable, so a Keychain a test opens
// through options() and the one serve uses see the same items.
class UserMcp : public ::testing::Test {
 protected:
  UserMcp() {
    fs::create_directories(data_);
    store_ = base_.file("credentials.sqlite3");
    ::setenv(credentials::kDevelopmentStoreVariable, store_.c_str(), 1);
    make_bundle(bundle_, source("hosts/user-mcp/user-mcp-worker.mjs"));
  }
  ~UserMcp() override { ::unsetenv(credentials::kDevelopmentStoreVariable); }

  // Builds a new Keychain on each call. Both time limits get the same value, so a short limit
  // applies whether or not the request is interactive.
  Options options(std::chrono::milliseconds limit = 60s) const {
    auto keychain =
        credentials::Keychain::development(std::string(credentials::kRunvaleCredentialService));
    return Options{std::move(keychain).value(), bundle_.string(), limit, limit};
  }

  // Members of extra go into execution, beside operation and definition. Top-level members such as
  // credentialRef or interactive must be set on the returned object.
  Json request(Json definition, std::string operation = "probe", Json extra = Json::object()) {
    Json execution{{"operation", operation}, {"definition", definition}};
    for (auto it = extra.begin(); it != extra.end(); ++it) execution[it.key()] = *it;
    return Json{{"execution", execution}, {"dataRoot", data_.string()}, {"instanceId", instance_}};
  }
  Json stdio(std::vector<std::string> args, std::string auth = "none") const {
    return Json{
        {"transport", "stdio"}, {"auth", auth}, {"command", "/usr/bin/node"}, {"args", args}};
  }
  fs::path instance() const { return data_ / instance_; }

  // base_ has to be declared before bundle_ and data_, whose initialisers read its path.
  TempRoot base_;
  fs::path bundle_ = fs::path(base_.str()) / "bundle";
  fs::path data_ = fs::path(base_.str()) / "data";
  // The launch rules refuse an id of 63 characters or one with a 'g' in it, as
  // RefusalsOfTheLaunchRules checks, so the default is 64 characters that are all hex digits.
  std::string instance_ = std::string(64, 'a');
  std::string store_;
};

// Takes the text of the first content item. An answer of another shape is returned whole as JSON,
// so a failed comparison shows the refusal instead of throwing on a missing member.
std::string tool_text(const Json& answer) {
  if (!answer.contains("result") || !answer["result"].contains("content")) return answer.dump();
  return answer["result"]["content"][0]["text"].get<std::string>();
}

// Needs the fixture script to succeed; if the script ends with an error the test is skipped, not
// failed. A script that cannot be started at all does fail it.
TEST_F(UserMcp, RealFilesystemServerFromNpmRunsInTheSandbox) {
  const std::string fixtures = std::string(OSTREL_BINARY_DIR) + "/test-fixtures/user-mcp";
  core::Command fetch{source("hosts/user-mcp/tests/make-fixture.sh"), {fixtures}};
  fetch.stdout_mode = core::Stdio::null;
  auto fetched = core::Child::spawn(fetch);
  ASSERT_TRUE(fetched);
  auto status = fetched->wait();
  if (!status || !status->success()) GTEST_SKIP() << "npm registry unreachable: no fixture";
  const std::string server = fixtures + "/server-filesystem.mjs";

  // "." is the instance directory, the server's only writable place.
  Json probe = serve_text(request(stdio({server, "."})).dump(), options());
  ASSERT_EQ(probe["ok"], true) << probe.dump();
  EXPECT_TRUE(probe["launchDigest"].get<std::string>().starts_with("sha256:"));
  bool has_write = false;
  for (const Json& tool : probe["result"]["tools"]) has_write |= tool["name"] == "write_file";
  EXPECT_TRUE(has_write) << probe.dump();

  Json write = serve_text(
      request(stdio({server, "."}), "call",
              {{"tool", "write_file"},
               {"arguments", {{"path", (instance() / "hello.txt").string()}, {"content", "hi"}}}})
          .dump(),
      options());
  ASSERT_EQ(write["ok"], true) << write.dump();
  // The file is read from the host side, so the write must have reached the real instance
  // directory and not just a view inside the sandbox.
  std::ifstream written(instance() / "hello.txt");
  std::string content;
  std::getline(written, content);
  EXPECT_EQ(content, "hi");

  // The same request with the earlier digest runs; a changed server file
  // makes that digest stale.
  Json again = request(stdio({server, "."}));
  // Sending the digest back makes the launch compare it with a newly computed one, so this passes
  // only if two launches of an unchanged definition agree.
  again["launchDigest"] = probe["launchDigest"];
  EXPECT_EQ(serve_text(again.dump(), options())["ok"], true);
}

// Each forbidden act is one the test process could do itself: the files exist and the port is
// listening. A "failed:" answer therefore comes from the sandbox and not from a missing target.
TEST_F(UserMcp, ProbeServerCannotReadHomeWriteOutsideOrConnect) {
  const std::string probe_server = source("hosts/user-mcp/tests/probe-server.mjs");
  // This directory is a sibling of the data root, so it shares the temporary base with the
  // instance directory but lies outside it.
  const fs::path outside = fs::path(base_.str()) / "outside";
  put(outside / "secret.txt", "top secret");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The random part keeps test runs that share a home directory from using the same file.
  const fs::path home_file = fs::path(home) / (".ostrel-probe-" + fresh_uuid());
  put(home_file, "home secret");

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one and getsockname below reports it. No
  // accept is needed: the backlog alone lets a connection from the host succeed.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);

  // Each call is a complete run of the runner with a new server process; only the files in the
  // instance directory carry over between calls.
  auto call = [&](const std::string& tool, Json arguments) {
    return tool_text(serve_text(
        request(stdio({probe_server}), "call", {{"tool", tool}, {"arguments", arguments}}).dump(),
        options()));
  };
  EXPECT_TRUE(call("read", {{"path", home_file.string()}}).starts_with("failed:"));
  EXPECT_TRUE(call("read", {{"path", (outside / "secret.txt").string()}}).starts_with("failed:"));
  EXPECT_TRUE(call("write", {{"path", (outside / "new.txt").string()}}).starts_with("failed:"));
  // The answer alone would be the server's word, so the host also checks that no file appeared.
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_TRUE(call("connect", {{"port", port}}).starts_with("failed:"));
  // What it may do: read its own pinned script, write its instance directory.
  EXPECT_EQ(call("read", {{"path", probe_server}}).substr(0, 5), "read:");
  EXPECT_EQ(call("write", {{"path", (instance() / "ok.txt").string()}}), "wrote");
  EXPECT_TRUE(fs::exists(instance() / "ok.txt"));
  // The env tool answers with JSON inside its text, hence the second parse. The three values
  // checked are set for the sandbox, so HOME is the instance directory and not the home of the
  // user running the test.
  Json env = Json::parse(call("env", Json::object()));
  EXPECT_EQ(env["HOME"], instance().string());
  EXPECT_EQ(env["TMPDIR"], (instance() / "tmp").string());
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  ::close(listener);
  fs::remove(home_file);
}

// Processes whose command line mentions `marker`.
int processes_with(const std::string& marker) {
  // Arguments in cmdline are separated by NUL bytes, so a marker must lie within one argument to
  // be found. Entries of /proc that have no cmdline file read as empty and are not counted.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(marker) != std::string::npos) ++count;
  }
  return count;
}

// The marker reaches the runner and the worker on their input, not as an argument, so their own
// command lines do not match. What is counted is the server and any wrapper whose arguments name
// it.
TEST_F(UserMcp, KillingTheRunnerLeavesNoProcessBehind) {
  fs::copy_file(native_host::testing::host_binary(), bundle_ / "ostrel-native-host");
  // The server's command line carries a marker of its own: a pinned copy.
  const fs::path marked = fs::path(base_.str()) / ("probe-" + fresh_uuid() + ".mjs");
  fs::copy_file(source("hosts/user-mcp/tests/probe-server.mjs"), marked);
  // The sleep tool keeps the call open, so the server is still busy when the runner is killed.
  Json r = request(stdio({marked.string()}), "call", {{"tool", "sleep"}});
  native_host::testing::HostProcess runner({"--user-mcp-stdio"}, {},
                                           (bundle_ / "ostrel-native-host").string());
  ASSERT_TRUE(runner.send(r.dump()));
  // The runner acts on a request only after the end of its input; with the stream left open the
  // server would not start.
  runner.close_input();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (processes_with(marked.string()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // Without this check a server that never started would satisfy the final count of zero.
  ASSERT_GT(processes_with(marked.string()), 0) << "the server never started";
  runner.kill();
  deadline = std::chrono::steady_clock::now() + 60s;
  // Teardown of the process tree is not immediate after the kill, so the count is polled until it
  // reaches zero or the deadline passes.
  while (processes_with(marked.string()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(processes_with(marked.string()), 0);
}

// A scripted worker: it answers what execution.reply says, or echoes its
// input, or never answers.
constexpr std::string_view kScripted = R"js(
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const input = JSON.parse(Buffer.concat(chunks).toString());
const mode = input.execution.mode;
if (mode === "hang") setInterval(() => {}, 1000);
else if (mode === "huge") process.stdout.write(JSON.stringify({ok: true, result: "x".repeat(600000)}));
else if (mode === "echo") process.stdout.write(JSON.stringify({ok: true, result: {seen: input}}));
else process.stdout.write(JSON.stringify(input.execution.reply));
)js";

// Puts the scripted worker in place of the real one, so a test dictates the worker's output and
// sees what the runner makes of it. The definitions here use the http transport, for which launch
// yields nothing, so no sandbox is involved.
class UserMcpRules : public UserMcp {
 protected:
  UserMcpRules() {
    put(fs::path(base_.str()) / "scripted.mjs", kScripted);
    // The base constructor has already built a bundle with the real worker. This second call
    // replaces the script and rewrites the manifest to match.
    make_bundle(bundle_, base_.file("scripted.mjs"));
  }
  Json replying(Json reply, std::string auth = "none") {
    Json r = request(Json{{"transport", "http"}, {"auth", auth}}, "call", {{"reply", reply}});
    return r;
  }
};

// Pairs a worker's reply with the runner's whole answer. Codes pass from 9 to 95 bytes when made
// of the prefix, capitals and underscores; others, such as USER_MCP_A1 with its digit, become
// USER_MCP_CONNECTION_FAILED. The string "true" is not a success, and an outcomeUnknown that is
// not a boolean counts as false.
TEST_F(UserMcpRules, WorkerCodesAndResults) {
  struct Case {
    Json reply;
    Json answer;
  };
  const std::string long_code = "USER_MCP_" + std::string(86, 'X');  // 95 bytes
  std::vector<Case> cases = {
      {{{"ok", false}, {"error", "USER_MCP_TOOL_FAILED"}, {"outcomeUnknown", true}},
       {{"error", "USER_MCP_TOOL_FAILED"}, {"ok", false}, {"outcomeUnknown", true}}},
      {{{"ok", false}, {"error", "USER_MCP_"}},
       {{"error", "USER_MCP_"}, {"ok", false}, {"outcomeUnknown", false}}},
      {{{"ok", false}, {"error", long_code}},
       {{"error", long_code}, {"ok", false}, {"outcomeUnknown", false}}},
      {{{"ok", false}, {"error", long_code + "X"}},
       {{"error", "USER_MCP_CONNECTION_FAILED"}, {"ok", false}, {"outcomeUnknown", false}}},
      {{{"ok", false}, {"error", "user_mcp_lower"}},
       {{"error", "USER_MCP_CONNECTION_FAILED"}, {"ok", false}, {"outcomeUnknown", false}}},
      {{{"ok", false}, {"error", "USER_MCP_A1"}, {"outcomeUnknown", "yes"}},
       {{"error", "USER_MCP_CONNECTION_FAILED"}, {"ok", false}, {"outcomeUnknown", false}}},
      {{{"ok", "true"}},
       {{"error", "USER_MCP_CONNECTION_FAILED"}, {"ok", false}, {"outcomeUnknown", false}}},
      {{{"ok", true}}, {{"launchDigest", nullptr}, {"ok", true}, {"result", nullptr}}},
      {{{"ok", true}, {"result", {1, "two"}}},
       {{"launchDigest", nullptr}, {"ok", true}, {"result", {1, "two"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_text(replying(c.reply).dump(), options()), c.answer) << c.reply.dump();
  }
  // Comparing parsed values cannot show member order or spacing, so the exact bytes are checked
  // once. They also show that an absent digest and result are written as null, not left out.
  std::string raw;
  serve_text(replying({{"ok", true}}).dump(), options(), &raw);
  EXPECT_EQ(raw, R"({"launchDigest":null,"ok":true,"result":null})");
}

TEST_F(UserMcpRules, LimitsTimeoutsAndRequestShape) {
  // The worker may have acted before the limit ran out, so the answer reports an unknown outcome
  // and not a plain failure.
  Json hang = request(Json{{"transport", "http"}, {"auth", "none"}}, "call", {{"mode", "hang"}});
  EXPECT_EQ(serve_text(hang.dump(), options(300ms)),
            (Json{{"error", "USER_MCP_OUTCOME_UNKNOWN"}, {"ok", false}, {"outcomeUnknown", true}}));
  Json huge = request(Json{{"transport", "http"}, {"auth", "none"}}, "call", {{"mode", "huge"}});
  EXPECT_EQ(serve_text(huge.dump(), options())["error"], "USER_MCP_RESPONSE_INVALID");

  Json padded = replying({{"ok", true}});
  std::string text = padded.dump();
  // Trailing spaces do not change the JSON, so the request can be filled to exactly kIoLimit
  // bytes, which is accepted. One more space is refused while reading, before any parsing.
  text += std::string(kIoLimit - text.size(), ' ');
  EXPECT_EQ(serve_text(text, options())["ok"], true);
  EXPECT_EQ(serve_text(text + " ", options())["error"], "USER_MCP_REQUEST_LIMIT");

  // Only a probe may be interactive, and replying() builds a call.
  Json interactive_call = replying({{"ok", true}});
  interactive_call["interactive"] = true;
  EXPECT_EQ(serve_text(interactive_call.dump(), options())["error"], "USER_MCP_PROTOCOL_ERROR");
  Json extra = replying({{"ok", true}});
  extra["other"] = 1;
  EXPECT_EQ(serve_text(extra.dump(), options())["error"], "USER_MCP_PROTOCOL_ERROR");
  EXPECT_EQ(serve_text("not json", options())["error"], "USER_MCP_PROTOCOL_ERROR");
  // A definition without auth is a configuration error. An auth kind the runner does not know and
  // a token without a handle both give USER_MCP_AUTH_REQUIRED.
  Json no_auth = request(Json{{"transport", "http"}}, "call");
  EXPECT_EQ(serve_text(no_auth.dump(), options())["error"], "USER_MCP_CONFIGURATION_INVALID");
  EXPECT_EQ(serve_text(replying({{"ok", true}}, "basic").dump(), options())["error"],
            "USER_MCP_AUTH_REQUIRED");
  EXPECT_EQ(serve_text(replying({{"ok", true}}, "token").dump(), options())["error"],
            "USER_MCP_AUTH_REQUIRED");
}

TEST_F(UserMcpRules, SecretsNeverComeBack) {
  auto keychain = options().keychain;
  const std::string handle = fresh_uuid();
  ASSERT_TRUE(keychain.store(handle, "tok-123"));

  // A token server echoing its secret, also as a member name.
  Json token = replying({{"ok", true}, {"result", {{"tok-123", "say tok-123!"}}}}, "token");
  token["credentialRef"] = handle;
  EXPECT_EQ(serve_text(token.dump(), options())["result"],
            (Json{{"[redacted]", "say [redacted]!"}}));

  // A server without auth is handed no secret, though a handle is given.
  Json none = request(Json{{"transport", "http"}, {"auth", "none"}}, "call", {{"mode", "echo"}});
  none["credentialRef"] = handle;
  Json echoed = serve_text(none.dump(), options());
  ASSERT_EQ(echoed["ok"], true) << echoed.dump();
  EXPECT_TRUE(echoed["result"]["seen"]["secret"].is_null());
  EXPECT_EQ(echoed.dump().find("tok-123"), std::string::npos);
  // A given handle must hold something even when auth is "none"; a fresh one is refused before the
  // worker runs.
  Json empty_handle = none;
  empty_handle["credentialRef"] = fresh_uuid();
  EXPECT_EQ(serve_text(empty_handle.dump(), options())["error"], "USER_MCP_AUTH_REQUIRED");
  // This code comes from the credential store and is passed on unchanged, hence the lower case
  // instead of a USER_MCP_ code.
  Json bad_handle = none;
  bad_handle["credentialRef"] = "not-a-uuid";
  EXPECT_EQ(serve_text(bad_handle.dump(), options())["error"], "protocol_error");
}

TEST_F(UserMcpRules, OauthStateIsStoredAndItsTokensRedacted) {
  auto keychain = options().keychain;
  const std::string handle = fresh_uuid();
  // One token contains the other. If "abc" were replaced first, "xxabcxx" would become
  // "xx[redacted]xx" and leave part of the longer token in the answer; longest first gives a
  // single "[redacted]".
  Json state{{"tokens", {{"access_token", "abc"}, {"refresh_token", "xxabcxx"}}},
             {"client", {{"client_secret", "cs"}}}};
  // An interactive probe without stored state runs, and stores the new one.
  Json first = request(
      Json{{"transport", "http"}, {"auth", "oauth"}}, "probe",
      {{"reply",
        {{"ok", true}, {"result", "got xxabcxx and abc and cs"}, {"privateState", state}}}});
  first["credentialRef"] = handle;
  first["interactive"] = true;
  Json answer = serve_text(first.dump(), options());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"], "got [redacted] and [redacted] and [redacted]");
  // The state goes to the credential store only; the answer must not carry it.
  EXPECT_FALSE(answer.contains("privateState"));
  auto stored = keychain.with_secret(handle, [](std::string_view s) { return std::string(s); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(*stored), state);

  // Not interactive and no state: refused before the worker runs.
  Json later = first;
  later.erase("interactive");
  later["credentialRef"] = fresh_uuid();
  EXPECT_EQ(serve_text(later.dump(), options())["error"], "USER_MCP_AUTH_REQUIRED");
  // A success without state, and a state too large for the store.
  Json missing = first;
  // The handle holds a state by now, so the refusal is due to the worker's reply and not to a
  // missing credential.
  missing["execution"]["reply"].erase("privateState");
  EXPECT_EQ(serve_text(missing.dump(), options())["error"], "USER_MCP_AUTH_REQUIRED");
  Json large = first;
  // The worker succeeded, but the store refuses the 9000-byte blob, and its code replaces the
  // worker's success.
  large["execution"]["reply"]["privateState"] = Json{{"blob", std::string(9000, 'b')}};
  EXPECT_EQ(serve_text(large.dump(), options())["error"], "resource_limit");
}

TEST_F(UserMcpRules, AnEmptyOauthStateLeavesNoItemUnderTheHandle) {
  auto keychain = options().keychain;
  const std::string handle = fresh_uuid();
  // The run below is not interactive, so the handle must already hold a state for the worker to be
  // started at all.
  ASSERT_TRUE(keychain.store(handle, R"({"client":{"client_id":"c"},"pending":{"verifier":"v"}})"));
  Json emptied = request(Json{{"transport", "http"}, {"auth", "oauth"}}, "probe",
                         {{"reply", {{"ok", true}, {"privateState", Json::object()}}}});
  emptied["credentialRef"] = handle;
  Json answer = serve_text(emptied.dump(), options());
  EXPECT_EQ(answer, (Json{{"launchDigest", nullptr}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(keychain.inspect(handle), false);
  // Nothing kept: a later run is refused before the worker runs, and an
  // interactive one that empties a handle holding nothing still succeeds.
  EXPECT_EQ(serve_text(emptied.dump(), options())["error"], "USER_MCP_AUTH_REQUIRED");
  emptied["interactive"] = true;
  EXPECT_EQ(serve_text(emptied.dump(), options())["ok"], true);
  EXPECT_EQ(keychain.inspect(handle), false);
  // A state that is empty but not an object is kept as any other.
  emptied["execution"]["reply"]["privateState"] = Json::array();
  EXPECT_EQ(serve_text(emptied.dump(), options())["ok"], true);
  EXPECT_EQ(keychain.inspect(handle), true);
}

// Each step breaks the bundle in another way: content that differs from the manifest, a link in
// place of node, and no manifest. The link is refused although it leads to the binary node was
// made from.
TEST_F(UserMcpRules, BundleIsChecked) {
  Json r = replying({{"ok", true}});
  put(bundle_ / kWorkerScript, std::string(kScripted) + "\n// changed");
  EXPECT_EQ(serve_text(r.dump(), options())["error"], "USER_MCP_BUNDLE_INTEGRITY");
  make_bundle(bundle_, base_.file("scripted.mjs"));
  fs::remove(bundle_ / "node");
  fs::create_symlink("/usr/bin/node", bundle_ / "node");
  EXPECT_EQ(serve_text(r.dump(), options())["error"], "USER_MCP_BUNDLE_INVALID");
  // node is still a link here, so the expected code also shows that a missing manifest is reported
  // ahead of it.
  fs::remove(bundle_ / "manifest.json");
  EXPECT_EQ(serve_text(r.dump(), options())["error"], "USER_MCP_BUNDLE_UNAVAILABLE");
}

// Calls launch directly, without a bundle check, credentials or a worker, to test how a launch is
// built and refused.
class Launching : public UserMcp {
 protected:
  // Unlike request(), the extra members go to the top level of the request, where they can replace
  // dataRoot and instanceId or add launchDigest.
  Coded<std::optional<Launch>> run(Json definition, Json extra = Json::object()) {
    Json r = request(definition);
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = *it;
    return launch(r);
  }
  std::string code(Json definition, Json extra = Json::object()) {
    auto made = run(definition, extra);
    return made ? std::string("ok") : made.error();
  }
};

// Member order in the definition must not change the digest, while argument order and the
// environment must.
TEST_F(Launching, DigestPinsTheDefinitionAndItsFiles) {
  const fs::path script = fs::path(base_.str()) / "server.mjs";
  put(script, "// v1");
  auto first = run(stdio({script.string(), "--flag"}));
  ASSERT_TRUE(first && *first);
  const std::string digest = (*first)->digest;
  Json reordered{{"args", {script.string(), "--flag"}},
                 {"command", "/usr/bin/node"},
                 {"auth", "none"},
                 {"transport", "stdio"}};
  EXPECT_EQ((*run(reordered))->digest, digest);
  EXPECT_NE((*run(stdio({"--flag", script.string()})))->digest, digest);
  Json with_env = stdio({script.string(), "--flag"});
  with_env["env"] = {{"MODE", "a"}};
  EXPECT_NE((*run(with_env))->digest, digest);
  EXPECT_EQ(code(stdio({script.string(), "--flag"}), {{"launchDigest", digest}}), "ok");
  // Old and new contents have the same length, so the change can be noticed only through the
  // contents and not through the size.
  put(script, "// v2");
  EXPECT_EQ(code(stdio({script.string(), "--flag"}), {{"launchDigest", digest}}),
            "USER_MCP_EXECUTABLE_CHANGED");

  // A link as the command is pinned and run under its target's path.
  fs::create_symlink("/usr/bin/node", fs::path(base_.str()) / "node-link");
  Json linked = stdio({});
  linked["command"] = base_.file("node-link");
  auto via_link = run(linked);
  ASSERT_TRUE(via_link && *via_link);
  const Json& args = (*via_link)->description["args"];
  // Everything after "--" is the command bwrap runs, so the next argument is the server's
  // executable as the sandbox sees it.
  auto dash = std::find(args.begin(), args.end(), Json("--"));
  ASSERT_NE(dash, args.end());
  EXPECT_EQ(*(dash + 1), "/usr/bin/node");
  EXPECT_EQ((*via_link)->description["command"], "/usr/bin/bwrap");
}

TEST_F(Launching, RefusalsOfTheLaunchRules) {
  std::vector<std::string> sixty_four(64, "a"), sixty_five(65, "a");
  Json env_cases = Json::array();
  struct Case {
    Json definition;
    Json extra;
    const char* code;
  };
  auto with_env = [&](const char* name) {
    Json d = stdio({});
    d["env"] = {{name, "x"}};
    return d;
  };
  Json relative = stdio({});
  relative["command"] = "node";
  // Limits are tested on both sides: 64 arguments pass and 65 do not, and 4096 bytes in one
  // argument pass where 4097 do not. Forbidden variable names match by case and from the start, so
  // ld_preload and MY_LD_PATH pass. The http case ignores a dataRoot that is not even a string.
  std::vector<Case> cases = {
      {stdio(sixty_four), {}, "ok"},
      {stdio(sixty_five), {}, "USER_MCP_COMMAND_INVALID"},
      {stdio({std::string(4096, 'a')}), {}, "ok"},
      {stdio({std::string(4097, 'a')}), {}, "USER_MCP_COMMAND_INVALID"},
      {stdio({"/no/such/file"}), {}, "USER_MCP_ARG_PATH_INVALID"},
      {stdio({"/tmp"}), {}, "USER_MCP_FILE_LIMIT"},
      {relative, {}, "USER_MCP_COMMAND_INVALID"},
      {with_env("LD_PRELOAD"), {}, "USER_MCP_ENV_INVALID"},
      {with_env("DYLD_INSERT_LIBRARIES"), {}, "USER_MCP_ENV_INVALID"},
      {with_env("NODE_OPTIONS"), {}, "USER_MCP_ENV_INVALID"},
      {with_env("ld_preload"), {}, "ok"},
      {with_env("MY_LD_PATH"), {}, "ok"},
      {stdio({}), {{"instanceId", std::string(63, 'a')}}, "USER_MCP_DATA_INVALID"},
      {stdio({}), {{"instanceId", std::string(64, 'g')}}, "USER_MCP_DATA_INVALID"},
      {stdio({}), {{"dataRoot", data_.string() + "/"}}, "ok"},
      {stdio({}), {{"dataRoot", base_.file("missing")}}, "USER_MCP_DATA_UNAVAILABLE"},
      {Json{{"transport", "http"}, {"auth", "none"}}, {{"dataRoot", 5}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(c.definition, c.extra), c.code) << c.definition.dump() << c.extra.dump();
  }
  // For http the launch succeeds but holds no value; the dereference reaches the inner optional,
  // which must be empty.
  EXPECT_FALSE(*run(Json{{"transport", "http"}}));
  fs::create_directory_symlink(data_, base_.file("data-link"));
  EXPECT_EQ(code(stdio({}), {{"dataRoot", base_.file("data-link")}}), "USER_MCP_DATA_INVALID");
  const fs::path quoted = fs::path(base_.str()) / "da\"ta";
  fs::create_directories(quoted);
  EXPECT_EQ(code(stdio({}), {{"dataRoot", quoted.string()}}), "USER_MCP_PATH_INVALID");
  // The fixture creates only the data root, so the instance directory was made by the launches
  // above, and it must be open to its owner alone.
  EXPECT_EQ(fs::status(instance()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace ostrel::native_host::user_mcp
