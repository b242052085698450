// Every error code the core writes on the protocol, through the real binary.
#include <zlib.h>

#include "apps/native-host/storage_wire.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::native_host::testing {
namespace {

// Each test here starts its own host process on a fresh temporary root, writes JSON request lines
// to it and compares the error code or result in the answers. Requests go out through the session
// or, where the exact bytes of a line matter, straight through the process, and last_line() gives
// the raw text of the latest answer. Steps within a test depend on each other, since the
// handshake, the bootstrap and earlier request ids all change what the same host answers next. The
// tests outside the fixture build the session themselves because they prepare the root first or
// end the process.
class HostProtocol : public ::testing::Test {
 protected:
  TempRoot root_;
  // Must stay declared after root_: the directory then exists before the host starts, and the host
  // is destroyed before the directory object is.
  HostSession host_{root_.str()};
  const std::string& gen() { return host_.generation(); }
};

// All cases share one session, so each answer also shows that the refusal before it left the host
// reading.
TEST_F(HostProtocol, FramingAndEnvelopeFailures) {
  auto& p = host_.process();
  p.send("");
  Json empty = host_.next();
  EXPECT_EQ(code_of(empty), "protocol_error");
  EXPECT_EQ(empty["requestId"], "");
  EXPECT_EQ(empty["hostGeneration"], gen());
  // Pins the raw bytes, which the parsed checks above can't: sorted keys, no spaces, and the
  // host's own generation although the request line was empty.
  EXPECT_EQ(
      host_.last_line(),
      R"({"error":{"code":"protocol_error","details":{},"message":"protocol error","retryable":false},"hostGeneration":")" +
          gen() + R"(","requestId":""})");

  // This line parses as JSON, so its id can be echoed although it is no UUID and other members are
  // absent. The empty line above had no id to echo and got "".
  p.send(R"({"requestId":"not-a-uuid","schemaVersion":"runvale-native/v2"})");
  Json partial = host_.next();
  EXPECT_EQ(code_of(partial), "protocol_error");
  EXPECT_EQ(partial["requestId"], "not-a-uuid");

  Json sixth = envelope(gen(), "handshake", Json{{"buildVersion", "0.1.0"}});
  sixth["extra"] = 1;
  host_.send(sixth);
  EXPECT_EQ(code_of(host_.next()), "protocol_error");

  Json wrong_type = envelope(gen(), "handshake", Json{{"buildVersion", "0.1.0"}});
  wrong_type["operation"] = 5;
  host_.send(wrong_type);
  EXPECT_EQ(code_of(host_.next()), "protocol_error");

  // An unknown schema name in an otherwise complete envelope has its own code, so a client can
  // tell a version mismatch from a malformed request.
  host_.send(envelope(gen(), "handshake", Json{{"buildVersion", "0.1.0"}}, fresh_uuid(),
                      "runvale-native/v3"));
  EXPECT_EQ(code_of(host_.next()), "unsupported_schema");

  // The random UUID takes the place of the generation. The envelope is well formed, but it is
  // meant for another host run.
  host_.send(envelope(fresh_uuid(), "handshake", Json{{"buildVersion", "0.1.0"}}));
  EXPECT_EQ(code_of(host_.next()), "unauthorized");

  // Upper-case request ids are canonical.
  std::string upper = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  // Success here also proves that none of the refused handshakes above counted as the session's
  // handshake. The id must come back in the same case, not lowered.
  Json hello = host_.call("handshake", Json{{"buildVersion", "0.1.0"}}, upper);
  EXPECT_EQ(hello["requestId"], upper);
  EXPECT_TRUE(hello.contains("result"));
}

TEST_F(HostProtocol, OversizedLineIsRefusedAndTheNextLineIsRead) {
  // A handshake whose build version pads the line to exactly the limit is
  // read (and refused by the dispatcher as another build).
  std::string id = fresh_uuid();
  Json probe = envelope(gen(), "handshake", Json{{"buildVersion", ""}}, id);
  // Size of the line with an empty version. Each 'v' needs no JSON escape and adds one byte, so a
  // base of 200 would take kFrameLimit - 200 letters to land exactly on the limit. The line feed
  // that send() appends is not counted.
  std::size_t base = probe.dump().size();
  probe["payload"]["buildVersion"] = std::string(protocol::kFrameLimit - base, 'v');
  std::string exact = probe.dump();
  ASSERT_EQ(exact.size(), protocol::kFrameLimit);
  host_.process().send(exact);
  Json at_limit = host_.next();
  EXPECT_EQ(code_of(at_limit), "protocol_conflict");
  EXPECT_EQ(at_limit["requestId"], id);

  // A trailing space is harmless to a JSON parser, so only the length, now kFrameLimit + 1, can
  // cause the refusal. The id comes back empty although the line contains one.
  host_.process().send(exact + " ");
  Json over = host_.next();
  EXPECT_EQ(code_of(over), "resource_limit");
  EXPECT_EQ(over["requestId"], "");
  // One ordinary answer here means the reader found the next line start again, and nothing left of
  // the long line was taken for a request.
  Json after = host_.call("operationStatus", Json{{"operationId", fresh_uuid()}});
  EXPECT_EQ(code_of(after), "protocol_error") << "no handshake has succeeded";
}

