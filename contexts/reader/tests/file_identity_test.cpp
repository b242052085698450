/*
 * Checks how a file on disk is validated and how the store keeps a stable identity for it while it
 * is moved, copied, linked, replaced or deleted. Validation measures the file, checks its media
 * type and hashes it, and reports a change that happens on the way. Resolving then matches the
 * result with known rows by platform key, which holds device and inode, by path and by content. A
 * row that loses its file is retired and keeps its id. Reading back by id is stricter than
 * resolving a path, as the file must still be where the row says.
 */
#include "contexts/reader/file_identity.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::reader::testing {
namespace {

// The file need not be installed. real_pdf() generates a document when it is absent, so tests must
// not depend on its content.
constexpr const char* kDocPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// The user's files and the store's data live in separate directories, so counts of rows and
// property documents cover nothing but what a test resolved.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(data.path());
    ASSERT_NE(store, nullptr);
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty record
  // is returned. The test goes on, and its later comparisons run against empty fields.
  LocalFileRecord resolve(const fs::path& path) {
    auto record = store->resolve_pdf(path);
    EXPECT_TRUE(record) << path << ": " << (record ? "" : record.error().code);
    return record ? *record : LocalFileRecord{};
  }
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }
  // The text comes back with the line break that ends the tool's output, so callers compare with
  // "\n" appended or cut off the last character.
  std::string locator_of(const std::string& id) {
    return db("SELECT locator FROM local_file_object WHERE stable_id='" + id + "';");
  }
  // A real PDF from the system's documentation, else a generated one.
  void real_pdf(const fs::path& to) {
    if (fs::exists(kDocPdf)) {
      ASSERT_EQ(run_tool("cp", {kDocPdf, to.string()}).code, 0);
    } else {
      write_file(to, make_pdf("doc"));
    }
  }
  TempDir data;
  TempDir files;
  std::shared_ptr<KnowledgeReaderStore> store;
};

TEST(FileConventions, FormsOfKeysHintsAndFingerprints) {
  // The device number is printed as unsigned 64-bit, so -1 becomes 2^64 - 1 =
  // 18446744073709551615. A negative value thus cannot put a minus sign into the key.
  EXPECT_EQ(platform_file_key(-1, 42), "unix:18446744073709551615:42");
  EXPECT_EQ(platform_file_key(2049, 7), "unix:2049:7");
  // The second argument comes first in the text.
  EXPECT_EQ(revision_hint(10, 2000), "2000:10");
  // The offset basis is the FNV state before any input, so this is also the fingerprint of an
  // empty file. Small values are padded to sixteen hex digits, as the case of 1 shows.
  EXPECT_EQ(fingerprint_text(core::kFnv64OffsetBasis), "fnv64:cbf29ce484222325");
  EXPECT_EQ(fingerprint_text(0xaf63dc4c8601ec8cULL), "fnv64:af63dc4c8601ec8c");
  EXPECT_EQ(fingerprint_text(1), "fnv64:0000000000000001");
  // The device part is ignored, because a volume may come back under another number. The prefix
  // must agree, and a key without a device part does not match even itself.
  EXPECT_TRUE(same_inode("unix:1:42", "unix:99:42"));
  EXPECT_FALSE(same_inode("unix:1:42", "unix:1:43"));
  EXPECT_FALSE(same_inode("win:1:42", "unix:1:42"));
  EXPECT_FALSE(same_inode("unix:42", "unix:42"));
  // The display path is the parent folder and the file name. A parent that is not UTF-8 is left
  // out, while a file name that is not UTF-8 is an error because nothing would remain to show.
  EXPECT_EQ(display_path("/a/b/c.pdf").value(), "b/c.pdf");
  EXPECT_EQ(display_path("/c.pdf").value(), "c.pdf");
  EXPECT_EQ(display_path(std::string("/a/b\xff/c.pdf")).value(), "c.pdf");
  EXPECT_EQ(display_path(std::string("/a/\xff.pdf")).error(), "reader_file_invalid");
  EXPECT_TRUE(reader_supported_extension("PDF"));
  EXPECT_TRUE(reader_supported_extension("Opus"));
  EXPECT_TRUE(reader_supported_extension("markdown"));
  EXPECT_FALSE(reader_supported_extension(""));
  EXPECT_FALSE(reader_supported_extension("exe"));
  // White space around the value is accepted, but the text must hold exactly one complete value.
  // "1 2" fails because something follows the first.
  EXPECT_TRUE(is_well_formed_json(" {\"a\":[1,2]} "));
  EXPECT_TRUE(is_well_formed_json("null"));
  EXPECT_FALSE(is_well_formed_json("{\"a\":1"));
  EXPECT_FALSE(is_well_formed_json("1 2"));
  auto id = random_uuid_v4();
  ASSERT_TRUE(id);
  EXPECT_TRUE(core::is_uuid_v4_text(*id));
}

