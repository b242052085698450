/*
 * Checks the rules that split a relative vault path into pieces and refuse those that leave the
 * vault or reach its private area. Tables of paths go through the splitter, the last-piece check
 * and the stricter admissible form, and their error codes, messages or JSON text are compared. The
 * private-area predicates are held against an answer worked out from the normalized text, then
 * pinned on literal paths. The last test resolves paths to targets on disk and checks which
 * refusal is reported when two apply.
 */
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contexts/knowledge-base/vault_fs/path_leaf.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
using Segments = std::vector<std::string>;

// The rows fix which of two codes a bad path gets: blank text or an embedded NUL is Internal,
// while a drive prefix, an outer or doubled slash, or a dot piece is PathEscape. Callers that
// branch on the code depend on this split.
TEST(PathGuardTest, SplitSegmentsRefusals) {
  const std::vector<std::pair<std::string, Code>> rows = {
      {"", Code::Internal},
      {"  ", Code::Internal},
      {std::string("a\0b", 3), Code::Internal},
      {"\xe2\x80\x83", Code::Internal},  // an em space alone
      {"C:x", Code::PathEscape},
      {"c:", Code::PathEscape},
      {"/a", Code::PathEscape},
      {"a/", Code::PathEscape},
      {"a//b", Code::PathEscape},
      {"./a", Code::PathEscape},
      {"a/./b", Code::PathEscape},
      {"a/../b", Code::PathEscape},
      {"..", Code::PathEscape},
  };
  for (const auto& [path, code] : rows) {
    auto result = split_segments(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().code(), code) << path;
    // The last piece alone is refused with the same error.
    auto leaf = checked_leaf(path);
    ASSERT_FALSE(leaf) << path;
    EXPECT_EQ(leaf.error().to_json_text(), result.error().to_json_text()) << path;
  }
  // The two codes also carry different fixed messages, so a path with ".." in it and an empty one
  // can be told apart by their text too.
  EXPECT_EQ(split_segments("a/../b").error().message(), kEscapesRoot);
  EXPECT_EQ(split_segments("").error().message(), kInvalidName);
}

