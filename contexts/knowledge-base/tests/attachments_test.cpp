// Attachments over a real vault: image batches (names, suffixes, the checks
// made before anything is written, rollback), ownership of attachment
// folders, media types and opening, media import, ranges, preview assets and
// canvas references.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>

#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/attachments/canvas_references.hpp"
#include "contexts/knowledge-base/attachments/preview_assets.hpp"
#include "contexts/knowledge-base/attachments/video_assets.hpp"
#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::kb::testing {
namespace {

namespace va = video_assets;
namespace pa = preview_assets;
namespace cr = canvas_references;

// Eight signature bytes, then filler: 19 bytes that are no decodable image. The imports below
// succeed with them, so type checking rests on the leading bytes, and a test that needs a "valid"
// PNG can use this.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
const std::string kJpeg = "\xff\xd8\xff\xe0jpeg-body";

std::string b64(std::string_view bytes) { return core::base64_encode(bytes); }

// Each test gets a fresh vault holding one note, "Projects/Q3 plan.md". `id` is that note's stable
// id and `folder` the attachment folder expected for it, written out by hand so that the tests
// check the naming rule instead of repeating whatever the code computes.
class Attachments : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and gtest then skips the test body, so no test runs on a null
  // store. A failed `create` is softer: it records a failure and leaves `id` empty.
  void SetUp() override {
    fs::create_directories(dir.path() + "/Projects");
    store = open_store(dir.path());
    ASSERT_TRUE(store);
    id = create("Projects/Q3 plan.md");
    folder = "attachments/Q3-plan-" + id;
  }
  // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
  // result. On failure the caller gets an empty id and goes on.
  std::string create(const std::string& rel) {
    auto created = store->create_with_initial_identity(rel, "# note\n", true, std::nullopt,
                                                       std::nullopt, std::nullopt);
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->object_ref.stable_id : std::string();
  }
  StoreResult<assets::ImportImageAttachmentsReceipt> import(
      std::vector<assets::ImageAttachmentInput> inputs) {
    return assets::import_image_attachments(*store, id, inputs);
  }
  // The descriptor passes to FileFd, so callers close nothing. A refusal is recorded as a failure
  // and answered with an empty OpenedMedia, which lets the calling test carry on to its own
  // checks.
  va::OpenedMedia open_plain(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto opened = va::open_media_file(FileFd(fd), path, va::kStreamLimit);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    return opened ? std::move(*opened) : va::OpenedMedia{};
  }

  // Declared before `store` and therefore destroyed after it: the store is gone before the
  // directory object it works in.
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  std::string id;
  std::string folder;
};

TEST_F(Attachments, ImportsNamesAndSuffixesAndRegistersTheFolder) {
  EXPECT_EQ(attachment_dir("Projects/Q3 plan.md", id), folder);
  // Two equal names in one batch: the first keeps "photo.png", the second becomes "photo-1.png".
  // The later batch gets "photo-2.png", so numbering looks at files already in the folder as well
  // as at names taken within the batch.
  auto first =
      import({{"photo.png", "image/png", b64(kPng)}, {"photo.png", "image/png", b64(kPng)}});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->attachments.size(), 2u);
  EXPECT_EQ(first->attachments[0].rel_path, folder + "/photo.png");
  EXPECT_EQ(first->attachments[1].rel_path, folder + "/photo-1.png");
  EXPECT_EQ(first->attachments[0].byte_size, kPng.size());
  auto third = import({{"photo.png", "image/png", b64(kPng)}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->attachments[0].rel_path, folder + "/photo-2.png");
  EXPECT_EQ(read_file(dir / (folder + "/photo-2.png")), kPng);

  // The declared type is accepted with blanks around it and in mixed case. In the name the space
  // becomes "-" and the extension is lowered: "IMG 01.JPG" turns into "IMG-01.jpg".
  auto spaced = import({{"IMG 01.JPG", "  Image/JPEG ", b64(kJpeg)}});
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(spaced->attachments[0].rel_path, folder + "/IMG-01.jpg");
  // "!!!" leaves nothing usable as a stem, so "image" takes its place. The ".jpeg" spelling is
  // kept, and "image/jpg" is accepted beside "image/jpeg".
  auto punct = import({{"!!!.jpeg", "image/jpg", b64(kJpeg)}});
  ASSERT_TRUE(punct);
  EXPECT_EQ(punct->attachments[0].rel_path, folder + "/image.jpeg");
  EXPECT_NE(read_file(dir / ".ostrel/objectref-registry.json").find(folder), std::string::npos);

  auto preview = assets::read_image_attachment(*store, id, folder + "/photo.png");
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->mime_type, "image/png");
  const auto json = preview->to_json();
  EXPECT_EQ(json["bytesBase64"], b64(kPng));
  // The size counts raw bytes, not the encoded text: 19 here, while the base64 form has 28
  // characters.
  EXPECT_EQ(json["byteSize"], kPng.size());
}

