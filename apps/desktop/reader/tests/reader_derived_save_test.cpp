/*
 * Exercises saving a derived copy beside an open source document, directly on the bridge and
 * without commands. Source opens a store, registers a Markdown file and collects the session id,
 * digest and hint that together describe the unchanged source. The tests then follow a save
 * through its stages: claiming the operation, checking the source, validating the candidate bytes
 * and publishing them through a temporary and a link. Checkpoints let a test act between the last
 * two steps. A refused save must leave neither a new target nor a temporary.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;

// Folds a result into one string so that success and failure compare in the same way. The error
// has to be a plain string here, which is why the store's error, with its code member, is handled
// separately.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A file that can't be opened reads as an empty string, so compare with contents that aren't
// empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts by name prefix and in this one directory, not below it. That is enough here because the
// temporaries looked for sit beside the target.
std::size_t temporaries(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".ostrel-tabra-")) ++n;
  return n;
}

// The directory is declared first and so is removed last, after the bridge pointer has been
// dropped.
struct Source {
  TempDir dir;
  std::shared_ptr<ReaderBridge> bridge;
  fs::path path;
  std::string session_id;
  std::string digest;
  std::string hint;

  explicit Source(std::string_view text) {
    fs::create_directories(dir / "data");
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    EXPECT_TRUE(store) << (store ? "" : store.error().code);
    bridge = std::make_shared<ReaderBridge>(*store);
    // The activation has to be set before the file is registered, and registration has to name the
    // same one.
    bridge->set_activation("d1");
    path = dir / "Note.md";
    write_file(path, text);
    auto selection = bridge->register_pdf_path(path, "d1");
    EXPECT_TRUE(selection) << (selection ? "" : selection.error());
    session_id = selection->session_id;
    // The digest is taken from the text in memory, so it matches the file only as long as nobody
    // rewrites it.
    digest = core::content_hash(bytes_of(text));
    auto snapshot = bridge->tabra_source_snapshot(session_id);
    EXPECT_TRUE(snapshot);
    hint = snapshot->revision_hint;
  }
  // Confirms that the source is unchanged and packs what the write needs to check it again before
  // publishing. Take it before altering the source, since a mismatch is reported as a test failure
  // here.
  DerivedSourceCheck check() {
    auto session = bridge->check_derived_source(session_id, digest, hint);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    return {session_id, hint, *session, digest};
  }
};

TEST(DerivedSave, OneSaveOfAnOperationAtATime) {
  Source s("# a\n");
  const std::string op = random_uuid_v4();
  {
    // The returned value holds the claim on the operation id for as long as it lives. While it
    // does, the same id is refused and another id is free; the end of the block gives the claim
    // back, so the last call succeeds.
    auto first = ReaderBridge::begin_derived_save(s.bridge, op);
    ASSERT_TRUE(first);
    EXPECT_EQ(code_of(ReaderBridge::begin_derived_save(s.bridge, op)), "derived_result_unknown");
    EXPECT_TRUE(ReaderBridge::begin_derived_save(s.bridge, random_uuid_v4()));
  }
  EXPECT_TRUE(ReaderBridge::begin_derived_save(s.bridge, op));
}

TEST(DerivedSave, SourceCheckSeesEveryChange) {
  Source s("# a\n");
  EXPECT_TRUE(s.bridge->check_derived_source(s.session_id, s.digest, s.hint));
  EXPECT_EQ(code_of(s.bridge->check_derived_source(s.session_id, "sha256:00", s.hint)),
            "reader_file_changed");
  EXPECT_EQ(code_of(s.bridge->check_derived_source(s.session_id, s.digest, "other")),
            "reader_file_changed");
  write_file(s.path, "# b\n");  // same size, other bytes
  EXPECT_EQ(code_of(s.bridge->check_derived_source(s.session_id, s.digest, s.hint)),
            "reader_file_changed");
}

TEST(DerivedSave, CandidateFitsItsFormat) {
  Source s("# a\n");
  const PdfSession md = *s.bridge->session_snapshot(s.session_id);
  // The copy differs in its path alone, and no such file is written. The format is therefore taken
  // from the extension, whatever its case.
  PdfSession docx = md;
  docx.path = s.dir / "Report.DOCX";
  // The letters PK followed by zeros pass at 22 bytes and fail at 21, so the check goes by the
  // opening bytes and the length and doesn't read the archive's structure. An empty ZIP is 22
  // bytes long.
  std::vector<std::uint8_t> zip(22, 0);
  zip[0] = 'P';
  zip[1] = 'K';
  const auto zip21 = std::vector<std::uint8_t>(zip.begin(), zip.end() - 1);
  const auto text = bytes_of("# b\n");
  const std::string text_digest = core::content_hash(text);
  core::Json good = core::Json::object();
  good["baseHash"] = text_digest;
  good["baseline"] = "# b\n";
  // The altered baseline keeps the old baseHash, so the two no longer agree.
  core::Json off = good;
  off["baseline"] = "# c\n";
  // The byte ff can't occur in UTF-8. Its case passes the correct digest for these bytes, so the
  // encoding is what gets refused.
  const std::vector<std::uint8_t> bad_utf8{0xff, 0xfe};
  struct Case {
    const char* name;
    // The session is held by reference, so md and docx must outlive the table.
    const PdfSession& session;
    std::vector<std::uint8_t> bytes;
    std::string digest;
    std::optional<core::Json> draft;
    std::string expected;
  } cases[] = {
      {"markdown", md, text, text_digest, std::nullopt, "md"},
      {"markdown with draft", md, text, text_digest, good, "md"},
      {"draft baseline off by one", md, text, text_digest, off, "derived_digest_mismatch"},
      {"draft without fields", md, text, text_digest, core::Json::object(),
       "revision_draft_invalid"},
      {"digest mismatch", md, text, "sha256:00", std::nullopt, "derived_digest_mismatch"},
      {"not utf-8", md, bad_utf8, core::content_hash(bad_utf8), std::nullopt,
       "derived_request_invalid"},
      {"word 22 bytes", docx, zip, core::content_hash(zip), std::nullopt, "docx"},
      {"word 21 bytes", docx, zip21, core::content_hash(zip21), std::nullopt,
       "derived_request_invalid"},
      {"word with draft", docx, zip, core::content_hash(zip), good, "derived_request_invalid"},
  };
  for (const auto& c : cases) {
    auto result = validate_derived_candidate(c.session, c.bytes, c.digest, c.draft);
    // The value of a successful result tells the format: true for Markdown, false for Word.
    const std::string got = result ? (*result ? "md" : "docx") : result.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(DerivedSave, PublishesOnceAndNeverReplaces) {
  Source s("# a\n");
  const fs::path target = s.dir / "Note（副本）.md";
  ASSERT_TRUE(s.bridge->write_derived_exclusive(target, bytes_of("# b\n"), s.check()));
  EXPECT_EQ(read_all(target), "# b\n");
  EXPECT_EQ(temporaries(s.dir.path()), 0u);
  EXPECT_EQ(code_of(s.bridge->write_derived_exclusive(target, bytes_of("# c\n"), s.check())),
            "derived_target_exists");
  EXPECT_EQ(read_all(target), "# b\n");
  EXPECT_EQ(temporaries(s.dir.path()), 0u);
  // A bare name without a directory is refused as a target, whereas a full path into a missing
  // folder gets as far as the write and fails there.
  EXPECT_EQ(code_of(s.bridge->write_derived_exclusive("plain-name", bytes_of("x"), s.check())),
            "derived_target_invalid");
  EXPECT_EQ(code_of(s.bridge->write_derived_exclusive(s.dir / "missing" / "x.md", bytes_of("x"),
                                                      s.check())),
            "derived_write_failed");
}

// A source edited after the temporary is written, or a session gone,
// publishes nothing and leaves no temporary behind.
TEST(DerivedSave, ChangeBeforeTheLinkPublishesNothing) {
  struct Case {
    const char* name;
    std::function<void(Source&)> change;
    std::string expected;
  } cases[] = {
      {"same-size edit", [](Source& s) { write_file(s.path, "# z\n"); }, "reader_file_changed"},
      {"activation moved", [](Source& s) { s.bridge->set_activation("d2"); },
       "reader_session_missing"},
  };
  for (const auto& c : cases) {
    // Each case needs its own source, because the change it makes spoils the session for the next
    // one.
    Source s("# a\n");
    // The check is taken while the source is still intact; the change comes later, from inside the
    // write, when the temporary already exists.
    const auto check = s.check();
    s.bridge->set_checkpoint([&](ReaderCheckpoint point) {
      if (point == ReaderCheckpoint::derived_temporary) c.change(s);
    });
    const fs::path target = s.dir / "out.md";
    EXPECT_EQ(code_of(s.bridge->write_derived_exclusive(target, bytes_of("# b\n"), check)),
              c.expected)
        << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_EQ(temporaries(s.dir.path()), 0u) << c.name;
  }
}

// What a stop between the link and the end leaves: the complete output
// under its name, and at most the temporary, never a partial output.
TEST(DerivedSave, StopAfterTheLinkLeavesTheWholeOutput) {
  Source s("# a\n");
  const fs::path target = s.dir / "out.md";
  // Without this flag the test would also pass if the checkpoint were never reached.
  bool seen = false;
  s.bridge->set_checkpoint([&](ReaderCheckpoint point) {
    if (point != ReaderCheckpoint::derived_linked) return;
    seen = true;
    EXPECT_EQ(read_all(target), "# b\n");
  });
  EXPECT_TRUE(s.bridge->write_derived_exclusive(target, bytes_of("# b\n"), s.check()));
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace ostrel::desktop
