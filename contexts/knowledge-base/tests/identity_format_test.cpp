/*
 * Tests how a registry that maps note paths to stable identities is decoded, checked, migrated and
 * written back. Small builders make JSON text that goes through `IdentityRegistry::from_bytes`,
 * `from_owned_bytes` or `decode_registry_file`, and the resulting record or error message is
 * compared with a literal or with a second way of reading the same content. The later tests start
 * from the text `encode_registry_file_pretty` writes, edit it, and require the faster readers to
 * agree with the one-pass reader, which `one_pass_form` forces by changing the indentation.
 * Several tests pick cases out of their tables by position, so the order of those tables matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"

namespace ostrel::kb::identity {
namespace {

// A valid version 4 text itself, so a file built around it passes the instance id check and a
// failure must come from what the case adds.
constexpr std::string_view kInstance = "6f1c2a40-8d1e-4b7a-9c3d-0123456789ab";
constexpr std::string_view kIdA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kIdB = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
// Seven characters of prefix and 64 lowercase hex digits. The case matters: a digest ending in `A`
// is refused as malformed further down.
const std::string kFp = "sha256:" + std::string(64, 'a');

// Puts `extra` between the entries and the closing brace, so a non-empty `extra` must begin with
// its own comma. `entries` is inserted as raw JSON, which lets a case pass `[]` or broken members
// on purpose.
std::string file_with(std::string_view entries, std::string_view extra = "") {
  return std::string(R"({"schemaVersion":2,"vaultInstanceId":")") + std::string(kInstance) +
         R"(","revision":3,"entries":)" + std::string(entries) + std::string(extra) + "}";
}

// Turns a load into one comparable string: `<ok>` on success, otherwise the error's message. Each
// failure also has to carry the code `config-corrupt` and no path, so every table that uses this
// helper checks those two as well. They are EXPECT checks, so the message is still returned when
// one fails.
std::string load_error(std::string_view bytes) {
  auto r = IdentityRegistry::from_bytes(bytes);
  if (r) return "<ok>";
  EXPECT_EQ(code_text(r.error().code()), "config-corrupt");
  EXPECT_FALSE(r.error().path().has_value());
  return r.error().message();
}

// The version digit sits at index 14 and must be 4; the variant digit at index 19 is accepted here
// as 8, a or B, and refused as c or 7. Both letter cases pass, while braces and the empty text do
// not.
TEST(IdentityUuidText, FollowsTheVersionFourRule) {
  EXPECT_TRUE(is_uuid_v4_text(kIdA));
  EXPECT_TRUE(is_uuid_v4_text("AAAAAAAA-BBBB-4CCC-BDDD-EEEEEEEEEEEE"));
  EXPECT_TRUE(is_uuid_v4_text("00000000-0000-4000-a000-000000000000"));
  for (std::string_view bad : {"11111111-2222-1333-8444-555555555555",   // version 1
                               "11111111-2222-4333-c444-555555555555",   // variant c
                               "11111111-2222-4333-7444-555555555555",   // variant 7
                               "11111111-2222-4333-8444-55555555555",    // 35 characters
                               "11111111-2222-4333-8444-5555555555555",  // 37 characters
                               "11111111_2222-4333-8444-555555555555",   // no hyphen at 8
                               "1111111g-2222-4333-8444-555555555555",   // not hex
                               "{11111111-2222-4333-8444-555555555555}", ""}) {
    EXPECT_FALSE(is_uuid_v4_text(bad)) << bad;
  }
  auto fresh = new_identity_text();
  // The generator can fail, so the result is asserted before it is dereferenced.
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_uuid_v4_text(*fresh));
  // The validator accepts upper case too, so passing it does not show which case the generator
  // writes. Comparing the text with its own lowered copy pins it to lower case.
  EXPECT_EQ(*fresh, [&] {
    std::string lower = *fresh;
    // The cast to `unsigned char` is needed because `std::tolower` is undefined for a negative
    // value other than EOF, which a plain `char` may hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
}

// Pins both the messages and their precedence. Many inputs hold more than one fault, and the
// expected message is that of the check that must run first, so reordering the checks in the
// loader changes results here.
TEST(IdentityFormat, FirstFailureInCheckOrder) {
  // One sound entry holding `kIdA`. The alias cases need it so that the entries cannot be what
  // fails, and so that `kIdA` counts as a held identity.
  const std::string good_entry =
      R"({"a.md":{"stableId":")" + std::string(kIdA) + R"(","revision":1}})";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Type and range faults come first: 4294967296 is 2^32, one past a 32-bit unsigned value, so it
  // is reported as invalid JSON and not as an unsupported schema. Versions 0 and 3 decode, and are
  // then refused before the bad instance id `x` is looked at. After that come managed directories,
  // instance id, owner aliases, reference aliases and entries. Schema 1 has its own payload
  // message, which also covers a repeated `revision`, but a bad identity in it gets the ordinary
  // entry message.
  const std::vector<Case> cases = {
      {"not json", "the identity registry is not valid JSON"},
      {file_with("{}") + " x", "the identity registry is not valid JSON"},
      {R"({"schemaVersion":1.0,"vaultInstanceId":"x","revision":0,"entries":{}})",
       "the identity registry is not valid JSON"},
      {R"({"schemaVersion":-1,"vaultInstanceId":"x","revision":0,"entries":{}})",
       "the identity registry is not valid JSON"},
      {R"({"schemaVersion":4294967296,"vaultInstanceId":"x","revision":0,"entries":{}})",
       "the identity registry is not valid JSON"},
      {R"({"schemaVersion":0,"vaultInstanceId":"x","revision":0,"entries":{}})",
       "unsupported identity registry schema"},
      {R"({"schemaVersion":3,"vaultInstanceId":"x","revision":0,"entries":{}})",
       "unsupported identity registry schema"},
      {R"({"schemaVersion":2,"vaultInstanceId":"x","revision":0})",
       "the identity registry is not valid JSON"},
      {R"({"schemaVersion":2,"vaultInstanceId":"x","revision":-4,"entries":{}})",
       "the identity registry is not valid JSON"},
      {file_with("{}", R"(,"managedAttachmentDirs":7)"), "the identity registry is not valid JSON"},
      {file_with(R"({"a.md":{"stableId":")" + std::string(kIdA) +
                 R"(","revision":1,"objectType":5}})"),
       "the identity registry is not valid JSON"},
      // A bad managed directory is reported before a bad instance id.
      {R"({"schemaVersion":2,"vaultInstanceId":"bad","revision":0,"entries":{},"managedAttachmentDirs":["attachments/a/b"]})",
       "invalid managed attachment directory"},
      {file_with("{}", R"(,"managedAttachmentDirs":["attachments"])"),
       "invalid managed attachment directory"},
      {file_with("{}", R"(,"managedAttachmentDirs":["Attachments/x"])"),
       "invalid managed attachment directory"},
      {R"({"schemaVersion":2,"vaultInstanceId":"bad","revision":0,"entries":{}})",
       "the identity registry holds a malformed vaultInstanceId"},
      {file_with(good_entry, R"(,"attachmentOwnerAliases":{"nope":[]})"),
       "an inherited attachment owner is not a UUIDv4"},
      {file_with(good_entry, R"(,"attachmentOwnerAliases":{")" + std::string(kIdA) + R"(":["x"]})"),
       "an inherited attachment owner is not a UUIDv4"},
      {file_with(good_entry, R"(,"referenceAliases":{"":")" + std::string(kIdA) + R"("})"),
       "invalid file-reference alias"},
      {file_with(good_entry, R"(,"referenceAliases":{")" + std::string(257, 'r') + R"(":")" +
                                 std::string(kIdA) + R"("})"),
       "invalid file-reference alias"},
      {file_with(good_entry, R"(,"referenceAliases":{"old":"not-a-uuid"})"),
       "invalid file-reference alias"},
      // An alias spelled like a held identity must point to itself.
      {file_with(good_entry, R"(,"referenceAliases":{")" + std::string(kIdA) + R"(":")" +
                                 std::string(kIdB) + R"("})"),
       "invalid file-reference alias"},
      // The alias check precedes the entry checks.
      {file_with(R"({".ostrel/x":{"stableId":"bad","revision":1}})",
                 R"(,"referenceAliases":{"":"x"})"),
       "invalid file-reference alias"},
      {file_with(R"({".ostrel/x":{"stableId":")" + std::string(kIdA) + R"(","revision":1}})"),
       "the identity registry maps a path outside user content"},
      {file_with(R"({"a/../b":{"stableId":")" + std::string(kIdA) + R"(","revision":1}})"),
       "the identity registry maps a path outside user content"},
      {file_with(R"({"a.md":{"stableId":"11111111-2222-1333-8444-555555555555","revision":1}})"),
       "the identity registry holds a malformed stableId"},
      {file_with(R"({"a.md":{"stableId":")" + std::string(kIdA) +
                 R"(","revision":1,"objectType":"Vault-Document"}})"),
       "the identity registry declares an object type this build does not know"},
      {file_with(R"({"a.md":{"stableId":")" + std::string(kIdA) +
                 R"(","revision":1,"fingerprint":"sha256:)" + std::string(63, 'a') + R"(A"}})"),
       "the identity registry holds a malformed fingerprint"},
      {file_with(R"({"a.md":{"stableId":")" + std::string(kIdA) +
                 R"(","revision":1,"fingerprint":"sha1:x"}})"),
       "the identity registry holds a malformed fingerprint"},
      // Entries are checked in path order: "a" before "b".
      {file_with(R"({"b.md":{"stableId":"bad","revision":1},"a.md":{"stableId":")" +
                 std::string(kIdA) + R"(","revision":1,"fingerprint":"x"}})"),
       "the identity registry holds a malformed fingerprint"},
      {R"({"schemaVersion":1,"revision":"x","entries":{}})",
       "the identity registry v1 payload is invalid"},
      {R"({"schemaVersion":1,"revision":0,"entries":{},"revision":1})",
       "the identity registry v1 payload is invalid"},
      {R"({"schemaVersion":1,"revision":0,"entries":{"a.md":{"stableId":"bad","revision":1}}})",
       "the identity registry holds a malformed stableId"},
  };
  // The input is streamed after the check because many cases share one message, and only the text
  // tells which of them failed.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.bytes), c.message) << c.bytes;
}

// The other side of the refusals: upper case identities, null for an entry's optional members,
// unknown members at the top level, and an alias spelled like a held identity that points to
// itself all load.
TEST(IdentityFormat, AcceptsWhatTheRulesAllow) {
  const std::string upper_id = "AAAAAAAA-BBBB-4CCC-BDDD-EEEEEEEEEEEE";
  const std::vector<std::string> accepted = {
      file_with("{}"),
      file_with(R"({"a.md":{"stableId":")" + upper_id +
                R"(","revision":9,"objectType":null,"fingerprint":null}})"),
      file_with("{}", R"(,"managedAttachmentDirs":["attachments/x-1"],"unknown":{"deep":[1,2]})"),
      file_with(
          R"({"a.md":{"stableId":")" + std::string(kIdA) + R"(","revision":1}})",
          R"(,"referenceAliases":{")" + std::string(kIdA) + R"(":")" + std::string(kIdA) + R"("})"),
      // Array forms of the record and of an entry.
      R"([2,")" + std::string(kInstance) + R"(",0,{"a.md":[")" + std::string(kIdA) + R"(",1]}])",
      // A repeated key in a loaded file: the later one counts.
      R"({"schemaVersion":7,"schemaVersion":2,"vaultInstanceId":")" + std::string(kInstance) +
          R"(","revision":0,"entries":{}})",
  };
  // `load_error` gives `<ok>` only for a successful load, so a refusal shows its message in the
  // failure output.
  for (const auto& bytes : accepted) EXPECT_EQ(load_error(bytes), "<ok>") << bytes;
}

// Fixes the exact bytes of the written forms. The input is deliberately untidy, with `z/ü.md`
// before `a.md`, `r2` before `r1`, a directory listed twice and unknown members, so the expected
// text shows sorting, removal of duplicates and the dropping of what the record does not hold.
TEST(IdentityFormat, GoldenBytesOfBothEncodings) {
  auto registry = IdentityRegistry::from_bytes(file_with(
      R"({"z/ü.md":{"fingerprint":")" + kFp + R"(","stableId":")" + std::string(kIdB) +
          R"(","revision":2,"objectType":"vault-document"},"a.md":{"revision":1,"stableId":")" +
          std::string(kIdA) + R"(","extra":true}})",
      R"(,"managedAttachmentDirs":["attachments/b","attachments/a","attachments/a"],"referenceAliases":{"r2":")" +
          std::string(kIdB) + R"(","r1":")" + std::string(kIdA) +
          R"("},"attachmentOwnerAliases":{")" + std::string(kIdB) + R"(":[")" + std::string(kIdA) +
          R"("]},"attachmentOwnerAliasesX":1)"));
  ASSERT_TRUE(registry) << registry.error().message();
  // A load that reorders, removes duplicates and drops unknown members still does not count as a
  // change, so reading an untidy schema 2 file leaves the registry not dirty.
  EXPECT_FALSE(registry->dirty());
  // Within an entry the order is `stableId`, `revision`, `objectType`, `fingerprint`, whatever
  // order the input used. An optional member without a value is left out and not written as null,
  // as `a.md` shows.
  const std::string compact =
      R"({"schemaVersion":2,"vaultInstanceId":")" + std::string(kInstance) +
      R"(","revision":3,"entries":{"a.md":{"stableId":")" + std::string(kIdA) +
      R"(","revision":1},"z/ü.md":{"stableId":")" + std::string(kIdB) +
      R"(","revision":2,"objectType":"vault-document","fingerprint":")" + kFp +
      R"("}},"attachmentOwnerAliases":{")" + std::string(kIdB) + R"(":[")" + std::string(kIdA) +
      R"("]},"referenceAliases":{"r1":")" + std::string(kIdA) + R"(","r2":")" + std::string(kIdB) +
      R"("},"managedAttachmentDirs":["attachments/a","attachments/b"]})";
  EXPECT_EQ(*encode_registry_file(registry->file()), compact);
  // Same members in the same order as the compact text, indented two spaces a level and with no
  // newline after the last brace. The tests on large files further down search for these exact
  // indents, so a change of layout affects them too.
  const std::string pretty =
      "{\n"
      "  \"schemaVersion\": 2,\n"
      "  \"vaultInstanceId\": \"" +
      std::string(kInstance) +
      "\",\n"
      "  \"revision\": 3,\n"
      "  \"entries\": {\n"
      "    \"a.md\": {\n"
      "      \"stableId\": \"" +
      std::string(kIdA) +
      "\",\n"
      "      \"revision\": 1\n"
      "    },\n"
      "    \"z/ü.md\": {\n"
      "      \"stableId\": \"" +
      std::string(kIdB) +
      "\",\n"
      "      \"revision\": 2,\n"
      "      \"objectType\": \"vault-document\",\n"
      "      \"fingerprint\": \"" +
      kFp +
      "\"\n"
      "    }\n"
      "  },\n"
      "  \"attachmentOwnerAliases\": {\n"
      "    \"" +
      std::string(kIdB) +
      "\": [\n"
      "      \"" +
      std::string(kIdA) +
      "\"\n"
      "    ]\n"
      "  },\n"
      "  \"referenceAliases\": {\n"
      "    \"r1\": \"" +
      std::string(kIdA) +
      "\",\n"
      "    \"r2\": \"" +
      std::string(kIdB) +
      "\"\n"
      "  },\n"
      "  \"managedAttachmentDirs\": [\n"
      "    \"attachments/a\",\n"
      "    \"attachments/b\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(*registry->pretty_bytes(), pretty);
  // Both forms read back to the same content.
  EXPECT_EQ(IdentityRegistry::from_bytes(pretty)->file(), registry->file());
  EXPECT_EQ(*decode_registry_file(compact), registry->file());

  // A new registry starts at revision 0 with a generated instance id, which is why the expected
  // text has to read the id back from the registry. Empty alias tables and directories are left
  // out altogether, while an empty `entries` is still written, as `{}` on one line.
  auto empty = IdentityRegistry::empty();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->dirty());
  EXPECT_EQ(*empty->pretty_bytes(), "{\n  \"schemaVersion\": 2,\n  \"vaultInstanceId\": \"" +
                                        empty->file().vault_instance_id +
                                        "\",\n  \"revision\": 0,\n  \"entries\": {}\n}");
}

// Two files filled in different orders must encode alike, so the bytes depend on the content
// alone. `c` and `c/d` are included because one is a prefix of the other.
TEST(IdentityFormat, SameContentSameBytesWhateverTheOrder) {
  IdentityRegistryFile one;
  one.vault_instance_id = std::string(kInstance);
  IdentityRegistryFile two = one;
  for (std::string p : {"b", "a", "c/d", "c"})
    one.entries[p] = IdentityEntry{std::string(kIdA), 1, {}, {}};
  for (std::string p : {"c", "c/d", "a", "b"})
    two.entries[p] = IdentityEntry{std::string(kIdA), 1, {}, {}};
  EXPECT_EQ(*encode_registry_file(one), *encode_registry_file(two));
  // The byte 0xFF cannot occur in UTF-8, so the path has no valid JSON text. The encoder has to
  // report failure, and callers must check its result before dereferencing it.
  one.entries["bad\xff"] = IdentityEntry{std::string(kIdA), 1, {}, {}};
  EXPECT_FALSE(encode_registry_file(one));
}

// What one entry adds to the live file's form, counted without encoding
// the file: each entry of a table, added to a file that holds one already,
// lengthens the text by exactly that much.
TEST(IdentityFormat, AnEntrysPrettySizeIsWhatItAddsToTheFile) {
  IdentityRegistryFile file;
  file.vault_instance_id = std::string(kInstance);
  file.revision = 12345;
  // The file must not start empty: a first entry would also turn `{}` into an object over several
  // lines, and the difference would include that. With one entry present, each later one adds only
  // itself and a separating comma and newline.
  file.entries["0 first.md"] = IdentityEntry{std::string(kIdA), 1, {}, {}};
  // The paths cover what makes the written length differ from the byte length: multi-byte
  // characters, which the golden text shows unescaped, and quotes, backslashes, tabs and control
  // characters, which JSON requires to be escaped. Revisions run from one digit to the twenty
  // digits of the largest 64-bit value, and the optional members appear in all four combinations.
  const struct {
    std::string path;
    IdentityEntry entry;
  } cases[] = {
      {"a.md", {std::string(kIdA), 7, {}, {}}},
      {"项目/会议 笔记 42.md", {std::string(kIdB), 1234567, {}, kFp}},
      {"quote\"back\\slash\ttab.md", {std::string(kIdA), 0, std::string(kVaultDocument), kFp}},
      {"ctl\x01\x1f.md",
       {std::string(kIdB), 18446744073709551615ull, std::string(kVaultDocument), {}}},
  };
  std::size_t before = encode_registry_file_pretty(file)->size();
  for (const auto& c : cases) {
    file.entries[c.path] = c.entry;
    const std::size_t after = encode_registry_file_pretty(file)->size();
    // For `a.md` at revision 7 the added text is 2 bytes for the comma and newline, 14 for the
    // opening line, 58 for the identity line, 20 for the revision line and 5 for the closing
    // brace, 99 in all.
    EXPECT_EQ(pretty_entry_bytes(c.path, c.entry), after - before) << c.path;
    // Entries accumulate, so the next case is measured against a file that already holds this one.
    before = after;
  }
}

// The record's decoder is stricter than a load about repeated members: it refuses them, where
// `from_bytes` lets the later one count. Whitespace after the closing brace is accepted, anything
// else there is not.
TEST(IdentityCodec, RefusesRepeatedMembersAndTrailingText) {
  const std::string ok = file_with("{}");
  EXPECT_TRUE(decode_registry_file(ok));
  EXPECT_TRUE(decode_registry_file(ok + " \n\t"));
  EXPECT_FALSE(decode_registry_file(ok + "x"));
  EXPECT_FALSE(decode_registry_file(
      R"({"revision":1,"revision":1,"schemaVersion":2,"vaultInstanceId":"x","entries":{}})"));
  EXPECT_FALSE(
      decode_registry_file(file_with(R"({"a":{"stableId":"x","revision":1,"revision":2}})")));
  // No checks beyond types: a bad instance id and schema decode.
  auto loose = decode_registry_file(
      R"({"schemaVersion":9,"vaultInstanceId":"x","revision":1,"entries":{}})");
  ASSERT_TRUE(loose);
  // Schema 9 comes back untouched, so code that calls the decoder directly must do its own check
  // of the version, which `from_bytes` does for a load.
  EXPECT_EQ(loose->schema_version, 9u);
}

// The loaded file is read in one pass without a value tree; what it gives
// must be what the record's decoder gives, in every written form.
TEST(IdentityFormat, LoadAgreesWithTheDecoderInEveryForm) {
  const std::string id_a(kIdA), id_b(kIdB), inst(kInstance);
  // The array forms rely on position. An entry is identity, revision, object type, fingerprint, so
  // `null` in third place skips the type. The record is schema, instance id, revision, entries,
  // owner aliases, reference aliases, managed directories, which is why `attachments/b` comes
  // after three empty objects.
  for (const std::string& text : {
           file_with(R"({"n.md":{"stableId":")" + id_a + R"(","revision":4,"fingerprint":")" + kFp +
                         R"(","objectType":"vault-document"},"m.md":[")" + id_b + R"(",2,null,")" +
                         kFp + R"("],"o.md":{"revision":1,"stableId":")" + id_a +
                         R"(","objectType":null,"extra":[{"deep":[1]}]}})",
                     R"(,"attachmentOwnerAliases":{")" + id_a + R"(":[")" + id_b +
                         R"("]},"referenceAliases":{"ref-1":")" + id_a +
                         R"("},"managedAttachmentDirs":["attachments/a"],"later":{"x":[]})"),
           // The record in array form, optional members left out.
           "[2,\"" + inst + R"(",7,{"a.md":[")" + id_a + R"(",1]}])",
           "[2,\"" + inst + R"(",7,{},{},{},["attachments/b"]])",
       }) {
    auto loaded = IdentityRegistry::from_bytes(text);
    ASSERT_TRUE(loaded) << text << ": " << loaded.error().message();
    auto decoded = decode_registry_file(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(loaded->file(), *decoded) << text;
  }

  // A repeated key: the later one counts, at every level.
  auto repeated = IdentityRegistry::from_bytes(
      R"({"schemaVersion":2,"revision":1,"entries":{"x.md":{"stableId":")" + id_b +
      R"(","revision":1}},"vaultInstanceId":")" + inst +
      R"(","revision":9,"entries":{"a.md":{"stableId":")" + id_b +
      R"(","revision":1,"stableId":")" + id_a + R"(","fingerprint":")" + kFp +
      R"(","fingerprint":null},"a.md":{"stableId":")" + id_a + R"(","revision":3}}})");
  // The input repeats `revision` and `entries` at the top, `a.md` inside the second `entries`, and
  // members inside the first `a.md`.
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->file().revision, 9u);
  // The second `entries` replaces the first as a whole and is not merged with it, so `x.md` is
  // gone.
  ASSERT_EQ(repeated->file().entries.size(), 1u);
  // Revision 3 and no fingerprint come from the last `a.md` alone. Nothing carries over from the
  // earlier object of that path.
  EXPECT_EQ(repeated->file().entries.at("a.md"),
            (IdentityEntry{id_a, 3, std::nullopt, std::nullopt}));

  // Members of the wrong type, wrong lengths and cut text are refused as
  // before, whichever path saw them first.
  for (const std::string& text : {
           // An entry array must hold two to four elements, so one and five are refused, and a
           // record array needs its first four, so three is too few. Null is refused for
           // `managedAttachmentDirs`, although an entry's optional members accept it.
           file_with(R"({"a.md":{"stableId":")" + id_a + R"(","revision":-1}})"),
           file_with(R"({"a.md":{"stableId":")" + id_a + R"(","revision":1.0}})"),
           file_with(R"({"a.md":[")" + id_a + R"("]})"),
           file_with(R"({"a.md":[")" + id_a + R"(",1,null,null,null]})"),
           file_with(R"({"a.md":{"stableId":")" + id_a + R"(","revision":1,"objectType":5}})"),
           file_with("{}", R"(,"managedAttachmentDirs":null)"),
           file_with("[]"),
           file_with("{}").substr(1),
           file_with("{}") + ",",
           R"({"schemaVersion":4294967296,"vaultInstanceId":")" + inst +
               R"(","revision":1,"entries":{}})",
           "[2,\"" + inst + "\",7]",
       }) {
    EXPECT_EQ(load_error(text), "the identity registry is not valid JSON") << text;
  }
}

// A schema 1 file has no instance id, so migration has to create one. Its entries may be in object
// or array form, and both keep their identity and revision.
TEST(IdentityFormat, SchemaOneIsMigrated) {
  const std::string v1 = R"({"schemaVersion":1,"revision":5,"entries":{"n.md":{"stableId":")" +
                         std::string(kIdA) +
                         R"(","revision":4,"objectType":"vault-document"},"m.md":[")" +
                         std::string(kIdB) + R"(",2]},"other":1})";
  auto first = IdentityRegistry::from_bytes(v1);
  ASSERT_TRUE(first) << first.error().message();
  // The same bytes are loaded twice to show that the instance id is new on each load. It becomes
  // lasting only once the migrated registry is written out.
  auto second = IdentityRegistry::from_bytes(v1);
  ASSERT_TRUE(second);
  // The registry now holds an instance id and a schema version that the file does not, so it
  // reports itself as changed even though nobody edited it.
  EXPECT_TRUE(first->dirty());
  EXPECT_FALSE(first->restored_from_backup());
  // The source text is kept byte for byte, including the unknown member `other` that the migrated
  // record has no place for.
  EXPECT_EQ(first->legacy_bytes(), v1);
  EXPECT_TRUE(is_uuid_v4_text(first->file().vault_instance_id));
  EXPECT_NE(first->file().vault_instance_id, second->file().vault_instance_id);
  const auto& f = first->file();
  EXPECT_EQ(f.schema_version, 2u);
  EXPECT_EQ(f.revision, 5u);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries.at("n.md"),
            (IdentityEntry{std::string(kIdA), 4, "vault-document", std::nullopt}));
  EXPECT_EQ(f.entries.at("m.md"),
            (IdentityEntry{std::string(kIdB), 2, std::nullopt, std::nullopt}));
  EXPECT_TRUE(f.reference_aliases.empty());
  EXPECT_TRUE(f.managed_attachment_dirs.empty());
}

// Two refusals share the code `protected` and differ only in message: the identity store's own
// locations are reserved, the rest of the private area is merely not writable. The match ignores
// case, as `.OSTREL` shows, and an empty path gets the code `internal`.
TEST(IdentityAdmission, RefusesReservedPrivateAndMalformedPaths) {
  struct Case {
    std::string path;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {".ostrel/objectref-registry.json", "protected", "identity-reserved-path"},
      {".OSTREL/object-identity/x", "protected", "identity-reserved-path"},
      {".ostrel/cache", "protected",
       "app-private data (.ostrel) is not writable in-app; remove it from the file manager"},
      {".ostrel-properties.json", "protected",
       "app-private data (.ostrel) is not writable in-app; remove it from the file manager"},
      {"a/../b", "path-escape", "resolved path escapes the vault root"},
      {"", "internal", "invalid or reserved name"},
  };
  for (const auto& c : cases) {
    auto r = admit(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(code_text(r.error().code()), c.code) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  // The error names the path without its leading slash, so the path is normalised before the
  // refusal is built.
  auto named = admit("/.ostrel/x");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().path(), ".ostrel/x");
  // The private name counts only as the first segment, so a folder called `.ostrel` further down
  // is ordinary user content.
  EXPECT_TRUE(admit("notes/.ostrel"));
  EXPECT_TRUE(admit("a\\b.md"));
  EXPECT_TRUE(assert_known_object_type("vault-document"));
  auto unknown = assert_known_object_type("note");
  ASSERT_FALSE(unknown);
  // Compares the whole error and not just its message. The wording differs from the one a load
  // gives for an unknown type in a file.
  EXPECT_EQ(unknown.error(),
            StoreError::make(StoreErrorCode::Internal,
                             "the declared object type is not one this store issues"));
}

}  // namespace
}  // namespace ostrel::kb::identity

namespace ostrel::kb::identity {
namespace {

// A well-formed identity of its own for each number.
std::string numbered_id(int i) {
  // Thirty-six characters and the terminating NUL. The number is padded to eight hex digits in
  // front and seven times the number to twelve at the end, so 30 gives
  // `0000001e-2222-4333-8444-0000000000d2`.
  char id[37];
  std::snprintf(id, sizeof id, "%08x-2222-4333-8444-%012x", i, i * 7);
  return id;
}

// A registry large enough to be decoded in pieces, in the form a flush writes.
IdentityRegistryFile large_file() {
  IdentityRegistryFile file;
  file.vault_instance_id = std::string(kInstance);
  file.revision = 9000;
  // The number is part of the path, so no two paths collide and `emplace` inserts every entry.
  // Path order is not number order: `folder-10` sorts before `folder-2`. Revisions are `i + 1`, so
  // each appears once, and the entries whose number is not a multiple of 3 carry a fingerprint.
  for (int i = 0; i < 6000; ++i) {
    const std::string id = numbered_id(i);
    file.entries.emplace(
        "notes/folder-" + std::to_string(i % 40) + "/a long note " + std::to_string(i) + ".md",
        IdentityEntry{id, static_cast<std::uint64_t>(i + 1), std::nullopt,
                      i % 3 ? std::optional<std::string>(kFp) : std::nullopt});
  }
  return file;
}

// The same text with every line indented one more space: the same JSON,
// which only the one-pass decoder reads.
std::string one_pass_form(std::string_view text) {
  // Adding a space after a newline cannot alter a string value, since valid JSON strings hold no
  // raw newline. Only the layout changes, and with it the exact indents the faster readers depend
  // on.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.push_back(' ');
  }
  return out;
}

// Folds a load into one string, either the error or the compact encoding of the whole record.
// Equal strings therefore mean equal content or the same first error.
std::string outcome(std::string_view bytes) {
  auto loaded = IdentityRegistry::from_bytes(bytes);
  if (!loaded) return "error: " + loaded.error().message();
  auto compact = encode_registry_file(loaded->file());
  return compact ? *compact : "unencodable";
}

// Whatever the text between the pieces holds, the pieces decode to what one
// pass over the file gives, its first error included.
TEST(IdentityFormat, ALargeFileDecodedInPiecesAgreesWithOnePass) {
  const IdentityRegistryFile file = large_file();
  const std::string pretty = *encode_registry_file_pretty(file);
  // Guards the premise of the test: the text must exceed 1 MiB, so that shrinking `large_file` is
  // noticed here and does not quietly turn this into a test of small files.
  ASSERT_GT(pretty.size(), std::size_t{1} << 20);
  const std::string first_path = file.entries.begin()->first;
  const std::string middle_path = std::next(file.entries.begin(), 3000)->first;
  // Matches only a brace indented by two spaces. An entry closes with four, so the first match in
  // this text is the end of `entries`.
  const std::string last_line = "\n  }";
  auto before_close = [&](std::string text, std::string_view members) {
    text.insert(text.find(last_line), members);
    return text;
  };
  // Changes the first occurrence only. A pattern that is not found fails the test, because
  // otherwise the case would compare the unedited text with itself and pass without testing
  // anything.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string id_a(kIdA);
  struct Case {
    std::string what;
    std::string text;
  };
  // The checks after the loop use positions 1, 7, 8 and 9, so new cases belong at the end. The
  // doubled comma after revision 2000 relies on that entry having a fingerprint: it is number
  // 1999, not a multiple of 3, so a comma follows its revision.
  const std::vector<Case> cases = {
      {"as written", pretty},
      {"a path repeated at the end",
       before_close(pretty, ",\n    \"" + first_path + "\": {\n      \"stableId\": \"" + id_a +
                                "\",\n      \"revision\": 77\n    }")},
      {"a path out of order at the end",
       before_close(pretty, ",\n    \"aaa.md\": {\n      \"stableId\": \"" + id_a +
                                "\",\n      \"revision\": 1\n    }")},
      {"a member inside an entry on a line like an entry's",
       replaced(pretty, "\"" + middle_path + "\": {\n",
                "\"" + middle_path + "\": {\n    \"extra\": {\"x\": [1]},\n")},
      {"a later entries member", replaced(pretty, last_line,
                                          last_line +
                                              ",\n  \"entries\": {\n    \"z.md\": {\n      "
                                              "\"stableId\": \"" +
                                              id_a + "\",\n      \"revision\": 1\n    }\n  }")},
      {"a container before entries",
       replaced(pretty, "\n  \"revision\"", "\n  \"later\": {\"x\": []},\n  \"revision\"")},
      {"a bad identity in the middle",
       replaced(pretty, std::next(file.entries.begin(), 3000)->second.stable_id, "not-an-id")},
      {"two bad entries: the first in path order is reported",
       replaced(
           replaced(pretty, std::next(file.entries.begin(), 5000)->second.stable_id, "not-an-id"),
           "\"" + std::next(file.entries.begin(), 100)->first + "\"", "\".ostrel/x.md\"")},
      {"a bad entry that a later one of its path replaces",
       before_close(
           replaced(pretty, std::next(file.entries.begin(), 3000)->second.stable_id, "not-an-id"),
           ",\n    \"" + middle_path + "\": {\n      \"stableId\": \"" + id_a +
               "\",\n      \"revision\": 78\n    }")},
      {"a bad entry and a bad instance id: the instance id is reported",
       replaced(
           replaced(pretty, std::next(file.entries.begin(), 3000)->second.stable_id, "not-an-id"),
           std::string(kInstance), "not-an-instance")},
      {"cut inside an entry", pretty.substr(0, pretty.size() / 2)},
      {"a piece that is not JSON", replaced(pretty, "\"revision\": 2000,", "\"revision\": 2000,,")},
      {"members after entries longer than a piece",
       [&] {
         // Each directory is written on a line that starts with four spaces and a quote, just as
         // an entry's line does, so a reader that splits on such lines must also notice that
         // `entries` has ended.
         IdentityRegistryFile with_dirs = file;
         for (int i = 0; i < 4000; ++i)
           with_dirs.managed_attachment_dirs.insert("attachments/d" + std::to_string(i));
         return *encode_registry_file_pretty(with_dirs);
       }()},
  };
  // Compared whole, but only named when they differ: the texts run to megabytes.
  for (const auto& c : cases) {
    EXPECT_TRUE(outcome(c.text) == outcome(one_pass_form(c.text))) << c.what;
  }
  // Agreement between two readers would also hold if both were wrong in the same way, so the
  // unedited text is compared with the record it was made from.
  EXPECT_TRUE(outcome(pretty) == *encode_registry_file(file));
  // The added object must win over the first entry without adding a second one: revision 77, and
  // the same number of entries.
  auto repeated = IdentityRegistry::from_bytes(cases[1].text);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->file().entries.at(first_path).revision, 77u);
  EXPECT_EQ(repeated->file().entries.size(), file.entries.size());
  auto replacing = IdentityRegistry::from_bytes(cases[8].text);
  // A faulty entry must not fail the load when a later one of the same path replaces it, so
  // entries can be judged only after repeats are settled across all pieces.
  ASSERT_TRUE(replacing) << replacing.error().message();
  EXPECT_EQ(replacing->file().entries.at(middle_path).revision, 78u);
  EXPECT_EQ(outcome(cases[9].text),
            "error: the identity registry holds a malformed vaultInstanceId");
  // The expected message is taken from a one-entry file with the same private path, so this checks
  // which of the two faults is reported without repeating the wording.
  EXPECT_EQ(outcome(cases[7].text),
            "error: " + load_error(file_with(R"({".ostrel/x.md":{"stableId":")" + id_a +
                                             R"(","revision":1}})")));
}

// Like `outcome`, but the registry shares ownership of the text, which it needs for as long as
// entries remain in it. `pending` is sampled before `file()` asks for the entries, and is false
// when the load fails.
std::string kept_outcome(std::string text, bool& pending) {
  auto loaded = IdentityRegistry::from_owned_bytes(std::make_shared<const std::string>(text));
  pending = loaded && loaded->entries_pending();
  if (!loaded) return "error: " + loaded.error().message();
  auto compact = encode_registry_file(loaded->file());
  return compact ? *compact : "unencodable";
}

// A loaded file whose entries stay in its bytes until asked for loads as one
// pass over the text decodes it, or fails with that pass's first error; only
// the form a flush writes, holding nothing to unescape, is kept that way.
TEST(IdentityFormat, EntriesKeptInTheFileBytesAgreeWithOnePass) {
  IdentityRegistryFile file;
  file.vault_instance_id = std::string(kInstance);
  file.revision = 90;
  // The two remainders give every mix of optional members: entry 0 has neither, 1 has both, 2 only
  // a fingerprint, 9 only a type. Adding 100 keeps the names at three digits, so path order equals
  // number order and position 30 is `n130.md`.
  for (int i = 0; i < 60; ++i) {
    IdentityEntry entry{numbered_id(i), static_cast<std::uint64_t>(i + 1), std::nullopt,
                        std::nullopt};
    if (i % 3) entry.fingerprint = kFp;
    if (i % 4 == 1) entry.object_type = std::string(kVaultDocument);
    file.entries.emplace("notes/n" + std::to_string(100 + i) + ".md", std::move(entry));
  }
  const std::string pretty = *encode_registry_file_pretty(file);
  const std::string path = std::next(file.entries.begin(), 30)->first;
  const std::string id = std::next(file.entries.begin(), 30)->second.stable_id;
  const std::string last_path = file.entries.rbegin()->first;
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Edits a copy of the record and encodes it, so the text stays in the form a flush writes and
  // only the content differs. `replaced` is for text the encoder would not produce.
  auto with = [&](auto change) {
    IdentityRegistryFile changed = file;
    change(changed);
    return *encode_registry_file_pretty(changed);
  };
  // The revision of entry 30, since revisions are `i + 1`. Its first occurrence in the text is
  // that entry, the same one `path` and `id` refer to.
  const std::string rev = "\"revision\": 31";
  struct Case {
    std::string what;
    std::string text;
    // Whether the entries should still be pending after the load. False does not mean that the
    // load fails: some of these texts load through the ordinary decoder.
    bool kept;
  };
  // Positions 15 and 16 are used again below. The added path in another script reuses the first
  // entry's identity, so a load does not refuse two paths that share one.
  const std::vector<Case> cases = {
      {"as written", pretty, true},
      {"paths in other scripts",
       with([](auto& f) { f.entries.emplace("项目/预算 1.md", f.entries.begin()->second); }), true},
      {"managed folders and owners after the entries", with([&](auto& f) {
         f.managed_attachment_dirs.insert("attachments/a");
         f.attachment_owner_aliases[id] = {std::string(kIdA)};
       }),
       true},
      {"reference aliases, checked against every identity",
       with([&](auto& f) { f.reference_aliases[std::string(kIdB)] = id; }), false},
      {"a path with an escape", replaced(pretty, path, "notes/a \\\"q\\\".md"), false},
      {"a path with a unicode escape", replaced(pretty, path, "notes/\\u00e9.md"), false},
      {"a path with a control character", replaced(pretty, path, "notes/a\tb.md"), false},
      {"a path with an overlong byte sequence", replaced(pretty, path, "notes/\xC0\x80.md"), false},
      {"a path with a surrogate", replaced(pretty, path, "notes/\xED\xA0\x80.md"), false},
      {"a path inside the private folder", replaced(pretty, path, ".ostrel/x.md"), false},
      {"a path out of order", replaced(pretty, path, "zzz.md"), false},
      {"a path repeated", replaced(pretty, path, last_path), false},
      {"a bad identity", replaced(pretty, id, "not-an-id"), false},
      {"an unknown object type", replaced(pretty, "\"vault-document\"", "\"other\""), false},
      {"a bad fingerprint", replaced(pretty, kFp, "sha256:" + std::string(64, 'G')), false},
      {"a revision with a leading zero", replaced(pretty, rev, "\"revision\": 031"), false},
      {"the largest revision", replaced(pretty, rev, "\"revision\": 18446744073709551615"), false},
      {"a revision past the largest", replaced(pretty, rev, "\"revision\": 18446744073709551616"),
       false},
      {"a negative revision", replaced(pretty, rev, "\"revision\": -31"), false},
      {"a null fingerprint",
       replaced(pretty, "\"fingerprint\": \"" + kFp + "\"", "\"fingerprint\": null"), false},
      {"a member of another name", replaced(pretty, id + "\",", id + "\",\n      \"note\": \"x\","),
       false},
      {"a later entries member", replaced(pretty, "\n  }", "\n  },\n  \"entries\": {}"), false},
      {"a bad instance id", replaced(pretty, std::string(kInstance), "not-an-instance"), false},
      {"a bad managed folder", with([](auto& f) { f.managed_attachment_dirs.insert("notes"); }),
       false},
      {"cut inside an entry", pretty.substr(0, pretty.size() / 2), false},
      {"trailing text", pretty + " x", false},
      {"no entries", with([](auto& f) { f.entries.clear(); }), false},
  };
  for (const auto& c : cases) {
    bool pending = false;
    // The same text is read in both ways. The indented form cannot be kept in its bytes, so its
    // outcome serves as the reference.
    EXPECT_EQ(kept_outcome(c.text, pending), outcome(one_pass_form(c.text))) << c.what;
    EXPECT_EQ(pending, c.kept) << c.what;
  }
  bool pending = false;
  EXPECT_EQ(kept_outcome(pretty, pending), *encode_registry_file(file));
  // A leading zero makes the number invalid JSON, so 15 must fail, while the largest 64-bit value
  // in 16 must load even though it is not kept in the bytes. Without these two lines the loop
  // would accept both readers failing, or both loading.
  EXPECT_NE(kept_outcome(cases[15].text, pending).find("error: "), std::string::npos);
  EXPECT_EQ(kept_outcome(cases[16].text, pending).find("error: "), std::string::npos);

  // A copy taken before the entries were asked for decodes its own, and a
  // change to one is not seen by the other.
  auto loaded = IdentityRegistry::from_owned_bytes(std::make_shared<const std::string>(pretty));
  ASSERT_TRUE(loaded);
  // The instance id is read before the pending check on purpose: asking for it must not cause the
  // entries to be decoded.
  EXPECT_EQ(loaded->vault_instance_id(), kInstance);
  EXPECT_TRUE(loaded->entries_pending());
  IdentityRegistry copy = *loaded;
  // Adding a path needs the full table, so this decodes the entries of `loaded`. The copy made
  // just before has to stay pending and must not gain `notes/new.md`.
  ASSERT_TRUE(loaded->assign("notes/new.md", kVaultDocument));
  EXPECT_FALSE(loaded->entries_pending());
  EXPECT_TRUE(copy.entries_pending());
  EXPECT_EQ(copy.file().entries, file.entries);
  EXPECT_EQ(loaded->file().entries.size(), file.entries.size() + 1);
  EXPECT_EQ(loaded->id_at(path), id);
}
// A large file's entries kept in its bytes are read as runs on several
// threads, each run from a member line near an even cut of the text. An
// entry out of order with the one before it where any cut may fall, for any
// number of threads, is found as one pass finds it; so is a fault inside a
// run and a file cut short.
TEST(IdentityFormat, ALargeFileReadInRunsAgreesWithOnePass) {
  const IdentityRegistryFile file = large_file();
  const std::string pretty = *encode_registry_file_pretty(file);
  ASSERT_GT(pretty.size(), std::size_t{1} << 20);
  constexpr std::string_view kOpen = "\n  \"entries\": {";
  // The offset just past the opening brace of `entries`. `rest` runs from there to the end of the
  // text, so the cuts are spread over the tail of the file as well.
  const std::size_t body_at = pretty.find(kOpen) + kOpen.size();
  const std::size_t rest = pretty.size() - body_at;
  // Each path that starts a member line at or after a cut, for every number
  // of runs a load may cut the text into.
  std::set<std::string> first_paths;
  // Tries 4, 8 and so on up to 32 runs. With 4, the cuts fall a quarter, a half and three quarters
  // of the way through `rest`. Cuts shared between counts, such as 1 of 4 and 2 of 8, name the
  // same path, and the set keeps it once.
  for (std::size_t wanted = 4; wanted <= 32; wanted += 4) {
    for (std::size_t i = 1; i < wanted; ++i) {
      const std::size_t line = pretty.find("\n    \"", body_at + rest * i / wanted);
      if (line == std::string::npos) continue;
      // The pattern is six characters long, a newline, four spaces and a quote, so the path starts
      // right after it. Members inside an entry are indented by six spaces and do not match. The
      // next quote ends the path, because these paths contain none.
      const std::size_t at = line + 6;
      first_paths.insert(pretty.substr(at, pretty.find('"', at) - at));
    }
  }
  // Keeps the loop over the paths from being nearly empty, which could happen if the layout or the
  // pattern changed.
  ASSERT_GT(first_paths.size(), 20u);
  bool pending = false;
  EXPECT_EQ(kept_outcome(pretty, pending), *encode_registry_file(file));
  EXPECT_TRUE(pending);
  struct Case {
    std::string what;
    std::string text;
  };
  std::vector<Case> cases;
  // Not an error, only not the form a flush writes: left to the decoders.
  for (const auto& path : first_paths) {
    // The same length, before every path of the file.
    std::string earlier = path;
    // `notes/` and `aaaaa/` are both six characters. Keeping the length leaves every later byte
    // where it was, so the cuts still fall on the same lines and the changed entry stays the first
    // one after its cut.
    earlier.replace(0, 6, "aaaaa/");
    std::string text = pretty;
    // The quotes are part of the search so that only the complete key matches, hence the 2 added
    // to the length.
    text.replace(text.find("\"" + path + "\""), path.size() + 2, "\"" + earlier + "\"");
    cases.push_back({"out of order at " + path, std::move(text)});
  }
  const std::string middle = std::next(file.entries.begin(), 3000)->second.stable_id;
  std::string bad_id = pretty;
  // Thirty-six characters again, so the text keeps its length and only the content of the identity
  // is wrong.
  bad_id.replace(bad_id.find(middle), middle.size(), std::string(36, 'x'));
  cases.push_back({"a bad identity inside a run", std::move(bad_id)});
  // Ends the text seven eighths of the way through the entries and what follows them, so the
  // closing braces are missing. This case has to stay last, with the bad identity just before it,
  // for the two checks at the end.
  cases.push_back({"cut inside the last run", pretty.substr(0, body_at + rest * 7 / 8)});
  for (const auto& c : cases) {
    EXPECT_EQ(kept_outcome(c.text, pending), outcome(one_pass_form(c.text))) << c.what;
    // None of these texts may be kept in its bytes, including those that are out of order and
    // still load correctly.
    EXPECT_FALSE(pending) << c.what;
  }
  // The loop shows only that both readers agree. These two checks make sure that the cut file and
  // the bad identity really fail.
  EXPECT_NE(kept_outcome(cases.back().text, pending).find("error: "), std::string::npos);
  EXPECT_NE(kept_outcome(cases[cases.size() - 2].text, pending).find("error: "), std::string::npos);
}
}  // namespace
}  // namespace ostrel::kb::identity