TEST_F(HostProtocol, HandshakeRulesAndFeatureGates) {
  // Before the handshake everything else is refused, and that answer is kept.
  std::string early = fresh_uuid();
  // Payload and id are kept in variables because the end of the test must repeat this exact
  // request.
  Json early_payload{{"operationId", fresh_uuid()}};
  Json before = host_.call("operationStatus", early_payload, early);
  std::string before_line = host_.last_line();
  EXPECT_EQ(code_of(before), "protocol_error");
  EXPECT_EQ(code_of(host_.call("model.status",
                               Json{{"runId", fresh_uuid()}, {"invocationId", fresh_uuid()}})),
            "protocol_error");

  auto features = [&](Json list) {
    return host_.call("handshake", Json{{"buildVersion", "0.1.0"}, {"requiredFeatures", list}});
  };
  // An empty list is refused, and so is storage-gzip/v1 alone, although the host advertises it.
  // The repeated name and the four unknown names get protocol_error instead, so a badly formed
  // list is told apart from an unsupported one.
  EXPECT_EQ(code_of(features(Json::array())), "probe_unsupported");
  EXPECT_EQ(code_of(features({"storage-gzip/v1"})), "probe_unsupported");
  EXPECT_EQ(code_of(features({"service-probe/v1-draft", "service-probe/v1-draft"})),
            "protocol_error");
  EXPECT_EQ(code_of(features({"a", "b", "c", "d"})), "protocol_error");

  // The answer lists all six features although one was asked for. What was asked still matters:
  // below, service.probe is refused while service.discover gets through.
  Json hello = features({"model-discovery/v1-draft"});
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  EXPECT_EQ(
      host_.last_line(),
      R"({"hostGeneration":")" + gen() + R"(","requestId":")" +
          hello["requestId"].get<std::string>() +
          R"(","result":{"buildVersion":"0.1.0","features":["service-probe/v1-draft","model-discovery/v1-draft","filesystem-effects/v1","model-images/v2","storage-gzip/v1","storage-json-delta/v1"],"protocolVersion":"runvale-native/v2"}})");

  // Once a handshake has succeeded, another is a conflict, even with the same build version or
  // under the older schema name.
  EXPECT_EQ(code_of(host_.call("handshake", Json{{"buildVersion", "0.1.0"}})), "protocol_conflict");
  EXPECT_EQ(code_of(host_.call("handshake", Json{{"buildVersion", "0.1.0"}}, fresh_uuid(),
                               "runvale-native/v1")),
            "protocol_conflict");

  // Well-formed snapshot, refused only because the probe feature was not asked for. The variants
  // below get protocol_error instead, which shows that the form is checked before the feature
  // gate.
  Json snapshot{{"policyRevision", "p"},    {"modelServiceId", "m"},
                {"endpointPolicyRef", "e"}, {"routeId", "r"},
                {"method", "GET"},          {"endpointClass", "c"},
                {"responseValidator", "v"}, {"serviceConfigId", fresh_uuid()},
                {"serviceRevision", "12"},  {"credentialRef", fresh_uuid()}};
  EXPECT_EQ(code_of(host_.call("service.probe", Json{{"protocol", "runvale-service-probe/v1"},
                                                     {"snapshot", snapshot}})),
            "probe_unsupported");
  // A revision is a decimal string without a leading zero: "12" above passes, while "0" and "01"
  // don't.
  for (const char* revision : {"0", "01"}) {
    Json bad = snapshot;
    bad["serviceRevision"] = revision;
    EXPECT_EQ(code_of(host_.call("service.probe", Json{{"protocol", "runvale-service-probe/v1"},
                                                       {"snapshot", bad}})),
              "protocol_error");
  }
  Json post = snapshot;
  post["method"] = "POST";
  EXPECT_EQ(code_of(host_.call("service.probe",
                               Json{{"protocol", "runvale-service-probe/v1"}, {"snapshot", post}})),
            "protocol_error");
  Json discover{{"protocol", "runvale-model-discovery/v1"},
                {"snapshot",
                 {{"policyRevision", "p"},
                  {"modelServiceId", "m"},
                  {"endpointPolicyRef", "e"},
                  {"serviceConfigId", fresh_uuid()},
                  {"serviceRevision", "1"},
                  {"credentialRef", fresh_uuid()}}}};
  // The feature was asked for: the snapshot reaches discovery, which knows
  // no such service, and a listed one then needs its secret.
  EXPECT_EQ(code_of(host_.call("service.discover", discover)), "discovery_unsupported");
  // These three values together name a listed service. The random credentialRef has no secret
  // behind it, so the request now fails one step later, at the credential.
  discover["snapshot"]["policyRevision"] = "openai-model-discovery-policy/v1";
  discover["snapshot"]["modelServiceId"] = "openai";
  discover["snapshot"]["endpointPolicyRef"] = "openai-official-v1";
  EXPECT_EQ(code_of(host_.call("service.discover", discover)), "credential_unavailable");
  EXPECT_EQ(
      code_of(host_.call("filesystem.effect",
                         Json{{"root", "/tmp"}, {"toolVersion", "1"}, {"input", Json::object()}})),
      "protocol_error");
  EXPECT_EQ(code_of(host_.call(
                "filesystem.effect",
                Json{{"root", "/tmp\r"}, {"toolVersion", "1"}, {"input", Json::object()}})),
            "protocol_error");

  // The refusal before the handshake was journaled: the repeat gets it again.
  host_.call("operationStatus", early_payload, early);
  // The handshake has succeeded since, so only a stored answer can match the early refusal byte
  // for byte.
  EXPECT_EQ(host_.last_line(), before_line);
  // The same id with another operationId is neither replayed nor run.
  Json other = host_.call("operationStatus", Json{{"operationId", fresh_uuid()}}, early);
  EXPECT_EQ(code_of(other), "command_conflict");
}