TEST(FileValidation, EachKindOfFileGetsItsAnswer) {
  TempDir dir;
  write_file(dir / "caps.PDF", "%PDF-1.7 body");
  write_file(dir / "caps-bad.PDF", "%PDX-1.7 body");
  // The five-byte header "%PDF-" does not fit into these four bytes. The file is reported as
  // invalid in general, unlike caps-bad.PDF, which is long enough but has the wrong header.
  write_file(dir / "short.pdf", "%PDF");
  write_file(dir / "empty.pdf", "");
  write_file(dir / "empty.md", "");
  write_file(dir / "plain", "no extension");
  write_file(dir / "prog.exe", "MZ");
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first: 4 + 8 + 4 = 16. It is split after \x18 because the f of "ftyp" is a hex digit and would
  // join the escape.
  write_file(dir / "film.mp4", std::string("\0\0\0\x18"
                                           "ftypisom\0\0\0\0",
                                           16) +
                                   "data");
  write_file(dir / "fake.mp4", "not a film at all");
  fs::create_directory(dir / "folder.pdf");
  // A null error means the file must be accepted. Extensions are compared without regard to case,
  // so caps-bad.PDF is still held to the PDF header.
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"caps.PDF", nullptr},
      {"caps-bad.PDF", "reader_pdf_invalid"},
      {"short.pdf", "reader_file_invalid"},
      {"empty.pdf", "reader_file_invalid"},
      {"empty.md", nullptr},
      {"plain", nullptr},
      {"prog.exe", "reader_format_unsupported"},
      {"film.mp4", nullptr},
      {"fake.mp4", "reader_file_invalid"},
      {"folder.pdf", "reader_file_invalid"},
      {"absent.pdf", "reader_file_unavailable"},
  };
  for (const auto& c : cases) {
    auto file = validate_pdf(dir / c.name, check_media);
    if (c.error) {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(file) << c.name << ": " << (file ? "" : file.error().code);
    }
  }
  // An empty Markdown file is valid, so its hashes must be those of no input and not blank fields.
  auto empty = validate_pdf(dir / "empty.md", check_media);
  EXPECT_EQ(empty->byte_size, 0u);
  EXPECT_EQ(empty->fingerprint, "fnv64:cbf29ce484222325");
  EXPECT_EQ(empty->content_digest, core::content_hash(std::string_view()));
}

TEST(FileValidation, PdfHeaderIsLeftOutOfTheFingerprintOnly) {
  TempDir dir;
  // Without the five header bytes both files come down to "foobar", so their fingerprints agree.
  // The digest covers the whole file and therefore differs, which is why it and not the
  // fingerprint tells the two apart.
  write_file(dir / "a.pdf", "%PDF-foobar");
  write_file(dir / "a.txt", "foobar");
  auto pdf = validate_pdf(dir / "a.pdf", check_media);
  auto txt = validate_pdf(dir / "a.txt", check_media);
  ASSERT_TRUE(pdf && txt);
  EXPECT_EQ(pdf->fingerprint, "fnv64:85944171f73967e8");
  EXPECT_EQ(pdf->fingerprint, txt->fingerprint);
  EXPECT_EQ(pdf->content_digest, core::content_hash(std::string_view("%PDF-foobar")));
  EXPECT_NE(pdf->content_digest, txt->content_digest);
  // Against the system's own tool.
  const std::string sum = run_tool("sha256sum", {(dir / "a.pdf").string()}).out.substr(0, 64);
  EXPECT_EQ(pdf->content_digest, "sha256:" + sum);
}

