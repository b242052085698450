// The claim of an older generation's registry file: which files are claimed,
// which entries and aliases are kept, and which contradictions refuse it all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"

namespace ostrel::kb::identity {
namespace {

// Builds registry texts from string pieces, hands them to IdentityRegistry::claim_from_bytes and
// compares a short summary of the result with the expected one. Texts nest: alias() goes into
// entry(), and entry() into legacy(). claim() makes the summary and also checks what must hold for
// every accepted text, whatever the row is about. Two further tests compare separate claims of the
// same bytes and offer a registry in the current format.
constexpr std::string_view kIdA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kIdB = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
// Differs from kIdA only in the first digit of the third group, the version digit: 1 here, 4
// there.
constexpr std::string_view kIdNotV4 = "11111111-2222-1333-8444-555555555555";

// Adds quotes but escapes nothing, so the text must hold no quote, backslash or control character.
std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The defaults for evidence and digest are non-empty, so a row can empty one of them and leave the
// rest valid. To be kept, an alias must name the identity of the entry that holds it as canonical.
std::string alias(std::string_view file_id, std::string_view canonical,
                  std::string_view evidence = "ev", std::string_view digest = "dg") {
  return R"({"source":{"fileId":)" + q(file_id) + R"(,"sourceDigest":)" + q(digest) +
         R"(},"evidenceRef":)" + q(evidence) + R"(,"canonicalFileId":)" + q(canonical) + "}";
}

// The aliases are finished JSON texts and go in unquoted, which lets a row pass "1" as a malformed
// one. With no aliases the member is left out altogether, not written as an empty array.
std::string entry(std::string_view id, std::string_view path, std::string_view lifecycle = "active",
                  std::vector<std::string> aliases = {}) {
  std::string out = R"({"canonicalFileId":)" + q(id) + R"(,"exactPath":)" + q(path) +
                    R"(,"lifecycle":)" + q(lifecycle);
  if (!aliases.empty()) {
    out += R"(,"aliases":[)";
    for (std::size_t i = 0; i < aliases.size(); ++i) out += (i ? "," : "") + aliases[i];
    out += "]";
  }
  return out + "}";
}

// Revision and entries go in as raw JSON, so a caller can pass "\"2\"" for a string, "2.0" for a
// fraction, or "7" and "null" as entries that are not objects.
std::string legacy(std::vector<std::string> entries, std::string_view revision = "2") {
  std::string out = R"({"schemaRevision":)" + std::string(revision) + R"(,"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// "none", or the claimed paths and aliases as "path=id;...|alias>target;...".
std::string claim(const std::string& bytes) {
  auto registry = IdentityRegistry::claim_from_bytes(bytes);
  // "none" means the whole text was refused. A claim that succeeds but keeps nothing gives "|"
  // instead, and the table relies on that difference.
  if (!registry) return "none";
  // The claim keeps the source bytes unchanged, is not dirty, and starts at revision 0, as does
  // each entry below.
  EXPECT_EQ(registry->legacy_bytes(), bytes);
  EXPECT_FALSE(registry->dirty());
  EXPECT_EQ(registry->file().revision, 0u);
  std::string out;
  for (const auto& [path, e] : registry->file().entries) {
    EXPECT_EQ(e.revision, 0u);
    EXPECT_FALSE(e.object_type);
    // Two characters tell kIdA (11) from kIdB (aa), but kIdNotV4 also starts with 11, so only the
    // path shows which of those entries was kept.
    out += path + "=" + e.stable_id.substr(0, 2) + ";";
  }
  out += "|";
  // Aliases come out in name order, not input order: the row that lists ref-1 before the long run
  // of f expects the f name first.
  for (const auto& [a, target] : registry->file().reference_aliases)
    out += a + ">" + target.substr(0, 2) + ";";
  // What a claim yields reads back as schema 2 after the flush.
  EXPECT_TRUE(IdentityRegistry::from_bytes(*registry->pretty_bytes())) << out;
  return out;
}

TEST(LegacyClaim, Table) {
  // One character past the longest alias id that is kept; max_id below sits exactly on the limit.
  const std::string long_id(257, 'f');
  const std::string max_id(256, 'f');
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  // Unusable items are dropped and the rest is claimed, while contradictions among kept items
  // refuse everything: two active entries for a.md give "none", but if one is "gone" the other
  // stands. A repeated member is refused at the top level, yet inside an entry the later value
  // wins. In the row where an alias equals another claimed identity, that identity belongs to a
  // later entry, so checking only the entries already read would miss it.
  const std::vector<Case> cases = {
      {"empty entries", legacy({}), "|"},
      {"revision 1", legacy({}, "1"), "none"},
      {"revision 3", legacy({}, "3"), "none"},
      {"revision as text", legacy({}, "\"2\""), "none"},
      {"revision 2.0", legacy({}, "2.0"), "none"},
      {"revision negative", legacy({}, "-2"), "none"},
      {"trailing text", legacy({}) + " x", "none"},
      {"trailing white space", legacy({}) + " \n", "|"},
      {"not json", "{", "none"},
      {"missing entries", R"({"schemaRevision":2})", "none"},
      {"entries not an array", R"({"schemaRevision":2,"entries":{}})", "none"},
      {"repeated member", R"({"schemaRevision":2,"schemaRevision":2,"entries":[]})", "none"},
      {"repeated key inside an entry counts the later",
       R"({"schemaRevision":2,"entries":[{"exactPath":"x.md","exactPath":"a.md","canonicalFileId":")" +
           std::string(kIdA) + R"(","lifecycle":"active"}]})",
       "a.md=11;|"},
      {"unknown member ignored", R"({"schemaRevision":2,"entries":[],"other":1})", "|"},
      {"array form", R"([2,[)" + entry(kIdA, "a.md") + "]]", "a.md=11;|"},
      {"array form too long", R"([2,[],3])", "none"},
      {"array form too short", R"([2])", "none"},
      {"inactive entries left out",
       legacy({entry(kIdA, "a.md"), entry(kIdB, "b.md", "retired"), entry(kIdB, "c.md", "Active")}),
       "a.md=11;|"},
      {"not version 4 left out", legacy({entry(kIdNotV4, "a.md"), entry(kIdB, "b.md")}),
       "b.md=aa;|"},
      {"app-private path left out", legacy({entry(kIdA, ".ostrel/x.md"), entry(kIdB, "b.md")}),
       "b.md=aa;|"},
      {"reserved path left out", legacy({entry(kIdA, ".ostrel/objectref-registry.json")}), "|"},
      {"element not an object skipped", legacy({"7", "null", entry(kIdA, "a.md")}), "a.md=11;|"},
      {"upper-case id kept as written",
       legacy({entry("AAAAAAAA-BBBB-4CCC-9DDD-EEEEEEEEEEEE", "a.md")}), "a.md=AA;|"},
      {"same path twice", legacy({entry(kIdA, "a.md"), entry(kIdB, "a.md")}), "none"},
      {"inactive duplicate path does not count",
       legacy({entry(kIdA, "a.md"), entry(kIdB, "a.md", "gone")}), "a.md=11;|"},
      {"same identity twice", legacy({entry(kIdA, "a.md"), entry(kIdA, "b.md")}), "none"},
      {"aliases kept",
       legacy({entry(kIdA, "a.md", "active", {alias("ref-1", kIdA), alias(max_id, kIdA)})}),
       "a.md=11;|" + max_id + ">11;ref-1>11;"},
      {"alias too long left out", legacy({entry(kIdA, "a.md", "active", {alias(long_id, kIdA)})}),
       "a.md=11;|"},
      {"alias empty evidence left out",
       legacy({entry(kIdA, "a.md", "active", {alias("r", kIdA, "")})}), "a.md=11;|"},
      {"alias empty digest left out",
       legacy({entry(kIdA, "a.md", "active", {alias("r", kIdA, "e", "")})}), "a.md=11;|"},
      {"alias empty file id left out", legacy({entry(kIdA, "a.md", "active", {alias("", kIdA)})}),
       "a.md=11;|"},
      {"alias of another identity left out",
       legacy({entry(kIdA, "a.md", "active", {alias("r", kIdB)})}), "a.md=11;|"},
      {"alias not an object left out", legacy({entry(kIdA, "a.md", "active", {"1"})}), "a.md=11;|"},
      {"same alias in two entries",
       legacy({entry(kIdA, "a.md", "active", {alias("r", kIdA)}),
               entry(kIdB, "b.md", "active", {alias("r", kIdB)})}),
       "none"},
      {"same alias twice in one entry",
       legacy({entry(kIdA, "a.md", "active", {alias("r", kIdA), alias("r", kIdA)})}), "none"},
      {"alias equal to its own identity",
       legacy({entry(kIdA, "a.md", "active", {alias(kIdA, kIdA)})}),
       "a.md=11;|" + std::string(kIdA) + ">11;"},
      {"alias equal to another claimed identity",
       legacy({entry(kIdA, "a.md", "active", {alias(kIdB, kIdA)}), entry(kIdB, "b.md")}), "none"},
      {"alias on a skipped entry is not carried",
       legacy({entry(kIdA, "a.md", "retired", {alias("r", kIdA)})}), "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(claim(c.bytes), c.outcome) << c.name;
}

TEST(LegacyClaim, FreshInstanceEveryTimeSameDocumentIdentities) {
  const std::string bytes = legacy({entry(kIdA, "a.md")});
  auto first = IdentityRegistry::claim_from_bytes(bytes);
  auto second = IdentityRegistry::claim_from_bytes(bytes);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_uuid_v4_text(first->file().vault_instance_id));
  // The vault instance id is made anew by each claim, while the entries come from the bytes alone
  // and so compare equal.
  EXPECT_NE(first->file().vault_instance_id, second->file().vault_instance_id);
  EXPECT_EQ(first->file().entries, second->file().entries);
}

TEST(LegacyClaim, CurrentRegistryFilesAreNotClaimed) {
  auto current = *IdentityRegistry::empty();
  ASSERT_TRUE(current.assign("a.md", std::nullopt));
  // The claim must refuse this text even though it holds a valid entry. claim() above checks the
  // other direction, that a claimed registry's output is read by from_bytes.
  EXPECT_FALSE(IdentityRegistry::claim_from_bytes(*current.pretty_bytes()));
}

}  // namespace
}  // namespace ostrel::kb::identity