// These characters must survive unchanged: a backslash does not separate pieces here, outer spaces
// are kept, and "1:x" is no drive prefix because a digit stands before the colon. The last-piece
// check must return the same final piece as the full split.
TEST(PathGuardTest, SplitSegmentsKeepsOrdinaryCharacters) {
  const std::vector<std::pair<std::string, Segments>> rows = {
      {"a\\b", {"a\\b"}}, {" a/b ", {" a", "b "}},          {"1:x", {"1:x"}},
      {"c", {"c"}},       {"a/b/c.md", {"a", "b", "c.md"}},
  };
  for (const auto& [path, segments] : rows) {
    auto result = split_segments(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(*result, segments) << path;
    auto leaf = checked_leaf(path);
    ASSERT_TRUE(leaf) << path;
    EXPECT_EQ(*leaf, segments.back()) << path;
  }
}

TEST(PathGuardTest, AdmissibleRelRefusesBackslashAndBlankSegments) {
  for (const char* path : {"a\\b", "a/ /b"}) {
    auto result = assert_admissible_rel(path);
    ASSERT_FALSE(result);
    // The error text is JSON, so the one backslash of the path comes back doubled, while "a/ /b"
    // needs no escaping.
    EXPECT_EQ(result.error().to_json_text(),
              std::string(R"({"code":"internal","message":"invalid or reserved name","path":")") +
                  (std::string(path) == "a\\b" ? "a\\\\b" : path) + "\"}");
  }
  EXPECT_EQ(*assert_admissible_rel("notes/a.md"), (Segments{"notes", "a.md"}));
  for (const char* name : {"", " ", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(validate_leaf_name(name, "x")) << name;
  }
  // The explicit length of 3 keeps the NUL and the "b" after it; a plain literal would end at "a"
  // and test an ordinary name.
  EXPECT_FALSE(validate_leaf_name(std::string("a\0b", 3), "x"));
  EXPECT_TRUE(validate_leaf_name("...", "x"));
}

// The private-area checks walk the pieces in place; they answer what the
// normalized text answers, for every spelling of a path.
TEST(PathGuardTest, PrivateAreaChecksAgreeWithThePolicyForm) {
  const auto private_by_text = [](std::string_view path) {
    const std::string p = normalize_for_policy(path);
    return p == ".ostrel" || p.starts_with(".ostrel/") || p == ".ostrel-properties.json";
  };
  const auto reserved_by_text = [](std::string_view path) {
    const std::string p = normalize_for_policy(path);
    for (std::string_view r : {".ostrel/objectref-registry.json",
                               ".ostrel/objectref-registry.json.bak", ".ostrel/object-identity"}) {
      // The slash after the prefix marks a piece boundary: "/object-identity/a" under ".ostrel" is
      // reserved, but "objectref-registry.jsonx" merely starts with a reserved name and is not.
      if (p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')) return true;
    }
    return false;
  };
  // Twelve heads are joined to twelve tails, so 144 paths are compared. The join can also form a
  // name: ".ostrel" plus "-properties.json" gives the private manifest, while ".ostrelx" with the
  // same tail is an ordinary file.
  const std::vector<std::string> heads = {"",          ".ostrel",  ".OSTREL",   "./.ostrel",
                                          "\\.ostrel", ".ostrelx", ".ostre",    "..",
                                          "notes",     ".",        ".Ostrel\\", "//.ostrel//"};
  const std::vector<std::string> tails = {"",
                                          "/",
                                          "/objectref-registry.json",
                                          "\\ObjectRef-Registry.JSON.bak",
                                          "/object-identity/a",
                                          "/./object-identity",
                                          "/objectref-registry.jsonx",
                                          "-properties.json",
                                          "-PROPERTIES.JSON/x",
                                          "-properties.json/.",
                                          "/../objectref-registry.json",
                                          "/a"};
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      const std::string path = head + tail;
      EXPECT_EQ(is_app_private(path), private_by_text(path)) << path;
      EXPECT_EQ(is_identity_reserved(path), reserved_by_text(path)) << path;
    }
  }
}

TEST(PathGuardTest, PolicyFormAndPrivateAreas) {
  // The policy form lowers case, turns backslashes into slashes and drops "." and empty pieces,
  // but it leaves ".." standing. It is text for comparison and does not resolve a path.
  EXPECT_EQ(normalize_for_policy("./.OSTREL\\Notes//x"), ".ostrel/notes/x");
  EXPECT_EQ(normalize_for_policy("./A/../B"), "a/../b");
  for (const char* p : {".ostrel", ".OSTREL/cache.json", "./.ostrel", ".ostrel-properties.json"}) {
    EXPECT_TRUE(is_app_private(p)) << p;
  }
  // Private names count only at the vault's root and as whole names, so the same name under
  // "notes", or one with a longer ending, stays public.
  for (const char* p : {"notes/.ostrel", "notes/.ostrel-properties.json", ".ostrelx",
                        ".ostrel-properties.json.tmp"}) {
    EXPECT_FALSE(is_app_private(p)) << p;
  }
  for (const char* p : {".ostrel/objectref-registry.json", ".Ostrel/ObjectRef-Registry.JSON.bak",
                        ".ostrel/object-identity/a", ".ostrel/object-identity"}) {
    EXPECT_TRUE(is_identity_reserved(p)) << p;
  }
  for (const char* p :
       {".ostrel/objectref-registry.json.tmp", ".ostrel/object-identityx", ".ostrel"}) {
    EXPECT_FALSE(is_identity_reserved(p)) << p;
  }
}

TEST(PathGuardTest, ResolveAndPublicTargets) {
  EXPECT_EQ(*resolve_rel_target("/v", "a/b.md"), "/v/a/b.md");
  EXPECT_EQ(resolve_rel_target("/v", ".ostrel/x").error().message(), kAppPrivate);
  EXPECT_EQ(resolve_rel_target("/v", ".ostrel/objectref-registry.json").error().message(),
            kIdentityReserved);
  EXPECT_EQ(resolve_rel_target("/v", "../x").error().code(), Code::PathEscape);

  // One private entry refuses the whole list, and the error carries that entry's path, not the
  // first one's. In the next check "/.ostrel" is reported as ".ostrel", without its leading slash.
  auto refusal = assert_public_target({"notes/a.md", ".ostrel/x"});
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().code(), Code::Protected);
  EXPECT_EQ(refusal.error().path(), std::optional<std::string>(".ostrel/x"));
  EXPECT_EQ(assert_public_target({"/.ostrel"}).error().path(),
            std::optional<std::string>(".ostrel"));
  // The identity test decides the message where both hold.
  EXPECT_EQ(assert_public_target({".ostrel/object-identity/x"}).error().message(),
            kIdentityReserved);
  EXPECT_TRUE(assert_public_target({"a", "b", "c"}));
}

}  // namespace
}  // namespace ostrel::kb
