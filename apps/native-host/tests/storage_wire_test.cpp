/*
 * Checks the compressed form in which storage payloads and results travel: JSON text, gzipped,
 * then base64 in an object that also states the encoding and the uncompressed length. Requests go
 * through decode_request, which replaces the payload in place and sets storage_encoded; results
 * take the way back through encoded_storage_result and encode_response. gunzip is also called
 * directly for streams of several members and for its size limit. The last tests cover the size of
 * a delta's base result and the shape of delta lists.
 */
#include "apps/native-host/storage_wire.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/core/base64.hpp"

namespace ostrel::native_host::storage_wire {
namespace {

using protocol::Request;

// The length is passed apart from the text so that a test can declare a wrong one. It counts the
// text before compression, not the data sent.
Request wrapped(const std::string& operation, const std::string& text, std::uint64_t length) {
  auto stream = gzip(text, 6);
  Json payload{{"encoding", "storage-gzip/v1"},
               {"byteLength", length},
               {"data", core::base64_encode(*stream)}};
  return Request{"runvale-native/v2", "r", "g", operation, payload, false};
}

TEST(StorageWire, DecodesCompressedBatchAndQueryPayloads) {
  std::string text = R"({"statementId":"all","params":[1,"x"]})";
  Request request = wrapped("query", text, text.size());
  ASSERT_TRUE(decode_request(request).has_value());
  // The flag is how a request remembers that it came compressed. A plain payload, as below, is
  // accepted unchanged and leaves it false.
  EXPECT_TRUE(request.storage_encoded);
  EXPECT_EQ(request.payload, Json::parse(text));

  Request plain{"runvale-native/v2", "r", "g", "query", Json::parse(text), false};
  ASSERT_TRUE(decode_request(plain).has_value());
  EXPECT_FALSE(plain.storage_encoded);
}

TEST(StorageWire, RefusesMalformedCompressedPayloads) {
  std::string text = R"({"operationId":"x","statements":[]})";
  struct Case {
    const char* name;
    Request request;
    const char* code;
  } cases[] = {
      {"bootstrap", wrapped("bootstrap", text, text.size()), "protocol_error"},
      {"length_off_by_one", wrapped("batch", text, text.size() + 1), "protocol_error"},
      {"length_over_limit", wrapped("batch", text, kMaxDecodedBytes + 1), "resource_limit"},
  };
  // Taken by reference and not const, because decode_request works on the request in place.
  for (auto& c : cases) {
    auto outcome = decode_request(c.request);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(code_text(outcome.error()), c.code) << c.name;
  }
  // Starts from a valid request each time and applies one change, so each refusal below belongs to
  // that change.
  auto with = [&](auto change) {
    Request r = wrapped("batch", text, text.size());
    change(r.payload);
    auto outcome = decode_request(r);
    return outcome ? std::string("accepted") : std::string(code_text(outcome.error()));
  };
  EXPECT_EQ(with([](Json& p) { p["fourth"] = 1; }), "protocol_error");
  EXPECT_EQ(with([](Json& p) { p["encoding"] = "storage-gzip/v2"; }), "protocol_error");
  EXPECT_EQ(with([](Json& p) { p["byteLength"] = -1; }), "protocol_error");
  EXPECT_EQ(with([](Json& p) { p["byteLength"] = 36.0; }), "protocol_error");
  EXPECT_EQ(with([](Json& p) { p["data"] = p["data"].get<std::string>() + "="; }),
            "protocol_error");
  EXPECT_EQ(with([](Json& p) { p["data"] = core::base64_encode(std::string("not gzip")); }),
            "protocol_error");
  EXPECT_EQ(with([](Json& p) {
              auto bytes = core::base64_decode(p["data"].get<std::string>()).value();
              // A gzip trailer is a 4-byte checksum and a 4-byte length. This cuts the length off,
              // although all of the compressed text is still there.
              bytes.resize(bytes.size() - 4);  // truncated trailer
              p["data"] = core::base64_encode(bytes);
            }),
            "protocol_error");
  // 5 is the true length of "{nope", so the length check passes and the parser is what refuses it.
  Request not_json = wrapped("batch", "{nope", 5);
  EXPECT_EQ(code_text(decode_request(not_json).error()), "protocol_error");
}

// A gzip stream may hold several members; their contents join in order. What
// follows a member must be a whole member.
TEST(StorageWire, AcceptsMultiMemberStreams) {
  // The text is split in the middle of the object, so neither half is JSON by itself and parsing
  // has to wait until the members are joined. byteLength is the sum of both.
  std::string first = R"({"statementId":"all",)";
  std::string second = R"("params":[1,"x"]})";
  std::string both = *gzip(first, 6) + *gzip(second, 1);
  Json payload{{"encoding", "storage-gzip/v1"},
               {"byteLength", first.size() + second.size()},
               {"data", core::base64_encode(both)}};
  Request request{"runvale-native/v2", "r", "g", "query", payload, false};
  ASSERT_TRUE(decode_request(request).has_value());
  EXPECT_EQ(request.payload, Json::parse(first + second));

  // An empty member adds nothing and does not end the stream: "ab", "" and "c" give "abc".
  EXPECT_EQ(gunzip(*gzip("ab", 6) + *gzip("", 6) + *gzip("c", 6), 100).value(), "abc");
  // A single stray byte after a whole member is refused and not ignored as padding.
  EXPECT_EQ(code_text(gunzip(*gzip("ab", 6) + "x", 100).error()), "protocol_error");
  std::string cut = *gzip("cd", 6);
  EXPECT_EQ(code_text(gunzip(*gzip("ab", 6) + cut.substr(0, cut.size() - 3), 100).error()),
            "protocol_error");
  // The limit spans all members.
  EXPECT_EQ(
      code_text(
          gunzip(*gzip(std::string(60, 'a'), 6) + *gzip(std::string(60, 'b'), 6), 100).error()),
      "resource_limit");
}

// Members written by the gzip program (file name and time stamp in the header).
TEST(StorageWire, AcceptsMembersFromTheGzipProgram) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/ostrel-gzip-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string command =
      "cd " + dir +
      " && printf 'one ' > a && printf 'two' > b && gzip -9 a b && cat a.gz b.gz > ab.gz";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir + "/ab.gz", std::ios::binary);
  // The file is read in full before its directory is removed.
  std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(gunzip(stream, 100).value(), "one two");
}