TEST(FileValidation, SizeLimitIsInclusive) {
  TempDir dir;
  // The sizes are 64 * 1024 * 1024 = 67108864 bytes and one byte more. Extending an empty file
  // with truncate writes no data, so the test does not have to produce the content.
  ASSERT_EQ(run_tool("truncate", {"-s", "67108864", (dir / "limit.txt").string()}).code, 0);
  ASSERT_EQ(run_tool("truncate", {"-s", "67108865", (dir / "over.txt").string()}).code, 0);
  EXPECT_TRUE(validate_pdf(dir / "limit.txt", check_media));
  EXPECT_EQ(validate_pdf(dir / "over.txt", check_media).error(), "reader_file_too_large");
}

TEST(FileValidation, AFileThatGrowsOrShrinksWhileItIsHashedIsChanged) {
  // The media check runs between the measure and the hash, so it changes the
  // file at the moment a writer would.
  const std::string film = std::string(
                               "\0\0\0\x18"
                               "ftypisom\0\0\0\0",
                               16) +
                           std::string(100000, 'f');
  // The film has 16 + 100000 = 100016 bytes. Growing it to 64 << 20 = 67108864 bytes lands on the
  // largest permitted size, so the refusal must come from the change and not from the limit.
  // Shrinking to 20 bytes keeps the leading media header intact.
  const struct {
    const char* name;
    off_t to;
  } cases[] = {{"grows (sparse)", off_t{64} << 20}, {"shrinks", 20}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "film.mp4";
    write_file(path, film);
    // The real check runs first, on the untouched file, and its result is passed on. The media
    // check therefore succeeds, and the steps after it have to discover the new size.
    auto change = [&](int fd, const std::string& p, std::uint64_t limit) -> ReaderStatus {
      auto checked = check_media(fd, p, limit);
      if (::truncate(p.c_str(), c.to) != 0) return core::fail(ReaderError("truncate"));
      return checked;
    };
    auto file = validate_pdf(path, change);
    ASSERT_FALSE(file) << c.name << ": " << file->byte_size;
    EXPECT_EQ(file.error(), "reader_file_changed") << c.name;
  }
}

