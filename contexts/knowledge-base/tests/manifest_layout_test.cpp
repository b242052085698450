// The manifest's one-entry encoding against the whole one: thousands of
// random edits of one entry and the revision, each spliced into the text of
// the edit before, must give the bytes of encoding the manifest whole, and
// the layout a whole encoding would give.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "contexts/knowledge-base/properties/manifest_layout.hpp"
#include "contexts/knowledge-base/properties/property_model.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::properties {
namespace {

using core::Json;

void expect_same_layout(const ManifestLayout& a, const ManifestLayout& b) {
  EXPECT_EQ(a.revision_begin, b.revision_begin);
  EXPECT_EQ(a.revision_end, b.revision_end);
  EXPECT_EQ(a.documents_begin, b.documents_begin);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    SCOPED_TRACE(a.entries[i].id);
    EXPECT_EQ(a.entries[i].id, b.entries[i].id);
    EXPECT_EQ(a.entries[i].begin, b.entries[i].begin);
    EXPECT_EQ(a.entries[i].end, b.entries[i].end);
  }
}

struct RandomEdits {
  std::mt19937_64 rng{20261226};

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }

  unsigned long long rising = 0xf0000000;

  // Identities spread over the whole key order: before every other, after
  // every other one so far, and anywhere between.
  std::string id() {
    char text[37];
    switch (below(8)) {
      case 0: return "00000000-0000-4000-8000-000000000000";
      case 1:
        std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-000000000000", ++rising);
        return text;
      default:
        std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx",
                      static_cast<unsigned long long>(below(0xf0000000)),
                      static_cast<unsigned long long>(below(4)));
        return text;
    }
  }

  // Texts that need escaping, and others of different lengths.
  std::string text() {
    static const std::vector<std::string> pieces = {"a",
                                                    "本机用户",
                                                    "\"quoted\"",
                                                    "back\\slash",
                                                    "line\nbreak",
                                                    std::string("\x01\x1f", 2),
                                                    "",
                                                    "emoji 🙂",
                                                    "</script>",
                                                    "},\"documents\":{"};
    std::string out;
    for (std::size_t n = below(4); n > 0; --n) out += pieces[below(pieces.size())];
    return out;
  }

  Json value() {
    switch (below(5)) {
      case 0: return text();
      case 1: return static_cast<std::uint64_t>(below(1'000'000));
      case 2: return Json::array({text(), text()});
      case 3:
        // Members out of key order, an object inside.
        return Json{{"z", text()}, {"a", Json{{"y", 1}, {"b", nullptr}}}};
      default: return nullptr;
    }
  }

  void change(PropertyDocument& d) {
    switch (below(6)) {
      case 0: d.values[text().empty() ? "title" : "k" + std::to_string(below(5))] = value(); break;
      case 1:
        if (!d.values.empty()) d.values.erase(d.values.begin());
        break;
      case 2:
        d.hidden.insert("h" + std::to_string(below(5)));
        d.order = {"tags", "title"};
        break;
      case 3:
        d.foreign_frontmatter["f" + std::to_string(below(3))] = value();
        d.summary_hidden = !d.summary_hidden;
        break;
      case 4: d.audit = {}; break;
      default: break;
    }
    // The stamp a touch writes, its length changing now and then.
    d.audit.updated_by = below(4) == 0 ? text() : std::string("本机用户");
    d.audit.updated_at = below(3) == 0 ? below(10) : 1'765'800'000'000ull + below(100'000);
  }

  // Raised as a change raises it, now and then across a power of ten, or
  // set anywhere (an edit keeps no rule for it).
  void revise(PropertyManifest& m) {
    switch (below(10)) {
      case 0: m.manifest_revision = 9; break;
      case 1: m.manifest_revision = 999'999'999; break;
      case 2: m.manifest_revision = below(3); break;
      default: ++m.manifest_revision;
    }
  }
};

TEST(ManifestLayout, OneEntryEncodingsEqualTheWholeEncodingOverManyRandomEdits) {
  RandomEdits random;
  PropertyManifest m = PropertyManifest::empty("vault");
  PropertyField field;
  field.id = field.key = "priority";
  field.label = "优先 \"级\"";
  field.kind = "select";
  field.layer = "custom";
  field.options = {"high", "low"};
  m.custom_definitions.push_back(field);
  m.type_profile_overrides["note"] = {"priority", "tags"};

  auto laid = encode_laid_out(m);
  ASSERT_TRUE(laid);
  ASSERT_EQ(laid->text, *encode_manifest(m));
  for (int i = 0; i < 3'000; ++i) {
    const std::string id =
        m.documents.empty() || random.below(3) == 0
            ? random.id()
            : std::next(m.documents.begin(),
                        static_cast<std::ptrdiff_t>(random.below(m.documents.size())))
                  ->first;
    random.change(m.entry(id));
    random.revise(m);
    SCOPED_TRACE("edit " + std::to_string(i) + " of " + id);
    auto spliced = encode_after_entry(laid->text, std::move(laid->layout), m, id);
    ASSERT_TRUE(spliced) << spliced.error();
    auto whole = encode_laid_out(m);
    ASSERT_TRUE(whole);
    ASSERT_EQ(spliced->text, whole->text);
    expect_same_layout(spliced->layout, whole->layout);
    if (HasFailure()) return;
    laid = std::move(spliced);
  }
  EXPECT_GT(m.documents.size(), 500u);
  auto decoded = decode_manifest(laid->text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, m);
}

TEST(ManifestLayout, AnEntryThatIsNotUtf8IsRefused) {
  PropertyManifest m = PropertyManifest::empty("vault");
  auto laid = encode_laid_out(m);
  ASSERT_TRUE(laid);
  const std::string id = "8d1f4c2a-3b5e-4f6a-9c7d-1e2f3a4b5c6d";
  m.entry(id).audit.updated_by = std::string("\xff\xfe", 2);
  EXPECT_FALSE(encode_after_entry(laid->text, laid->layout, m, id));
  EXPECT_FALSE(encode_after_entry(laid->text, laid->layout, m, "missing"));
}

}  // namespace
}  // namespace ostrel::kb::properties