TEST(StorageWire, InflationStopsOneByteBeyondTheLimit) {
  std::string zeros(1000, '\0');
  auto stream = gzip(zeros, 9);
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
  EXPECT_EQ(code_text(gunzip(*stream, 999).error()), "resource_limit");
  EXPECT_EQ(gunzip(*stream, 1000)->size(), 1000u);
}

// Builds a result whose JSON text is exactly canonical_length bytes long: 20 gives a single 'a'.
// The length must be at least 19, as the subtraction is unsigned.
Json sized_result(std::size_t canonical_length) {
  // {"rows":[{"s":"..."}]} is 19 bytes around the string.
  return Json{{"rows", {{{"s", std::string(canonical_length - 19, 'a')}}}}};
}

TEST(StorageWire, CompressesResultsFromOneMebibyte) {
  // One byte below the threshold the result comes back as it was; at the threshold it is replaced
  // by the compressed form.
  Json below = sized_result(kCompressFrom - 1);
  EXPECT_EQ(*encoded_storage_result(below), below);
  Json at = sized_result(kCompressFrom);
  auto encoded = encoded_storage_result(at);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ((*encoded)["encoding"], "storage-gzip/v1");
  EXPECT_EQ((*encoded)["byteLength"], kCompressFrom);
  auto bytes = core::base64_decode((*encoded)["data"].get<std::string>()).value();
  auto text = gunzip(std::string(bytes.begin(), bytes.end()), kMaxDecodedBytes);
  EXPECT_EQ(Json::parse(*text), at);

  // The last argument marks the request as one that came compressed. Only the result member of the
  // response is then replaced, and a response with an error has none, so it stays as it is.
  Request query{"runvale-native/v2", "r", "g", "query", Json::object(), true};
  Json response{{"hostGeneration", "g"}, {"requestId", "r"}, {"result", at}};
  EXPECT_EQ(encode_response(query, response)["result"], *encoded);
  Json error{{"error", Json::object()}, {"hostGeneration", "g"}, {"requestId", "r"}};
  EXPECT_EQ(encode_response(query, error), error);
}

TEST(StorageWire, DeltaBaseMustFitOneResponseLine) {
  EXPECT_TRUE(validate_delta_query_result(sized_result(20u << 20)).has_value());  // compresses well
  // The fixed seed gives the same noise in each run.
  std::mt19937 rng(7);
  std::string noise(18u << 20, '\0');
  // 90 different characters carry about 6.5 bits each, so 18 MiB shrink to about 14.6 MiB at best,
  // and base64 brings that back to about 19.5 MiB.
  for (char& c : noise) c = static_cast<char>('!' + rng() % 90);
  Json incompressible{{"rows", {{{"s", noise}}}}};
  EXPECT_EQ(code_text(validate_delta_query_result(incompressible).error()), "resource_limit");
}

TEST(StorageWire, JsonDeltaShapes) {
  // Uses the highest parameterIndex that is shown to pass, 255, and a field name with an
  // underscore and a digit. The cases below each spoil one thing in a copy.
  Json good = Json::parse(
      R"([{"statementIndex":0,"parameterIndex":255,"baseStatementId":"b","baseColumn":"c","fields":{"a_1":"1"}}])");
  EXPECT_TRUE(validate_json_deltas(Json::array()));
  EXPECT_TRUE(validate_json_deltas(good));
  auto broken = [&](auto change) {
    Json copy = good;
    change(copy[0]);
    return validate_json_deltas(copy);
  };
  EXPECT_FALSE(broken([](Json& d) { d["statementIndex"] = 256; }));
  // Field names do not admit a hyphen. In the next two cases the set of fields must not be empty
  // and its values must be strings, even for numbers.
  EXPECT_FALSE(broken([](Json& d) { d["fields"] = Json{{"a-b", "1"}}; }));
  EXPECT_FALSE(broken([](Json& d) { d["fields"] = Json::object(); }));
  EXPECT_FALSE(broken([](Json& d) { d["fields"] = Json{{"a", 1}}; }));
  EXPECT_FALSE(broken([](Json& d) { d["baseColumn"] = ""; }));
  EXPECT_FALSE(broken([](Json& d) { d["baseStatementId"] = std::string(257, 'b'); }));
  EXPECT_FALSE(broken([](Json& d) { d.erase("fields"); }));
  EXPECT_FALSE(validate_json_deltas(Json::object()));
  Json many = Json::array();
  // Each of the 257 entries is valid by itself, so it is the list that is refused.
  for (int i = 0; i < 257; ++i) many.push_back(good[0]);
  EXPECT_FALSE(validate_json_deltas(many));
}

}  // namespace
}  // namespace ostrel::native_host::storage_wire