TEST_F(Attachments, ABadImageAnywhereInTheBatchWritesNothing) {
  struct Case {
    std::vector<assets::ImageAttachmentInput> inputs;
    StoreErrorCode code;
    std::string message;
  };
  const std::string gif8 = "GIF8xxxxxx";
  // The cases share one vault that has no "attachments" folder yet, so its absence after each
  // refusal shows that not even a directory was made. The two-image case puts the valid image
  // first: a check made image by image while writing would leave "a.png" behind. The last text has
  // 11 characters, no multiple of four, and lacks its padding.
  const std::vector<Case> cases = {
      {{}, StoreErrorCode::Unsupported, "the attachment batch is empty"},
      {std::vector<assets::ImageAttachmentInput>(11, {"a.png", "image/png", b64(kPng)}),
       StoreErrorCode::TooMany, "an attachment batch may contain at most 10 images"},
      {{{"a.png", "image/png", b64(kPng)}, {"x.jpg", "image/jpeg", b64(kPng)}},
       StoreErrorCode::Unsupported,
       "the attachment bytes do not match its declared image type"},
      {{{"a.gif", "image/gif", b64(gif8)}},
       StoreErrorCode::Unsupported,
       "the attachment bytes do not match its declared image type"},
      {{{"a.png", "image/jpeg", b64(kPng)}},
       StoreErrorCode::Unsupported,
       "the attachment extension and MIME type are not a supported image pair"},
      // A name whose only dot leads has no extension.
      {{{".png", "image/png", b64(kPng)}},
       StoreErrorCode::Unsupported,
       "the attachment extension and MIME type are not a supported image pair"},
      {{{"a.png", "image/png", "iVBORw0KGgo"}},
       StoreErrorCode::DecodeFailed,
       "the attachment bytes are not valid base64"},
  };
  for (const auto& c : cases) {
    auto result = import(c.inputs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(fs::exists(dir / "attachments")) << c.message;
  }
  // Five images of 9 MiB pass one by one but exceed the batch's 40 MiB.
  const std::string big = kPng + std::string(9 * 1024 * 1024, 'x');
  // Each image begins with the PNG signature, so the type check passes and the total, 5 × 9 = 45
  // MiB plus the heads, is what gets refused.
  auto over =
      import(std::vector<assets::ImageAttachmentInput>(5, {"b.png", "image/png", b64(big)}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the attachment batch exceeds 40 MiB");
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

// Fails the write of any file named `victim` once created.
class FailingWrite : public SysPort {
 public:
  explicit FailingWrite(std::string victim) : victim_(std::move(victim)) {}
  // Remembers the descriptor only when the call may create the file; opening the same name without
  // O_CREAT leaves its writes alone. The open itself succeeds, so the failure strikes after the
  // file exists and there is something to clean up.
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const int fd = SysPort::openat(dir, name, flags, mode);
    if (fd >= 0 && victim_ == name && (flags & O_CREAT) != 0) victim_fd_ = fd;
    return fd;
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    if (fd == victim_fd_) {
      errno = EIO;
      return -1;
    }
    return SysPort::write(fd, buffer, size);
  }

 private:
  std::string victim_;
  // No open descriptor is -1, so writes pass through until the victim has been created.
  int victim_fd_ = -1;
};

// Fails the n-th exclusive rename with EIO.
class FailingRename : public SysPort {
 public:
  explicit FailingRename(int nth) : nth_(nth) {}
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    // Counting starts at 1 and one call alone fails. With `nth` 2 the first rename is done, the
    // second returns EIO and a third goes through again, so a rollback that itself renames is not
    // hindered.
    if (++seen_ == nth_) {
      errno = EIO;
      return -1;
    }
    return SysPort::renameat2(from_dir, from, to_dir, to, flags);
  }

 private:
  int nth_;
  int seen_ = 0;
};

TEST_F(Attachments, AFailedCreateRollsTheBatchBack) {
  // The batch is staged as "0", "1", …: the second image's write fails.
  {
    // `installed` is declared after `port` and so is destroyed first; the port outlives its
    // installation. The inner braces end both before the checks and imports that follow, which
    // must not run into the injected failure.
    FailingWrite port("1");
    ScopedSysPort installed(port);
    auto failed = import({{"a.png", "image/png", b64(kPng)}, {"b.png", "image/png", b64(kPng)}});
    ASSERT_FALSE(failed);
  }
  // Neither image, nor the folders the import made, stay behind.
  EXPECT_FALSE(fs::exists(dir / "attachments"));
  // Now the folder exists and holds an image of an earlier batch. The failures below must undo
  // just their own work: "keep.png" and the folder stay, whereas the first failure had to take the
  // folder away too.
  ASSERT_TRUE(import({{"keep.png", "image/png", b64(kPng)}}));
  {
    FailingWrite port("1");
    ScopedSysPort installed(port);
    ASSERT_FALSE(import({{"a.png", "image/png", b64(kPng)}, {"b.png", "image/png", b64(kPng)}}));
  }
  EXPECT_EQ(names_in(dir / folder), (std::set<std::string>{"keep.png"}));
  // The second image cannot take its name: the first gives its name back.
  {
    FailingRename port(2);
    ScopedSysPort installed(port);
    ASSERT_FALSE(import({{"a.png", "image/png", b64(kPng)}, {"b.png", "image/png", b64(kPng)}}));
  }
  EXPECT_EQ(names_in(dir / folder), (std::set<std::string>{"keep.png"}));
}

// Kills the process at the n-th call of one system call: what a crash at
// that point leaves behind, on the real files.
class KillAt : public SysPort {
 public:
  // `write` and `rename` die at the n-th such call. `unlink_manifest` ignores the number and dies
  // at the first removal of a file named "manifest".
  enum class Call { write, rename, unlink_manifest };
  KillAt(Call call, int nth) : call_(call), nth_(nth) {}
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    // Half the bytes reach the file first: a torn write.
    if (call_ == Call::write && ++seen_ == nth_) {
      (void)SysPort::write(fd, buffer, size / 2);
      ::raise(SIGKILL);
    }
    // `seen_` advances only for the chosen call, because && stops before the increment otherwise;
    // renames do not disturb a count of writes. For a 19-byte image the torn half is 9 bytes,
    // which still holds the whole PNG signature, so a torn file is told apart by its full content
    // and not by its head.
    return SysPort::write(fd, buffer, size);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    // The kill comes before the real rename: at `nth` 2 exactly one rename has been carried out.
    if (call_ == Call::rename && ++seen_ == nth_) ::raise(SIGKILL);
    return SysPort::renameat2(from_dir, from, to_dir, to, flags);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    // Dies before the removal, so the manifest is still on disk when the next import looks at the
    // folder.
    if (call_ == Call::unlink_manifest && std::string_view(name) == "manifest") ::raise(SIGKILL);
    return SysPort::unlinkat(dir, name, flags);
  }

 private:
  Call call_;
  int nth_;
  int seen_ = 0;
};

TEST_F(Attachments, ABatchKilledAnywhereLeavesNothingTornAndTheNextImportUndoesIt) {
  using Call = KillAt::Call;
  struct Case {
    Call call;
    int nth;
    const char* where;
  };
  // The numbers follow the order of steps in an import of three images: one write for each image,
  // a fourth for the list, one rename for each image, then the removal of the list. A change to
  // that order, or an image written in several pieces, moves the kill points and calls for new
  // numbers here.
  const std::vector<Case> cases = {
      {Call::write, 1, "writing the first image"},
      {Call::write, 2, "writing the second image"},
      {Call::write, 4, "writing the list of the batch"},
      {Call::rename, 1, "before the first image takes its name"},
      {Call::rename, 2, "after the first image took its name"},
      {Call::rename, 3, "after two images took their names"},
      {Call::unlink_manifest, 1, "with every image under its name"},
  };
  // Done before the first fork, so the folder already exists and the counted calls belong to an
  // import into an existing folder. The image also stands for earlier work that no cleanup may
  // touch.
  ASSERT_TRUE(import({{"keep.png", "image/png", b64(kPng)}}));
  const std::vector<assets::ImageAttachmentInput> batch = {{"k0.png", "image/png", b64(kPng)},
                                                           {"k1.png", "image/png", b64(kPng)},
                                                           {"k2.png", "image/png", b64(kPng)}};
  for (const auto& c : cases) {
    // The child works on its inherited copy of the store and dies with it. The parent's store
    // learns nothing in memory of that batch, so the later cleanup has to go by what is on disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A child that outlives its import leaves by _exit, which runs no destructors: it must not
    // tear down the fixture the parent still uses. Its exit status 0 then tells the parent that
    // the kill point was never reached.
    if (child == 0) {
      KillAt port(c.call, c.nth);
      ScopedSysPort installed(port);
      (void)import(batch);
      ::_exit(0);
    }
    int status = 0;
    // Polls instead of waiting outright, so a child that hangs fails the test after 60 seconds
    // rather than blocking the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The child is killed and reaped here, but `ended` stays 0, so the next assertion reports a
    // hang. Without that, this SIGKILL would look just like the one the child was meant to send
    // itself.
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(ended, child) << c.where << ": the import hung";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << c.where << ": the import ended before the kill point";
    // Only whole images ever take a name: nothing torn stands under one.
    for (const char* name : {"k0.png", "k1.png", "k2.png"}) {
      const std::string path = dir / (folder + "/" + name);
      // How many names exist depends on the kill point: none at the first rename, "k0.png" and
      // "k1.png" at the third, all three once the list is about to go.
      if (fs::exists(path)) {
        EXPECT_EQ(read_file(path), kPng) << c.where << ": " << name;
      }
    }

    // The next import sweeps the dead batch, whatever of it took a name,
    // and takes the names it wanted.
    auto next = import({{"k0.png", "image/png", b64(kPng)}});
    ASSERT_TRUE(next) << next.error().message();
    // "k0.png" and not "k0-1.png": the dead batch must be gone before names are chosen. The set
    // below also rules out leftovers under "k1.png" and "k2.png", even where the whole batch had
    // taken its names.
    EXPECT_EQ(next->attachments[0].rel_path, folder + "/k0.png") << c.where;
    EXPECT_EQ(names_in(dir / folder), (std::set<std::string>{"keep.png", "k0.png"})) << c.where;
    EXPECT_EQ(read_file(dir / (folder + "/k0.png")), kPng);
    // Back to "keep.png" alone, or the next case would be handed "k0-1.png".
    fs::remove(dir / (folder + "/k0.png"));
  }
  // A whole batch, uninterrupted, stands whole and leaves no staging.
  auto whole = import(batch);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(names_in(dir / folder),
            (std::set<std::string>{"keep.png", "k0.png", "k1.png", "k2.png"}));
}

TEST_F(Attachments, OwnershipOfAttachmentFolders) {
  ASSERT_TRUE(import({{"x.png", "image/png", b64(kPng)}}));
  const std::string other = create("Other.md");
  struct Case {
    std::string path;
    std::string message;  // empty: belongs
  };
  // A path ending in "/" names no file and gets its own message. The others fail on the folder:
  // one level too deep, the right stem with another note's id, and a capital "A", since the
  // comparison respects case.
  const std::vector<Case> cases = {
      {folder + "/x.png", ""},
      {folder + "/", "the image must be a direct child of this document attachment directory"},
      {folder + "/sub/x.png", "the image does not belong to this document attachment directory"},
      {"attachments/Q3-plan-" + other + "/x.png",
       "the image does not belong to this document attachment directory"},
      {"Attachments/Q3-plan-" + id + "/x.png",
       "the image does not belong to this document attachment directory"},
  };
  for (const auto& c : cases) {
    auto checked = assets::assert_attachment_owner(*store, id, c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().code(), StoreErrorCode::Protected);
      EXPECT_EQ(checked.error().message(), c.message);
      EXPECT_EQ(checked.error().path(), c.path);
    }
  }
  // A copy inherits its source's folder.
  auto copy = store->duplicate_document(id);
  ASSERT_TRUE(copy) << copy.error().message();
  auto read = assets::read_image_attachment(*store, copy->object_ref->stable_id, folder + "/x.png");
  EXPECT_TRUE(read) << read.error().message();
}

