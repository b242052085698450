/*
 * Checks how the application data directory is chosen from environment variables and created on
 * disk, and how the resource directory is found from the program's path. Variables are handed in
 * through a lookup function, so the process's own environment is not changed. The tests that touch
 * the disk each work under a fresh temporary root, removed afterwards.
 */
#include "apps/desktop/shell/app_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace ostrel::desktop {
namespace {

// The lambda keeps its own copy of the map, so it may outlive the argument. A missing name gives
// nullopt, which stays distinct from a variable set to empty text.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPaths, ResolvesOverrideThenXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // The override is used exactly as given, while the XDG and home bases get the application's
  // folder appended. A relative XDG_DATA_HOME is passed over in favour of HOME.
  const std::vector<Case> cases = {
      {{{"OSTREL_APP_DATA_DIR", "/x/data"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/x/data"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/com.ostrel.desktop"},
      {{{"XDG_DATA_HOME", "relative/xdg"}, {"HOME", "/h"}}, "/h/.local/share/com.ostrel.desktop"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.ostrel.desktop"},
  };
  for (const auto& c : cases) {
    auto path = app_data_dir_path(env_of(c.env));
    ASSERT_TRUE(path) << c.expected;
    EXPECT_EQ(path->string(), c.expected);
  }
}

class AppPathsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/ostrel-app-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(AppPathsOnDisk, CreatesMissingDirectoriesPrivate) {
  auto dir = ensure_app_data_dir(env_of({{"XDG_DATA_HOME", (root_ / "share").string()}}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root_ / "share" / "com.ostrel.desktop");
  // The parent "share" was missing too, so both levels must have been created with mode 0700.
  for (const auto& p : {root_ / "share", *dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // An existing directory is accepted as it is.
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(ensure_app_data_dir(env_of({{"XDG_DATA_HOME", (root_ / "share").string()}})));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AppPathsOnDisk, AFileInTheWayFails) {
  std::ofstream(root_ / "blocker") << "x";
  auto dir =
      ensure_app_data_dir(env_of({{"OSTREL_APP_DATA_DIR", (root_ / "blocker" / "data").string()}}));
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("not a directory"), std::string::npos);
}

TEST_F(AppPathsOnDisk, ResourcesLieBesideTheProgramInABuildTreeAndInAPrefix) {
  // The build tree and an install prefix share one shape: bin/ beside lib/.
  for (const auto& top : {root_ / "build", root_ / "prefix"}) {
    std::filesystem::create_directories(top / "bin");
    std::filesystem::create_directories(top / "lib" / "ostrel" / "resources");
    // The program file is never created here; only its bin folder exists.
    EXPECT_EQ(resource_dir_for(top / "bin" / "ostrel-desktop"),
              std::filesystem::canonical(top / "lib" / "ostrel" / "resources"));
  }
}

}  // namespace
}  // namespace ostrel::desktop
