#pragma once
// Shared fixtures of the feed tests: a temporary directory and permits.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "contexts/feed/domain/ports.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::feed::testing {

class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("ostrel-feed-") {}
};

// A permit that stays valid until revoked; revocation can be scheduled
// after a number of current() calls.
class TestPermit final : public EffectPermit {
 public:
  core::Status<> current() const override {
    calls_++;
    if (revoked_ || (revoke_after_ >= 0 && calls_ > revoke_after_))
      return core::fail("feed_generation_unavailable");
    return {};
  }
  JsonResult effect(const std::function<JsonResult()>& action) const override {
    effects_++;
    return action();
  }
  void revoke() { revoked_ = true; }
  void revoke_after(int calls) {
    revoke_after_ = calls;
    calls_ = 0;
  }
  int effects() const { return effects_; }

 private:
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> effects_{0};
  std::atomic<bool> revoked_{false};
  std::atomic<int> revoke_after_{-1};
};

// Makes the store of `repo` refuse every signal titled "refused", failing
// its insert with "refused by the test".
template <class Repository>
bool refuse_signals_titled_refused(Repository& repo) {
  auto made = repo.with_connection([](auto& db) {
    return db
        .exec(
            "CREATE TRIGGER test_refuse BEFORE INSERT ON signals WHEN new.title = 'refused' "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
        .has_value();
  });
  return made && *made;
}

}  // namespace ostrel::feed::testing