TEST_F(Attachments, SafeStems) {
  EXPECT_EQ(safe_stem(std::string(200, 'a'), "note"), std::string(80, 'a'));
  // The input is cut before the unusable characters are dropped; in the other order "abc" would
  // survive 120 exclamation marks and be the result.
  EXPECT_EQ(safe_stem(std::string(120, '!') + "abc", "note"), "note");
  // Hyphens at both ends go, the two spaces become a single hyphen and the underscores stay. The
  // next line shows that letters outside ASCII are kept too.
  EXPECT_EQ(safe_stem("--a  b__c--", "x"), "a-b__c");
  EXPECT_EQ(safe_stem("日本 語", "x"), "日本-語");
  EXPECT_EQ(attachment_dir("!!!.md", "S"), "attachments/note-S");
}

TEST(MediaTypes, ExtensionAndHead) {
  // The span only points at the given bytes, so they must outlive its use; the strings in the
  // table do.
  const auto head = [](std::string_view bytes) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size());
  };
  // The length 4 is needed because the literal starts with NUL bytes, at which a plain string
  // would end. The text is split because "f" is a hex digit: joined together, \x18 would swallow
  // it.
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypisom";
  struct Case {
    std::string path;
    std::string bytes;
    std::string mime;  // empty: refused
  };
  // The extension picks the type and the head must agree: the same 12 bytes give video/mp4,
  // video/quicktime or audio/mp4. Eleven of them are too few. For ".mp3" a frame sync is enough,
  // which "\xff\xfb" has and "\xff\x10" lacks. "OggS" is refused under ".flac", and known bytes do
  // not help a name with no extension or a foreign one.
  const std::vector<Case> cases = {
      {"Clip.MP4", ftyp, "video/mp4"},
      {"clip.mov", ftyp, "video/quicktime"},
      {"a.m4a", ftyp, "audio/mp4"},
      {"short.mp4", ftyp.substr(0, 11), ""},
      {"a.webm", "\x1a\x45\xdf\xa3", "video/webm"},
      {"a.mp3", "ID3", "audio/mpeg"},
      {"b.mp3", "\xff\xfb", "audio/mpeg"},
      {"c.mp3", "\xff\x10", ""},
      {"a.aac", "\xff\xf1", "audio/aac"},
      {"a.wav", std::string("RIFF\x24\0\0\0WAVE", 12), "audio/wav"},
      {"a.opus", "OggS", "audio/ogg"},
      {"a.flac", "OggS", ""},
      {"a.flac", "fLaC", "audio/flac"},
      {"noext", "fLaC", ""},
      {"a.txt", "fLaC", ""},
  };
  for (const auto& c : cases) {
    auto type = va::media_type(c.path, head(c.bytes));
    if (c.mime.empty()) {
      ASSERT_FALSE(type) << c.path;
      EXPECT_EQ(type.error().message(), va::kBadFormat);
    } else {
      ASSERT_TRUE(type) << c.path;
      EXPECT_EQ(*type, c.mime) << c.path;
    }
  }
  EXPECT_TRUE(va::media_extension("x/Y.OGG"));
  // An extension that is not valid UTF-8 is simply not a media extension.
  EXPECT_FALSE(va::media_extension("x/y.\xff"));
}

