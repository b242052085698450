// Revision drafts: UTF-16 anchor arithmetic against Node's own strings, the
// record's reading and writing rules, and the draft file through the store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;
using core::Json;

// A well-formed hash: the seven characters "sha256:" and 64 hex digits, 71 in all. The edge cases
// below cut it, extend it or alter one part.
const std::string kHash = "sha256:" + std::string(64, '0');

// Runs the fixture script with the node found on the PATH and reads the JSON it prints. On failure
// the result is an empty object, which the caller's check for "anchors" turns into a stop.
Json node_cases() {
  const std::string cmd = std::string("node ") + OSTREL_SOURCE_DIR +
                          "/contexts/knowledge-base/tests/fixtures/utf16_anchor_cases.mjs";
  std::string out;
  // If the pipe cannot be opened, the output stays empty and the parse check below reports it.
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the script and returns its exit status, so a script that printed something
    // and then failed is noticed. The output has been read to its end by now.
    EXPECT_EQ(::pclose(pipe), 0);
  }
  auto parsed = core::parse_json(out);
  EXPECT_TRUE(parsed) << "node printed: " << out.substr(0, 200);
  return parsed ? *parsed : Json::object();
}

// Folds the result into one string, so that tables can compare "ok" and the refusal messages the
// same way.
std::string outcome(const versions::RevisionDraft& d) {
  auto valid = versions::validate_state(d);
  return valid ? "ok" : valid.error().message();
}

// The expected values come from JavaScript itself, so the C++ arithmetic is held to the strings
// that an editor in that language would count in.
TEST(RevisionDraftNode, UnitsAnchorsAndEncodingsMatchJavaScript) {
  const Json cases = node_cases();
  ASSERT_TRUE(cases.contains("anchors"));
  for (const auto& u : cases["units"]) {
    const auto units = versions::utf16_units(u["text"].get<std::string>());
    // Stops on a different length, because the loop uses the same index for the script's arrays.
    ASSERT_EQ(units.size(), u["length"].get<std::size_t>()) << u["text"];
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(static_cast<unsigned>(units[i]), u["codeUnits"][i].get<unsigned>());
      // codePointAt: a lead unit followed by a trail unit gives the pair.
      unsigned point = units[i];
      // A lead unit lies in d800 to dbff and a trail unit in dc00 to dfff. A trail unit reached on
      // its own, or a lead without a trail, stays as it is, and the bound on i keeps the
      // look-ahead inside the vector.
      if (point >= 0xd800 && point < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
          units[i + 1] < 0xe000) {
        // For 😀 the units are d83d and de00: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        point = 0x10000 + ((point - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      }
      EXPECT_EQ(point, u["codePoints"][i].get<unsigned>()) << u["text"] << " at " << i;
    }
  }
  // Counts the cases expected to pass. The check for more than 20 after the loop keeps a fixture
  // that is empty or holds only refusals from passing unnoticed.
  std::size_t valid = 0;
  for (const auto& c : cases["anchors"]) {
    auto draft = versions::decode(c["draft"]);
    ASSERT_TRUE(draft) << c["name"] << ": " << draft.error();
    EXPECT_EQ(outcome(*draft), c["expect"].get<std::string>()) << c["name"];
    valid += c["expect"] == "ok";
  }
  EXPECT_GT(valid, 20u);
  for (const auto& e : cases["encodings"]) {
    auto draft = versions::decode(e["draft"]);
    ASSERT_TRUE(draft) << draft.error();
    // Compared as text, so member order and escapes have to match JavaScript's output, not only
    // the meaning.
    EXPECT_EQ(versions::encode(*draft), e["json"].get<std::string>());
  }
  // UTF-8 text cannot hold a lone surrogate: such a record is refused,
  // never stored with a replacement character; a whole pair reads.
  for (const auto& l : cases["lone"]) {
    EXPECT_GT(l["jsLength"].get<int>(), 0);  // JavaScript takes it as text
    EXPECT_FALSE(versions::parse(l["json"].get<std::string>())) << l["json"];
  }
  auto paired = versions::parse(cases["paired"].get<std::string>());
  ASSERT_TRUE(paired) << paired.error();
  // One character outside the basic plane takes two UTF-16 units, so the escaped pair was joined
  // into a single character and not dropped or replaced.
  EXPECT_EQ(versions::utf16_units(paired->baseline).size(), 2u);
}

