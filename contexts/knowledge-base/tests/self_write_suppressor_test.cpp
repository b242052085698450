#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"

#include <gtest/gtest.h>

namespace ostrel::kb {
namespace {

using Kind = StructureKind;

struct FakeClock {
  std::uint64_t now = 1'000'000;
  SelfWriteSuppressor::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SelfWriteSuppressorTest, ContentTokensAbsorbOneMatchingChangeWithinTheirLifetime) {
  FakeClock clock;
  SelfWriteSuppressor s(clock.fn());
  const std::uint64_t t0 = clock.now;
  s.register_content("a.md", "sha256:aa");
  EXPECT_FALSE(s.consume_content_if_match("a.md", "sha256:ab", t0));
  EXPECT_FALSE(s.consume_content_if_match("b.md", "sha256:aa", t0));
  EXPECT_FALSE(s.consume_structure_if_match("a.md", Kind::Rename, t0));
  EXPECT_TRUE(s.consume_content_if_match("a.md", "sha256:aa", t0 + 800));
  EXPECT_FALSE(s.consume_content_if_match("a.md", "sha256:aa", t0 + 800));

  s.register_content("a.md", "sha256:aa");
  EXPECT_FALSE(s.consume_content_if_match("a.md", "sha256:aa", t0 + 801));
  EXPECT_EQ(s.token_count(), 0u);

  // Two saves of the same bytes: two tokens, two changes absorbed, a third reported.
  s.register_content("a.md", "sha256:aa");
  s.register_content("a.md", "sha256:aa");
  EXPECT_TRUE(s.consume_content_if_match("a.md", "sha256:aa", t0));
  EXPECT_TRUE(s.consume_content_if_match("a.md", "sha256:aa", t0));
  EXPECT_FALSE(s.consume_content_if_match("a.md", "sha256:aa", t0));

  // A token stamped after the consumer's reading has age 0.
  clock.now = t0 + 5000;
  s.register_content("late.md", "h");
  EXPECT_TRUE(s.consume_content_if_match("late.md", "h", t0));
}

TEST(SelfWriteSuppressorTest, StructureTokensCoverTheirSubtreeOncePerPath) {
  FakeClock clock;
  SelfWriteSuppressor s(clock.fn());
  const std::uint64_t now = clock.now;
  s.register_structure({"notes"}, Kind::Rename);
  EXPECT_TRUE(s.consume_structure_if_match("notes", Kind::Rename, now));
  EXPECT_TRUE(s.consume_structure_if_match("notes/a/b.md", Kind::Rename, now));
  EXPECT_FALSE(s.consume_structure_if_match("notes-old/x.md", Kind::Rename, now));
  EXPECT_FALSE(s.consume_structure_if_match("notes/a/b.md", Kind::Rename, now));
  EXPECT_FALSE(s.consume_structure_if_match("notes", Kind::Move, now));

  s.register_structure({"x"}, Kind::CreateFolder);
  EXPECT_FALSE(s.consume_structure_if_match("x/y", Kind::CreateFolder, now));
  EXPECT_TRUE(s.consume_structure_if_match("x", Kind::CreateFolder, now));
  EXPECT_FALSE(s.consume_structure_if_match("x", Kind::CreateFolder, now));

  // A second token takes over a path the first has already absorbed.
  s.register_structure({"m", "m"}, Kind::Move);
  EXPECT_TRUE(s.consume_structure_if_match("m/a", Kind::Move, now));
  EXPECT_TRUE(s.consume_structure_if_match("m/a", Kind::Move, now));
  EXPECT_FALSE(s.consume_structure_if_match("m/a", Kind::Move, now));
}

TEST(SelfWriteSuppressorTest, CapacityAndCancellation) {
  FakeClock clock;
  SelfWriteSuppressor s(clock.fn());
  for (std::size_t i = 0; i < kSuppressTokenCapacity; ++i)
    s.register_content("p" + std::to_string(i), "h");
  s.register_content("newest", "h");
  EXPECT_EQ(s.token_count(), kSuppressTokenCapacity);
  EXPECT_FALSE(s.consume_content_if_match("p0", "h", clock.now));
  EXPECT_TRUE(s.consume_content_if_match("p1", "h", clock.now));

  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("d" + std::to_string(i));
  const auto ids = s.register_structure(ten, Kind::Remove);
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(s.token_count(), kSuppressTokenCapacity);
  EXPECT_TRUE(s.consume_content_if_match("newest", "h", clock.now));

  const auto others = s.register_structure({"keep"}, Kind::Remove);
  s.cancel_structure({ids[0], ids[9], 999'999});
  EXPECT_FALSE(s.consume_structure_if_match("d0", Kind::Remove, clock.now));
  EXPECT_FALSE(s.consume_structure_if_match("d9", Kind::Remove, clock.now));
  EXPECT_TRUE(s.consume_structure_if_match("d5", Kind::Remove, clock.now));
  EXPECT_TRUE(s.consume_structure_if_match("keep/x", Kind::Remove, clock.now));
  EXPECT_TRUE(s.consume_content_if_match("p100", "h", clock.now));
  EXPECT_EQ(others.size(), 1u);
  EXPECT_TRUE(s.register_structure({}, Kind::Remove).empty());
}

TEST(SelfWriteSuppressorTest, AStructureTokenLeavesAfterItsLastPath) {
  FakeClock clock;
  SelfWriteSuppressor s(clock.fn());
  s.register_structure({"big"}, Kind::Duplicate);
  for (std::size_t i = 0; i < kSuppressPathsPerToken; ++i) {
    ASSERT_TRUE(
        s.consume_structure_if_match("big/" + std::to_string(i), Kind::Duplicate, clock.now));
  }
  EXPECT_EQ(s.token_count(), 0u);
}

TEST(SelfWriteSuppressorTest, DefaultClockIsMonotonic) {
  SelfWriteSuppressor s;
  const std::uint64_t before = s.now();
  s.register_content("a", "h");
  EXPECT_GE(s.now(), before);
  EXPECT_TRUE(s.consume_content_if_match("a", "h", s.now()));
}

}  // namespace
}  // namespace ostrel::kb