TEST(FileValidation, AFifoSwappedInBeforeTheOpenIsRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path path = dir / "a.pdf";
  const fs::path other = dir / "other";
  write_file(path, "%PDF-1.7 body");
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  // The flag ends the swapper and the counter lets the validating thread see how many swaps ran
  // beside it. Both are atomic because two threads use them.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // Swaps the regular file and the FIFO back and forth, so some validation
  // measures the file and then opens the FIFO.
  std::thread swapper([&] {
    // RENAME_EXCHANGE switches the two names in one step, so the path exists at every moment. That
    // is why an unavailable file is not among the accepted answers below.
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
      swaps.fetch_add(1);
    }
  });
  // As many validations as swaps happen alongside them, however the two
  // threads are scheduled.
  constexpr long kRounds = 20000;
  // The validations run in a task of their own so that the test can stop waiting. A blocked open
  // on this thread would hang the whole run.
  auto validations = std::async(std::launch::async, [&] {
    std::set<std::string> answers;
    const long start = swaps.load();
    // The loop goes on while either count is short, so it ends after at least 20000 validations
    // with at least 20000 swaps counted beside them.
    for (long i = 0; i < kRounds || swaps.load() - start < kRounds; ++i) {
      auto file = validate_pdf(path, check_media);
      answers.insert(file ? "ok" : file.error().code);
    }
    return answers;
  });
  const bool ended = validations.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The swapper is joined before anything else, so the names stand still while a blocked reader is
  // being released.
  stop = true;
  swapper.join();
  if (!ended) {
    // Release a reader stuck in the FIFO's open so the test can end.
    for (const fs::path& p : {path, other}) {
      // Opening a FIFO for writing wakes a reader that waits in its own open. With O_NONBLOCK the
      // call fails at once if there is no reader, so the release cannot block either. Both names
      // are tried because the last swap decides which one is the FIFO.
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  // get() waits for the task to finish, so it has to come after the release. The verdict on the
  // timeout follows once the thread is done.
  const auto answers = validations.get();
  ASSERT_TRUE(ended) << "a validation blocked on the FIFO";
  for (const std::string& answer : answers)
    EXPECT_TRUE(answer == "ok" || answer == "reader_file_invalid" ||
                answer == "reader_file_changed")
        << answer;
}

TEST_F(IdentityTest, UnchangedFileKeepsItsIdentityAndGetsOnePropertyDocument) {
  real_pdf(files / "doc.pdf");
  const auto first = resolve(files / "doc.pdf");
  const auto second = resolve(files / "doc.pdf");
  EXPECT_EQ(first.stable_id, second.stable_id);
  EXPECT_EQ(first.locator, (files / "doc.pdf").string());
  EXPECT_EQ(first.title, "doc");
  EXPECT_EQ(first.display_path, files.path().filename().string() + "/doc.pdf");
  // Resolving the same file twice must leave one property document and one row, so a repeat finds
  // the existing identity and does not add a second.
  EXPECT_EQ(FileLocalPropertyStore::ids(data.path()), std::set<std::string>{first.stable_id});
  EXPECT_EQ(db("SELECT count(*) FROM local_file_object;"), "1\n");
  // A relative path is refused as unavailable, although a file of that name was just resolved by
  // its full path.
  EXPECT_EQ(store->resolve_pdf(fs::path("doc.pdf")).error(), "reader_file_unavailable");
}

TEST_F(IdentityTest, AFileUnderANameThatIsNotUtf8IsReturnedByItsRealPath) {
  // The byte 0xff cannot occur in UTF-8, so the folder's name has no exact text form. The record
  // must still carry the real bytes, or the file could not be opened through it.
  const fs::path folder = files / std::string("b\xff");
  fs::create_directory(folder);
  const fs::path file = folder / "doc.pdf";
  write_file(file, make_pdf("raw"));
  const auto record = resolve(file);
  EXPECT_EQ(record.locator, fs::canonical(file).native());
  EXPECT_TRUE(validate_pdf(fs::path(record.locator), check_media));
  // The row keeps its text form.
  EXPECT_EQ(locator_of(record.stable_id), core::utf8_lossy(fs::canonical(file).native()) + "\n");

  // Read back by its identity, the text stands for the real path again,
  // also beside a second folder whose name reads as the same text: the
  // platform key tells them apart.
  const fs::path twin = files / std::string("b\xfe");
  fs::create_directory(twin);
  write_file(twin / "doc.pdf", make_pdf("twin"));
  auto again = store->resolve_by_id(record.stable_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->locator, fs::canonical(file).native());
  auto checked = store->checked_file(record.stable_id, record.revision_hint);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->locator, fs::canonical(file).native());
  EXPECT_EQ(
      locator_path(locator_of(record.stable_id).substr(0, locator_of(record.stable_id).size() - 1),
                   std::nullopt),
      std::nullopt);  // two candidates and no key: no guess
  // Gone, the other file of the same text is not taken for it.
  fs::remove_all(folder);
  EXPECT_EQ(store->resolve_by_id(record.stable_id).error(), "reader_file_unavailable");
}

