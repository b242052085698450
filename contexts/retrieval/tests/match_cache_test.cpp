// The match cache on its own: lower-cased forms, the byte budget, and
// forgetting by relPath.
#include "contexts/retrieval/match_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "contexts/retrieval/document_match.hpp"

namespace ostrel::retrieval {
namespace {

TEST(MatchCache, LowerCasedFormsBudgetAndForgetting) {
  auto text = match_text_of(IndexedDocument{"id-1", "Notes/ΣΟΦΙΑ/Plan.md", "Plan.md", "ÜBER Σ"});
  EXPECT_EQ(text.lowered_name, "plan.md");
  // Character by character: a capital sigma is always the ordinary small one.
  EXPECT_EQ(text.lowered_parent, "notes/σοφια");
  EXPECT_EQ(text.lowered_body, "über σ");
  // As a whole string: the sigma ending a word takes its final form.
  EXPECT_EQ(text.sort_key, "notes/σοφια/plan.md");

  auto one = match_text_of(IndexedDocument{"s", "a.md", "a.md", std::string(1000, 'x')});
  MatchCache cache(2 * (sizeof(MatchText) + 1100));
  ASSERT_TRUE(cache.fits(one));
  const MatchText* kept = cache.insert(1, MatchText(one));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(cache.find(1), kept);
  EXPECT_EQ(cache.insert(1, MatchText(one)), kept);
  auto other = match_text_of(IndexedDocument{"t", "b.md", "b.md", std::string(1000, 'y')});
  ASSERT_TRUE(cache.fits(other));
  ASSERT_NE(cache.insert(2, MatchText(other)), nullptr);
  MatchText third = match_text_of(IndexedDocument{"u", "c.md", "c.md", std::string(1000, 'z')});
  EXPECT_FALSE(cache.fits(third));
  EXPECT_EQ(cache.size(), 2u);

  std::uint64_t before = cache.bytes();
  cache.forget_rel_path("a.md");
  EXPECT_EQ(cache.find(1), nullptr);
  EXPECT_NE(cache.find(2), nullptr);
  EXPECT_LT(cache.bytes(), before);
  ASSERT_TRUE(cache.fits(third));
  EXPECT_EQ(cache.insert(3, std::move(third))->stable_id, "u");
  cache.forget_rel_path("missing.md");
  EXPECT_EQ(cache.size(), 2u);
}

// Ids far from the engine's usual range, shared stableIds and the overflow
// mark, which a forgotten entry clears.
// Every field of two texts, the kept hash of the stableId among them.
void expect_same_text(const MatchText& got, const MatchText& want) {
  EXPECT_EQ(got.stable_id, want.stable_id);
  EXPECT_EQ(got.rel_path, want.rel_path);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.sort_key, want.sort_key);
  EXPECT_EQ(got.lowered_name, want.lowered_name);
  EXPECT_EQ(got.lowered_parent, want.lowered_parent);
  EXPECT_EQ(got.lowered_body, want.lowered_body);
  EXPECT_EQ(got.stable_id_hash, want.stable_id_hash);
}

// A moved document's text, made from the text it had, equals the one made
// from the whole document at its new path: whole-string and per-character
// lower-casing (a final sigma, a dotted capital I), the root, deep folders.
TEST(MatchCache, AMovedTextEqualsTheTextOfTheMovedDocument) {
  struct Move {
    const char* from;
    const char* to;
  };
  const Move moves[] = {
      {"a.md", "b.md"},
      {"Notes/Plan.md", "Plan.md"},
      {"Plan.md", "Deep/er/ΣΟΦΙΑΣ/Plan ΑΣ.md"},
      {"İstanbul/Trip.md", "İSTANBUL/TRİP.md"},
      {"x/Ünïcode 名前.md", "y/z/Ünïcode 名前 renamed.md"},
  };
  const std::string body = "Body ÜBER Σ and İ";
  for (const auto& move : moves) {
    SCOPED_TRACE(move.to);
    auto before =
        match_text_of(IndexedDocument{"id-7", move.from, std::string(name_of(move.from)), body});
    auto want =
        match_text_of(IndexedDocument{"id-7", move.to, std::string(name_of(move.to)), body});
    expect_same_text(moved_match_text(before, move.to), want);
  }
}

TEST(MatchCache, SparseIdsSharedStableIdsAndOverflow) {
  MatchCache cache;
  auto text = [](std::string stable_id, std::string rel) {
    return match_text_of(IndexedDocument{std::move(stable_id), rel, rel, "body"});
  };
  const DocId far = DocId{1} << 40;
  cache.insert(-3, text("a", "a.md"));
  cache.insert(far, text("b", "b.md"));
  cache.insert(7, text("a", "c.md"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(-3)->rel_path, "a.md");
  EXPECT_EQ(cache.find(far)->rel_path, "b.md");
  EXPECT_EQ(cache.find(8), nullptr);
  EXPECT_EQ(cache.shared_stable_ids(), 1u);
  std::vector<DocId> seen;
  cache.each([&](DocId id, const MatchText&) { seen.push_back(id); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], 7);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<DocId>{-3, 7, far}));
  EXPECT_EQ(text("a", "x.md").stable_id_hash, text("a", "y.md").stable_id_hash);