// Version and mode keep their defaults. The anchor list is always set, and an empty list is not
// the same as none: with it the two texts are compared.
versions::RevisionDraft anchored(std::string base, std::string draft,
                                 std::vector<versions::RevisionAnchor> a) {
  versions::RevisionDraft d;
  d.baseline = std::move(base);
  d.draft = std::move(draft);
  d.base_hash = kHash;
  d.revision_anchors = std::move(a);
  return d;
}

TEST(RevisionDraftRules, ValidationEdgeCases) {
  versions::RevisionDraft plain;
  plain.baseline = "a";
  plain.draft = "completely different";
  plain.base_hash = kHash;
  EXPECT_EQ(outcome(plain), "ok");  // no anchors: texts are not compared
  // Everything but the version is valid here, so the message can only come from that check.
  auto v2 = plain;
  v2.version = 2;
  EXPECT_EQ(outcome(v2), versions::kInvalidDraft);
  // In turn: one digit short, one digit too many, another algorithm name, and a last character
  // that is not a hex digit.
  for (const std::string& hash :
       {kHash.substr(0, 70), kHash + "0", "sha255:" + std::string(64, '0'),
        "sha256:" + std::string(63, '0') + "g"}) {
    auto d = plain;
    d.base_hash = hash;
    EXPECT_EQ(outcome(d), versions::kInvalidDraft) << hash;
  }
  // Capital hex digits pass validation. The store is stricter when it compares the hash with the
  // document, as TokensGuardEveryWrite shows.
  auto upper = plain;
  upper.base_hash = "sha256:" + std::string(64, 'A');
  EXPECT_EQ(outcome(upper), "ok");

  // The members are id, base range, draft range and time. This one says that unit 1 up to 2 of the
  // base became unit 1 up to 2 of the draft, which turns "abc" into "aXc".
  const versions::RevisionAnchor x{"x", 1, 2, 1, 2, std::nullopt};
  struct Case {
    versions::RevisionDraft draft;
    std::string_view expect;
  };
  // Text outside the anchors must be equal on both sides. Ids must be non-empty and unique. Ranges
  // may touch, as 1 to 2 and 2 to 3 do, but not overlap, as 1 to 2 and 1 to 3 do. An anchor must
  // change something. A time needs 24 UTF-16 units and a final Z: "é", 21 zeros and "Z" make 24
  // bytes but only 23 units. In "a😀c" the emoji fills units 1 to 3, so an anchor ending at 2
  // leaves half of it unexplained.
  const Case table[] = {
      {anchored("abc", "abc", {}), "ok"},
      {anchored("abc", "abd", {}), versions::kNotReproduced},
      {anchored("abc", "aXc", {x}), "ok"},
      {anchored("abc", "aXc", {{"", 1, 2, 1, 2, {}}}), versions::kInvalidAnchors},
      {anchored("abcd", "aXYd", {x, {"x", 2, 3, 2, 3, {}}}), versions::kInvalidAnchors},
      {anchored("abcd", "aXYd", {x, {"y", 2, 3, 2, 3, {}}}), "ok"},
      {anchored("abcd", "aXYd", {x, {"y", 1, 3, 1, 3, {}}}), versions::kInvalidAnchors},
      {anchored("abc", "abc", {{"e", 1, 1, 1, 1, {}}}), versions::kInvalidAnchors},
      {anchored("abc", "abc", {{"s", 1, 2, 1, 2, {}}}), versions::kInvalidAnchors},
      {anchored("abc", "aXc", {{"t", 1, 2, 1, 2, std::string(23, 'Z')}}), versions::kInvalidTime},
      {anchored("abc", "aXc", {{"t", 1, 2, 1, 2, std::string(25, 'Z')}}), versions::kInvalidTime},
      {anchored("abc", "aXc", {{"t", 1, 2, 1, 2, std::string(24, 'A')}}), versions::kInvalidTime},
      {anchored("abc", "aXc", {{"t", 1, 2, 1, 2, "é" + std::string(21, '0') + "Z"}}),
       versions::kInvalidTime},
      {anchored("abc", "aXc", {{"t", 1, 2, 1, 2, "2026-12-15T13:00:00.000Z"}}), "ok"},
      // An earlier failing check of the same anchor wins over its time.
      {anchored("abc", "abc", {{"t", 1, 2, 1, 2, "bad"}}), versions::kInvalidAnchors},
      {anchored("a😀c", "aXc", {{"p", 1, 3, 1, 2, {}}}), "ok"},
      {anchored("a😀c", "aXc", {{"p", 1, 2, 1, 2, {}}}), versions::kNotReproduced},
  };
  for (const auto& c : table) {
    // On a failure the encoded draft is printed to identify the row, as the rows have no names.
    EXPECT_EQ(outcome(c.draft), c.expect) << *versions::encode(c.draft);
  }
  // When a reviewed baseline is present the anchors are measured against it, so "ignored" plays no
  // part and "abc" to "aXc" passes.
  auto reviewed = anchored("ignored", "aXc", {x});
  reviewed.reviewed_baseline = "abc";
  EXPECT_EQ(outcome(reviewed), "ok");
}