TEST_F(IdentityTest, MoveKeepsTheIdentityAndACopyGetsItsOwn) {
  real_pdf(files / "a.pdf");
  const auto a = resolve(files / "a.pdf");
  // A rename within one folder keeps the inode, which is how the store recognises the file under
  // its new name and updates the path. The copy made next has the same bytes but an inode of its
  // own, and so gets a new identity.
  ASSERT_EQ(run_tool("mv", {(files / "a.pdf").string(), (files / "moved.pdf").string()}).code, 0);
  const auto moved = resolve(files / "moved.pdf");
  EXPECT_EQ(moved.stable_id, a.stable_id);
  EXPECT_EQ(locator_of(a.stable_id), (files / "moved.pdf").string() + "\n");
  ASSERT_EQ(run_tool("cp", {(files / "moved.pdf").string(), (files / "copy.pdf").string()}).code,
            0);
  const auto copy = resolve(files / "copy.pdf");
  EXPECT_NE(copy.stable_id, a.stable_id);
  EXPECT_EQ(resolve(files / "moved.pdf").stable_id, a.stable_id);
}

TEST_F(IdentityTest, AtomicReplaceWithOtherContentRetiresTheIdentity) {
  write_file(files / "note.pdf", make_pdf("one"));
  const auto one = resolve(files / "note.pdf");
  // An editor's save: a temporary sibling renamed over the file.
  write_file(files / ".note.pdf.swp", make_pdf("two"));
  ASSERT_EQ(
      run_tool("mv", {"-f", (files / ".note.pdf.swp").string(), (files / "note.pdf").string()})
          .code,
      0);
  const auto two = resolve(files / "note.pdf");
  EXPECT_NE(two.stable_id, one.stable_id);
  // Retiring replaces the path with "retired:" and the id, and clears the platform key. Path and
  // inode are thereby free for another row, while the id itself survives.
  EXPECT_EQ(db("SELECT locator,platform_key IS NULL FROM local_file_object WHERE stable_id='" +
               one.stable_id + "';"),
            "retired:" + one.stable_id + "|1\n");
  // The property document of the retired identity stays beside the new one, so what was stored for
  // the old content is not lost.
  EXPECT_EQ(FileLocalPropertyStore::ids(data.path()),
            (std::set<std::string>{one.stable_id, two.stable_id}));
  // The same save with unchanged content keeps the identity at its new inode.
  write_file(files / ".note.pdf.swp", make_pdf("two"));
  ASSERT_EQ(
      run_tool("mv", {"-f", (files / ".note.pdf.swp").string(), (files / "note.pdf").string()})
          .code,
      0);
  // The inode is new, but path and content match the known row, so the identity carries over. In
  // the first save the content differed and the path alone was not enough.
  EXPECT_EQ(resolve(files / "note.pdf").stable_id, two.stable_id);
  // A retired identity can no longer be resolved.
  EXPECT_EQ(store->resolve_by_id(one.stable_id).error(), "reader_file_unavailable");
}

TEST_F(IdentityTest, HardLinkAndSymbolicLinkNameTheSameFile) {
  real_pdf(files / "a.pdf");
  const auto a = resolve(files / "a.pdf");
  ASSERT_EQ(run_tool("ln", {(files / "a.pdf").string(), (files / "hard.pdf").string()}).code, 0);
  ASSERT_EQ(run_tool("ln", {"-s", (files / "a.pdf").string(), (files / "soft.pdf").string()}).code,
            0);
  // A hard link is a second name for the same inode, so the identity is the same and the row takes
  // the name resolved last. A symbolic link is followed first, so the record shows the path of its
  // target and not soft.pdf.
  EXPECT_EQ(resolve(files / "hard.pdf").stable_id, a.stable_id);
  EXPECT_EQ(locator_of(a.stable_id), (files / "hard.pdf").string() + "\n");
  const auto soft = resolve(files / "soft.pdf");
  EXPECT_EQ(soft.stable_id, a.stable_id);
  EXPECT_EQ(soft.locator, (files / "a.pdf").string());
  EXPECT_EQ(db("SELECT count(*) FROM local_file_object;"), "1\n");
}

