/*
 * Checks how UUIDs are parsed, printed, classified and generated, and the 64-bit FNV-1a hash. The
 * parser takes four spellings and turns them into the same 16 bytes, from which one canonical text
 * is printed; an option narrows it to version 4. The yes-or-no text checks are stricter than the
 * parser: they take only the hyphenated form and also look at the version and variant digits.
 */
#include "platform/core/uuid.hpp"

#include <gtest/gtest.h>

#include "platform/core/fnv.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::core {
namespace {

// Forms written by Python's uuid module (str, hex, "{" + str + "}", urn) and upper-cased.
TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  // The bytes stand in the order the digits are written, with no group swapped: f4 is 244, 7a is
  // 122, c1 is 193.
  const std::array<std::uint8_t, 16> v4_bytes = {244, 122, 193, 11, 88,  204, 67,  114,
                                                 165, 103, 14,  2,  178, 195, 212, 121};
  const char* forms[] = {
      "f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "F47AC10B-58CC-4372-A567-0E02B2C3D479",
      "f47ac10b58cc4372a5670e02b2c3d479",
      "F47AC10B58CC4372A5670E02B2C3D479",
      "{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
      "{F47AC10B-58cc-4372-a567-0E02B2C3D479}",
      "urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "urn:uuid:F47AC10B-58CC-4372-A567-0E02B2C3D479",
  };
  for (const char* form : forms) {
    auto u = parse_uuid(form, {.require_v4 = true});
    ASSERT_TRUE(u.has_value()) << form;
    EXPECT_EQ(u->bytes, v4_bytes) << form;
    EXPECT_EQ(u->text(), "f47ac10b-58cc-4372-a567-0e02b2c3d479");
    // The version is the high digit of byte 6: 67 is 0x43, so 4. The variant is in the top bits of
    // byte 8: 165 is 0xa5, which starts with binary 10.
    EXPECT_EQ(u->version(), 4);
    EXPECT_TRUE(u->is_rfc4122_variant());
  }
  // Without the version 4 demand a version 1 UUID passes too; the braces go and the letters become
  // lower case.
  EXPECT_EQ(*canonical_uuid_text("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"),
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, RefusesOtherShapes) {
  // Some rows defeat a simpler check: the one with the moved hyphen still has 36 characters, so
  // its length alone would pass, and a general number parser could accept the leading "+" or
  // space.
  const char* bad[] = {
      "",
      "f47ac10b-58cc-4372-a567-0e02b2c3d47",    // short
      "f47ac10b-58cc-4372-a567-0e02b2c3d4790",  // long
      "f47ac10b58cc-4372-a567-0e02b2c3d4790",   // hyphen moved
      "f47ac10b-58cc-4372-a567_0e02b2c3d479",   // wrong separator
      "g47ac10b-58cc-4372-a567-0e02b2c3d479",   // not hex
      "{f47ac10b58cc4372a5670e02b2c3d479}",     // braced simple
      "(f47ac10b-58cc-4372-a567-0e02b2c3d479)",
      "{f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "URN:UUID:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "urn:uuid:f47ac10b58cc4372a5670e02b2c3d479",
      " f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "f47ac10b-58cc-4372-a567-0e02b2c3d479\n",
      "+47ac10b58cc4372a5670e02b2c3d479",
  };
  for (const char* text : bad) {
    auto u = parse_uuid(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error(), "not a UUID");
  }
}

TEST(Uuid, VersionAndVariantChecks) {
  // Version 1 (Python's uuid.NAMESPACE_DNS), the nil UUID, a v4 digit with the
  // Microsoft variant, and a v4 digit with the NCS variant.
  const char* not_v4[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "00000000-0000-0000-0000-000000000000",
      "f47ac10b-58cc-4372-c567-0e02b2c3d479",
      "f47ac10b-58cc-4372-7567-0e02b2c3d479",
  };
  for (const char* text : not_v4) {
    // The same text parses without the option, so the refusal below is about version or variant
    // and not about shape.
    EXPECT_TRUE(parse_uuid(text).has_value()) << text;
    auto u = parse_uuid(text, {.require_v4 = true});
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error(), "not a version 4 UUID");
    EXPECT_FALSE(is_uuid_v4_text(text)) << text;
  }
  EXPECT_EQ(parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8")->version(), 1);

  struct Case {
    const char* text;
    bool canonical;
    bool v4;
  };
  // The digit opening the third group is the version: 1 and 8 pass as canonical, 0 and 9 do not.
  // The digit opening the fourth must have the top bits 10, so b (1011) passes and c (1100) does
  // not. Upper case is accepted, so a canonical text need not be in lower case.
  const Case cases[] = {
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479", true, true},
      {"F47AC10B-58CC-4372-B567-0E02B2C3D479", true, true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true, false},
      {"6ba7b810-9dad-81d1-90b4-00c04fd430c8", true, false},
      {"6ba7b810-9dad-91d1-90b4-00c04fd430c8", false, false},
      {"6ba7b810-9dad-01d1-90b4-00c04fd430c8", false, false},
      {"f47ac10b-58cc-4372-c567-0e02b2c3d479", false, false},
      {"f47ac10b58cc4372a5670e02b2c3d479", false, false},
      {"{f47ac10b-58cc-4372-a567-0e02b2c3d479}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid_text(c.text), c.canonical) << c.text;
    EXPECT_EQ(is_uuid_v4_text(c.text), c.v4) << c.text;
  }
}

TEST(Uuid, GeneratedIdsParseAsV4) {
  for (int i = 0; i < 50; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value());
    auto u = parse_uuid(*id, {.require_v4 = true});
    ASSERT_TRUE(u.has_value()) << *id;
    // Equal texts show that a new id is already in the printed form, lower case with hyphens.
    EXPECT_EQ(u->text(), *id);
    EXPECT_TRUE(is_uuid_v4_text(*id));
  }
}

TEST(Fnv, PublishedVectors) {
  struct Case {
    std::string_view input;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"b", 0xaf63df4c8601f1a5ULL},
      {"foobar", 0x85944171f73967e8ULL},
      {"chongo was here!\n", 0x46810940eff5f915ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.input), c.hash) << c.input;
  // This also holds the hash to being usable in constant expressions: the build fails if it stops
  // being so.
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("rv28840"), "000296370020c435");  // leading zeros kept
  // Bytes above 0x7f hash as unsigned.
  EXPECT_EQ(fnv1a64_hex("/Users/\xc3\xa9"), "6e24d010239fcc03");
  // These are the bytes of the text hashed just above, so the overload for bytes must agree with
  // the one for text.
  const std::uint8_t raw[] = {0x2f, 0x55, 0x73, 0x65, 0x72, 0x73, 0x2f, 0xc3, 0xa9};
  EXPECT_EQ(fnv1a64(std::span<const std::uint8_t>(raw)), 0x6e24d010239fcc03ULL);
}

}  // namespace
}  // namespace ostrel::core