  cache.set_overflowed();
  cache.forget_rel_path("c.md");
  EXPECT_FALSE(cache.overflowed());
  EXPECT_EQ(cache.shared_stable_ids(), 0u);
  cache.forget_rel_path("a.md");
  cache.forget_rel_path("b.md");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// A stableId is still counted right after the entry it was first counted
// for is forgotten and its bytes are used again.
TEST(MatchCache, AStableIdOutlivesTheEntryItWasFirstCountedFor) {
  MatchCache cache;
  const std::string id(200, 's');
  auto text = [&](std::string rel) {
    return match_text_of(IndexedDocument{id, rel, rel, std::string(300, 'b')});
  };
  cache.insert(1, text("a.md"));
  cache.insert(2, text("c.md"));
  EXPECT_EQ(cache.shared_stable_ids(), 1u);
  cache.forget_rel_path("a.md");
  EXPECT_EQ(cache.shared_stable_ids(), 0u);
  // Entries of other ids of the same size take the freed bytes.
  for (int i = 0; i < 8; ++i) {
    cache.insert(10 + i, match_text_of(IndexedDocument{std::string(200, static_cast<char>('t' + i)),
                                                       "o.md", "o.md", std::string(300, 'b')}));
  }
  cache.insert(3, text("d.md"));
  EXPECT_EQ(cache.shared_stable_ids(), 1u);
  cache.forget_rel_path("c.md");
  EXPECT_EQ(cache.shared_stable_ids(), 0u);
  cache.insert(4, text("e.md"));
  EXPECT_EQ(cache.shared_stable_ids(), 1u);
}

// A reserved cache keeps its entries in room made at once, and past it on
// their own: whichever holds an entry, each is found with its own texts,
// forgetting one leaves the others, and its id takes another text.
TEST(MatchCache, ReservedRoomAndEntriesBeyondItAnswerAlike) {
  struct Case {
    std::vector<std::size_t> reserves;
    int entries;
  };
  auto text = [](int i) {
    const std::string rel = "n" + std::to_string(i) + ".md";
    return match_text_of(
        IndexedDocument{"id-" + std::to_string(i), rel, rel, std::string(40 + i, 'A' + i % 26)});
  };
  auto holds = [&](const MatchText* kept, int i) {
    const MatchText want = text(i);
    return kept && kept->stable_id == want.stable_id && kept->rel_path == want.rel_path &&
           kept->lowered_body == want.lowered_body && kept->sort_key == want.sort_key;
  };
  for (const Case& c : {Case{{}, 12}, Case{{12}, 12}, Case{{5}, 12}, Case{{40}, 12},
                        Case{{3, 4}, 12}, Case{{0}, 6}}) {
    MatchCache cache;
    int made = 0;
    for (std::size_t reserve : c.reserves) {
      cache.reserve(reserve);
      // Half of what the room holds, so a later room follows an unfilled one.
      for (std::size_t k = 0; k < (reserve + 1) / 2 && made < c.entries; ++k, ++made) {
        ASSERT_TRUE(holds(cache.insert(made, text(made)), made));
      }
    }
    for (; made < c.entries; ++made) ASSERT_TRUE(holds(cache.insert(made, text(made)), made));
    std::uint64_t bytes = 0;
    for (int i = 0; i < c.entries; ++i) {
      ASSERT_TRUE(holds(cache.find(i), i)) << i;
      bytes += MatchCache::footprint(text(i));
    }
    EXPECT_EQ(cache.bytes(), bytes);
    // Forget every third, then give each forgotten id the text of another.
    for (int i = 0; i < c.entries; i += 3) cache.forget_rel_path(text(i).rel_path);
    for (int i = 0; i < c.entries; ++i) {
      if (i % 3 == 0) {
        EXPECT_EQ(cache.find(i), nullptr) << i;
      } else {
        EXPECT_TRUE(holds(cache.find(i), i)) << i;
      }
    }
    for (int i = 0; i < c.entries; i += 3) {
      ASSERT_TRUE(holds(cache.insert(i, text(i + 100)), i + 100));
    }
    std::vector<DocId> seen;
    cache.each([&](DocId id, const MatchText& kept) {
      seen.push_back(id);
      EXPECT_TRUE(holds(&kept, id % 3 == 0 ? static_cast<int>(id) + 100 : static_cast<int>(id)));
    });
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.entries));
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(c.entries));
  }
}

}  // namespace
}  // namespace ostrel::retrieval
