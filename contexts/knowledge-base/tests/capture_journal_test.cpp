// The capture effect journal on real folders: keys and digests pinned to
// bytes a JavaScript peer computes, paths per identity spelling, write-once
// records, bounded reads, and failed writes that leave no record and no
// temporary file.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/tests/capture_test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;
using namespace capture;

// The key of a record is derived from the identity and a step name, so any change in how either is
// serialized would stop stored records from being found. The pinned hex values turn such a change
// into a failure here.
TEST(CaptureJournal, KeysAndDigestsMatchTheCanonicalBytesOfAJavaScriptPeer) {
  // Pinned from Node: sorted keys, JSON.stringify escapes and numbers.
  EXPECT_EQ(*capture_key(kPublication, "publication"),
            "eda247e1bea3524052abeb545375b80a20ede5c13d9533e99542a1d338ce36b7");
  EXPECT_EQ(*capture_attempt_key(kPublication, "markdown", 1),
            "b5cbdbefa069360080074f3d613e1847a1ec6f07c3f15e159d340939389b7e48");
  // Attempt 0 yields the plain step key, so only a repeated attempt gets a key of its own.
  EXPECT_EQ(*capture_attempt_key(kPublication, "markdown", 0),
            *capture_key(kPublication, "markdown"));
  // Each member covers one way serializers differ: nested and unsorted keys, a quote, a backslash
  // and a control character, text outside ASCII, and numbers. JavaScript prints 1e21 as 1e+21 but
  // 0.000001 in plain decimals, so both sit at the edge where its notation switches.
  const Json request = {{"publicationId", kPublication},
                        {"target", {{"recentId", "rv-1"}, {"vaultInstanceId", "v"}}},
                        {"relPath", "Inbox/Feed/Über ☃.md"},
                        {"markdown", "# T\n\"q\" \\ \u0001 é"},
                        {"assets", Json::array()},
                        {"score", 1.5},
                        {"n", 10},
                        {"big", 1e21},
                        {"small", 0.000001}};
  EXPECT_EQ(*capture_effect_key(request),
            "9e13347382121c3f4224aeb050c1cbfc0185b1107c9a601cecd6f636566c7484");
  // The same hex names the publication's folder in the next test: the directory is the digest of
  // the identity string.
  EXPECT_EQ(digest(std::string_view(kPublication)),
            "a7c5f2d651fe03771c5b3a1ceaf7467aa3e696eba55569a04c78ae43cd075db7");
  const StoreError failure =
      StoreError::with_path(StoreErrorCode::NotFound, "path not found", "a/b");
  EXPECT_EQ(error(failure), R"({"code":"not-found","message":"path not found","path":"a/b"})");
}

TEST(CaptureJournal, RecordPathsFollowTheIdentityAsWrittenAndRefuseBadParts) {
  const std::string key = *capture_key(kPublication, "publication");
  auto plain = effect_path(kPublication, key, "intent");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            ".ostrel/feed-capture-effects/"
            "a7c5f2d651fe03771c5b3a1ceaf7467aa3e696eba55569a04c78ae43cd075db7/" +
                key + ".intent.json");
  // The digest is taken over the spelling, not over the parsed UUID, so the braced and URN forms
  // are valid identities whose records lie in other folders.
  const std::string braced = std::string("{") + kPublication + "}";
  const std::string urn = std::string("urn:uuid:") + kPublication;
  ASSERT_TRUE(effect_path(braced, key, "outcome"));
  ASSERT_TRUE(effect_path(urn, key, "outcome"));
  EXPECT_NE(*effect_path(braced, key, "intent"), *plain);
  EXPECT_NE(*effect_path(urn, key, "intent"), *plain);

  std::string upper_key = key;
  for (auto& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string identity, key, stage, error;
  };
  // Text that is no UUID fails as an identity, while a version 1 UUID, a key in capitals, a key of
  // 63 characters and an unknown stage name all fail as a bad journal part.
  const std::vector<Case> cases = {
      {"not a uuid", key, "intent", "capture_id_invalid"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", key, "intent", "capture_journal_invalid"},
      {kPublication, upper_key, "intent", "capture_journal_invalid"},
      {kPublication, key.substr(1), "intent", "capture_journal_invalid"},
      {kPublication, key, "checkpoint", "capture_journal_invalid"},
  };
  for (const auto& c : cases) {
    auto refused = effect_path(c.identity, c.key, c.stage);
    ASSERT_FALSE(refused) << c.identity << " " << c.stage;
    EXPECT_EQ(refused.error(), c.error) << c.identity << " " << c.stage;
  }
}

