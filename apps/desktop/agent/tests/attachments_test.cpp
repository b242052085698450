/*
 * Exercises staged attachment files end to end, on real directories under a temporary root. A file
 * enters a stage by a local pick or by uploaded chunks, is read back by conversation and
 * reference, and ends by commit, discard, expiry or the sweep when `Stages` is constructed. The
 * tests check both the returned error codes and the files left on disk, since a stage's entry and
 * its `.bin` file can part ways. Neighbouring `.json` and `.reader.json` files carry state too:
 * the first protects a `.bin` from deletion, the second links a reference to a reader.
 */
#include "apps/desktop/agent/services/attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/desktop/agent/services/attachment_commands.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::agent::attachments {
namespace {

namespace fs = std::filesystem;
using agent::testing::TempDir;

// Lower-case UUID text, the only form of reference the path-building functions accept here; the
// upper-case spelling of this same value is refused further down.
constexpr const char* kRef = "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// caller's next line looks at them.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own root. The stages live under `data`, and files to be picked are written
// beside it, because a pick from inside `data` is refused.
class AttachmentStages : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }
  fs::path stage_dir() const { return data() / "context-attachments"; }
  // `size` is the declared length of the whole file, not of `bytes`. Without a `ref` the chunk
  // opens a new upload; with one it continues that upload at `offset`.
  UploadChunk chunk(std::string bytes, std::uint64_t size, std::uint64_t offset = 0,
                    std::optional<std::string> ref = std::nullopt) const {
    return UploadChunk{"c1",   "notes.md",
                       size,   std::move(ref),
                       offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }
  TempDir dir;
};

