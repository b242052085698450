// The connector runner with scripted workers and with our worker against a
// loopback service.
#include "apps/native-host/connector_sdk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/native-host/tests/connector_fake.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "apps/native-host/user_mcp_launch.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::native_host::connector_sdk {
namespace {

namespace fs = std::filesystem;
using core::Json;
using native_host::testing::fresh_uuid;
using native_host::testing::TempRoot;
using namespace std::chrono_literals;

using native_host::testing::put;

// Answers what input.reply says (or `bytes` repeated characters of a valid
// result), or never.
constexpr std::string_view kScripted = R"js(
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const { input, secret } = JSON.parse(Buffer.concat(chunks).toString());
if (input.mode === "hang") setInterval(() => {}, 1000);
else if (input.mode === "size") {
  const frame = JSON.stringify({ ok: true, result: "" });
  process.stdout.write(JSON.stringify({ ok: true, result: "x".repeat(input.bytes - frame.length) }));
} else if (input.mode === "echo") process.stdout.write(JSON.stringify({ ok: true, result: { secret } }));
else if (input.mode === "text") process.stdout.write("not json");
else process.stdout.write(JSON.stringify(input.reply));
)js";

// Runs serve() in process against a temporary bundle and credential store, and checks the one-line
// JSON answer it writes. The constructor sets up the store, lays out the bundle around the
// scripted worker and saves one secret under handle_. A test then builds a request with request(),
// passes it through serve_text(), and changes the bundle between calls to see which check refuses
// it. The manifest holds digests taken when bundle() ran, so a file edited afterwards no longer
// matches until bundle() runs again. The last test swaps the scripted worker for the real one and
// a loopback HTTPS service.
class Connector : public ::testing::Test {
 protected:
  Connector() {
    // The script, the store path and the bundle all lie under this directory, so it has to exist
    // before the lines below.
    fs::create_directories(base_.str());
    // The path goes into the environment before options() first opens the development keychain,
    // which happens when the secret is stored at the end of this constructor.
    store_ = base_.file("credentials.sqlite3");
    ::setenv(credentials::kDevelopmentStoreVariable, store_.c_str(), 1);
    put(base_.file("scripted.mjs"), kScripted);
    // Copies the script just written, so the put() must come first.
    bundle(base_.file("scripted.mjs"));
    (void)options().keychain.store(handle_, "connector-secret");
  }
  ~Connector() override { ::unsetenv(credentials::kDevelopmentStoreVariable); }

