// A vault on a disk that fills up, through the real program: the program
// runs in a mount namespace of its own with the vault on a small tmpfs (the
// mount goes with the namespace when the program ends), the test fills the
// disk, and the note save and the property patch answer persist-failed with
// the disk-space sentence while the note keeps its text; once space is free
// the same save goes through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::LiveProgram;

class DiskFullProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-disk-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "vault");
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Writes `path` until the file system refuses a single byte more.
  static void fill(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'f');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    EXPECT_EQ(::write(fd, "f", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  // The regular files below `dir`, by path.
  static std::set<fs::path> files_below(const fs::path& dir) {
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) out.insert(entry.path().lexically_relative(dir));
    }
    return out;
  }

  // The store error inside an error reply.
  static Json store_error(const Json& reply) {
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    auto parsed = core::parse_json(reply.value("error", std::string("null")));
    return parsed ? *parsed : Json();
  }

  fs::path root_;
};

TEST_F(DiskFullProgram, SavesAndPatchesOnAFullDiskSayTheDiskIsFullAndKeepTheNote) {
  if (std::system("unshare -r -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "neither mount namespaces nor a tmpfs mount are available here";
  }
  const fs::path vault = root_ / "vault";
  const std::string script = "mount -t tmpfs -o size=512k tmpfs '" + vault.string() +
                             "' && printf 'old text' > '" + vault.string() +
                             "/n.md' && exec \"$0\" \"$@\"";
  LiveProgram app(root_ / "data", root_ / "home",
                  {"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c", script});
  // The tmpfs is seen through the program's own mount namespace.
  const fs::path inside = "/proc/" + std::to_string(app.pid()) + "/root" + vault.string();
  app.send(Json{{"dialogAnswer", {vault.string()}}});
  auto picked = app.call("knowledge_pick_vault");
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string rid = picked["ok"]["recentId"];
  auto listed = app.call("knowledge_vault_list", {{"recentId", rid}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  const std::string id = listed["ok"][0]["objectRef"]["stableId"];
  auto read = app.call("knowledge_vault_read", {{"recentId", rid}, {"stableId", id}});
  ASSERT_EQ(read["ok"]["text"], "old text");
  const std::string hash = read["ok"]["hash"];
  auto snap = app.call("knowledge_vault_properties_read", {{"recentId", rid}, {"stableId", id}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();

  fill(inside / "filler");
  const auto before = files_below(inside);
  const Json save_args = {
      {"recentId", rid}, {"stableId", id}, {"text", std::string(8192, 'n')}, {"beforeHash", hash}};
  const Json full_disk = {
      {"code", "persist-failed"}, {"message", std::string(kb::kDiskFullMessage)}, {"path", "n.md"}};
  EXPECT_EQ(store_error(app.call("knowledge_vault_write", save_args)), full_disk);
  auto patched =
      app.call("knowledge_vault_properties_patch",
               {{"recentId", rid},
                {"stableId", id},
                {"expectedRevision", snap["ok"]["manifestRevision"]},
                {"expectedSource", snap["ok"]["sourceHash"]},
                {"action", {{"action", "setValue"}, {"key", "tags"}, {"value", {"a"}}}}});
  EXPECT_EQ(store_error(patched), full_disk);
  EXPECT_EQ(read_text(inside / "n.md"), "old text");
  // No temporary stays: whatever is new is a whole file of its own.
  for (const auto& rel : files_below(inside)) {
    if (!before.contains(rel)) {
      EXPECT_FALSE(rel.filename().string().starts_with(".")) << rel;
    }
  }

  fs::remove(inside / "filler");
  auto saved = app.call("knowledge_vault_write", save_args);
  EXPECT_EQ(saved["ok"]["outcome"], "written") << saved.dump();
  EXPECT_EQ(read_text(inside / "n.md"), std::string(8192, 'n'));
  EXPECT_TRUE(app.finish());
}

}  // namespace
}  // namespace ostrel::desktop