TEST_F(AttachmentStages, APickedFileIsCopiedAndReadBackInChunks) {
  // 300 KiB is 307,200 bytes: one full chunk of 262,144 and a remainder of 45,056. The varying
  // bytes at every seventh position make swapped or shifted chunks show up in the comparison, and
  // include zeros and values above 127 that text handling could damage.
  std::string content(300 * 1024, 'x');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i % 251);
  write_file(dir.path() / "docs" / "Report.PDF", content);
  Stages stages(data());
  auto staged = stages.stage_file("c1", dir.path() / "docs" / "Report.PDF");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->name, "Report.PDF");
  EXPECT_EQ(staged->size, content.size());
  const fs::path bin = stage_dir() / (staged->source_ref + ".bin");
  EXPECT_EQ(read_text(bin), content);
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(stage_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  auto first = stages.read_chunk("c1", staged->source_ref, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 262'144U);
  auto second = stages.read_chunk("c1", staged->source_ref, 262'144);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 45'056U);
  std::string joined(first->begin(), first->end());
  joined.append(second->begin(), second->end());
  EXPECT_EQ(joined, content);
  // Reading at exactly the file's size succeeds with no bytes, which is how a reader learns it has
  // reached the end; one byte further is an error.
  EXPECT_TRUE(stages.read_chunk("c1", staged->source_ref, 307'200)->empty());
  EXPECT_EQ(stages.read_chunk("c1", staged->source_ref, 307'201).error(), "scope_denied");
  EXPECT_EQ(stages.read_chunk("c2", staged->source_ref, 0).error(), "scope_denied");
  auto stage = stages.begin_commit("c1", staged->source_ref);
  ASSERT_TRUE(stage);
  // The digest handed out at commit covers the whole content, not the last chunk read.
  EXPECT_EQ(stage->digest, core::digest(content).value());
}

TEST_F(AttachmentStages, PicksAreRefusedByPathNameAndSize) {
  write_file(dir.path() / "repo" / ".git" / "notes.md", "x");
  write_file(dir.path() / "plain" / ".env", "x");
  write_file(dir.path() / "plain" / "noextension", "x");
  write_file(dir.path() / "plain" / "tool.exe", "x");
  write_file(dir.path() / "plain" / "empty.txt", "");
  // This file and the next straddle the limit: one byte over is refused, exactly
  // `kMaxAttachmentBytes` is accepted at the end of the test.
  write_file(dir.path() / "plain" / "big.txt", std::string(kMaxAttachmentBytes + 1, 'b'));
  write_file(dir.path() / "plain" / "exact.txt", std::string(kMaxAttachmentBytes, 'e'));
  write_file(data() / "inside.txt", "x");
  // The link leads to the same `exact.txt` that is accepted through its real path, so the refusal
  // can come only from the linked directory.
  fs::create_directory_symlink(dir.path() / "plain", dir.path() / "alias");
  Stages stages(data());
  struct Case {
    fs::path path;
    std::string code;
  };
  const std::vector<Case> cases = {
      {dir.path() / "repo" / ".git" / "notes.md", "scope_denied"},
      {dir.path() / "plain" / ".env", "scope_denied"},
      {dir.path() / "alias" / "exact.txt", "scope_denied"},
      {data() / "inside.txt", "scope_denied"},
      {"relative/notes.md", "scope_denied"},
      {dir.path() / "plain" / "missing.txt", "scope_denied"},
      {dir.path() / "plain" / "noextension", "protocol_error"},
      {dir.path() / "plain" / "tool.exe", "protocol_error"},
      {dir.path() / "plain" / "empty.txt", "resource_limit"},
      {dir.path() / "plain" / "big.txt", "resource_limit"},
  };
  for (const auto& c : cases) {
    auto staged = stages.stage_file("c1", c.path);
    ASSERT_FALSE(staged) << c.path;
    EXPECT_EQ(staged.error(), c.code) << c.path;
  }
  // A refused pick must leave no entry behind, or failed picks would use up the stage limit.
  EXPECT_EQ(stages.count(), 0U);
  EXPECT_TRUE(stages.stage_file("c1", dir.path() / "plain" / "exact.txt"));
}

TEST_F(AttachmentStages, UploadsGrowChunkByChunkAtTheRightOffset) {
  Stages stages(data());
  auto first = stages.upload(chunk("hello ", 11));
  ASSERT_TRUE(first) << first.error();
  const std::string ref = first->source_ref;
  EXPECT_EQ(stages.read_chunk("c1", ref, 0).error(), "scope_denied");  // incomplete
  // Six bytes are stored, so the next offset must be 6. Offset 3 would overwrite and offset 8
  // would leave a gap; both are conflicts, and the file is unchanged afterwards.
  EXPECT_EQ(stages.upload(chunk("XX", 11, 3, ref)).error(), "revision_conflict");
  EXPECT_EQ(stages.upload(chunk("XX", 11, 8, ref)).error(), "revision_conflict");
  EXPECT_EQ(read_text(stage_dir() / (ref + ".bin")), "hello ");
  // The offset and reference are right here, so only the foreign conversation can cause the
  // refusal.
  UploadChunk other = chunk("world", 11, 6, ref);
  other.conversation_id = "c2";
  EXPECT_EQ(stages.upload(other).error(), "scope_denied");
  auto last = stages.upload(chunk("world", 11, 6, ref));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(stages.read_chunk("c1", ref, 0).value(),
            std::vector<std::uint8_t>({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
  EXPECT_EQ(stages.upload(chunk("!", 11, 11, ref)).error(), "scope_denied");  // complete

  // One chunk may carry the whole file; a start past zero is refused.
  EXPECT_TRUE(stages.upload(chunk("whole", 5)));
  EXPECT_EQ(stages.upload(chunk("x", 5, 1)).error(), "resource_limit");
  EXPECT_EQ(stages.upload(chunk("x", 1, 0, "not-a-ref")).error(), "scope_denied");
}

// `check_upload` judges the arguments alone, with no stage or directory involved.
TEST(AttachmentUploadChecks, ArgumentsNamesAndExtensions) {
  const auto make = [](std::string name, std::uint64_t size, std::size_t chunk,
                       std::uint64_t offset = 0) {
    return UploadChunk{"c1",         std::move(name), size,
                       std::nullopt, offset,          std::vector<std::uint8_t>(chunk, 'a')};
  };
  struct Case {
    std::string caller;
    UploadChunk chunk;
    std::string code;  // empty: accepted
  };
  // A name without a dot is judged as if it were its own extension: `md` passes and `notes` does
  // not. Extension case is ignored. The last `resource_limit` case has a chunk that fits by
  // itself, but 6 + 5 = 11 runs past the declared 10.
  const std::vector<Case> cases = {
      {"main", make("a.md", 10, 10), ""},
      {"main", make("md", 10, 10), ""},
      {"main", make("A.PDF", 10, 10), ""},
      {"side", make("a.md", 10, 10), "resource_limit"},
      {"main", make("a/b.md", 10, 10), "resource_limit"},
      {"main", make("a\\b.md", 10, 10), "resource_limit"},
      {"main", make("a.md", 10, 11), "resource_limit"},
      {"main", make("a.md", kMaxAttachmentBytes + 1, 1), "resource_limit"},
      {"main", make("a.md", kMaxAttachmentBytes, kChunkBytes + 1), "resource_limit"},
      {"main", make("a.md", 10, 5, 6), "resource_limit"},
      {"main", make("notes", 10, 10), "protocol_error"},
      {"main", make("a.exe", 10, 10), "protocol_error"},
  };
  for (const auto& c : cases) {
    auto checked = check_upload(c.caller, c.chunk);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << c.chunk.name;
    } else {
      ASSERT_FALSE(checked) << c.chunk.name;
      EXPECT_EQ(checked.error(), c.code) << c.chunk.name;
    }
  }
}

TEST_F(AttachmentStages, ExpiredStagesArePrunedBeforeTheStageLimitRefuses) {
  Stages stages(data());
  // Passing the time into each call lets the test cross the lifetime without sleeping, and gives
  // all stages the same age.
  const auto start = Clock::now();
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < kStageLimit; ++i) {
    auto staged = stages.upload(chunk("x", 1), start);
    ASSERT_TRUE(staged) << i;
    refs.push_back(staged->source_ref);
  }
  EXPECT_EQ(stages.upload(chunk("x", 1), start).error(), "resource_limit");
  // A stage aged exactly 600 s is live; one past it is swept by the next
  // upload, its file deleted unless committed or taken over.
  ASSERT_TRUE(stages.begin_commit("c1", refs[0], start));
  // A `.json` beside the `.bin` marks the file as taken over, so the sweep must leave it.
  write_file(stage_dir() / (refs[1] + ".json"), "{}");
  EXPECT_EQ(stages.upload(chunk("x", 1), start + kStageLifetime).error(), "resource_limit");
  EXPECT_TRUE(stages.read_chunk("c1", refs[2], 0, start + kStageLifetime));
  const auto later = start + kStageLifetime + std::chrono::milliseconds(1);
  // The read refuses an expired stage by itself; no upload has swept it yet.
  EXPECT_EQ(stages.read_chunk("c1", refs[2], 0, later).error(), "scope_denied");
  auto fresh = stages.upload(chunk("y", 1), later);
  ASSERT_TRUE(fresh) << fresh.error();
  // All the old entries go, including the committed one; for the first two references only the
  // files survive.
  EXPECT_EQ(stages.count(), 1U);
  EXPECT_TRUE(fs::exists(stage_dir() / (refs[0] + ".bin")));   // committed
  EXPECT_TRUE(fs::exists(stage_dir() / (refs[1] + ".bin")));   // taken over
  EXPECT_FALSE(fs::exists(stage_dir() / (refs[2] + ".bin")));  // swept
}

// The sweep runs in the constructor, so the leftovers are written before `Stages` exists. A
// `.reader.json` does not count as a takeover, which is why the first `.bin` goes while its reader
// record stays. `unrelated.bin` survives because its name is not a UUID.
TEST_F(AttachmentStages, FilesOfAnEarlierRunAreSweptUnlessTakenOver) {
  write_file(stage_dir() / (std::string(kRef) + ".bin"), "old");
  const std::string kept = "1b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
  write_file(stage_dir() / (kept + ".bin"), "taken");
  write_file(stage_dir() / (kept + ".json"), "{}");
  write_file(stage_dir() / (std::string(kRef) + ".reader.json"), "{}");
  write_file(stage_dir() / "unrelated.bin", "other");
  Stages stages(data());
  EXPECT_FALSE(fs::exists(stage_dir() / (std::string(kRef) + ".bin")));
  EXPECT_TRUE(fs::exists(stage_dir() / (kept + ".bin")));
  EXPECT_TRUE(fs::exists(stage_dir() / (std::string(kRef) + ".reader.json")));
  EXPECT_TRUE(fs::exists(stage_dir() / "unrelated.bin"));
}

TEST_F(AttachmentStages, TheDirectoryBudgetCountsFilesAndPendingUploads) {
  Stages stages(data());
  // This leaves 20 bytes of budget. The first upload is charged its declared 10, so 11 more would
  // make 21 and is refused, while 9 makes 19. Counting written bytes alone would wrongly let the
  // 11 in.
  write_file(stage_dir() / "someone-elses.json", std::string(kDirectoryBudget - 20, 'f'));
  ASSERT_TRUE(stages.upload(chunk("x", 10)));  // 10 declared, 1 written
  EXPECT_EQ(stages.upload(chunk("y", 11)).error(), "resource_limit");
  EXPECT_TRUE(stages.upload(chunk("y", 9)));
}

TEST_F(AttachmentStages, DiscardKeepsCommittedAndTakenOverFiles) {
  Stages stages(data());
  auto a = stages.upload(chunk("a", 1));
  auto b = stages.upload(chunk("b", 1));
  auto c = stages.upload(chunk("c", 1));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(stages.discard("c2", a->source_ref).error(), "scope_denied");
  EXPECT_TRUE(stages.discard("c1", a->source_ref));
  EXPECT_FALSE(fs::exists(stage_dir() / (a->source_ref + ".bin")));
  ASSERT_TRUE(stages.begin_commit("c1", b->source_ref));
  // Discarding a committed stage reports success but changes nothing: neither the file nor the
  // entry goes.
  EXPECT_TRUE(stages.discard("c1", b->source_ref));
  EXPECT_TRUE(fs::exists(stage_dir() / (b->source_ref + ".bin")));
  EXPECT_EQ(stages.count(), 2U);  // a committed stage stays
  // A takeover differs from a commit: the discard drops the entry and spares only the file.
  write_file(stage_dir() / (c->source_ref + ".json"), "{}");
  EXPECT_TRUE(stages.discard("c1", c->source_ref));
  EXPECT_TRUE(fs::exists(stage_dir() / (c->source_ref + ".bin")));
  EXPECT_EQ(stages.count(), 1U);
  EXPECT_TRUE(stages.discard("c1", kRef));  // unknown: no effect
}

TEST_F(AttachmentStages, OriginalRecordsAreCheckedBeforeAndAfterReading) {
  fs::create_directories(stage_dir());
  // No record is a success holding no value, distinct from an unreadable or refused record.
  EXPECT_EQ(original_id(data(), "c1", kRef).value(), std::nullopt);
  const std::string reader = "2b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
  ASSERT_TRUE(record_original(data(), kRef, "c1", reader));
  EXPECT_EQ(read_text(stage_dir() / (std::string(kRef) + ".reader.json")),
            R"({"conversationId":"c1","readerId":")" + reader + "\"}");
  EXPECT_EQ(original_id(data(), "c1", kRef).value(), reader);
  EXPECT_EQ(original_id(data(), "c2", kRef).error(), "scope_denied");
  // A second record for the same reference fails rather than replacing the first, even with
  // identical content.
  EXPECT_EQ(record_original(data(), kRef, "c1", reader).error(), "storage_unavailable");

  // Identifiers that are not UUID text never become a path.
  for (const char* bad : {"../../etc/passwd", "0B1C2D3E-4F5A-4B6C-9D7E-8F9A0B1C2D3E", "",
                          "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e/"})
    EXPECT_EQ(original_id(data(), "c1", bad).error(), "scope_denied") << bad;

  const std::string other = "3b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
  // Text that does not parse is a storage fault, while a parsed record whose reader is not a UUID
  // is refused as out of scope.
  write_file(stage_dir() / (other + ".reader.json"), "not json");
  EXPECT_EQ(original_id(data(), "c1", other).error(), "storage_unavailable");
  write_file(stage_dir() / (other + ".reader.json"),
             R"({"conversationId":"c1","readerId":"nope"})");
  EXPECT_EQ(original_id(data(), "c1", other).error(), "scope_denied");
  // Spaces alone do not parse either, yet the code differs from the `not json` case: the size is
  // refused before parsing is tried.
  write_file(stage_dir() / (other + ".reader.json"), std::string(2049, ' '));
  EXPECT_EQ(original_id(data(), "c1", other).error(), "scope_denied");

  // A linked stage directory is refused outright.
  TempDir elsewhere;
  // The record of `kRef` moves along and was readable a moment ago, so the link is the only reason
  // left for a refusal.
  fs::rename(stage_dir(), elsewhere.path() / "moved");
  fs::create_directory_symlink(elsewhere.path() / "moved", stage_dir());
  EXPECT_EQ(original_id(data(), "c1", kRef).error(), "scope_denied");
}

}  // namespace
}  // namespace ostrel::desktop::agent::attachments