  // The scripted worker reads nothing but its stdin, so with it these addresses merely fill the
  // endpoint file.
  static Json endpoints() {
    return Json{{"global", "https://127.0.0.1:1/v1"}, {"china", "https://127.0.0.1:1/v1"}};
  }
  // Also undoes what a test spoiled: script, endpoint file and manifest are rewritten, and a node
  // that is not a regular file is replaced. An edgeone-ca.pem from an earlier call stays on disk,
  // but the new manifest lists it only if `ca` is given again.
  void bundle(const std::string& worker, const Json& config = endpoints(),
              const fs::path* ca = nullptr) {
    native_host::testing::lay_out_connector_bundle(bundle_, worker, config, ca);
  }
  // The long default keeps a slow node start from looking like a hang; the hang case passes its
  // own short limit.
  Options options(std::chrono::milliseconds limit = 90s) const {
    return Options{
        credentials::Keychain::development(std::string(credentials::kRunvaleCredentialService))
            .value(),
        bundle_.string(), limit};
  }
  // Plain files stand in for pipes: the read ends by itself after the request text, and an answer
  // as long as kOutputLimit can be written with nobody reading at the same time.
  Json serve_text(const std::string& request, std::chrono::milliseconds limit = 90s) {
    put(base_.file("in"), request);
    int in = ::open(base_.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC matters because a test calls this many times: a shorter answer must not leave the
    // tail of the one before it.
    int out = ::open(base_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(serve(in, out, options(limit)));
    ::close(in);
    ::close(out);
    std::ifstream answer(base_.file("out"));
    std::string line;
    std::getline(answer, line);
    return Json::parse(line);
  }
  // Fills in operation and region only where they are absent, so a case can hand in a bad value
  // and have it reach serve() unchanged.
  Json request(Json input) const {
    if (!input.contains("operation")) input["operation"] = "verify";
    if (!input.contains("region")) input["region"] = "global";
    return Json{{"credentialRef", handle_}, {"input", input}};
  }
  // dump() keeps the JSON quotes, which is why the expected values carry escaped ones.
  std::string error_of(Json input) { return serve_text(request(input).dump())["error"].dump(); }

  TempRoot base_;
  // Initialised from base_, so it must stay declared after it.
  fs::path bundle_ = fs::path(base_.str()) / "bundle";
  std::string store_;
  std::string handle_ = fresh_uuid();
};

TEST_F(Connector, WorkerOutputsAndTheirAnswers) {
  // A well-formed reply comes back whole, with nothing added or dropped.
  Json ok = serve_text(request({{"reply", {{"ok", true}, {"result", {{"id", 7}}}}}}).dump());
  EXPECT_EQ(ok, (Json{{"ok", true}, {"result", {{"id", 7}}}}));
  // The secret reaches the worker on its input.
  EXPECT_EQ(serve_text(request({{"mode", "echo"}}).dump())["result"]["secret"], "connector-secret");
  struct Case {
    Json input;
    const char* code;
  };
  // The first three replies are valid JSON of the wrong shape: an extra key, an error text in the
  // worker's own words, and a missing result. Output that is not JSON has a separate code. For the
  // size row the empty frame is 23 characters, so the worker adds kOutputLimit + 1 - 23 and ends
  // one byte over the limit.
  std::vector<Case> cases = {
      {{{"reply", {{"ok", true}, {"result", 1}, {"extra", 2}}}}, "connector_unavailable"},
      {{{"reply", {{"ok", false}, {"error", "the service said no"}}}}, "connector_unavailable"},
      {{{"reply", {{"ok", true}}}}, "connector_unavailable"},
      {{{"mode", "text"}}, "response_invalid"},
      {{{"mode", "size"}, {"bytes", kOutputLimit + 1}}, "connector_unavailable"},
      {{{"operation", "delete"}}, "protocol_error"},
      {{{"region", "mars"}}, "protocol_error"},
  };
  for (const auto& c : cases) {
    Json answer = serve_text(request(c.input).dump());
    // The whole answer is compared, so the worker's own error text cannot slip through beside the
    // code.
    EXPECT_EQ(answer, (Json{{"error", c.code}, {"ok", false}})) << c.input.dump();
  }
  // The limit is inclusive: exactly kOutputLimit bytes still pass.
  EXPECT_EQ(serve_text(request({{"mode", "size"}, {"bytes", kOutputLimit}}).dump())["ok"], true);
  // A worker cut off at its time limit gets a code of its own, distinct from one that answered
  // badly.
  EXPECT_EQ(serve_text(request({{"mode", "hang"}}).dump(), 300ms),
            (Json{{"error", "outcome_unknown"}, {"ok", false}}));
}

TEST_F(Connector, RequestBundleAndCredentialFailures) {
  std::string text = request({{"reply", {{"ok", true}, {"result", 1}}}}).dump();
  // JSON allows trailing spaces, so the padded request stays valid at exactly kRequestLimit bytes;
  // the extra space below is the first byte too many.
  text += std::string(kRequestLimit - text.size(), ' ');
  EXPECT_EQ(serve_text(text)["ok"], true);
  EXPECT_EQ(serve_text(text + " ")["error"], "resource_limit");
  EXPECT_EQ(serve_text("[1]")["error"], "protocol_error");
  Json bad_handle = request(Json::object());
  // A handle that is not a UUID is a malformed request, while a well-formed one with nothing
  // stored under it is a credential failure.
  bad_handle["credentialRef"] = "nope";
  EXPECT_EQ(serve_text(bad_handle.dump())["error"], "protocol_error");
  bad_handle["credentialRef"] = fresh_uuid();
  EXPECT_EQ(serve_text(bad_handle.dump())["error"], "credential_unavailable");

  // A bad operation is refused before the bundle is looked at.
  fs::remove(bundle_ / "manifest.json");
  EXPECT_EQ(error_of({{"operation", "x"}}), "\"protocol_error\"");
  // The empty input gets a valid operation and region from request(), so this time the missing
  // manifest is what shows.
  EXPECT_EQ(error_of(Json::object()), "\"bundle_unavailable\"");
  bundle(base_.file("scripted.mjs"));
  put(bundle_ / kWorkerScript, "// changed");
  EXPECT_EQ(error_of(Json::object()), "\"bundle_integrity\"");
  bundle(base_.file("scripted.mjs"));
  fs::remove(bundle_ / "node");
  // The link leads to the program that node was made from, so its being a link is what counts
  // here, not its bytes.
  fs::create_symlink("/usr/bin/node", bundle_ / "node");
  EXPECT_EQ(error_of(Json::object()), "\"bundle_invalid\"");
}

TEST_F(Connector, TheEndpointFileAndItsCaAreHeldToTheManifest) {
  const std::string scripted = base_.file("scripted.mjs");
  std::string ok = request({{"reply", {{"ok", true}, {"result", 1}}}}).dump();
  EXPECT_EQ(serve_text(ok)["ok"], true);
  // Endpoints changed after the manifest was made: the secret would go
  // wherever they point.
  put(bundle_ / kEndpointFile, Json{{"global", "https://elsewhere.test/v1"}}.dump());
  EXPECT_EQ(serve_text(ok)["error"], "bundle_integrity");
  // A listed file that is gone is reported as unavailable, unlike one whose bytes have changed.
  fs::remove(bundle_ / kEndpointFile);
  EXPECT_EQ(serve_text(ok)["error"], "bundle_unavailable");

  // A CA file named by the endpoints is checked too, and only as a name
  // beside them.
  put(base_.file("ca.pem"), "not really a CA");
  fs::path ca = base_.file("ca.pem");
  // The scripted worker does not load the CA, so any bytes will do; what counts is that the
  // manifest now lists them.
  bundle(scripted, endpoints(), &ca);
  EXPECT_EQ(serve_text(ok)["ok"], true);
  put(bundle_ / "edgeone-ca.pem", "another CA");
  EXPECT_EQ(serve_text(ok)["error"], "bundle_integrity");
  struct Case {
    Json ca_file;
    const char* code;
  };
  // The first five values are refused for what they are: a path, a parent reference, an empty name
  // or a number. The last is an acceptable name for a file that the bundle does not hold.
  const Case cases[] = {{"/etc/ssl/certs/ca-certificates.crt", "bundle_invalid"},
                        {"../ca.pem", "bundle_invalid"},
                        {"..", "bundle_invalid"},
                        {"", "bundle_invalid"},
                        {7, "bundle_invalid"},
                        {"unlisted.pem", "bundle_unavailable"}};
  for (const auto& c : cases) {
    bundle(scripted);
    Json config = endpoints();
    config["caFile"] = c.ca_file;
    put(bundle_ / kEndpointFile, config.dump());
    Json files = Json::parse(std::ifstream(bundle_ / "manifest.json"))["files"];
    // The manifest takes the edited endpoint file's new digest. Without this step every row would
    // stop at bundle_integrity and the caFile value would not be judged.
    files[std::string(kEndpointFile)] =
        user_mcp::file_digest((bundle_ / kEndpointFile).string(), 1u << 20).value();
    put(bundle_ / "manifest.json", Json{{"files", files}}.dump());
    EXPECT_EQ(serve_text(ok)["error"], c.code) << c.ca_file;
  }
}

TEST_F(Connector, OurWorkerCallsTheRegionsServiceOverHttpsOnly) {
  native_host::testing::ConnectorService service(base_.file("service"));
  // The port stays empty if openssl or node could not do its part, and the URLs below would then
  // be useless.
  ASSERT_TRUE(service.running());
  const std::string worker =
      std::string(OSTREL_SOURCE_DIR) + "/hosts/connector/" + std::string(kWorkerScript);
  fs::path ca = service.ca_file();
  // Only the global region leads to the service, so the china call further down shows that the
  // region picks the endpoint.
  bundle(worker, Json{{"global", service.url("/v1")}, {"china", "https://127.0.0.1:1/v1"}}, &ca);
  Json answer = serve_text(request({{"operation", "projects"}, {"page", 2}}).dump());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The operation name is appended to the endpoint's own path, /v1.
  EXPECT_EQ(answer["result"]["path"], "/v1/projects");
  EXPECT_EQ(answer["result"]["auth"], "Bearer connector-secret");
  EXPECT_EQ(answer["result"]["body"]["page"], 2);
  EXPECT_EQ(serve_text(request({{"region", "china"}}).dump())["error"], "connector_unavailable");

  // A plain-HTTP endpoint would carry the bearer token in clear: the worker
  // refuses it before it connects.
  std::string plain = service.plain_url("/v1");
  // The service listens on this port too, so a refusal cannot be put down to a dead address.
  bundle(worker, Json{{"global", plain}, {"china", plain}}, &ca);
  std::size_t seen = service.events().size();
  EXPECT_EQ(serve_text(request({{"operation", "project"}}).dump())["error"],
            "connector_unavailable");
  // An unchanged count means that the service logged nothing for the refused call.
  EXPECT_EQ(service.events().size(), seen);
}

}  // namespace
}  // namespace ostrel::native_host::connector_sdk