TEST(CaptureJournal, RecordsAreWrittenOnceAndReadWithinTheirBound) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  const std::string path = *effect_path(kPublication, *capture_key(kPublication, "x"), "intent");
  // An absent record is a successful read holding nothing, which callers must tell apart from a
  // failed read.
  auto missing = read_effect(scope, path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const Json record = {{"b", 1}, {"a", {{"z", true}, {"y", "text"}}}};
  ASSERT_TRUE(record_effect(scope, path, record));
  const std::string written = read_file(dir / path);
  EXPECT_EQ(written, R"({"a":{"y":"text","z":true},"b":1})");
  // A record with its members in another order is the same record.
  write_file(dir / path, R"({"b":1,"a":{"z":true,"y":"text"}})");
  // Sameness is judged on the parsed value, and the stored bytes stay as they were: the reordered
  // text is still there afterwards, not the sorted form.
  ASSERT_TRUE(record_effect(scope, path, record));
  EXPECT_EQ(read_file(dir / path), R"({"b":1,"a":{"z":true,"y":"text"}})");
  auto other = record_effect(scope, path, Json{{"b", 2}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "capture_journal_conflict");
  const auto folder = fs::path(dir / path).parent_path();
  // Only the record itself is in the folder, so neither the repeat nor the refused write left a
  // temporary beside it.
  EXPECT_EQ(names_in(folder.string()).size(), 1u);

  // Exactly the bound reads; one byte more does not.
  const std::string at_bound = "\"" + std::string(kRecordMaxBytes - 2, 'r') + "\"";
  // The two quotes plus kRecordMaxBytes - 2 letters make a file of exactly kRecordMaxBytes bytes.
  write_file(dir / path, at_bound);
  auto read = read_effect(scope, path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->get<std::string>().size(), kRecordMaxBytes - 2);
  // A trailing space is legal JSON, so the length alone can be the reason for this refusal.
  write_file(dir / path, at_bound + " ");
  auto over = read_effect(scope, path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "capture_journal_unavailable");
  // A repeated key makes the record unreadable; no silent choice is made between the values 1 and
  // 2.
  write_file(dir / path, "{\"a\":1,\"a\":2}");
  EXPECT_EQ(read_effect(scope, path).error(), "capture_journal_unavailable");

  const std::string big_path =
      *effect_path(kPublication, *capture_key(kPublication, "big"), "intent");
  // With its quotes this value serializes to kRecordMaxBytes + 2 bytes. It is refused before a
  // file appears, since such a record could never be read back.
  auto too_big = record_effect(scope, big_path, Json(std::string(kRecordMaxBytes, 'x')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "capture_journal_limit");
  EXPECT_FALSE(fs::exists(dir / big_path));
}

TEST(CaptureJournal, AFailedWriteLeavesNoRecordAndNoTemporaryFile) {
  for (const Call call : {Call::Write, Call::Fsync, Call::RenameAt2, Call::OpenAt}) {
    for (const int error_number : {EIO, ENOSPC}) {
      TempDir dir;
      auto scope = bind_or_die(dir.path());
      const std::string path =
          *effect_path(kPublication, *capture_key(kPublication, "s"), "outcome");
      FaultPort port(call, 1, error_number, true);
      {
        // The faulty port is in place only inside this block, so the later write runs against the
        // real system calls.
        ScopedSysPort installed(port);
        auto failed = record_effect(scope, path, Json{{"k", "v"}});
        ASSERT_FALSE(failed) << call_name(call);
        EXPECT_EQ(failed.error(), "capture_journal_unavailable");
      }
      // Shows that the failure came from the injected fault and that this kind of call is really
      // part of a write.
      EXPECT_GT(port.hits(), 0) << call_name(call);
      const auto folder = fs::path(dir / path).parent_path();
      // Some faults may strike before the folder is made, so its absence is accepted too.
      if (fs::exists(folder)) {
        EXPECT_TRUE(names_in(folder.string()).empty()) << call_name(call);
      }
      // The failed write must not block the path: the same record goes in as if nothing had
      // happened.
      ASSERT_TRUE(record_effect(scope, path, Json{{"k", "v"}})) << call_name(call);
      EXPECT_EQ(read_file(dir / path), R"({"k":"v"})");
    }
  }
}

TEST(CaptureJournal, TemporariesOfDeadWritersAreSweptAndLiveOnesKept) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  const std::string folder = publication_effects_dir(kPublication);
  fs::create_directories(dir / folder);
  // A writer that has exited: its pid is reaped and free.
  const pid_t gone = ::fork();
  // The child leaves through _exit so that it runs none of the test program's exit handlers. Until
  // the parent has waited for it, its pid would still count as existing.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = ".feed-effect-" + std::to_string(gone) + "-4.tmp";
  // The parent of the test process is still running, so its pid stands for a writer that may yet
  // finish its file.
  const std::string live = ".feed-effect-" + std::to_string(::getppid()) + "-9.tmp";
  write_file(dir / (folder + "/" + dead), "partial");
  write_file(dir / (folder + "/" + live), "partial");
  write_file(dir / (folder + "/unrelated.tmp"), "kept");
  EXPECT_EQ(sweep_effect_temporaries(scope, kPublication), 1u);
  // The file without the temporary's name pattern also stays: the sweep goes by name first and
  // then by whether the pid in it is alive.
  EXPECT_EQ(names_in(dir / folder), (std::set<std::string>{live, "unrelated.tmp"}));
}

}  // namespace
}  // namespace ostrel::kb