TEST_F(HostProtocol, DiscoveryGateAndCredentialRules) {
  Json hello = host_.call("handshake", Json{{"buildVersion", "0.1.0"},
                                            {"requiredFeatures", {"service-probe/v1-draft"}}});
  ASSERT_TRUE(hello.contains("result"));
  Json discover{{"protocol", "runvale-model-discovery/v1"},
                {"snapshot",
                 {{"policyRevision", "p"},
                  {"modelServiceId", "m"},
                  {"endpointPolicyRef", "e"},
                  {"serviceConfigId", fresh_uuid()},
                  {"serviceRevision", "1"},
                  {"credentialRef", fresh_uuid()}}}};
  EXPECT_EQ(code_of(host_.call("service.discover", discover)), "discovery_unsupported");

  std::string handle = fresh_uuid();
  // The session's handshake was v2, and storing a credential is refused under it. Sending the next
  // request in a v1 envelope doesn't change that.
  EXPECT_EQ(code_of(host_.call("credential.store", Json{{"handle", handle}, {"secret", "s"}})),
            "unauthorized");
  EXPECT_EQ(code_of(host_.call("credential.store", Json{{"handle", handle}, {"secret", "s"}},
                               fresh_uuid(), "runvale-native/v1")),
            "unauthorized");
  // This payload also lacks a handle and the session is still v2, yet the answer is
  // resource_limit, so the size of the secret is judged before either.
  EXPECT_EQ(code_of(host_.call("credential.store", Json{{"secret", std::string(9000, 's')}},
                               fresh_uuid(), "runvale-native/v1")),
            "resource_limit");
  EXPECT_EQ(code_of(host_.call("credential.inspect", Json{{"handle", "nope"}})), "protocol_error");
  // The stand-in store answers with the store's own failure code.
  EXPECT_EQ(code_of(host_.call("credential.inspect", Json{{"handle", handle}})),
            "credential_unavailable");
  // The model engine validates "model.open" and answers status from its journal.
  EXPECT_EQ(code_of(host_.call("model.open", Json::object())), "protocol_error");
  // An unknown run is a normal result with state not_found, not an error.
  EXPECT_EQ(host_.call("model.status",
                       Json{{"runId", fresh_uuid()}, {"invocationId", fresh_uuid()}})["result"],
            Json::parse(R"({"cancelRequested":false,"state":"not_found"})"));
}

