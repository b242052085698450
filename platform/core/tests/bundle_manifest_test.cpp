// The remembered verification of a bundle: a file whose identity is the one
// it passed with is not read again, and any change of the file, of the
// digest the manifest lists, or of the folder makes it read again.
#include "platform/core/bundle_manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kFiles = {"program", "kept.mjs"};

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Truncates in place, so an existing file keeps its inode. The temporary stream closes at the end
// of the statement, so the bytes can be read back at once.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds a small bundle that passes verification in a subfolder of the temporary directory. A test
// that wants a record sets record_ first, to a path beside the bundle folder and not inside it.
class BundleRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "runtime";
    fs::create_directories(folder_);
    write_all(folder_ / "program", "the program's bytes");
    write_all(folder_ / "kept.mjs", "export default 1;");
    write_manifest(*digest(std::string_view("the program's bytes")));
  }

  // Only the program's digest varies; kept.mjs is listed with its true one, so a failure after
  // this call comes from the program.
  void write_manifest(const std::string& program_digest) {
    Json manifest = {{"buildVersion", "1.0"},
                     {"target", "linux"},
                     {"files",
                      {{"program", program_digest},
                       {"kept.mjs", *digest(std::string_view("export default 1;"))}}}};
    write_all(folder_ / "manifest.json", manifest.dump());
  }

  // Takes record_ as it is at the time of the call; left empty, it asks for no record.
  Result<VerifiedBundle> verify() {
    return verify_bundle(folder_, {.build_version = "1.0",
                                   .target = "linux",
                                   .files = kFiles,
                                   .keep = "kept.mjs",
                                   .remember_at = record_});
  }

  // The record and the manifest both made to name `digest` for `name`, so
  // that only a file left unread can pass.
  void claim_digest(std::string_view name, const std::string& claimed) {
    // The record must already exist, so a verify() with record_ set has to pass before this is
    // called.
    Json record = Json::parse(read_all(record_));
    record["files"][std::string(name)]["digest"] = claimed;
    write_all(record_, record.dump());
    // The manifest has to change too: a listed digest that differs from the recorded one would by
    // itself cause a read.
    Json manifest = Json::parse(read_all(folder_ / "manifest.json"));
    manifest["files"][std::string(name)] = claimed;
    write_all(folder_ / "manifest.json", manifest.dump());
  }

  // Declared before root_, which is initialised from it.
  testing::TempDir temp_{"ostrel-bundle-"};
  const fs::path root_ = temp_.path();
  fs::path folder_;
  fs::path record_ = fs::path();
};

TEST_F(BundleRecord, AnUnchangedFileIsNotReadAgainAndTheRecordIsPrivate) {
  record_ = root_ / "record.json";
  ASSERT_TRUE(verify());
  struct stat info {};
  ASSERT_EQ(::stat(record_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(read_all(record_))["folder"], fs::canonical(folder_).string());

  // A digest no byte sequence here has passes only if the program is not read.
  const std::string unread(64, 'a');
  // Had the program been read, its real digest would not match this one and verify() would fail.
  claim_digest("program", unread);
  auto again = verify();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->kept, "export default 1;");
}

// Each case starts from a bundle that would pass unread despite a false digest, then makes one
// change. The failure that follows shows that the program was read.
TEST_F(BundleRecord, AnyChangeMakesTheFileReadAgain) {
  record_ = root_ / "record.json";
  const std::string unread(64, 'a');
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"same bytes count and modification time, new content",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat((folder_ / "program").c_str(), &before), 0);
         write_all(folder_ / "program", "THE PROGRAM'S BYTES");
         // The new text has the same 19 bytes in length and the same inode, and this puts the
         // modification time back. The change time still moves, as utimensat cannot set it.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "program").c_str(), times, 0), 0);
       }},
      {"replaced by a copy",
       [&] {
         // The rename puts a different inode under the same name, though the content is identical.
         write_all(root_ / "copy", read_all(folder_ / "program"));
         fs::rename(root_ / "copy", folder_ / "program");
       }},
      {"the record names another folder",
       [&] {
         Json record = Json::parse(read_all(record_));
         record["folder"] = "/elsewhere";
         write_all(record_, record.dump());
       }},
      {"the record is not JSON", [&] { write_all(record_, "{"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores what an earlier case may have altered, and drops the record so that the next
    // verify() writes a fresh one.
    write_all(folder_ / "program", "the program's bytes");
    write_manifest(*digest(std::string_view("the program's bytes")));
    fs::remove(record_);
    ASSERT_TRUE(verify());
    // Comes before the change because claim_digest parses the record, which the last case turns
    // into invalid JSON.
    claim_digest("program", unread);
    c.change();
    auto result = verify();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "bundle_integrity");
  }
}

TEST_F(BundleRecord, TheKeptFileIsReadEveryTime) {
  record_ = root_ / "record.json";
  ASSERT_TRUE(verify());
  // The kept bytes must be the ones that passed.
  claim_digest("kept.mjs", std::string(64, 'b'));
  // The same false claim lets the program pass unread in the first test; here it fails, because
  // the kept file's content is returned to the caller and so is read again.
  auto kept = verify();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "bundle_integrity");
}

TEST_F(BundleRecord, ADigestTheRecordDoesNotHoldIsChecked) {
  record_ = root_ / "record.json";
  ASSERT_TRUE(verify());
  // Only the manifest changes here. The record still holds the digest that passed, so it cannot
  // vouch for the one now listed.
  write_manifest(std::string(64, 'c'));
  auto listed = verify();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "bundle_integrity");
}

TEST_F(BundleRecord, WithoutARecordNothingIsWritten) {
  ASSERT_TRUE(verify());
  EXPECT_FALSE(fs::exists(root_ / "record.json"));
  // The bundle folder must be the sole entry, which also catches a record written under some other
  // name.
  for (const auto& entry : fs::directory_iterator(root_)) EXPECT_EQ(entry.path(), folder_);
}

}  // namespace
}  // namespace ostrel::core
