/*
 * Tests records whose JSON form is described by one table, returned by a json_fields overload and
 * used for both writing and reading. Each entry ties a key to a member and says whether the key is
 * required, optional or defaulted, and a codec can replace the conversion of a single field.
 * Encoding follows the order of the entries; decoding also refuses missing, unknown and repeated
 * keys. The same table can be walked by other code, as a list of keys or as fields paired with
 * their values.
 */
#include "platform/core/json_fields.hpp"

#include <gtest/gtest.h>

// Named namespace: the tables are found by argument-dependent lookup.
namespace ostrel::core::fields_test {

// The order matters: the codec for this type casts an index into its list of names straight to a
// Mode, so quiet must stay 0 and loud 1.
enum class Mode { quiet, loud };

struct Place {
  std::string name;
  std::uint32_t line = 0;

  friend bool operator==(const Place&, const Place&) = default;
};

struct Trip {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> label;
  std::vector<Place> stops;
  std::optional<Place> home;
  Mode mode = Mode::quiet;
  // This value survives decoding when the key is absent, since the table marks the field as
  // defaulted.
  std::uint32_t retries = 3;

  friend bool operator==(const Trip&, const Trip&) = default;
};

auto json_fields(std::type_identity<Place>) {
  // With array_form a Place may also arrive as an array of its values in table order. That is why
  // ["a"] is refused for its length, 1 where 2 are needed, and not for being an array.
  return record_fields<Place>({.expecting = "struct Place", .array_form = true},
                              required("name", &Place::name), required("line", &Place::line));
}

auto json_fields(std::type_identity<Trip>) {
  // The first function writes a Mode and the second reads one. Writing yields "quiet" for anything
  // but loud, so a further mode would need a change here as well as in the list of names.
  auto mode = codec([](Mode m) { return m == Mode::loud ? "loud" : "quiet"; },
                    [](const auto& v) -> Result<Mode> {
                      constexpr std::string_view names[] = {"quiet", "loud"};
                      // An unknown name returns from the lambda here with its error, so the cast
                      // below sees only an index into names.
                      auto index = OSTREL_TRY(read_variant_name(v, names));
                      return static_cast<Mode>(index);
                    });
  // The order of these entries is the order of the written keys, and also of the names listed in
  // the error for an unknown field.
  return record_fields<Trip>(
      {.expecting = "struct Trip"}, required("id", &Trip::id), optional("note", &Trip::note),
      omit_if_none(optional("label", &Trip::label)), required("stops", &Trip::stops),
      optional("home", &Trip::home), required("mode", &Trip::mode, mode),
      defaulted("retries", &Trip::retries));
}

namespace {

// Failures of parsing and of decoding come back through the same Result, so a case need not say
// which stage refuses its text.
Result<Trip> read_trip(const char* text) {
  auto v = parse_record_json(text);
  if (!v) return fail(v.error());
  return decode_record<Trip>(*v);
}

TEST(JsonFields, OneTableWritesAndReadsTheRecord) {
  Trip trip{.id = "t1",
            .stops = {{"a", 1}, {"b", 2}},
            .home = Place{"h", 9},
            .mode = Mode::loud,
            .retries = 5};
  auto text = dump_compact(encode_record<OrderedJson>(trip));
  ASSERT_TRUE(text);
  // Declaration order, an absent optional as null, an omitted one left out.
  EXPECT_EQ(*text,
            R"({"id":"t1","note":null,"stops":[{"name":"a","line":1},{"name":"b","line":2}],)"
            R"("home":{"name":"h","line":9},"mode":"loud","retries":5})");
  auto back = read_trip(text->c_str());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, trip);

  // Now that the label has a value its key must appear, and reading it back must restore it.
  trip.label = "x";
  text = dump_compact(encode_record<OrderedJson>(trip));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("label":"x")"), std::string::npos);
  back = read_trip(text->c_str());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, trip);
}

TEST(JsonFields, ReadingFollowsTheRecordReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  };
  // The first text holds just the required keys and decodes; each later one breaks a single rule.
  const Case cases[] = {
      {R"({"id":"t","stops":[],"mode":"quiet"})", nullptr},
      {R"({"stops":[],"mode":"quiet"})", "missing field `id`"},
      {R"({"id":"t","stops":[],"mode":"odd"})",
       "unknown variant `odd`, expected `quiet` or `loud`"},
      {R"({"id":"t","stops":[["a"]],"mode":"quiet"})",
       "invalid length 1, expected struct Place with 2 elements"},
      {R"({"id":"t","stops":{},"mode":"quiet"})", "invalid type: map, expected a sequence"},
      {R"({"id":"t","stops":[],"mode":"quiet","extra":1})",
       "unknown field `extra`, expected one of `id`, `note`, `label`, `stops`, `home`, `mode`, "
       "`retries`"},
      {R"({"id":"t","id":"u","stops":[],"mode":"quiet"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto got = read_trip(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->retries, 3u);  // the record's own default
      EXPECT_FALSE(got->note);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(JsonFields, TheTableIsWalkedInDeclarationOrder) {
  EXPECT_EQ(field_keys<Trip>(),
            (std::vector<std::string>{"id", "note", "label", "stops", "home", "mode", "retries"}));
  Place place{"pier", 4};
  std::vector<std::string> seen;
  // Through as_const the members arrive as const references, which is enough for reading them.
  for_each_field(std::as_const(place), [&](const auto& field, const auto& value) {
    // The lambda is compiled once for each member type, and the choice has to be made at compile
    // time because std::to_string does not accept a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      seen.push_back(std::string(field.key) + "=" + value);
    } else {
      seen.push_back(std::string(field.key) + "=" + std::to_string(value));
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"name=pier", "line=4"}));
  // A mutable record hands out its members to be set.
  for_each_field(place, [](const auto& field, auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::uint32_t>) {
      if (field.key == "line") value = 9;
    }
  });
  EXPECT_EQ(place.line, 9u);
}

struct Tally {
  std::uint32_t count = 0;
};

// Read-only: the count arrives as a text of digits.
auto json_fields(std::type_identity<Tally>) {
  return record_fields<Tally>(
      {.expecting = "struct Tally"},
      required("count", &Tally::count, decoded_by([](const auto& v) -> Result<std::uint32_t> {
                 // The kind is checked before get<std::string>(), which throws on a value that is
                 // not a string. The number 12 therefore ends here as an error, while the text
                 // "12" goes on to be converted.
                 if (!v.is_string()) return fail(invalid_type(describe_value(v), "digits"));
                 return static_cast<std::uint32_t>(std::stoul(v.template get<std::string>()));
               })));
}

TEST(JsonFields, AReadOnlyCodecReadsItsField) {
  auto tally = decode_record<Tally>(Json::parse(R"({"count":"12"})"));
  ASSERT_TRUE(tally) << tally.error();
  EXPECT_EQ(tally->count, 12u);
  EXPECT_EQ(decode_record<Tally>(Json::parse(R"({"count":12})")).error(),
            "invalid type: integer, expected digits");
}

}  // namespace
}  // namespace ostrel::core::fields_test