// Covers what the parser takes as a record, apart from whether the draft is valid.
TEST(RevisionDraftRules, ReadingForms) {
  // The hash with its JSON quotes, ready to be spliced into the raw strings.
  const std::string h = "\"" + kHash + "\"";
  struct Case {
    std::string text;
    bool ok;
  };
  // An object may have its members in a different order and white space around it, but no unknown,
  // repeated or missing required member. An array gives the members by position: five are enough,
  // the two optional ones may follow, and an eighth is refused. A mode may also be written as an
  // object with a null value, and its case matters. 4294967296 is 2^32, one more than 32 unsigned
  // bits hold.
  const Case table[] = {
      {R"( {"mode":"suggest","version":1,"draft":"d","baseline":"b","baseHash":)" + h + "} ", true},
      {R"({"version":1,"mode":{"read":null},"baseline":"b","draft":"d","baseHash":)" + h +
           R"(,"reviewedBaseline":null,"revisionAnchors":null})",
       true},
      {R"([1,"live","b","d",)" + h + "]", true},
      {R"([1,"live","b","d",)" + h + ",\"r\"]", true},
      {R"([1,"live","b","d",)" + h + R"(,null,[["a",0,1,0,1]]])", true},
      {R"([1,"live","b","d",)" + h + ",null,[],null]", false},
      {R"([1,"live","b","d"])", false},
      {R"({"version":1,"mode":"live","baseline":"b","draft":"d"})", false},
      {R"({"version":1,"mode":"live","baseline":"b","draft":"d","baseHash":)" + h +
           R"(,"extra":1})",
       false},
      {R"({"version":1,"version":1,"mode":"live","baseline":"b","draft":"d","baseHash":)" + h + "}",
       false},
      {R"({"version":1,"mode":"Live","baseline":"b","draft":"d","baseHash":)" + h + "}", false},
      {R"({"version":-1,"mode":"live","baseline":"b","draft":"d","baseHash":)" + h + "}", false},
      {R"({"version":4294967296,"mode":"live","baseline":"b","draft":"d","baseHash":)" + h + "}",
       false},
      {R"({"version":1,"mode":"live","baseline":"b","draft":"d","baseHash":)" + h + "} x", false},
  };
  for (const auto& c : table) EXPECT_EQ(versions::parse(c.text).has_value(), c.ok) << c.text;
  // The wording is pinned as well, including which member is named when one is missing.
  auto missing = versions::parse(R"({"version":1,"mode":"live","baseline":"b","draft":"d"})");
  EXPECT_EQ(missing.error(), "missing field `baseHash`");
  auto short_array = versions::parse(R"([1,"live","b","d"])");
  // The message names the full count of seven although a list of five is read. The anchor below
  // behaves the same way: it names six although five are enough.
  EXPECT_EQ(short_array.error(), "invalid length 4, expected struct RevisionDraft with 7 elements");
  auto anchor = versions::parse(R"([1,"live","b","d",)" + h + R"(,null,[["a",0,1]]])");
  EXPECT_EQ(anchor.error(), "invalid length 3, expected struct RevisionAnchor with 6 elements");
}

// Members are destroyed in reverse order, so the store is closed before its directory object goes
// away.
struct Drafts : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  std::string id;
  std::string hash = content_hash(std::string_view("body"));

  // The note has to exist before its path is observed, because that is how the test gets the
  // identity that keys the draft.
  void SetUp() override {
    write_file(dir / "note.md", "body");
    store = std::move(*DocumentStore::open(dir.path()));
    const std::vector<std::string> paths{"note.md"};
    id = (*store->observe_paths(paths))[0].stable_id;
  }
  // A valid draft on top of the note's first content. It has no anchors, so the draft text may be
  // anything.
  versions::RevisionDraft snapshot(std::string text) const {
    versions::RevisionDraft d;
    d.mode = versions::DocumentMode::Suggest;
    d.baseline = "body";
    d.draft = std::move(text);
    d.base_hash = hash;
    return d;
  }
  // The draft is filed under the document's identity and not its path.
  std::string file() const { return dir / (".ostrel/editor/revisions/by-id/" + id + ".json"); }
};

