/*
 * Checks a journal that remembers requests under two keys and a digest. A caller reserves first
 * and gets Reserved for a new request, Pending while no response is stored, or Replay with the
 * stored response once complete has run. The tests follow that order, then cover differing and
 * malformed digests, the size limit of a response and what a reopened file still knows.
 */
#include "platform/storage/request_journal.hpp"

#include <gtest/gtest.h>

#include "platform/storage/tests/storage_fixture.hpp"

namespace ostrel::storage {
namespace {

using testing::TempDir;

const std::string kDigest(64, 'a');

TEST(RequestJournal, ReservePendingReplayAndConflicts) {
  TempDir dir;
  auto journal = RequestJournal::open(dir.file("native-requests.sqlite3"));
  ASSERT_TRUE(journal.has_value());
  auto first = journal->reserve("g1", "r1", kDigest);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<Reserved>(*first));
  EXPECT_TRUE(std::holds_alternative<Pending>(*journal->reserve("g1", "r1", kDigest)));

  Json response{{"requestId", "r1"}, {"result", {{"n", 1}}}};
  ASSERT_TRUE(journal->complete("g1", "r1", response).has_value());
  auto replay = journal->reserve("g1", "r1", kDigest);
  ASSERT_TRUE(std::holds_alternative<Replay>(*replay));
  EXPECT_EQ(std::get<Replay>(*replay).response, response);

  // One changed character at the end is enough for a conflict, even though the request already has
  // a response to replay.
  std::string other = kDigest;
  other.back() = 'b';
  EXPECT_EQ(error_code(journal->reserve("g1", "r1", other).error()), "command_conflict");
  // Capital letters pass the form check, so the answer is a conflict and not protocol_error, and
  // digests that differ from lower case are not folded together.
  EXPECT_EQ(error_code(journal->reserve("g1", "r1", std::string(64, 'A')).error()),
            "command_conflict");
  // The second key repeats but the first is new, so this is a separate entry and its different
  // digest does not matter.
  EXPECT_TRUE(std::holds_alternative<Reserved>(*journal->reserve("g2", "r1", other)));
}

TEST(RequestJournal, DigestFormAndResponseLimit) {
  TempDir dir;
  auto journal = RequestJournal::open(dir.file("native-requests.sqlite3"));
  EXPECT_EQ(error_code(journal->reserve("g", "r", std::string(63, 'a')).error()), "protocol_error");
  EXPECT_EQ(error_code(journal->reserve("g", "r", std::string(65, 'a')).error()), "protocol_error");
  // The length is right this time, but g is not a hexadecimal digit.
  EXPECT_EQ(error_code(journal->reserve("g", "r", std::string(63, 'a') + "g").error()),
            "protocol_error");

  ASSERT_TRUE(journal->reserve("g", "r", kDigest).has_value());
  // {"s":"..."} is 8 bytes around the string.
  Json exact{{"s", std::string(kJournalResponseLimit - 8, 'x')}};
  EXPECT_TRUE(journal->complete("g", "r", exact).has_value());
  Json over{{"s", std::string(kJournalResponseLimit - 7, 'x')}};
  EXPECT_EQ(error_code(journal->complete("g", "r", over).error()), "resource_limit");
  // The response fits, but nothing was reserved under this key, and complete does not create an
  // entry by itself.
  EXPECT_EQ(error_code(journal->complete("g", "never", exact).error()), "storage_unavailable");
}

TEST(RequestJournal, SurvivesReopen) {
  TempDir dir;
  {
    auto journal = RequestJournal::open(dir.file("native-requests.sqlite3"));
    ASSERT_TRUE(journal->reserve("g", "done", kDigest).has_value());
    ASSERT_TRUE(journal->complete("g", "done", Json{{"ok", true}}).has_value());
    // Reserved but not completed, so after the reopen it must come back as Pending and not as a
    // new reservation.
    ASSERT_TRUE(journal->reserve("g", "open", kDigest).has_value());
  }
  auto journal = RequestJournal::open(dir.file("native-requests.sqlite3"));
  EXPECT_TRUE(std::holds_alternative<Replay>(*journal->reserve("g", "done", kDigest)));
  EXPECT_TRUE(std::holds_alternative<Pending>(*journal->reserve("g", "open", kDigest)));
}

}  // namespace
}  // namespace ostrel::storage
