/*
 * Checks the register of tokens by which a program recognises change reports caused by its own
 * writes. Registering leaves a token stamped from the injected clock; a later consume with a
 * matching path and content hash or structure kind returns true and uses the token up by the rules
 * of its kind. Tests with small numbers fix the lifetime, subtree, capacity and cancellation
 * rules. A larger one runs random operations against both the suppressor and a simple list model,
 * and requires equal answers, ids and token counts.
 */
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <variant>

namespace ostrel::kb {
namespace {

using Kind = StructureKind;

// The returned function reads this object through its address, so the clock has to outlive the
// suppressor and must not be moved; the tests declare it first.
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
  // A wrong hash, path or token type returns false and leaves the token in place, as the
  // successful consume below shows.
  EXPECT_FALSE(s.consume_content_if_match("a.md", "sha256:ab", t0));
  EXPECT_FALSE(s.consume_content_if_match("b.md", "sha256:aa", t0));
  EXPECT_FALSE(s.consume_structure_if_match("a.md", Kind::Rename, t0));
  // The lifetime includes its end: age 800 still matches, while age 801 below does not and the
  // expired token is removed by that same consume.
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
  // The stamp is t0 + 5000 and the reading t0. Subtracting these unsigned values would wrap to a
  // huge age, so the age has to be clamped to 0.
  EXPECT_TRUE(s.consume_content_if_match("late.md", "h", t0));
}

TEST(SelfWriteSuppressorTest, StructureTokensCoverTheirSubtreeOncePerPath) {
  FakeClock clock;
  SelfWriteSuppressor s(clock.fn());
  const std::uint64_t now = clock.now;
  s.register_structure({"notes"}, Kind::Rename);
  EXPECT_TRUE(s.consume_structure_if_match("notes", Kind::Rename, now));
  EXPECT_TRUE(s.consume_structure_if_match("notes/a/b.md", Kind::Rename, now));
  // Subtree means the path itself or the path followed by a slash; a shared text prefix is not
  // enough.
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
  // Consuming p1 left capacity minus one tokens; ten more make nine too many, so p2 to p10 were
  // dropped and newest survived.
  EXPECT_EQ(s.token_count(), kSuppressTokenCapacity);
  EXPECT_TRUE(s.consume_content_if_match("newest", "h", clock.now));

  const auto others = s.register_structure({"keep"}, Kind::Remove);
  // An id that was not issued is ignored. d5 and the token of the separate registration stay
  // usable.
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
  // Distinct paths fill the token's record of absorbed paths; with the last one it is full and the
  // token is removed, although its lifetime has not ended.
  for (std::size_t i = 0; i < kSuppressPathsPerToken; ++i) {
    ASSERT_TRUE(
        s.consume_structure_if_match("big/" + std::to_string(i), Kind::Duplicate, clock.now));
  }
  EXPECT_EQ(s.token_count(), 0u);
}

// The tokens as a plain list, every expired one dropped by a full pass at
// each registration and consume: what the suppressor must answer.
class ReferenceSuppressor {
 public:
  // Ids come from one counter shared by content and structure tokens, starting at 1. Trimming
  // follows the whole batch and cuts from the front, where the oldest registrations are.
  std::vector<std::uint64_t> add(std::uint64_t stamp, const std::vector<std::string>& paths,
                                 std::variant<std::string, Kind> target) {
    prune(stamp);
    std::vector<std::uint64_t> ids;
    for (const auto& path : paths) {
      tokens_.push_back(SuppressToken{stamp, path, {}, target, ++next_});
      ids.push_back(next_);
    }
    if (tokens_.size() > kSuppressTokenCapacity)
      tokens_.erase(tokens_.begin(), tokens_.end() - kSuppressTokenCapacity);
    return ids;
  }
  void cancel(const std::vector<std::uint64_t>& ids) {
    std::erase_if(
        tokens_, [&](const SuppressToken& t) { return std::ranges::find(ids, t.id) != ids.end(); });
  }
  bool consume_content(const std::string& path, const std::string& hash, std::uint64_t now) {
    prune(now);
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
      const auto* h = std::get_if<std::string>(&it->target);
      if (h && it->path == path && *h == hash) {
        tokens_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool consume_structure(const std::string& path, Kind kind, std::uint64_t now) {
    prune(now);
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
      const auto* k = std::get_if<Kind>(&it->target);
      if (!k || *k != kind) continue;
      if (kind == Kind::CreateFolder) {
        if (it->path != path) continue;
        tokens_.erase(it);
        return true;
      }
      const bool covered = path == it->path || (path.starts_with(it->path + "/"));
      // A token that already absorbed this path is passed over, which lets a later token for the
      // same subtree take it.
      if (!covered || std::ranges::find(it->matched, path) != it->matched.end()) continue;
      it->matched.push_back(path);
      return true;
    }
    return false;
  }
  std::size_t size() const { return tokens_.size(); }

 private:
  // Goes through the whole list rather than stopping at the first live token, since stamps are not
  // in order once the clock has gone back.
  void prune(std::uint64_t now) {
    std::erase_if(tokens_, [&](const SuppressToken& t) {
      return (now > t.registered_ms ? now - t.registered_ms : 0) > kSuppressTokenLifetimeMs;
    });
  }
  std::vector<SuppressToken> tokens_;
  std::uint64_t next_ = 0;
};

// Registrations, cancellations and consumes at random, on a clock that
// mostly moves on and now and then goes back (a test's clock may; the
// watcher's reading of it lags), each answer compared with the reference.
TEST(SelfWriteSuppressorTest, AnswersAsAPlainListOverManyRandomOperations) {
  for (const bool steps_back : {false, true}) {
    SCOPED_TRACE(steps_back);
    std::mt19937_64 random(steps_back ? 7 : 11);
    FakeClock clock;
    SelfWriteSuppressor s(clock.fn());
    ReferenceSuppressor reference;
    // Chosen to meet the edges: nested paths, and ab, which begins with a but is outside it. A
    // token for a covers three of them at most, so the model gets by without a limit on paths per
    // token.
    const std::vector<std::string> paths = {"a", "a/b", "a/b/c.md", "ab", "d.md", "e"};
    const Kind kinds[] = {Kind::CreateFolder, Kind::Rename, Kind::Move, Kind::Remove};
    const auto any = [&](auto n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::uint64_t> issued;
    for (int step = 0; step < 40'000; ++step) {
      SCOPED_TRACE(step);
      const auto roll = any(100);
      if (roll < 3 && steps_back) {
        clock.now -= std::min<std::uint64_t>(clock.now, any(1'500));
      } else if (roll < 40) {
        clock.now += any(roll < 10 ? 1'000 : 40);
      }
      // The reading given to consume lags the clock by 0 to 899 ms, so a token may be stamped
      // after it and must then count as age 0.
      const std::uint64_t seen = clock.now - std::min<std::uint64_t>(clock.now, any(900));
      const auto& path = paths[any(paths.size())];
      const Kind kind = kinds[any(4)];
      switch (any(6)) {
        case 0: {
          const std::string hash = "h" + std::to_string(any(2));
          s.register_content(path, hash);
          reference.add(clock.now, {path}, hash);
          break;
        }
        case 1: {
          std::vector<std::string> some(1 + any(3), path);
          const auto ids = s.register_structure(some, kind);
          // Equal ids also prove that content registrations use up a number in the suppressor, as
          // they do in the model.
          ASSERT_EQ(ids, reference.add(clock.now, some, kind));
          issued.insert(issued.end(), ids.begin(), ids.end());
          break;
        }
        case 2:
          if (!issued.empty()) {
            // The id may belong to a token that has already expired, been consumed or been pushed
            // out; cancelling it must then change nothing.
            const std::vector<std::uint64_t> gone = {issued[any(issued.size())]};
            s.cancel_structure(gone);
            reference.cancel(gone);
          }
          break;
        case 3: {
          const std::string hash = "h" + std::to_string(any(2));
          ASSERT_EQ(s.consume_content_if_match(path, hash, seen),
                    reference.consume_content(path, hash, seen));
          break;
        }
        default:
          ASSERT_EQ(s.consume_structure_if_match(path, kind, seen),
                    reference.consume_structure(path, kind, seen));
      }
      // Catches a token kept or dropped wrongly even when the answers happen to agree.
      ASSERT_EQ(s.token_count(), reference.size());
    }
  }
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
