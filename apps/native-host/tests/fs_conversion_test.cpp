// The conversion tools on real trees: root identity, reads, name tests and
// saves that never replace a file.
#include "apps/native-host/fs_conversion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/native-host/tests/tool_root.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::native_host::native_fs {
namespace {

namespace fs = std::filesystem;
using native_host::testing::code_of;
using native_host::testing::put;
using native_host::testing::slurp;

// Fixture that sends conversion requests straight to execute() on a temporary root. Every request
// built by call() states which directory the caller believes the root to be, as device and inode
// numbers beside the path.
class Conversion : public native_host::testing::ToolRoot {
 protected:
  // Looks the root up by path at the moment of the call, so after the directory is swapped it
  // describes the new one. A test that needs the old identity must take it before the swap.
  Json identity() const {
    struct stat st {};
    EXPECT_EQ(::stat(root_.str().c_str(), &st), 0);
    return Json{{"rootDevice", device_text(st.st_dev)},
                {"rootInode", std::to_string(static_cast<std::uint64_t>(st.st_ino))}};
  }
  // Entries of extra are copied in last, so one named path, rootDevice or rootInode would override
  // the value set here.
  Outcome call(const std::string& tool, const std::string& relative, Json extra = Json::object()) {
    Json input = identity();
    input["path"] = at(relative).string();
    for (auto it = extra.begin(); it != extra.end(); ++it) input[it.key()] = *it;
    return execute(Json{{"root", root_.str()}, {"toolVersion", tool}, {"input", input}});
  }
  Outcome save(const std::string& relative, std::string_view bytes) {
    return call("conversion.save@1", relative, {{"base64", core::base64_encode(bytes)}});
  }
  // Looks at direct entries of dir only, and dir must exist because the iterator throws otherwise.
  bool temp_left(const std::string& dir) const {
    for (const auto& entry : fs::directory_iterator(at(dir))) {
      if (entry.path().filename().string().starts_with(kConversionTempPrefix)) return true;
    }
    return false;
  }
};

TEST_F(Conversion, ReadReturnsTheWholeFileOrTheRightRefusal) {
  // The length is given because the text holds a NUL: 5 + 1 + 8 = 14 bytes. Built from the literal
  // alone, the string would end after "bytes".
  put(at("src/in.docx"), std::string("bytes\0with nul", 14));
  auto read = call("conversion.read@1", "src/in.docx");
  ASSERT_TRUE(read) << code_of(read);
  EXPECT_EQ(read->at("base64"), core::base64_encode(std::string_view("bytes\0with nul", 14)));

  put(at("linked"), "x");
  // The second name raises the link count of "linked" to two. That alone gets a one-byte file
  // refused, with the same code as an oversized file or a directory.
  fs::create_hard_link(at("linked"), at("linked2"));
  // The limit is inclusive: kConversionLimit bytes are read, one byte more is refused.
  put(at("big"), std::string(kConversionLimit + 1, 'b'));
  put(at("limit"), std::string(kConversionLimit, 'b'));
  fs::create_directories(at("dir"));
  // The link points at a file that reads fine under its own name, so the refusal is due to the
  // link itself.
  fs::create_symlink(at("limit"), at("link"));
  struct Case {
    const char* path;
    const char* code;
  };
  for (const Case& c :
       {Case{"linked", "CONVERSION_SOURCE_SIZE"}, Case{"big", "CONVERSION_SOURCE_SIZE"},
        Case{"dir", "CONVERSION_SOURCE_SIZE"}, Case{"limit", "ok"},
        Case{"missing", "CONVERSION_PATH_DENIED"}, Case{"link", "CONVERSION_PATH_DENIED"},
        Case{"nodir/x", "CONVERSION_PATH_DENIED"}}) {
    EXPECT_EQ(code_of(call("conversion.read@1", c.path)), c.code) << c.path;
  }
  // Two unrelated keys stand where rootDevice and rootInode belong. A request that doesn't state
  // the identity is answered like one that states a wrong one.
  EXPECT_EQ(code_of(execute(Json{{"root", root_.str()},
                                 {"toolVersion", "conversion.read@1"},
                                 {"input", {{"path", root_.str()}, {"a", 1}, {"b", 2}}}})),
            "CONVERSION_ROOT_CHANGED");
  EXPECT_EQ(code_of(call("conversion.read@1", "")), "CONVERSION_PATH_DENIED");
  // This file was never created, yet the answer differs from the one for "missing": the name is
  // judged whether or not anything is there.
  EXPECT_EQ(code_of(call("conversion.read@1", ".ssh/key")), "scope_denied");
}

TEST_F(Conversion, RootReplacedUnderTheSamePathIsRefused) {
  put(at("a.txt"), "a");
  Json seen = identity();
  // The old directory is kept elsewhere so its inode number cannot be reused.
  fs::rename(root_.str(), root_.str() + "-old");
  // Path, file name and content are all the same again, which leaves the directory's identity as
  // the only difference.
  fs::create_directories(root_.str());
  put(at("a.txt"), "a");
  Json input = seen;
  input["path"] = at("a.txt").string();
  EXPECT_EQ(code_of(execute(Json{
                {"root", root_.str()}, {"toolVersion", "conversion.read@1"}, {"input", input}})),
            "CONVERSION_ROOT_CHANGED");
  // call() takes the identity afresh, so the same read now succeeds on the new directory.
  EXPECT_TRUE(call("conversion.read@1", "a.txt"));
  fs::remove_all(root_.str() + "-old");
}

TEST_F(Conversion, ExistsTellsWhetherANameIsTaken) {
  put(at("a.txt"), "a");
  // The link's target doesn't exist, but the name is still taken. Following the link would wrongly
  // report it free.
  fs::create_symlink("/nonexistent", at("dangling"));
  EXPECT_EQ(*call("conversion.exists@1", "a.txt"), (Json{{"exists", true}}));
  EXPECT_EQ(*call("conversion.exists@1", "dangling"), (Json{{"exists", true}}));
  EXPECT_EQ(*call("conversion.exists@1", "b.txt"), (Json{{"exists", false}}));
  // A missing parent means the name is free, while a parent that is a regular file, as in a.txt/b,
  // is refused.
  EXPECT_EQ(*call("conversion.exists@1", "no/such/dir/b.txt"), (Json{{"exists", false}}));
  EXPECT_EQ(code_of(call("conversion.exists@1", "a.txt/b")), "CONVERSION_PATH_DENIED");
}

TEST_F(Conversion, SaveCreatesDirectoriesAndNeverReplaces) {
  auto saved = save("out/deep/report.pdf", "%PDF-1.7 first");
  ASSERT_TRUE(saved) << code_of(saved);
  EXPECT_EQ(saved->at("bytes"), 14);
  EXPECT_EQ(saved->at("digest"), core::content_hash(std::string_view("%PDF-1.7 first")));
  EXPECT_EQ(slurp(at("out/deep/report.pdf")), "%PDF-1.7 first");
  // Created directories are 0700 and the file 0600. Masking with perms::all drops the set-id and
  // sticky bits, which a directory can inherit from its parent.
  EXPECT_EQ(fs::status(at("out/deep")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(at("out/deep/report.pdf")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(code_of(save("out/deep/report.pdf", "second")), "CONVERSION_TARGET_EXISTS");
  EXPECT_EQ(slurp(at("out/deep/report.pdf")), "%PDF-1.7 first");
  EXPECT_FALSE(temp_left("out/deep"));

  // Empty base64 is well formed but yields no bytes, so it fails on size rather than as a protocol
  // error.
  EXPECT_EQ(code_of(call("conversion.save@1", "e.pdf", {{"base64", ""}})),
            "CONVERSION_OUTPUT_SIZE");
  // Three characters don't fill a base64 group of four, so missing padding is refused.
  EXPECT_EQ(code_of(call("conversion.save@1", "e.pdf", {{"base64", "YWI"}})), "protocol_error");
  EXPECT_EQ(code_of(call("conversion.save@1", "e.pdf", {{"base64", 5}})), "protocol_error");
  EXPECT_EQ(code_of(save("big.pdf", std::string(kConversionLimit + 1, 'x'))),
            "CONVERSION_OUTPUT_SIZE");
  EXPECT_TRUE(save("limit.pdf", std::string(kConversionLimit, 'x')));
  put(at("file"), "f");
  EXPECT_EQ(code_of(save("file/x.pdf", "x")), "CONVERSION_PATH_DENIED");
  EXPECT_FALSE(temp_left(""));
}

TEST_F(Conversion, FailedSavesLeaveNothingBehind) {
  // The destructor puts the real calls back however the test ends, so later tests don't inherit a
  // failing fsync.
  struct Restore {
    WriteCalls saved = write_calls();
    ~Restore() { write_calls() = saved; }
  } restore;
  // With every flush failing, the save must report the error before the target name appears or
  // take it away again.
  write_calls().fsync = [](int) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(code_of(save("a.pdf", "bytes")), "CONVERSION_WRITE_FAILED");
  EXPECT_FALSE(fs::exists(at("a.pdf")));
  // Only the directory flush after the link fails: the target goes again.
  static int fsyncs = 0;
  // The lambda captures nothing, so its counter has to be static. The reset starts the count at
  // zero again when the test is repeated in one process.
  fsyncs = 0;
  write_calls().fsync = [](int fd) {
    // Call 1 reaches the real fsync and call 2 fails.
    if (++fsyncs == 2) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  EXPECT_EQ(code_of(save("b.pdf", "bytes")), "CONVERSION_WRITE_FAILED");
  EXPECT_FALSE(fs::exists(at("b.pdf")));
  EXPECT_FALSE(temp_left(""));
}

}  // namespace
}  // namespace ostrel::native_host::native_fs
