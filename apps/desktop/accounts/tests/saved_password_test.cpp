/*
 * Exercises saving, reading, selecting and forgetting the remembered password, which is kept as a
 * single keychain record. Tests plant a record or raw text, or save one, then check both the
 * result of a call and whether the record is still stored. Reading removes a damaged or outdated
 * record but passes over one that belongs to another environment.
 */
#include "apps/desktop/accounts/saved_password.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/accounts/tests/session_fixture.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;

class SavedPasswords : public testing::SessionTest {
 protected:
  SavedPasswordScope scope(std::string_view email, std::uint64_t now) const {
    return {configuration_.environment, configuration_.api_base_text, email, now};
  }
  // Bypasses the checks of save_password, so a test can plant records it would not write.
  void write(const json& record) {
    ASSERT_TRUE(native_.password_store().replace(kSavedPasswordHandle, record.dump()));
  }
  // A valid record for this test's binding; tests spoil one field at a time.
  json record(std::uint64_t expires_at) const {
    return {{"id", "3f0d6c1e-1111-4222-8333-444455556666"},
            {"email", "a@example.test"},
            {"password", "pw"},
            {"environment", configuration_.environment},
            {"api_base", configuration_.api_base_text},
            {"expires_at", expires_at}};
  }
};

TEST_F(SavedPasswords, ExpiryBoundsAreExact) {
  // The time comes from the scope and not from the clock, so a fixed value lets the bounds be
  // tested to the second.
  const std::uint64_t now = 1'800'000'000;
  const auto store = native_.password_store();
  struct Case {
    std::uint64_t expires_at;
    bool kept;
  };
  // Kept from now + 1 up to and including now + kRememberWindowSeconds; one second outside on
  // either side is dropped. The record is written anew each round because the last read may have
  // deleted it.
  for (const Case& c : {Case{now, false}, Case{now + kRememberWindowSeconds, true},
                        Case{now + kRememberWindowSeconds + 1, false}, Case{now + 1, true}}) {
    write(record(c.expires_at));
    auto read = read_saved_password(store, scope("a@example.test", now));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), c.kept) << c.expires_at;
    EXPECT_EQ(stored_password().has_value(), c.kept) << c.expires_at;
  }
}

TEST_F(SavedPasswords, DamagedRecordsAreDeletedForeignOnesLeftAlone) {
  const std::uint64_t now = now_seconds();
  const auto store = native_.password_store();
  // An empty object lacks the fields, and text after a complete record spoils it. Trailing white
  // space is still valid JSON, so that record stays.
  const std::pair<std::string, bool> texts[] = {
      {"{}", false},
      {record(now + 10).dump() + " x", false},
      {record(now + 10).dump() + " \n", true},
  };
  for (const auto& [text, kept] : texts) {
    ASSERT_TRUE(store.replace(kSavedPasswordHandle, text));
    auto read = read_saved_password(store, scope("a@example.test", now));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), kept) << text;
    EXPECT_EQ(stored_password().has_value(), kept) << text;
  }
  auto bad_id = record(now + 10);
  bad_id["id"] = "nope";
  write(bad_id);
  EXPECT_FALSE(read_saved_password(store, scope("a@example.test", now))->has_value());
  EXPECT_FALSE(stored_password());

  auto foreign = record(now + 10);
  foreign["environment"] = "staging";
  write(foreign);
  EXPECT_FALSE(read_saved_password(store, scope("a@example.test", now))->has_value());
  // Forgetting succeeds although it leaves the foreign record in place, while selecting fails even
  // with the record's own id.
  EXPECT_TRUE(forget_password(store, scope("a@example.test", now)));
  EXPECT_EQ(select_password(store, scope("a@example.test", now), foreign["id"].get<std::string>())
                .error(),
            "remembered_password_unavailable");
  EXPECT_TRUE(stored_password());
}

TEST_F(SavedPasswords, SaveNormalisesTheAddressAndChecksLengths) {
  const std::uint64_t now = now_seconds();
  const auto store = native_.password_store();
  ASSERT_TRUE(save_password(store, scope("  MiXed@Example.TEST ", now), "pw1"));
  const auto first = stored_password().value();
  EXPECT_EQ(first["email"], "mixed@example.test");
  EXPECT_EQ(first["expires_at"], now + kRememberWindowSeconds);
  // Found under another spelling, so reading normalises the address just as saving does.
  const auto found = read_saved_password(store, scope("MIXED@example.test", now));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->password, "pw1");

  ASSERT_TRUE(save_password(store, scope("mixed@example.test", now), "pw2"));
  // The second save gave the record a new id, so an id handed out earlier cannot fetch a password
  // saved later.
  EXPECT_EQ(select_password(store, scope("mixed@example.test", now), first["id"].get<std::string>())
                .error(),
            "remembered_password_unavailable");

  // 252 letters plus "@x" make 254, the longest address accepted; one more is refused. Passwords
  // may have 1 to 256 characters.
  const std::string local254 = std::string(254 - 2, 'e') + "@x";
  EXPECT_TRUE(save_password(store, scope(local254, now), std::string(256, 'p')));
  EXPECT_EQ(save_password(store, scope(local254 + "x", now), "p").error(),
            "invalid_account_operation");
  EXPECT_EQ(save_password(store, scope("", now), "p").error(), "invalid_account_operation");
  EXPECT_EQ(save_password(store, scope("a@b", now), "").error(), "invalid_account_operation");
  EXPECT_EQ(save_password(store, scope("a@b", now), std::string(257, 'p')).error(),
            "invalid_account_operation");
}

}  // namespace
}  // namespace ostrel::desktop::accounts
