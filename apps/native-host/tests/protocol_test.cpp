/*
 * Tests the wire protocol from three sides: the checks on a request's envelope and payload, the
 * exact text of replies, and the splitting of piped input into lines. Validation tests build a
 * Request in memory and compare the resulting code as text, with an empty string for accepted.
 * Framing tests let a detached thread write into a pipe and close it, then call read_frame again
 * and again, each call going on where the last one stopped.
 */
#include "apps/native-host/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace ostrel::native_host::protocol {
namespace {

// The generation that validate is told to expect. It is compared as text, so the same value in
// capitals passes the UUID check but is refused as unauthorized further down.
const std::string kGen = "7d444840-9dc0-41d1-b245-5ffdce74fad2";
const std::string kId = "11111111-2222-4333-8444-555555555555";

TEST(Protocol, CanonicalUuid) {
  // The version is the first digit of the third group and the variant the first of the fourth.
  // Versions 1, 4 and 8 and variants a and b are accepted here, in either letter case, while the
  // digits just outside, 0 and 9, and variant c are refused.
  EXPECT_TRUE(uuid(kGen));
  EXPECT_TRUE(uuid("7D444840-9DC0-81D1-B245-5FFDCE74FAD2"));
  EXPECT_TRUE(uuid("7d444840-9dc0-11d1-a245-5ffdce74fad2"));
  EXPECT_FALSE(uuid("7d444840-9dc0-01d1-b245-5ffdce74fad2"));  // version 0
  EXPECT_FALSE(uuid("7d444840-9dc0-91d1-b245-5ffdce74fad2"));  // version 9
  EXPECT_FALSE(uuid("7d444840-9dc0-41d1-c245-5ffdce74fad2"));  // variant c
  // Only the plain form with hyphens counts: braces, a missing hyphen, another separator and a
  // digit that is not hexadecimal are each refused and not normalised.
  EXPECT_FALSE(uuid("{7d444840-9dc0-41d1-b245-5ffdce74fad2}"));
  EXPECT_FALSE(uuid("7d4448409dc041d1b2455ffdce74fad2"));
  EXPECT_FALSE(uuid("7d444840-9dc0-41d1-b245-5ffdce74fadg"));
  EXPECT_FALSE(uuid("7d444840-9dc0-41d1-b245_5ffdce74fad2"));
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. The payload must be well-formed JSON, because the test
// parses it before validate sees it.
struct ValidateCase {
  const char* name;
  const char* schema;
  const char* operation;
  const char* payload;
  const char* code;  // "" accepted
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

// "" when accepted, else the code's text.
std::string verdict(const core::Status<ErrorCode>& status) {
  // Turns the status into text so that a failed comparison prints the code by name and a table row
  // can state its result as a literal.
  return status ? std::string() : std::string(code_text(status.error()));
}

TEST_P(Validate, ChecksEnvelopeAndPayload) {
  const auto& c = GetParam();
  // The ids are valid in every row, so a refusal can only come from the schema, the operation or
  // the payload.
  Request r{c.schema, kId, kGen, c.operation, Json::parse(c.payload), false};
  EXPECT_EQ(verdict(validate(r, kGen)), c.code);
}

// Operations are tied to a schema: filesystem.effect under v1 is a protocol_error,
// credential.store under v2 is unauthorized. A v2 handshake that carries requiredFeatures answers
// a malformed payload with probe_unsupported, even when the build version is the malformed part.
// schemaVersion runs from 1 and takes 9007199254740991, which is 2^53 - 1; 1e0 is refused because
// it parses as a floating-point number. Statement parameters may be null, numbers or strings, but
// not booleans or arrays. A delta's statementIndex of 256 is one past its range.
INSTANTIATE_TEST_SUITE_P(
    Table, Validate,
    ::testing::Values(
        ValidateCase{"handshake", "runvale-native/v2", "handshake", R"({"buildVersion":"9"})", ""},
        ValidateCase{"handshake_empty_build", "runvale-native/v2", "handshake",
                     R"({"buildVersion":""})", "protocol_error"},
        ValidateCase{"v1_handshake_with_features", "runvale-native/v1", "handshake",
                     R"({"buildVersion":"0.1.0","requiredFeatures":["filesystem-effects/v1"]})",
                     "protocol_error"},
        ValidateCase{"features_not_strings", "runvale-native/v2", "handshake",
                     R"({"buildVersion":"0.1.0","requiredFeatures":[1]})", "probe_unsupported"},
        ValidateCase{"features_build_not_string", "runvale-native/v2", "handshake",
                     R"({"buildVersion":1,"requiredFeatures":["filesystem-effects/v1"]})",
                     "probe_unsupported"},
        ValidateCase{"unknown_operation", "runvale-native/v2", "storage.vacuum", "{}",
                     "protocol_error"},
        ValidateCase{"v2_only_under_v1", "runvale-native/v1", "filesystem.effect",
                     R"({"root":"/","toolVersion":"1","input":{}})", "protocol_error"},
        ValidateCase{"store_under_v2", "runvale-native/v2", "credential.store",
                     R"({"handle":"7d444840-9dc0-41d1-b245-5ffdce74fad2","secret":"s"})",
                     "unauthorized"},
        ValidateCase{"store_v1", "runvale-native/v1", "credential.store",
                     R"({"handle":"7d444840-9dc0-41d1-b245-5ffdce74fad2","secret":"s"})", ""},
        ValidateCase{"store_empty_secret", "runvale-native/v1", "credential.store",
                     R"({"handle":"7d444840-9dc0-41d1-b245-5ffdce74fad2","secret":""})",
                     "protocol_error"},
        ValidateCase{
            "bootstrap", "runvale-native/v2", "bootstrap",
            R"({"schemaVersion":9007199254740991,"schema":[],"statements":[{"id":"a","sql":"SELECT 1","kind":"query"}]})",
            ""},
        ValidateCase{"bootstrap_version_zero", "runvale-native/v2", "bootstrap",
                     R"({"schemaVersion":0,"schema":[],"statements":[]})", "protocol_error"},
        ValidateCase{"bootstrap_version_float", "runvale-native/v2", "bootstrap",
                     R"({"schemaVersion":1e0,"schema":[],"statements":[]})", "protocol_error"},
        ValidateCase{
            "bootstrap_bad_kind", "runvale-native/v2", "bootstrap",
            R"({"schemaVersion":1,"schema":[],"statements":[{"id":"a","sql":"SELECT 1","kind":"read"}]})",
            "protocol_error"},
        ValidateCase{"bootstrap_schema_not_strings", "runvale-native/v2", "bootstrap",
                     R"({"schemaVersion":1,"schema":[1],"statements":[]})", "protocol_error"},
        ValidateCase{
            "batch", "runvale-native/v2", "batch",
            R"({"operationId":"7d444840-9dc0-41d1-b245-5ffdce74fad2","statements":[{"statementId":"s","params":[null,1,"x",2.5],"expectedChanges":0}]})",
            ""},
        ValidateCase{
            "batch_boolean_param", "runvale-native/v2", "batch",
            R"({"operationId":"7d444840-9dc0-41d1-b245-5ffdce74fad2","statements":[{"statementId":"s","params":[true],"expectedChanges":0}]})",
            "protocol_error"},
        ValidateCase{
            "batch_operation_not_uuid", "runvale-native/v2", "batch",
            R"({"operationId":"op","statements":[{"statementId":"s","params":[],"expectedChanges":0}]})",
            "protocol_error"},
        ValidateCase{
            "batch_negative_changes", "runvale-native/v2", "batch",
            R"({"operationId":"7d444840-9dc0-41d1-b245-5ffdce74fad2","statements":[{"statementId":"s","params":[],"expectedChanges":-1}]})",
            "protocol_error"},
        ValidateCase{
            "batch_bad_delta", "runvale-native/v2", "batch",
            R"({"operationId":"7d444840-9dc0-41d1-b245-5ffdce74fad2","statements":[{"statementId":"s","params":[null],"expectedChanges":1}],"jsonDeltas":[{"statementIndex":256,"parameterIndex":0,"baseStatementId":"b","baseColumn":"c","fields":{"a":"1"}}]})",
            "protocol_error"},
        ValidateCase{"query_nested_param", "runvale-native/v2", "query",
                     R"({"statementId":"q","params":[[1]]})", "protocol_error"},
        ValidateCase{"query_empty_id", "runvale-native/v2", "query",
                     R"({"statementId":"","params":[]})", "protocol_error"},
        ValidateCase{"payload_not_object", "runvale-native/v2", "operationStatus", "[]",
                     "protocol_error"},
        ValidateCase{"search_probe", "runvale-native/v2", "search.probe",
                     R"({"credentialRef":"7d444840-9dc0-41d1-b245-5ffdce74fad2","query":"q"})", ""},
        ValidateCase{"search_newline", "runvale-native/v2", "search.probe",
                     R"({"credentialRef":"7d444840-9dc0-41d1-b245-5ffdce74fad2","query":"a\nb"})",
                     "protocol_error"},
        ValidateCase{
            "search_dispatch_grant", "runvale-native/v2", "search.dispatch",
            R"({"credentialRef":"7d444840-9dc0-41d1-b245-5ffdce74fad2","query":"q","grant":[]})",
            "protocol_error"},
        ValidateCase{"filesystem_nul", "runvale-native/v2", "filesystem.effect",
                     R"({"root":"/a\u0000","toolVersion":"1","input":{}})", "protocol_error"},
        ValidateCase{"model_cancel", "runvale-native/v2", "model.cancel",
                     R"({"runId":"7d444840-9dc0-41d1-b245-5ffdce74fad2","invocationId":"x"})",
                     "protocol_error"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Protocol, EnvelopeChecksComeInOrder) {
  // Wrong in every field at once, so the code returned shows which check comes first. The fields
  // are then put right one by one to uncover the next check.
  Request r{"runvale-native/v3", "bad", "bad", "nothing", Json::array(), false};
  EXPECT_EQ(verdict(validate(r, kGen)), "unsupported_schema");
  r.schema_version = "runvale-native/v2";
  // The schema is now valid and the malformed ids are what is left in the envelope.
  EXPECT_EQ(verdict(validate(r, kGen)), "protocol_error");
  r.request_id = kId;
  // Valid in form but not equal to kGen. The operation is still unknown and the payload still an
  // array, so unauthorized shows that the generation is compared before either is looked at.
  r.host_generation = "7D444840-9DC0-41D1-B245-5FFDCE74FAD2";
  EXPECT_EQ(verdict(validate(r, kGen)), "unauthorized");
}

TEST(Protocol, ResponseForms) {
  // Compared as dumped text, which fixes the key order too. The message is the code with a space
  // for the underscore, and details is an empty object, not left out.
  EXPECT_EQ(
      error("r", "g", ErrorCode::outcome_unknown).dump(),
      R"({"error":{"code":"outcome_unknown","details":{},"message":"outcome unknown","retryable":false},"hostGeneration":"g","requestId":"r"})");
  Request r{"runvale-native/v2", "r", "g", "query", Json::object(), false};
  // The members go in as b, a and come out as a, b: replies are written with sorted keys, whatever
  // order they were built in. Both ids are taken from the request.
  EXPECT_EQ(success(r, Json{{"b", 1}, {"a", 2}}).dump(),
            R"({"hostGeneration":"g","requestId":"r","result":{"a":2,"b":1}})");
}

// Gives each test a pipe: the reader gets fds_[0], and feed writes to fds_[1]. Feed hands the
// write end to its thread, so it can be called once per test.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    // Closes the write end only when feed has not taken it. Closing it twice could hit a
    // descriptor that has been given out again in the meantime.
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::close(fds_[0]);
  }
  // Writes from a thread of its own, so input larger than the pipe's buffer cannot block the test
  // before it starts reading. The bytes and the descriptor are captured by value because the
  // thread outlives this call; closing the descriptor is what gives the reader its end of input.
  void feed(std::string bytes) {
    std::thread([fd = fds_[1], bytes = std::move(bytes)] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        // A write may take only part of the bytes, so the rest is offered again. An error ends the
        // loop, and the reader then sees a shorter input.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    }).detach();
    // Marks the descriptor as handed over, which TearDown checks.
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(Frames, LimitEmptyLinesAndCutInput) {
  // The limit counts the line without its newline: eight digits fit exactly, nine give
  // resource_limit. The reader then drops the whole long line and goes on at the next one, so one
  // oversized line does not cost the lines after it.
  FrameReader reader(fds_[0], 8);
  feed(std::string("12345678\n123456789\n\nok\ntail"));
  EXPECT_EQ(std::get<std::string>(reader.read_frame()), "12345678");
  EXPECT_EQ(code_text(std::get<FrameReader::FramingFailure>(reader.read_frame()).code),
            "resource_limit");
  // An empty line is a frame of its own and is neither skipped nor taken for the end.
  EXPECT_EQ(std::get<std::string>(reader.read_frame()), "");
  EXPECT_EQ(std::get<std::string>(reader.read_frame()), "ok");
  // "tail" has no newline, so it counts as cut off and is not handed out as a frame. The end of
  // input is reported only on the call after that.
  EXPECT_EQ(code_text(std::get<FrameReader::FramingFailure>(reader.read_frame()).code),
            "protocol_error");
  EXPECT_TRUE(std::holds_alternative<FrameReader::EndOfInput>(reader.read_frame()));
}

TEST_F(Frames, OversizedLineCutByEndOfInput) {
  // The line is both over the limit of 4 and without a newline. The cut decides the code:
  // protocol_error, reported once, and not resource_limit.
  FrameReader reader(fds_[0], 4);
  feed("123456789");
  EXPECT_EQ(code_text(std::get<FrameReader::FramingFailure>(reader.read_frame()).code),
            "protocol_error");
  EXPECT_TRUE(std::holds_alternative<FrameReader::EndOfInput>(reader.read_frame()));
}

}  // namespace
}  // namespace ostrel::native_host::protocol
