/*
 * Exercises credential staging piece by piece, from the pure checks to a whole stage call. The
 * preview, target-shape and admission tests call free functions with tables or boundary values,
 * while the slot test works on a shared counter that has to return to zero. The last two tests
 * open a staging object over a temporary directory, with an in-memory secret store and a scripted
 * RPC in place of the real ones. A stage call there puts the secret in the store, sends a receipt
 * through the RPC, and uses the configuration it gets back to file the preview.
 */
#include "apps/desktop/agent/services/credential_staging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {
namespace {

using testing::TempDir;

constexpr const char* kPrincipal = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kGeneration = "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";

// The count is in characters, not bytes: each bullet is three bytes in UTF-8, so bullets(8) is 24
// bytes long. A count of zero gives an empty string.
std::string bullets(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\u2022";
  return out;
}

// The threshold is 24 characters. At 23 or fewer the preview is twelve bullets whatever the text,
// so it gives away neither length nor prefix; from 24 on it is eight bullets and the last four
// characters, preceded by "sk-" or "tvly-" when the secret starts that way.
TEST(CredentialPreview, ShowsAtMostAPublicPrefixAndTheLastFourOfLongSecrets) {
  struct Case {
    std::string secret;
    std::string preview;
  };
  // The last two rows pin counting by character: 19 x's plus four characters make 23 characters
  // but 29 bytes, so a byte count would wrongly reveal the ending. With 20 x's the total is 24 and
  // the four final characters appear whole.
  const std::vector<Case> cases = {
      {"short", bullets(12)},
      {"sk-0123456789", bullets(12)},  // 13 characters: nothing shown
      {std::string(23, 'a'), bullets(12)},
      {std::string(23, 'a') + "B", bullets(8) + "aaaB"},
      {"sk-abcdefghijklmnopqrstuvwxyz1234", "sk-" + bullets(8) + "1234"},
      {"tvly-abcdefghijklmnopqrstuvwxyz9876", "tvly-" + bullets(8) + "9876"},
      // Multi-byte characters are counted and cut as characters.
      {std::string(20, 'x') + "\u00e9\u4e2d\U0001F600z", bullets(8) + "\u00e9\u4e2d\U0001F600z"},
      {std::string(19, 'x') + "\u00e9\u4e2d\U0001F600z", bullets(12)},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret_preview(c.secret), c.preview) << c.secret;
}

// Shapes are matched exactly, so an added key is refused as firmly as a wrong value. Revisions are
// decimal strings without leading zeros: "3" and "0" pass, while the number 3 and the string "03"
// do not. A create target has to state expectedAbsent as true.
TEST(StageTarget, AcceptsTheFourKindsInTheirExactShapes) {
  const auto parse = [](const char* text) { return core::Json::parse(text); };
  struct Case {
    const char* input;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"service","target":{"kind":"create","modelServiceId":"deepseek","endpointPolicyRef":"p","expectedAbsent":true}})",
       true},
      {R"({"kind":"service","target":{"kind":"create","modelServiceId":"deepseek","endpointPolicyRef":"p","expectedAbsent":false}})",
       false},
      {R"({"kind":"service","target":{"kind":"existing","serviceConfigId":"c","expectedServiceRevision":"3"}})",
       true},
      {R"({"kind":"service","target":{"kind":"existing","serviceConfigId":"c","expectedServiceRevision":3}})",
       false},
      {R"({"kind":"service","target":{"kind":"existing","serviceConfigId":"c","expectedServiceRevision":"03"}})",
       false},
      {R"({"kind":"search-service","target":{"kind":"create","providerId":"tavily","endpointPolicyRef":"tavily-search-v1","expectedAbsent":true}})",
       true},
      {R"({"kind":"search-service","target":{"kind":"create","providerId":"other","endpointPolicyRef":"tavily-search-v1","expectedAbsent":true}})",
       false},
      {R"({"kind":"search-service","target":{"kind":"existing","searchConfigId":"s","expectedSearchRevision":"1"}})",
       true},
      {R"({"kind":"connector","target":{"connectorId":"ostrel.edgeone.connector.pages","expectedRevision":"0","settings":{"region":"global"}}})",
       true},
      {R"({"kind":"connector","target":{"connectorId":"ostrel.edgeone.connector.pages","expectedRevision":"0","settings":{"region":"mars"}}})",
       false},
      {R"({"kind":"connector","target":{"connectorId":"user.mcp.0123456789abcdef.connector","expectedRevision":"2","settings":{}}})",
       true},
      {R"({"kind":"connector","target":{"connectorId":"user.mcp.0123456789abcdef.connector","expectedRevision":"2","settings":{"a":1}}})",
       false},
      {R"({"kind":"legacy-profile","profile":{"providerId":"p","modelId":"m","mode":"fixture","endpointPolicyRef":"e","profileId":"x","expectedRevision":"4"}})",
       true},
      {R"({"kind":"legacy-profile","profile":{"providerId":"p","modelId":"m","mode":"test","endpointPolicyRef":"e"}})",
       false},
      // An authority key anywhere, an extra key, an unknown kind.
      {R"({"kind":"service","target":{"kind":"create","modelServiceId":"deepseek","endpointPolicyRef":"p","expectedAbsent":true,"credentialRef":"x"}})",
       false},
      {R"({"kind":"service","target":{"kind":"existing","serviceConfigId":"c","expectedServiceRevision":"3"},"extra":1})",
       false},
      {R"({"kind":"other","target":{}})", false},
      {R"([1,2])", false},
  };
  // The input is streamed into the failure message because rows have no names. The array row also
  // checks that a non-object yields false instead of throwing.
  for (const auto& c : cases) EXPECT_EQ(validate_stage_target(parse(c.input)), c.ok) << c.input;
}

