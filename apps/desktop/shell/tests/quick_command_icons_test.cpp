/*
 * Exercises the icon store, which keeps each picked image under the digest of its bytes plus an
 * extension for its format. Picking checks the file name, the file and its leading bytes before
 * storing; reading takes such a reference, validates its spelling and then checks the stored bytes
 * against it. The tests follow an image through both directions and then break one condition at a
 * time to see which error is reported.
 */
#include "apps/desktop/shell/quick_command_icons.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/digest.hpp"

namespace ostrel::desktop::quick_command_icons {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The explicit length keeps the NUL bytes; a view made from the bare literal would end after the
// eight signature bytes.
const Bytes kPng = bytes_of(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
const Bytes kJpeg = bytes_of("\xFF\xD8\xFF\xE0rest-of-jpeg");
const Bytes kWebp = bytes_of(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16));

void spit(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A missing folder makes the iterator throw, which fails the test instead of counting as zero.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

class QuickCommandIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-icons-XXXXXX";
    app_ = mkdtemp(tmpl);
    // The configuration file does not exist here: root works from its path alone. If the assertion
    // below fails, the test body is skipped but TearDown still removes the folder.
    auto dir = root(app_ / "quick-commands-v2.json");
    ASSERT_TRUE(dir.has_value());
    store_ = *dir;
  }
  void TearDown() override { fs::remove_all(app_); }
  fs::path app_;
  fs::path store_;
};

TEST_F(QuickCommandIconsTest, FormatsAreRecognisedByLeadingBytesOnly) {
  struct Case {
    Bytes bytes;
    // Null marks bytes that must be refused with kBadFormat.
    const char* ext;
  };
  // RIFF is a container shared by other formats, so the tag at bytes 8 to 11 must also read WEBP;
  // the WEBX entry differs from a real one there.
  const Case cases[] = {
      {kPng, "png"},
      {kJpeg, "jpg"},
      {kWebp, "webp"},
      {bytes_of("\x89PNG\r\n\x1a"), nullptr},  // 7 bytes: too short
      {bytes_of("\xFF\xD8"), nullptr},
      {bytes_of(std::string_view("RIFF\0\0\0\0WEBX", 12)), nullptr},
      {bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto f = format(c.bytes);
    if (c.ext) {
      ASSERT_TRUE(f.has_value()) << c.ext;
      EXPECT_EQ(f->extension, c.ext);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error(), text::kBadFormat);
    }
  }
}

TEST_F(QuickCommandIconsTest, PickingStoresOnceByDigest) {
  spit(app_ / "a.PNG", kPng);
  auto first = store_picked(store_, app_ / "a.PNG");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  const IconAsset& icon = **first;
  // The name comes from the content and the recognised format, not from a.PNG, so picking the same
  // bytes again finds the same file and the store keeps one entry.
  EXPECT_EQ(icon.ref, *core::digest(kPng) + ".png");
  EXPECT_EQ(icon.mime_type, "image/png");
  EXPECT_EQ(icon.bytes, kPng);
  auto again = store_picked(store_, app_ / "a.PNG");
  EXPECT_EQ((*again)->ref, icon.ref);
  EXPECT_EQ(entries(store_), 1u);

  auto j = icon.to_json();
  // Sorted keys would put bytes first, so this holds the JSON to its own field order.
  EXPECT_EQ(j.begin().key(), "ref");
  EXPECT_EQ(std::next(j.begin()).key(), "mimeType");
  EXPECT_EQ(j["bytes"][0], 0x89);

  auto read_back = read_reference(store_, icon.ref);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->bytes, kPng);
}

