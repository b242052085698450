/*
 * Checks the JSON forms of the reader's records in both directions: commands are decoded from
 * parsed text, and output records are written as a value tree by to_json or straight into text by
 * write_json. A command may come as an object with named keys or as an array with its fields in a
 * fixed order, and the exact error texts are checked too. Output is compared as whole strings, so
 * a change of key order or number format fails here.
 */
#include "contexts/reader/records_json.hpp"

#include <gtest/gtest.h>

#include "platform/core/json_record.hpp"

namespace ostrel::reader {
namespace {

// value() needs text that parses, so a text meant to fail at that stage goes to
// parse_record_json_sorted directly.
core::Json parse(std::string_view text) { return core::parse_record_json_sorted(text).value(); }

TEST(RecordsJson, HistoryCommandInObjectAndArrayForm) {
  // The unknown key extra is ignored, and the two absent optional fields decode to nullopt.
  const auto object = decode_reading_history_command(parse(
      R"({"stableId":"s","title":"t","displayPath":"d/t.pdf","byteSize":10,"modifiedMs":20,"revisionHint":"20:10",)"
      R"("pageCount":3,"pinned":false,"inRecent":true,"lastPage":2,"scrollOffset":0.5,"zoom":100,"extra":1})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->opened_at, std::nullopt);
  EXPECT_EQ(object->intent_item_id, std::nullopt);
  EXPECT_EQ(object->scroll_offset, 0.5);
  // Fields go by position, the optional ones last, so 2000 is opened_at. The scroll offset arrives
  // as the integer 1 and is accepted as 1.0.
  const auto array = decode_reading_history_command(
      parse(R"(["s","t","d",10,20,"20:10",3,true,false,2,1,50,2000,"intent"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->opened_at, std::optional<std::uint64_t>(2000));
  EXPECT_EQ(array->intent_item_id, std::optional<std::string>("intent"));
  EXPECT_EQ(array->scroll_offset, 1.0);
  EXPECT_EQ(decode_reading_history_command(parse(R"({"stableId":"s"})")).error(),
            "missing field `title`");
  // The array form has no names to report, so a short one is refused by its length.
  EXPECT_EQ(decode_reading_history_state_command(parse(R"(["s",true,true,1,0.0])")).error(),
            "invalid length 5, expected struct ReadingHistoryStateCommand with 6 elements");
  EXPECT_EQ(
      decode_reading_history_state_command(parse(R"({"stableId":"s","pinned":1,"inRecent":true,)"
                                                 R"("lastPage":1,"scrollOffset":0,"zoom":100})"))
          .error(),
      "invalid type: integer, expected a boolean");
  // 70000 doesn't fit the 16-bit field, whose largest value is 65535, so it is refused and not cut
  // down to 4464.
  EXPECT_EQ(
      decode_reading_history_state_command(parse(R"({"stableId":"s","pinned":true,"inRecent":true,)"
                                                 R"("lastPage":1,"scrollOffset":0,"zoom":70000})"))
          .error(),
      "invalid value: integer, expected u16");
  // Caught while parsing, because a finished object holds one value per key and the decoder could
  // no longer tell.
  EXPECT_EQ(core::parse_record_json_sorted(R"({"stableId":"a","stableId":"b"})").error(),
            "duplicate field `stableId`");
}

TEST(RecordsJson, ClipAndAnnotationCommands) {
  const auto clip = decode_clip_history_state(parse(R"(["u",true,false,5,1,0.25,100])"));
  ASSERT_TRUE(clip);
  EXPECT_EQ(
      to_json(*clip).dump(),
      R"({"stableId":"u","pinned":true,"inRecent":false,"visitedAt":5,"lastPage":1,"scrollOffset":0.25,"zoom":100})");
  // The null in eleventh place is the resolution and decodes to nullopt. In the array form it has
  // to be there to keep the later fields in position.
  const auto save = decode_annotation_save_command(
      parse(R"(["a","s",0,"open","me","2026","b","t","{}","[]",null,"highlight","{}","op"])"));
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->resolution_json, std::nullopt);
  EXPECT_EQ(decode_annotation_save_command(parse(R"(["a","s",0])")).error(),
            "invalid length 3, expected struct AnnotationSaveCommand with 14 elements");
  // The revision is signed and -1 gets through decoding; leaving the field out is an error, with
  // no default put in its place.
  const auto del = decode_annotation_delete_command(
      parse(R"({"annotationId":"a","stableId":"s","expectedRevision":-1,"operationId":"o"})"));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->expected_revision, -1);
  EXPECT_EQ(decode_annotation_delete_command(
                parse(R"({"annotationId":"a","stableId":"s","operationId":"o"})"))
                .error(),
            "missing field `expectedRevision`");
}

TEST(RecordsJson, OutputRecordsKeepTheirKeyOrder) {
  // An absent resolution is written as null, not left out, and the fields whose keys end in Json
  // go out as strings holding JSON text, not as nested objects.
  AnnotationRecord record{"a", "s",  2,    "open",       "me",        "c",  "b",
                          "t", "{}", "[]", std::nullopt, "underline", "{}", 9};
  EXPECT_EQ(
      to_json(record).dump(),
      R"({"annotationId":"a","stableId":"s","revision":2,"status":"open","author":"me","createdAt":"c",)"
      R"("body":"b","selectedText":"t","anchorJson":"{}","repliesJson":"[]","resolutionJson":null,)"
      R"("mark":"underline","styleJson":"{}","updatedAt":9})");
  ReadingQueueEntry entry{"s",   "t", "d/t.pdf", 1,   2,   "2:1", true,
                          false, 3,   4,         0.5, 100, 5,     "missing"};
  EXPECT_EQ(
      to_json(entry).dump(),
      R"({"stableId":"s","title":"t","displayPath":"d/t.pdf","byteSize":1,"modifiedMs":2,"revisionHint":"2:1",)"
      R"("pinned":true,"inRecent":false,"lastOpenedAt":3,"lastPage":4,"scrollOffset":0.5,"zoom":100,)"
      R"("pageCount":5,"availability":"missing"})");
  DerivedDocxReceipt receipt{"op",         "unknown", "s",   "sha256:a", "sha256:b", std::nullopt,
                             std::nullopt, "x.docx",  "job", 1,          2,          "p"};
  EXPECT_EQ(
      receipt.to_json().dump(),
      R"({"operationId":"op","status":"unknown","sourceStableId":"s","sourceDigest":"sha256:a",)"
      R"("outputDigest":"sha256:b","outputStableId":null,"outputRevisionHint":null,"displayName":"x.docx",)"
      R"("jobId":"job","reviewRevision":1,"generation":2,"planDigest":"p"})");
}

// The listings write their records without a value tree; the page must get
// the very bytes the value form gives.
TEST(RecordsJson, StreamedRecordsAreTheBytesOfTheirValueForm) {
  // Covers what escaping may treat differently: a quote, a backslash, a tab, another control
  // character, and characters of up to four bytes.
  const std::string awkward = "quote\" back\\ tab\t nul-ish \x01 本 \xf0\x9f\x98\x80 \xe2\x80\xa8";
  // Whole numbers, fractions with no exact binary form and a tiny value can each be formatted
  // differently. The largest unsigned 64-bit size would come out as -1 if it were written as
  // signed.
  for (const double scroll : {0.0, 1.0, 0.1, 1.0 / 3.0, 1e-7}) {
    ReadingQueueEntry entry{awkward, awkward, awkward, UINT64_MAX, 0,   "2:1", false,
                            true,    7,       1,       scroll,     200, 1,     "permission-denied"};
    core::JsonText w;
    write_json(w, entry);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.out, to_json(entry).dump()) << scroll;
  }
  // Takes the optional field as null and as a string. The quotes inside the style text must come
  // out escaped in both forms.
  for (const auto& resolution : {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    AnnotationRecord record{"a", awkward, -3,   "deleted",  "me",        "c",         awkward,
                            "",  "{}",    "[]", resolution, "highlight", "{\"c\":1}", INT64_MAX};
    core::JsonText w;
    write_json(w, record);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.out, to_json(record).dump());
  }
  ReadingQueueEntry bad;
  // The byte 0xff can't occur in UTF-8. write_json reports this through ok, so a caller must look
  // at ok before it uses out.
  bad.title = "\xff";
  core::JsonText w;
  write_json(w, bad);
  EXPECT_FALSE(w.ok);
}

}  // namespace
}  // namespace ostrel::reader