TEST_F(HostProtocol, V1HandshakeBlocksModelsAndV2Operations) {
  Json hello =
      host_.call("handshake", Json{{"buildVersion", "0.1.0"}}, fresh_uuid(), "runvale-native/v1");
  // The v1 answer is compared whole, so a features list appearing in it would fail the test.
  EXPECT_EQ(hello["result"],
            Json::parse(R"({"buildVersion":"0.1.0","protocolVersion":"runvale-native/v1"})"));
  EXPECT_EQ(code_of(host_.call("model.status",
                               Json{{"runId", fresh_uuid()}, {"invocationId", fresh_uuid()}})),
            "protocol_error");
  EXPECT_EQ(
      code_of(host_.call("search.probe", Json{{"credentialRef", fresh_uuid()}, {"query", "q"}},
                         fresh_uuid(), "runvale-native/v1")),
      "protocol_error");
  // Under a v1 record, a v2 handshake is a conflict decided by the entry.
  EXPECT_EQ(code_of(host_.call("handshake", Json{{"buildVersion", "0.1.0"}})), "protocol_conflict");
}

TEST_F(HostProtocol, StorageRequestsAndCompressedPayloads) {
  host_.handshake_and_bootstrap();
  EXPECT_EQ(code_of(host_.call("bootstrap", notes_bootstrap())), "protocol_error");
  Json batch = host_.call("batch", add_batch("t1"));
  EXPECT_EQ(batch["result"]["status"], "committed");
  Json many = add_batch("x");
  // Adds 256 copies to the statement already there, which makes at least 257 and goes over what
  // one batch may hold.
  for (int i = 0; i < 256; ++i) many["statements"].push_back(many["statements"][0]);
  EXPECT_EQ(code_of(host_.call("batch", many)), "protocol_error");
  Json fractional = add_batch("y");
  // 1.0 is written to the line as a float, so it is refused although it equals the integer 1.
  fractional["statements"][0]["expectedChanges"] = 1.0;
  EXPECT_EQ(code_of(host_.call("batch", fractional)), "protocol_error");
  Json revision = add_batch("t2");
  // The form is valid, but the statement doesn't change two rows. The batch must leave nothing
  // behind: the query below finds only t1.
  revision["statements"][0]["expectedChanges"] = 2;
  EXPECT_EQ(code_of(host_.call("batch", revision)), "revision_conflict");

  // A compressed query runs like the plain one and its small result comes back plain.
  std::string text = R"({"statementId":"all","params":[]})";
  auto stream = storage_wire::gzip(text, 6);
  ASSERT_TRUE(stream.has_value());
  // byteLength is the size of the plain text, not of the gzip stream or its base64 form. One byte
  // more than the real size is enough for protocol_error below.
  Json compressed{{"encoding", "storage-gzip/v1"},
                  {"byteLength", text.size()},
                  {"data", core::base64_encode(*stream)}};
  Json rows = host_.call("query", compressed);
  EXPECT_EQ(rows["result"], Json::parse(R"({"rows":[{"body":"body","id":1,"title":"t1"}]})"))
      << rows.dump();
  Json off_by_one = compressed;
  off_by_one["byteLength"] = text.size() + 1;
  EXPECT_EQ(code_of(host_.call("query", off_by_one)), "protocol_error");
  Json huge = compressed;
  // 64 * 1024 * 1024 + 1. The data itself is still tiny, so the declared size alone brings the
  // refusal.
  huge["byteLength"] = 67108865;
  EXPECT_EQ(code_of(host_.call("query", huge)), "resource_limit");
  EXPECT_EQ(code_of(host_.call("bootstrap", compressed)), "protocol_error");
}

TEST(HostJournal, UnopenableJournalAnswersStorageUnavailable) {
  TempRoot root;
  // Has to happen before the session starts. SQLite can't open a directory as a database, and the
  // host must answer with a code rather than just exit.
  std::filesystem::create_directories(root.file("native-requests.sqlite3"));  // a directory
  HostSession host(root.str());
  EXPECT_EQ(code_of(host.call("handshake", Json{{"buildVersion", "0.1.0"}})),
            "storage_unavailable");
}

TEST(HostEnd, InputEndingMidLineAndWhileWorking) {
  TempRoot root;
  HostSession host(root.str());
  host.handshake_and_bootstrap();
  // send_raw adds no line feed, so closing the input leaves an unfinished line, which must still
  // get one answer.
  host.process().send_raw(R"({"schemaVersion":)");
  host.process().close_input();
  Json cut = host.next();
  EXPECT_EQ(code_of(cut), "protocol_error");
  EXPECT_EQ(cut["requestId"], "");
  EXPECT_FALSE(host.process().read_line(std::chrono::milliseconds(500)).has_value());
  // wait() gives -1 for a process ended by a signal, so 0 also rules out a crash at end of input.
  EXPECT_EQ(host.process().wait(), 0);
}

}  // namespace
}  // namespace ostrel::native_host::testing