TEST_F(IdentityTest, ReusedInodeWithOtherContentIsANewFile) {
  // tmpfs never hands a freed inode out again, so the files live on disk.
  struct DiskDir {
    fs::path path;
    DiskDir() {
      // mkdtemp writes the chosen name into its argument, so the pattern must be a writable array
      // and not a string literal.
      char pattern[] = "/var/tmp/ostrel-reused-XXXXXX";
      if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~DiskDir() {
      std::error_code ec;
      // The error code overload keeps a failed removal from throwing out of the destructor.
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } disk;
  ASSERT_FALSE(disk.path.empty());
  const fs::path& folder = disk.path;
  write_file(folder / "old.pdf", make_pdf("old"));
  const auto old_record = resolve(folder / "old.pdf");
  const ino_t inode = inode_of(folder / "old.pdf");
  ASSERT_EQ(run_tool("rm", {(folder / "old.pdf").string()}).code, 0);
  fs::path reused;
  // The candidates are left in place, so each attempt takes up another inode until the freed one
  // comes back. After 64 attempts the test gives up and is skipped, as the choice lies with the
  // file system.
  for (int i = 0; i < 64 && reused.empty(); ++i) {
    const fs::path candidate = folder / ("new" + std::to_string(i) + ".pdf");
    write_file(candidate, make_pdf("new"));
    if (inode_of(candidate) == inode) reused = candidate;
  }
  if (reused.empty()) GTEST_SKIP() << "the file system did not hand out the freed inode again";
  // The inode matches the old row, but the content does not. Trusting the number alone would hand
  // the deleted file's identity to an unrelated one.
  const auto fresh = resolve(reused);
  EXPECT_NE(fresh.stable_id, old_record.stable_id);
  EXPECT_EQ(locator_of(old_record.stable_id), "retired:" + old_record.stable_id + "\n");
}

TEST_F(IdentityTest, FileMovedOverAnotherKnownFileOpensAgain) {
  write_file(files / "a.pdf", make_pdf("a"));
  write_file(files / "b.pdf", make_pdf("b"));
  const auto a = resolve(files / "a.pdf");
  const auto b = resolve(files / "b.pdf");
  // After the move two rows have a claim: b by its inode and a by its path. The inode decides, b
  // takes over the path, and a is retired so that two rows do not hold the same place.
  ASSERT_EQ(run_tool("mv", {"-f", (files / "b.pdf").string(), (files / "a.pdf").string()}).code, 0);
  const auto after = resolve(files / "a.pdf");
  EXPECT_EQ(after.stable_id, b.stable_id);
  EXPECT_EQ(locator_of(b.stable_id), (files / "a.pdf").string() + "\n");
  EXPECT_EQ(locator_of(a.stable_id), "retired:" + a.stable_id + "\n");
  // Identical content copied, both known, then one moved over the other:
  // the file that moved keeps its identity.
  write_file(files / "c.pdf", make_pdf("c"));
  const auto c = resolve(files / "c.pdf");
  ASSERT_EQ(run_tool("cp", {(files / "c.pdf").string(), (files / "d.pdf").string()}).code, 0);
  const auto d = resolve(files / "d.pdf");
  // Content cannot settle this case, because both files hold the same bytes. The inode that
  // arrived from c.pdf is the remaining difference.
  ASSERT_EQ(run_tool("mv", {"-f", (files / "c.pdf").string(), (files / "d.pdf").string()}).code, 0);
  EXPECT_EQ(resolve(files / "d.pdf").stable_id, c.stable_id);
  EXPECT_EQ(locator_of(d.stable_id), "retired:" + d.stable_id + "\n");
  EXPECT_EQ(sqlite(data.path() / kDatabaseFile, "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(IdentityTest, ExpectedIdentityMustStillHoldTheSameContent) {
  write_file(files / "a.pdf", make_pdf("a"));
  const auto a = resolve(files / "a.pdf");
  EXPECT_EQ(store->resolve_pdf(files / "a.pdf", std::string("no-such-id")).error(),
            "reader_identity_missing");
  // The expected id exists but belongs to other content, which is a conflict and not a missing
  // identity. The refused call must leave the row's path as it was.
  write_file(files / "other.pdf", make_pdf("other"));
  EXPECT_EQ(store->resolve_pdf(files / "other.pdf", a.stable_id).error(),
            "reader_identity_conflict");
  EXPECT_EQ(locator_of(a.stable_id), (files / "a.pdf").string() + "\n");
}

TEST_F(IdentityTest, ResolveByIdFollowsTheInodeAndCheckedFileRefusesChanges) {
  write_file(files / "a.pdf", make_pdf("a"));
  const auto a = resolve(files / "a.pdf");
  auto checked = store->checked_file(a.stable_id, a.revision_hint);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, a);
  struct stat st {};
  ASSERT_EQ(::stat((files / "a.pdf").c_str(), &st), 0);
  EXPECT_EQ(store->file_platform_key(a.stable_id).value(),
            "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  // The revision hint must match the one the caller was given, so a file that changed since is not
  // read as if it were the same.
  EXPECT_EQ(store->checked_file(a.stable_id, "1:1").error(), "reader_file_changed");
  EXPECT_EQ(store->checked_file("missing", a.revision_hint).error(), "reader_identity_missing");
  EXPECT_EQ(store->file_platform_key("missing").error(), "reader_identity_missing");

  // Moved with its parent folder: the stored path no longer leads to it.
  fs::create_directory(files / "sub");
  fs::rename(files / "a.pdf", files / "sub" / "a.pdf");
  EXPECT_EQ(store->checked_file(a.stable_id, a.revision_hint).error(), "reader_file_unavailable");
  // The link leads from the stored path to the very same inode, yet both lookups refuse it. The
  // file's real path is no longer the one in the row, and resolving the new path is what would
  // update it.
  ASSERT_EQ(
      run_tool("ln", {"-s", (files / "sub" / "a.pdf").string(), (files / "a.pdf").string()}).code,
      0);
  EXPECT_EQ(store->checked_file(a.stable_id, a.revision_hint).error(), "reader_identity_conflict");
  EXPECT_EQ(store->resolve_by_id(a.stable_id).error(), "reader_identity_conflict");
  // This removes the link and not the file behind it, so the file can be moved back to its stored
  // path.
  fs::remove(files / "a.pdf");
  fs::rename(files / "sub" / "a.pdf", files / "a.pdf");
  // A stale expectation fails before the file is looked at, even when gone.
  fs::remove(files / "a.pdf");
  EXPECT_EQ(store->checked_file(a.stable_id, "0:0").error(), "reader_file_changed");
}

TEST_F(IdentityTest, VolumeBackWithAnotherDeviceNumberKeepsItsIdentities) {
  write_file(files / "a.pdf", make_pdf("a"));
  const auto a = resolve(files / "a.pdf");
  // The row keeps the true inode and gets a foreign device number, as if the volume had been
  // mounted again under another one.
  db("UPDATE local_file_object SET platform_key='unix:999999:" +
     std::to_string(inode_of(files / "a.pdf")) + "' WHERE stable_id='" + a.stable_id + "';");
  // checked_file() compares the whole key and refuses. resolve_by_id() accepts the same inode and
  // content under another device and stores the current key, after which the same check passes.
  EXPECT_EQ(store->checked_file(a.stable_id, a.revision_hint).error(), "reader_identity_conflict");
  auto again = store->resolve_by_id(a.stable_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->stable_id, a.stable_id);
  EXPECT_TRUE(store->checked_file(a.stable_id, a.revision_hint));
}

}  // namespace
}  // namespace ostrel::reader::testing
