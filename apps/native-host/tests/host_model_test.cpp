// The model engine of the real program against the loopback HTTPS fake, with
// the secret in the keychain: what reaches its standard error. These need a
// Secret Service: ctest runs them again inside a private gnome-keyring
// session (with_keyring.sh); elsewhere they skip.
#include <cstdlib>
#include <sstream>

#include "apps/native-host/tests/host_session.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/network/tests/https_fake.hpp"
#include "providers/model-engine/tests/payloads.hpp"

namespace ostrel::native_host::testing {
namespace {

using namespace std::chrono_literals;

// The service answers with a model name made of the secret, a newline and text shaped like one of
// the host's own log lines. The test then reads the host's whole standard error to see that this
// came out as one line without the secret.
TEST(HostModelDiagnostics, AProviderCannotForgeLinesOrShowTheKey) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  auto& fake = network::testing::HttpsFake::instance();
  const std::string secret = "sk-host-diagnostic-secret";
  auto keychain =
      credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService));
  ASSERT_TRUE(keychain.replace(models::testing::kCredentialRef, secret));
  fake.scenario(Json::array(
      {{{"path", "/v1/chat/completions"},
        {"response",
         {{"status", 200},
          {"sse", {{"model", secret + "\n[ostrel-native] model dispatch failed: forged"}}}}}}}));

  TempRoot db;
  HostSession host(db.str(), fresh_uuid(),
                   {{"OSTREL_TEST_CONNECT_TO", std::getenv("OSTREL_TEST_CONNECT_TO")},
                    {"OSTREL_TEST_CA_FILE", std::getenv("OSTREL_TEST_CA_FILE")}});
  ASSERT_TRUE(host.call("handshake", Json{{"buildVersion", "0.1.0"}}).contains("result"));
  const std::string id = fresh_uuid();
  Json opened = host.call(
      "model.open",
      models::testing::payload_for(models::testing::service_binding("openai", "gpt-4o")), id);
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  std::string end_code;
  while (true) {
    // The 60 seconds apply to each line, not to the whole stream. Lines other than the end event
    // are passed over.
    Json line = host.next(60s);
    ASSERT_TRUE(line.is_object()) << "no end event";
    if (line.contains("event") && line["event"]["kind"] == "end") {
      // An end event without a code leaves this empty, which fails the comparison below.
      end_code = line["event"].value("code", "");
      break;
    }
  }
  EXPECT_EQ(end_code, "model_mismatch");
  // The host leaves its loop when its input ends. Waiting for the exit first means that standard
  // error is complete when it is read.
  host.process().close_input();
  ASSERT_EQ(host.process().wait(), 0);
  std::istringstream err(host.process().stderr_text());
  int mismatches = 0;
  // getline splits at raw newlines, so a newline copied unescaped from the model name would make
  // the forged text a line of its own.
  for (std::string line; std::getline(err, line);) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_NE(line, "[ostrel-native] model dispatch failed: forged");
    if (line.starts_with("[ostrel-native] response model mismatch:")) {
      ++mismatches;
      // The secret becomes [redacted] and the newline byte becomes the four characters \x0a, which
      // keeps the rest of the name on the same line.
      EXPECT_EQ(line,
                "[ostrel-native] response model mismatch: requested=gpt-4o "
                "received=[redacted]\\x0a[ostrel-native] model dispatch failed: forged");
    }
  }
  // Without this count the loop would also pass if the host had logged nothing.
  EXPECT_EQ(mismatches, 1);
  (void)keychain.remove(models::testing::kCredentialRef);
}

}  // namespace
}  // namespace ostrel::native_host::testing
