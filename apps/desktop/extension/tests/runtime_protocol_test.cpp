/*
 * Checks protocol and bridge functions that need no running host: length-prefixed frames,
 * deadlines per operation, UTC times, activation texts, reserved keys and error classes. Where the
 * other side of the protocol is JavaScript, Node serves as the oracle: run_node executes a short
 * script, feeds it standard input where needed, and its output is compared with the C++ result.
 * Frames are tested in both directions, encoded here and read by Node, then written by Node and
 * decoded here. The tests share no state and can run in any order.
 */
#include "apps/desktop/extension/runtime_protocol.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::extension {
namespace {

using testing::run_node;

// A JSON string value whose compact text is exactly `size` bytes.
Json value_of_size(std::size_t size) { return Json(std::string(size - 2, 'a')); }

TEST(RuntimeFrameCodec, NodeReadsTheLengthPrefixAtTheLimitAndTheCodecRefusesOneMore) {
  auto frame = encode_frame(value_of_size(kFrameLimit));
  ASSERT_TRUE(frame);
  // Four bytes of length come before the body and are not counted in kFrameLimit.
  ASSERT_EQ(frame->size(), kFrameLimit + 4);
  auto out = run_node(
      {"-e",
       "const c=[];process.stdin.on('data',d=>c.push(d)).on('end',()=>{const b=Buffer.concat(c);"
       "process.stdout.write(JSON.stringify([b.readUInt32BE(0),b.length-4,"
       "JSON.parse(b.subarray(4).toString()).length]))})"},
      *frame);
  // The script prints the prefix, the body size and the length of the parsed text. The first two
  // are the limit, 1048576, and the last is 1048574 because the two quotes are gone.
  EXPECT_EQ(out.out, "[1048576,1048576,1048574]");
  EXPECT_EQ(encode_frame(value_of_size(kFrameLimit + 1)).error(), "resource_limit");
  // An empty body cannot be made from a value; invalid UTF-8 cannot be written.
  EXPECT_EQ(encode_frame(Json(std::string("\xff"))).error(), "protocol_error");
}

TEST(RuntimeFrameCodec, HeadersWrittenByNodeDecodeToTheirLengthsWithinTheLimit) {
  auto out = run_node({"-e",
                       "for(const n of [1,1048576,1048577,0,4294967295]){const h=Buffer.alloc(4);"
                       "h.writeUInt32BE(n,0);process.stdout.write(h)}"});
  // Five headers of four bytes each, so header k starts at byte 4k. The lengths 1 and 1048576 are
  // accepted; 1048577, 0 and the largest 32-bit value are refused.
  ASSERT_EQ(out.out.size(), 20u);
  // Unsigned bytes keep 0xff from turning negative on platforms where char is signed.
  const auto* bytes = reinterpret_cast<const unsigned char*>(out.out.data());
  EXPECT_EQ(frame_length(bytes), 1u);
  EXPECT_EQ(frame_length(bytes + 4), 1048576u);
  EXPECT_EQ(frame_length(bytes + 8), std::nullopt);
  EXPECT_EQ(frame_length(bytes + 12), std::nullopt);
  EXPECT_EQ(frame_length(bytes + 16), std::nullopt);
}

TEST(RuntimeFrameCodec, FramesAreCompactWithSortedKeys) {
  // The keys are given out of order, so the sorted text expected below cannot come from insertion
  // order.
  Json message{{"protocol", "vesko-desktop/v1"},
               {"kind", "cancel"},
               {"correlationId", "c"},
               {"hostEpoch", "e"}};
  auto frame = encode_frame(message);
  ASSERT_TRUE(frame);
  // Skips the four bytes of length to compare the body alone.
  EXPECT_EQ(
      frame->substr(4),
      R"({"correlationId":"c","hostEpoch":"e","kind":"cancel","protocol":"vesko-desktop/v1"})");
}

TEST(RuntimeDeadlines, FollowTheOperationTable) {
  // A longer name needs its own entry: "agent-owner.invocation" gets 75 seconds while plain
  // "agent-owner" gets 30, the same as "snapshot".
  struct Case {
    const char* operation;
    long seconds;
  } cases[] = {{"handshake", 90},
               {"agent-owner.user-mcp", 170},
               {"agent-owner.invocation", 75},
               {"agent-owner.skill", 10},
               {"capture.commit", 55},
               {"capture.preview", 55},
               {"distribution.drain", 600},
               {"snapshot", 30},
               {"agent-owner", 30}};
  for (const auto& c : cases)
    EXPECT_EQ(response_deadline(c.operation).count(), c.seconds) << c.operation;
}

TEST(UtcMillis, ReadsBothFormsAndRefusesEverythingElse) {
  EXPECT_EQ(utc_millis("1970-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(utc_millis("2024-02-29T12:00:00.500Z"), 1709208000500u);
  // 2000 is a leap year, although 1900 and 2100 are not. This value is one millisecond after the
  // last instant of 29 February, 951868799999, which is checked at the end.
  EXPECT_EQ(utc_millis("2000-03-01T00:00:00Z"), 951868800000u);
  // Some of these fail by the calendar: 2023 and 2100 have no 29 February, April has 30 days, and
  // there is no month 13 or hour 24. Others fail by form: an offset in place of Z, one fraction
  // digit in place of three, a space in place of T. A time before 1970 has no unsigned value.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "1969-12-31T23:59:59Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.5Z", "2024-01-01 00:00:00Z",
        "2100-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z", ""})
    EXPECT_EQ(utc_millis(bad), std::nullopt) << bad;
  EXPECT_EQ(utc_millis("2000-02-29T23:59:59.999Z"), 951868799999u);
}

TEST(UtcMillis, AgreesWithToIsoStringAcrossLeapDaysAndCenturies) {
  // The values sit on edges: the epoch, the first and last millisecond of 29 February 2000, the
  // last millisecond of 28 February 2100, which is followed by 1 March, and the end of the year
  // 9999.
  auto out =
      run_node({"-e",
                "const ms=[0,951782400000,951868799999,1709208000500,4107542399999,253402300799999,"
                "1234567890123,68256000000];"
                "process.stdout.write(ms.map(m=>new Date(m).toISOString()+' '+m).join('\\n'))"});
  std::istringstream lines(out.out);
  std::string text;
  std::uint64_t expected = 0;
  int seen = 0;
  // Each line holds a time, a space and its milliseconds. Extraction splits at white space, which
  // works because the ISO form contains none.
  while (lines >> text >> expected) {
    EXPECT_EQ(utc_millis(text), expected) << text;
    ++seen;
  }
  // Without this count, empty output from Node would pass, since the loop would check nothing.
  EXPECT_EQ(seen, 8);
}

TEST(ActivationText, MatchesJsonStringifyOfTheSevenValues) {
  const std::string tricky =
      std::string("q\"b\\s/\b\f\n\r\t") + '\x01' + '\x1f' + "\xe6\x96\x87\xf0\x9f\x93\x84";
  Json reply{{"applications", Json::array({Json{{"packageId", "ostrel.reader"},
                                                {"contributionId", "ostrel.reader.surface.reader"},
                                                {"surfaceId", "reader"},
                                                {"activeTuple",
                                                 {{"sourceDigest", tricky},
                                                  {"bindingGeneration", 18446744073709551615u},
                                                  {"fenceToken", "f"},
                                                  {"hostEpoch", "e"}}}}})}};
  auto update = application_activation_digest(reply, "ostrel.reader",
                                              "ostrel.reader.surface.reader", "reader");
  ASSERT_EQ(update.kind, ActivationKind::active);
  auto out = run_node(
      {"-e",
       "const c=[];process.stdin.on('data',d=>c.push(d)).on('end',()=>{const t=Buffer.concat(c)"
       ".toString();process.stdout.write(JSON.stringify(['ostrel.reader',"
       "'ostrel.reader.surface.reader','reader',t,0,'f','e']))})"},
      tricky);
  // JavaScript numbers cannot carry 2^64-1; the oracle checks the strings.
  std::string oracle = out.out;
  // The script writes 0 where the generation belongs. The first ",0," in its output is that
  // element, because the escaped text before it contains no such sequence, so the replacement
  // touches nothing else.
  oracle.replace(oracle.find(",0,"), 3, ",18446744073709551615,");
  EXPECT_EQ(update.text, oracle);
}

TEST(ActivationDigest, ReadsTheViewAndRefusesIncompleteTuples) {
  // Builds a complete entry in which only the generation varies, so a different outcome can come
  // from that value alone.
  auto entry = [](Json generation) {
    return Json{{"packageId", "ostrel.worktable"},
                {"contributionId", "ostrel.worktable.surface.worktable"},
                {"surfaceId", "worktable"},
                {"activeTuple",
                 {{"sourceDigest", "s"},
                  {"bindingGeneration", generation},
                  {"fenceToken", "f"},
                  {"hostEpoch", "e"}}}};
  };
  auto digest = [](const Json& reply) {
    return application_activation_digest(reply, "ostrel.worktable",
                                         "ostrel.worktable.surface.worktable", "worktable")
        .kind;
  };
  // A reply without a list says nothing about the surface, while an empty list says that it is not
  // active. Callers must keep the two apart.
  EXPECT_EQ(digest(Json::object()), ActivationKind::no_information);
  EXPECT_EQ(digest(Json{{"applications", Json::array()}}), ActivationKind::inactive);
  // A negative or fractional generation makes the tuple incomplete, and the surface counts as
  // inactive although it is listed.
  EXPECT_EQ(digest(Json{{"applications", Json::array({entry(-1)})}}), ActivationKind::inactive);
  EXPECT_EQ(digest(Json{{"applications", Json::array({entry(2.5)})}}), ActivationKind::inactive);
  EXPECT_EQ(digest(Json{{"applications", Json::array({entry(3)})}}), ActivationKind::active);
  // The list is also found one level down, under "snapshot".
  EXPECT_EQ(digest(Json{{"snapshot", {{"applications", Json::array({entry(3)})}}}}),
            ActivationKind::active);
  Json other_epoch = entry(3);
  // The host epoch is part of the text, so a new epoch changes it even when the other six values
  // are equal.
  other_epoch["activeTuple"]["hostEpoch"] = "e2";
  EXPECT_NE(application_activation_digest(Json{{"applications", Json::array({entry(3)})}},
                                          "ostrel.worktable", "ostrel.worktable.surface.worktable",
                                          "worktable")
                .text,
            application_activation_digest(Json{{"applications", Json::array({other_epoch})}},
                                          "ostrel.worktable", "ostrel.worktable.surface.worktable",
                                          "worktable")
                .text);
}

TEST(RendererAuthority, FindsReservedKeysAtAnyDepthButNotAsValues) {
  EXPECT_TRUE(renderer_authority(Json::parse(R"({"a":[{"hostEpoch":1}]})")));
  EXPECT_TRUE(renderer_authority(Json::parse(R"({"action":[{"principalId":"x"}]})")));
  // Reserved words do no harm as values. Keys match exactly and with case, so neither "Token" nor
  // "tokens" is taken for "token".
  EXPECT_FALSE(renderer_authority(Json::parse(R"({"a":"hostEpoch","b":["token"]})")));
  EXPECT_FALSE(renderer_authority(Json::parse(R"({"Token":1,"tokens":2})")));
  // Deep input is walked without recursion.
  Json deep = Json::object();
  Json* cursor = &deep;
  // The cursor steps into each new object, so the reserved key ends up beneath 100000 nested "n"
  // keys, where a recursive walk could exhaust the stack.
  for (int i = 0; i < 100000; ++i) cursor = &((*cursor)["n"] = Json::object());
  (*cursor)["schemaDigest"] = 1;
  EXPECT_TRUE(renderer_authority(deep));
}

TEST(RuntimeHelpers, OptionalFilesAndErrorClasses) {
  EXPECT_TRUE(optional_extension_file("craft-xiaohongshu/SKILL.md"));
  EXPECT_TRUE(optional_extension_file("press/resources.json"));
  // The folder name must match up to its slash: "craftsman/a" shares only its first letters with a
  // real folder, and "press" names no file inside one.
  EXPECT_FALSE(optional_extension_file("craftsman/a"));
  EXPECT_FALSE(optional_extension_file("pres"));
  EXPECT_FALSE(optional_extension_file("press"));
  for (const char* code : {"protocol_error", "outcome_unknown", "protocol_conflict",
                           "storage_unavailable", "integrity_unavailable"})
    EXPECT_TRUE(feed_transport_unknown(code)) << code;
  EXPECT_FALSE(feed_transport_unknown("method_denied"));
  for (const char* code : {"outcome_unknown", "protocol_error", "protocol_conflict",
                           "host_unavailable", "LEASE_UNAVAILABLE", "LEASE_RECOVERY_REQUIRED"})
    EXPECT_TRUE(clears_activations(code)) << code;
  // The two error classes differ: storage_unavailable leaves a feed exchange unknown, as checked
  // above, yet does not clear activations.
  for (const char* code :
       {"method_denied", "capture_missing", "scope_denied", "storage_unavailable"})
    EXPECT_FALSE(clears_activations(code)) << code;
}

}  // namespace
}  // namespace ostrel::desktop::extension
