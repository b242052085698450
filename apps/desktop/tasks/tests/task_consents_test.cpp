// A consent waits for the user's answer in "main": granted only by an
// approval, refused by a decline, by silence past the wait, or when it
// cannot be shown.
#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/tasks/task_consents.hpp"

namespace ostrel::desktop::tasks {
namespace {

using core::Json;
using namespace std::chrono_literals;

TEST(TaskConsents, OnlyTheUsersApprovalGrantsAConsent) {
  TaskConsents consents;
  for (const bool approve : {true, false}) {
    std::string shown;
    std::thread user;
    const auto outcome = consents.ask(Json{{"title", "note.md"}}, 30s, [&](const Json& consent) {
      shown = consent["consentId"];
      // The user answers from the UI thread, after the consent was listed.
      user = std::thread([&, id = shown] {
        while (consents.pending().empty()) std::this_thread::yield();
        EXPECT_EQ(consents.pending()[0]["title"], "note.md");
        EXPECT_TRUE(consents.answer(id, approve));
        EXPECT_FALSE(consents.answer(id, approve));  // once only
      });
      return true;
    });
    user.join();
    EXPECT_EQ(outcome, approve ? ConsentOutcome::approved : ConsentOutcome::declined);
    EXPECT_TRUE(consents.pending().empty());
    EXPECT_FALSE(consents.answer(shown, true));
  }
  EXPECT_EQ(consents.ask(Json::object(), 20ms, [](const Json&) { return true; }),
            ConsentOutcome::timed_out);
  EXPECT_EQ(consents.ask(Json::object(), 30s, [](const Json&) { return false; }),
            ConsentOutcome::unavailable);
  EXPECT_TRUE(consents.pending().empty());
}

}  // namespace
}  // namespace ostrel::desktop::tasks