TEST(MediaRanges, TheTableOfHeaderValues) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  constexpr std::uint64_t kSize = 5'000'000;
  // An answer covers at most 1 MiB, both ends included: "0-" gives 0 to 1048575. A long suffix
  // keeps the end of the file, so "-2000000" starts at 5000000 - 1048576 = 3951424. A start equal
  // to the size is already outside. The last two values are the largest 64-bit number and one
  // more: the overflow must give no range, not wrap round to 0.
  const std::vector<std::pair<std::string, R>> cases = {
      {"bytes=0-", R{{0, 1048575}}},
      {"bytes=0-99", R{{0, 99}}},
      {"bytes=4999990-", R{{4999990, 4999999}}},
      {"bytes=-500", R{{4999500, 4999999}}},
      {"bytes=-2000000", R{{5000000 - 1048576, 4999999}}},
      {"bytes=5000000-", R{}},
      {"bytes=9-3", R{}},
      {"bytes=-0", R{}},
      {"bytes=-", R{}},
      {"bytes=0-1,3-4", R{}},
      {"Bytes=0-1", R{}},
      {"bytes= 0-1", R{}},
      {"bytes=+0-1", R{}},
      {"bytes=1-2-3", R{}},
      {"items=0-1", R{}},
      {"bytes=18446744073709551615-", R{}},
      {"bytes=18446744073709551616-", R{}},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(va::video_range(value, kSize), expected) << value;
  // An empty file has no byte to serve, and a last position of size - 1 would wrap.
  EXPECT_EQ(va::video_range("bytes=0-", 0), R{});
}