TEST_F(QuickCommandIconsTest, PickRefusals) {
  spit(app_ / "photo.jpeg", kJpeg);
  auto jpeg = store_picked(store_, app_ / "photo.jpeg");
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_TRUE((*jpeg)->ref.ends_with(".jpg"));

  spit(app_ / "fake.png", kJpeg);
  // The bytes are a valid JPEG, but the name promises PNG, and the two must agree.
  EXPECT_EQ(store_picked(store_, app_ / "fake.png").error(), text::kMismatch);
  // The extension is judged before the file is opened: it does not exist.
  EXPECT_EQ(store_picked(store_, app_ / "missing.svg").error(), text::kBadExtension);
  EXPECT_EQ(store_picked(store_, app_ / "noext").error(), text::kBadExtension);
  spit(app_ / "text.png", bytes_of("hello"));
  EXPECT_EQ(store_picked(store_, app_ / "text.png").error(), text::kBadFormat);
  fs::create_symlink(app_ / "photo.jpeg", app_ / "link.jpg");
  EXPECT_EQ(store_picked(store_, app_ / "link.jpg").error(), text::kNotRegular);
  EXPECT_EQ(store_picked(store_, app_ / "gone.png").error(), text::kUnreadable);
  // Cancelling writes nothing.
  auto cancelled = store_picked(store_, std::nullopt);
  ASSERT_TRUE(cancelled.has_value());
  // A cancelled pick is a success holding no icon, which callers must tell apart from an error.
  EXPECT_FALSE(cancelled->has_value());
  // Of the picks above, photo.jpeg alone was stored; the refusals left nothing behind.
  EXPECT_EQ(entries(store_), 1u);
}

TEST_F(QuickCommandIconsTest, SizeLimitIsOneMebibyte) {
  Bytes exact = kPng;
  // Zero padding leaves the PNG signature in front, so the format still passes and the size alone
  // decides.
  exact.resize(kMaxIconBytes, 0);
  spit(app_ / "exact.png", exact);
  EXPECT_TRUE(store_picked(store_, app_ / "exact.png").has_value());
  exact.push_back(0);
  spit(app_ / "over.png", exact);
  EXPECT_EQ(store_picked(store_, app_ / "over.png").error(), text::kTooLarge);
}

TEST_F(QuickCommandIconsTest, ReferencesAreValidatedAndContentChecked) {
  auto icon = persist(store_, kWebp);
  ASSERT_TRUE(icon.has_value());
  std::string upper = icon->ref;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry breaks one rule of the form "64 lower-case hex digits, dot, known extension". The
  // "../" entry replaces three characters, so its length stays right and only its characters are
  // wrong.
  const std::string bad[] = {
      upper.substr(0, 64) + ".webp",
      icon->ref.substr(0, 64) + ".jpeg",
      "../" + icon->ref.substr(3),
      icon->ref.substr(0, 63) + ".webp",
      icon->ref + "/x",
      "",
  };
  for (const auto& ref : bad)
    EXPECT_EQ(read_reference(store_, ref).error(), text::kBadReference) << ref;

  // Overwritten with other valid image bytes, then with non-image bytes.
  spit(store_ / icon->ref, kPng);
  // The PNG bytes are a recognised image, but their digest is not the one in the file's name.
  EXPECT_EQ(read_reference(store_, icon->ref).error(), text::kContentCorrupt);
  // Storing the WebP again leads to the same name, where the existing file is checked and reported
  // instead of being taken as already stored.
  EXPECT_EQ(persist(store_, kWebp).error(), text::kStoredCorrupt);
  spit(store_ / icon->ref, bytes_of("garbage"));
  // Unrecognisable bytes give the format error, not the digest one, so the format is judged first.
  EXPECT_EQ(read_reference(store_, icon->ref).error(), text::kBadFormat);
}

TEST_F(QuickCommandIconsTest, SymlinkedStoreDirectoryIsRefused) {
  // The real folder has to go first, since a link cannot be created over an existing name.
  fs::remove_all(store_);
  fs::create_directory(app_ / "elsewhere");
  fs::create_symlink(app_ / "elsewhere", store_);
  EXPECT_EQ(root(app_ / "quick-commands-v2.json").error(), text::kStoreUnavailable);
  // A bare file name has no parent folder from which to derive the store.
  EXPECT_EQ(root("quick-commands-v2.json").error(), text::kAppDirUnavailable);
}

}  // namespace
}  // namespace ostrel::desktop::quick_command_icons