// The token acts as a compare-and-swap: a write names the state it replaces, and no token means
// that no draft is expected to exist.
TEST_F(Drafts, TokensGuardEveryWrite) {
  auto none = store->read_revision_draft(id);
  // Two layers: the read succeeded, and the optional inside is empty because no draft is stored.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Naming a token when nothing is stored is a conflict too, not a first write.
  auto with_token = store->write_revision_draft(id, snapshot("x"), std::string(kHash));
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error().message(), versions::kTokenConflict);

  auto first = store->write_revision_draft(id, snapshot("one"), std::nullopt);
  ASSERT_TRUE(first) << first.error().to_json_text();
  // The token is the hash of the stored bytes, so it can be recomputed from the file at any time.
  EXPECT_EQ(first->token, content_hash(read_file(file())));
  EXPECT_EQ(read_file(file()), *versions::encode(snapshot("one")));
  // Drafts are readable and writable by the owner only, mode 0600, and their folder is 0700.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / ".ostrel/editor/revisions/by-id").permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto read = store->read_revision_draft(id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->token, first->token);
  EXPECT_EQ((*read)->state, snapshot("one"));

  // Once a draft exists, both a missing token and a wrong one must be refused, with the same
  // message and code.
  for (const std::optional<std::string>& stale :
       {std::optional<std::string>(), std::optional<std::string>(kHash)}) {
    auto refused = store->write_revision_draft(id, snapshot("lost"), stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), versions::kTokenConflict);
    EXPECT_EQ(refused.error().code(), StoreErrorCode::IdentityConflict);
  }
  // This succeeds with the token of the first write, which also shows that the refused writes left
  // the stored draft in place.
  auto second = store->write_revision_draft(id, snapshot("two"), first->token);
  ASSERT_TRUE(second);
  // Writing the same state again gives the same bytes and so the same token.
  auto same = store->write_revision_draft(id, snapshot("two"), second->token);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->token, second->token);
  // After several writes, no entry with ".revision-" in its name may be left beside the draft.
  for (const auto& name : names_in(dir / ".ostrel/editor/revisions/by-id")) {
    EXPECT_EQ(name.find(".revision-"), std::string::npos) << name;
  }

  // The document changed underneath: the draft stays readable, writes stop.
  write_file(dir / "note.md", "changed");
  // The token is current, so the refusal comes from the base hash, which no longer matches the
  // note.
  auto based = store->write_revision_draft(id, snapshot("three"), second->token);
  ASSERT_FALSE(based);
  EXPECT_EQ(based.error().message(), versions::kBaseChanged);
  EXPECT_TRUE(*store->read_revision_draft(id));
  // With the old content back the base hash fits again, which leaves the letter case as the only
  // difference in the next write.
  write_file(dir / "note.md", "body");
  auto upper = snapshot("three");
  // Skips the seven characters of "sha256:", so the prefix stays in lower case.
  std::string digits = hash.substr(7);
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.base_hash = "sha256:" + digits;
  auto cased = store->write_revision_draft(id, upper, second->token);
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().message(), versions::kBaseChanged);
}