TEST_F(Attachments, OpensChecksAndImportsMedia) {
  const std::string ftyp = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(100, 'v');
  write_file(dir / "clip.mp4", ftyp);
  write_file(dir / "empty.mp4", "");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  auto opened = open_plain(dir / "clip.mp4");
  EXPECT_EQ(opened.mime_type, "video/mp4");
  EXPECT_EQ(opened.length, ftyp.size());
  // Checking the head must leave the offset at 0, or a reader that continues from this descriptor
  // would miss the first bytes.
  EXPECT_EQ(::lseek(opened.file.get(), 0, SEEK_CUR), 0);
  for (const char* bad : {"empty.mp4", "pipe.mp4"}) {
    // O_NONBLOCK matters for the pipe: opening a FIFO for reading would otherwise wait for a
    // writer. The refusal then comes from the check on the open file.
    const int fd = ::open((dir / bad).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto refused = va::open_media_file(FileFd(fd), bad, va::kStreamLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), va::kBadFile);
  }

  const int source = ::open((dir / "clip.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  auto imported = va::import_video_attachment(*store, id, FileFd(source), "Song.MP4");
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->mime_type, "video/mp4");
  EXPECT_EQ(imported->byte_size, ftyp.size());
  // Seven is the length of "/video-". The source's own stem, "Song", is not kept; its extension
  // is, in lower case.
  EXPECT_EQ(imported->rel_path.substr(0, folder.size() + 7), folder + "/video-");
  EXPECT_EQ(imported->rel_path.substr(imported->rel_path.size() - 4), ".mp4");
  EXPECT_EQ(read_file(dir / imported->rel_path), ftyp);
  EXPECT_EQ(names_in(dir / folder).size(), 1u);  // no temporary left

  auto leased = va::open_video_attachment(*store, id, imported->rel_path);
  ASSERT_TRUE(leased) << leased.error().message();
  auto revision = va::media_revision(leased->file.get());
  ASSERT_TRUE(revision);
  // Touching the file moves the revision.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  // The access time is left as it is and the modification time set to a fixed old value. Size and
  // content do not change, so a revision built on those alone would miss this.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / imported->rel_path).c_str(), times, 0), 0);
  auto again = va::open_video_attachment(*store, id, imported->rel_path);
  ASSERT_TRUE(again);
  EXPECT_NE(*va::media_revision(again->file.get()), *revision);

  // A mislabelled source is refused before anything is written.
  const int wav = ::open((dir / "clip.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = va::import_video_attachment(*store, id, FileFd(wav), "clip.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), va::kBadFormat);
  EXPECT_EQ(names_in(dir / folder).size(), 1u);

  // A link where the attachment was is never followed.
  fs::rename(dir / imported->rel_path, dir / "moved.mp4");
  fs::create_symlink(dir / "moved.mp4", dir / imported->rel_path);
  // The link leads to a proper MP4 inside the vault, so it is the link itself that is refused, not
  // its target.
  EXPECT_FALSE(va::open_video_attachment(*store, id, imported->rel_path));
}

TEST_F(Attachments, ImportLimitIsInclusive) {
  const std::string head = std::string("\0\0\0\x18", 4) + "ftypisom";
  for (const auto& [size, ok] :
       {std::pair{va::kImportLimit, true}, {va::kImportLimit + 1, false}}) {
    const std::string path = dir / "sparse.mp4";
    write_file(path, head);
    // truncate lengthens the 12-byte file to the wanted size with a hole, so the source needs no
    // such amount of real data while its head still passes the type check.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = va::import_video_attachment(*store, id, FileFd(fd), "sparse.mp4");
    EXPECT_EQ(result.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(result.error().message(), va::kBadFile);
    }
    // Clears the large copy away before the next size is tried.
    if (result) fs::remove(dir / result->rel_path);
  }
}

TEST_F(Attachments, PreviewAssetsStayInsideTheVault) {
  fs::create_directories(dir / "docs/site/css");
  fs::create_directories(dir / "docs/img");
  write_file(dir / "docs/site/index.html", "<html></html>");
  write_file(dir / "docs/site/css/app.css", "body{}");
  write_file(dir / "docs/img/logo.png", kPng);
  write_file(dir / "docs/site/a+b.js", "1");
  write_file(dir / "docs/site/a.js", "2");
  write_file(dir / "docs/site/LOGO.PNG", kPng);
  // The page was written straight to disk, so the store is made to observe it first; that yields
  // the stable id by which assets are requested.
  auto observed = store->observe_paths(std::vector<std::string>{"docs/site/index.html"});
  ASSERT_TRUE(observed);
  const std::string page = (*observed)[0].stable_id;
  const std::string version = *store->document_revision(page);
  struct Case {
    std::string locator;
    std::string body;  // empty: refused
  };
  // Locators resolve from the page's folder, "docs/site". "../img/logo.png" stays inside the
  // vault, while three steps up leave it. Query and fragment are dropped, "%61" decodes to "a" and
  // "+" stays a plus. An escaped leading slash is refused like a plain one, as are broken escapes.
  // "index.html" exists and is still refused.
  const std::vector<Case> cases = {
      {"css/app.css", "body{}"},
      {"../img/logo.png", kPng},
      {"./a.js", "2"},
      {"a.js?v=3", "2"},
      {"a.js#top", "2"},
      {"%61.js", "2"},
      {"a+b.js", "1"},
      {"LOGO.PNG", kPng},
      {"../../../x.png", ""},
      {"%2Fa.js", ""},
      {"a%2", ""},
      {"%zz.js", ""},
      {"", ""},
      {"C:a.js", ""},
      {"/a.js", ""},
      {"a\\b.js", ""},
      {"https://h/a.js", ""},
      {"index.html", ""},
      {std::string(4097, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto asset = pa::read_preview_asset(*store, page, version, c.locator);
    if (c.body.empty()) {
      EXPECT_FALSE(asset) << c.locator;
    } else {
      ASSERT_TRUE(asset) << c.locator << ": " << asset.error().message();
      EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), c.body) << c.locator;
    }
  }
  EXPECT_EQ(pa::read_preview_asset(*store, page, version, "LOGO.PNG")->mime, "image/png");
  auto stale = pa::read_preview_asset(*store, page, "1:1", "a.js");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "preview source version changed");
  // The note is no HTML page and the version is wrong as well; the general denial, not the version
  // message, is expected.
  auto note = pa::read_preview_asset(*store, id, "x", "a.js");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), pa::denied().message());
  write_file(dir / "docs/site/big.js", std::string(pa::kMaxAssetBytes + 1, 'x'));
  auto big = pa::read_preview_asset(*store, page, version, "big.js");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "preview asset exceeds 2 MB");

  // A local page outside any vault: its own folder is the boundary.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "docs/site/index.html").c_str(), &st), 0);
  // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. Size and time must both
  // match the file as it is now, as they stand in for the version used above.
  const auto ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  const std::string html = dir / "docs/site/index.html";
  EXPECT_TRUE(pa::read_local_html_asset(html, st.st_size, ms, "css/app.css"));
  // The same locator was served within the vault, where the vault's root is the limit and not the
  // page's folder.
  EXPECT_FALSE(pa::read_local_html_asset(html, st.st_size, ms, "../img/logo.png"));
  auto changed = pa::read_local_html_asset(html, st.st_size + 1, ms, "css/app.css");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "preview source changed");
}