// An empty secret, one over 8192 bytes and a window other than "main" share the code
// "unauthorized", so the caller can't tell from it which check failed. Oversized input has its own
// code.
TEST(StageTarget, AdmissionChecksCallerSecretAndInputSize) {
  const core::Json good = core::Json::parse(
      R"({"kind":"service","target":{"kind":"existing","serviceConfigId":"c","expectedServiceRevision":"3"}})");
  EXPECT_TRUE(admit_stage_credential("main", std::string(8192, 's'), good).has_value());
  EXPECT_EQ(admit_stage_credential("main", std::string(8193, 's'), good).error(), "unauthorized");
  EXPECT_EQ(admit_stage_credential("main", "", good).error(), "unauthorized");
  EXPECT_EQ(admit_stage_credential("side", "s", good).error(), "unauthorized");
  // Works on a copy so that the good target stays intact. The two replaced strings alone come to
  // 256 + 8001 = 8257 bytes, before the JSON around them is counted.
  core::Json big = good;
  big["target"]["serviceConfigId"] = std::string(256, 'c');
  big["target"]["expectedServiceRevision"] = "1" + std::string(8000, '0');
  EXPECT_EQ(admit_stage_credential("main", "s", big).error(), "protocol_error");
}

// Slots are held by ownership: destroying a StagingSlot gives its place back.
TEST(StagingSlots, AFifthConcurrentStagingIsRefusedUntilOneEnds) {
  std::vector<StagingSlot> held;
  for (std::size_t i = 0; i < kStagingSlots; ++i) {
    auto slot = StagingSlot::take();
    ASSERT_TRUE(slot.has_value());
    // Moving must hand the place over without releasing it, both here and when the vector grows.
    // The later check that STAGING equals kStagingSlots would fail if a moved-from slot also
    // decremented the counter.
    held.push_back(std::move(*slot));
  }
  auto fifth = StagingSlot::take();
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), "resource_limit");
  EXPECT_EQ(STAGING.load(), kStagingSlots);
  held.pop_back();
  // The slot taken here is a temporary that ends with the statement, so it is released again
  // before the final count.
  EXPECT_TRUE(StagingSlot::take().has_value());
  held.clear();
  EXPECT_EQ(STAGING.load(), 0U);
}

// Stands in for the keychain. The map is public so that tests can look at what was stored; storing
// under a known handle overwrites, and removing an unknown one still succeeds.
class MemoryStore final : public credentials::CredentialStore {
 public:
  core::Status<credentials::StagingError> store(std::string_view handle,
                                                std::string_view secret) override {
    secrets[std::string(handle)] = std::string(secret);
    return {};
  }
  core::Status<credentials::StagingError> remove(std::string_view handle) override {
    secrets.erase(std::string(handle));
    return {};
  }
  std::map<std::string, std::string> secrets;
};

// Commits every stage with the answer it is given.
class CommittingRpc final : public credentials::PrivateRpc {
 public:
  explicit CommittingRpc(core::Json configuration) : configuration_(std::move(configuration)) {}
  core::Result<core::Json, std::string> call(const std::string& method,
                                             const core::Json& input) override {
    methods.push_back(method);
    // Echoes the credentialRef from the receipt, so the answer refers to the very credential being
    // committed. The configuration is the same on every call.
    return core::Json{{"credentialRef", input["receipt"]["credentialRef"]},
                      {"committed", true},
                      {"configuration", configuration_}};
  }
  std::vector<std::string> methods;