// The bytes are put in place behind the store's back, and reading has to tell the kinds of damage
// apart by message and code.
TEST_F(Drafts, StoredFilesThatAreNotDrafts) {
  ASSERT_TRUE(store->write_revision_draft(id, snapshot("one"), std::nullopt));
  const std::string good = read_file(file());
  struct Case {
    std::string bytes;
    std::string_view message;
    StoreErrorCode code;
  };
  // The first row swaps the closing brace for one more member, so it is whole JSON that is still
  // not a draft. The last row is one byte over the budget and is reported as too large, not as bad
  // JSON.
  const Case table[] = {
      {good.substr(0, good.size() - 1) + ",\"extra\":1}", versions::kInvalidJson,
       StoreErrorCode::ConfigCorrupt},
      {"{\"version\":1}", versions::kInvalidJson, StoreErrorCode::ConfigCorrupt},
      {std::string(versions::kDraftBudget + 1, ' '), versions::kDraftOverBudget,
       StoreErrorCode::TooLarge},
  };
  for (const auto& c : table) {
    write_file(file(), c.bytes);
    auto read = store->read_revision_draft(id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().code(), c.code);
  }
  // Exactly at the budget the bytes are parsed (white space is allowed).
  write_file(file(), good + std::string(versions::kDraftBudget - good.size(), ' '));
  EXPECT_TRUE(store->read_revision_draft(id));

  fs::remove(file());
  // The link leads to a regular file inside the vault, and even so it is neither followed to a
  // draft nor taken for an absent one.
  fs::create_symlink(dir / "note.md", file());
  auto linked = store->read_revision_draft(id);
  EXPECT_FALSE(linked);  // an error, not a missing draft
  fs::remove(file());
  // Opening a pipe for reading normally blocks until a writer comes. There is none here, so the
  // read must return with the error and not hang.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto fifo = store->read_revision_draft(id);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), versions::kNotRegular);

  // A well-formed identity that the vault does not know gives NotFound.
  auto unknown = store->read_revision_draft("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), StoreErrorCode::NotFound);
  // Text that is not a UUID is refused while the path is being built, so "../x" cannot become part
  // of a file name.
  auto not_uuid = versions::path("../x");
  ASSERT_FALSE(not_uuid);
  EXPECT_EQ(not_uuid.error().message(), versions::kUnknownDocument);
}

// A draft and its receipt at rest, with every optional member and escapes
// in the texts; a text that is not UTF-8 has no encoding.
TEST(RevisionDraftText, DraftAndReceiptKeepTheirBytes) {
  // Encoding does not validate: "sha256:00" is too short for a valid draft and is still written as
  // it stands.
  versions::RevisionDraft d;
  d.mode = versions::DocumentMode::Suggest;
  d.baseline = "a\n\"b\"";
  d.draft = "a\tc 本";
  d.base_hash = "sha256:00";
  d.reviewed_baseline = "r\\";
  // The second anchor has no time, and the expected text leaves out createdAt for it where a null
  // could have stood.
  d.revision_anchors = std::vector<versions::RevisionAnchor>{
      {"x1", 2, 3, 2, 4, std::string("2025-01-01T00:00:00.000Z")}, {"x2", 5, 5, 6, 7, {}}};
  const std::string state =
      R"({"version":1,"mode":"suggest","baseline":"a\n\"b\"","draft":"a\tc 本",)"
      R"("baseHash":"sha256:00","reviewedBaseline":"r\\","revisionAnchors":[)"
      R"({"id":"x1","baseFrom":2,"baseTo":3,"from":2,"to":4,"createdAt":"2025-01-01T00:00:00.000Z"},)"
      R"({"id":"x2","baseFrom":5,"baseTo":5,"from":6,"to":7}]})";
  EXPECT_EQ(versions::encode(d), state);
  // The receipt wraps the very same state text, so the bytes of a draft do not depend on where it
  // is written.
  EXPECT_EQ((versions::RevisionDraftReceipt{d, "sha256:ff"}.to_json_text()),
            R"({"state":)" + state + R"(,"token":"sha256:ff"})");
  versions::RevisionDraft plain;
  plain.baseline = "b";
  plain.draft = "d";
  plain.base_hash = "h";
  // An empty list is written as [], while the absent reviewed baseline is left out. That keeps "no
  // anchors given" and "no changes" apart after a round trip.
  plain.revision_anchors = std::vector<versions::RevisionAnchor>{};
  EXPECT_EQ(versions::encode(plain),
            R"({"version":1,"mode":"live","baseline":"b","draft":"d","baseHash":"h",)"
            R"("revisionAnchors":[]})");
  // Pointers to members let one loop break the three required texts in turn, starting from a fresh
  // copy.
  for (auto bad : {&versions::RevisionDraft::baseline, &versions::RevisionDraft::draft,
                   &versions::RevisionDraft::base_hash}) {
    versions::RevisionDraft broken = d;
    // The byte ff does not occur in UTF-8 at all. The c3 further down is a lead byte whose second
    // byte is missing.
    broken.*bad = "\xff";
    EXPECT_FALSE(versions::encode(broken));
    // The receipt has to fail along with its state and must not print a partial one.
    EXPECT_FALSE((versions::RevisionDraftReceipt{broken, "t"}.to_json_text()));
  }
  versions::RevisionDraft odd_review = d;
  odd_review.reviewed_baseline = "\xc3";
  EXPECT_FALSE(versions::encode(odd_review));
  versions::RevisionDraft odd_anchor = d;
  (*odd_anchor.revision_anchors)[1].id = "\xff";
  EXPECT_FALSE(versions::encode(odd_anchor));
}

}  // namespace
}  // namespace ostrel::kb