TEST_F(Attachments, CanvasReferencesFollowTheDocument) {
  fs::create_directories(dir / "notes");
  fs::create_directories(dir / "archive");
  const std::string note = create("notes/a.md");
  auto issued = cr::issue_canvas_reference(*store, "notes/a.md");
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->reference.id, note);
  EXPECT_EQ(issued->reference.kind, "file");
  EXPECT_EQ(issued->reference.title, "a.md");
  EXPECT_EQ(issued->reference.uri, "vault://notes/a.md");
  EXPECT_EQ(issued->rel_path, "notes/a.md");
  ASSERT_TRUE(store->move_document(note, "archive"));
  ASSERT_TRUE(store->rename_document(note, "b.md"));
  // The reference still carries the old title and uri. Resolving goes by the id and answers with
  // the present name and place, after both a move and a rename.
  auto resolved = cr::resolve_canvas_reference(*store, issued->reference);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->reference.title, "b.md");
  EXPECT_EQ(resolved->reference.uri, "vault://archive/b.md");
  EXPECT_EQ(resolved->rel_path, "archive/b.md");

  for (const char* path : {"Boards/Plan.CANVAS", "notes", "/notes/a.md", "notes/none.md"}) {
    auto refused = cr::issue_canvas_reference(*store, path);
    ASSERT_FALSE(refused) << path;
  }
  // No such file exists, yet the message is about its kind: the extension is judged first, in any
  // letter case.
  EXPECT_EQ(cr::issue_canvas_reference(*store, "Boards/Plan.CANVAS").error().message(),
            "canvas files cannot be attached to a canvas");
  EXPECT_EQ(cr::issue_canvas_reference(*store, ".ostrel/x").error().code(),
            StoreErrorCode::Protected);
  // Each row breaks one rule: the kind is compared with its case, the last field must be "vault",
  // and the id may be neither empty nor longer than 256 characters.
  for (const auto& bad :
       {cr::CanvasFileReference{note, "File", "", {}, "vault"},
        cr::CanvasFileReference{note, "file", "", {}, "web"},
        cr::CanvasFileReference{"", "file", "", {}, "vault"},
        cr::CanvasFileReference{std::string(257, 'a'), "note", "", {}, "vault"}}) {
    auto refused = cr::resolve_canvas_reference(*store, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the reference is not a Vault document");
  }
  // At exactly 256 characters the form is accepted, so the failure has to come from the lookup and
  // carry another message.
  auto long_id = cr::resolve_canvas_reference(
      *store, cr::CanvasFileReference{std::string(256, 'a'), "note", "", {}, "vault"});
  ASSERT_FALSE(long_id);
  EXPECT_NE(long_id.error().message(), "the reference is not a Vault document");
}

}  // namespace
}  // namespace ostrel::kb::testing