 private:
  core::Json configuration_;
};

TEST(CredentialStaging, CommittedServicesKeepOnePreviewAndSecretsStayOutOfTheFile) {
  TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  auto staging = CredentialStaging::open_with(dir.path(), kPrincipal, kGeneration, store);
  ASSERT_TRUE(staging.has_value()) << staging.error();
  auto empty = (*staging)->previews();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, core::Json::object());

  const core::Json service = core::Json::parse(
      R"({"kind":"service","target":{"kind":"create","modelServiceId":"deepseek","endpointPolicyRef":"p","expectedAbsent":true}})");
  CommittingRpc rpc(core::Json{{"modelServiceId", "deepseek"}, {"serviceConfigId", "c1"}});
  const std::string first = "sk-first-secret-abcdefghijklmnop0001";
  const std::string second = "sk-second-secret-abcdefghijklmnop0002";
  // Both rounds target the same service, so the second preview replaces the first: one entry
  // remains, ending in 0002. The null last argument means there is no handshake gate to pass.
  for (const auto& secret : {first, second}) {
    auto result = (*staging)->stage(credentials::Secret(secret), service,
                                    redact_secret_preview(secret), rpc, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["serviceConfigId"], "c1");
  }
  EXPECT_EQ(rpc.methods,
            (std::vector<std::string>{"commitStagedCredential", "commitStagedCredential"}));
  auto previews = (*staging)->previews();
  ASSERT_TRUE(previews.has_value());
  EXPECT_EQ(*previews, (core::Json{{"deepseek", "sk-" + bullets(8) + "0002"}}));
  // Previews are keyed by service but secrets by handle, so two stagings leave two stored secrets
  // beside a single preview.
  EXPECT_EQ(store->secrets.size(), 2U);

  // A search staging whose result names no provider fails after staging.
  const core::Json search = core::Json::parse(
      R"({"kind":"search-service","target":{"kind":"create","providerId":"tavily","endpointPolicyRef":"tavily-search-v1","expectedAbsent":true}})");
  CommittingRpc unnamed(core::Json{{"searchConfigId", "s1"}});
  auto failed =
      (*staging)->stage(credentials::Secret("tvly-secret"), search, bullets(12), unnamed, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "protocol_error");
  // The failed search staging must neither add an entry nor disturb the one for deepseek.
  EXPECT_EQ((*staging)->previews()->size(), 1U);

  // Connector targets keep no preview.
  const core::Json connector = core::Json::parse(
      R"({"kind":"connector","target":{"connectorId":"ostrel.edgeone.connector.pages","expectedRevision":"0","settings":{"region":"china"}}})");
  CommittingRpc pages(core::Json{{"connectorId", "ostrel.edgeone.connector.pages"}});
  ASSERT_TRUE(
      (*staging)
          ->stage(credentials::Secret("connector-secret"), connector, bullets(12), pages, nullptr)
          .has_value());
  EXPECT_EQ((*staging)->previews()->size(), 1U);

  // Destroys the staging object before its files are read, so that what it writes on closing is
  // covered too. If SQLite has removed the -wal file by then, the stream yields nothing and the
  // search finds no match.
  staging->reset();
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream file(dir.path() / (std::string("credential-stages.sqlite3") + suffix),
                       std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // Searches for the first 20 characters, such as "sk-first-secret-abcd", so a truncated copy is
    // caught as well. The last four are left out because previews show them by design.
    for (const auto& secret : {first, second})
      EXPECT_EQ(bytes.str().find(secret.substr(0, 20)), std::string::npos) << suffix;
  }
}

// The gate is completed with an error before stage is called, and that same error has to come
// back. No RPC method is called and the store stays empty, which shows that the gate is consulted
// before anything is written.
TEST(CredentialStaging, AFailedHandshakeStagesNothing) {
  TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  auto staging = CredentialStaging::open_with(dir.path(), kPrincipal, kGeneration, store);
  ASSERT_TRUE(staging.has_value());
  HandshakeGate gate;
  gate.complete(core::fail(std::string("unsupported_schema")));
  CommittingRpc rpc(core::Json{{"modelServiceId", "deepseek"}});
  credentials::Secret secret("sk-never-staged");
  const char* bytes = secret.view().data();
  const std::size_t size = secret.size();
  auto result = (*staging)->stage(std::move(secret), core::Json::object(), bullets(12), rpc, &gate);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unsupported_schema");
  EXPECT_TRUE(rpc.methods.empty());
  EXPECT_TRUE(store->secrets.empty());
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], '\0');
}

}  // namespace
}  // namespace ostrel::desktop::agent
