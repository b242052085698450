// Runs the generator as a child process over small UI directories.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/desktop/assets/tests/fixture_table.hpp"

// POSIX leaves this declaration to the program. It is passed on so that the generator inherits the
// environment of the test.
extern char** environ;

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

struct GeneratorRun {
  // Stays -1 when the child cannot be started or is ended by a signal, so 0 means that it ran and
  // exited normally.
  int status = -1;
  std::string output;  // standard error
};

// Runs the generator once and waits for it, returning its exit status and error text. The table
// name is fixed to "t", which is why the tests look for files such as "t_assets.bin".
GeneratorRun run_generator(const fs::path& ui, const fs::path& out,
                           std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {OSTREL_ASSET_GENERATOR, "--ui-dir", ui.string(), "--out-dir",
                                   out.string(),           "--name",   "t"};
  args.insert(args.end(), extra.begin(), extra.end());
  // These pointers refer to the strings in args, so args must be complete before this loop and
  // must not change until the spawn is done. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The error file lies beside the output directory, for example "a.stderr" next to "a", so it
  // does not show up among the generated files. Its parent must exist first, as opening a file
  // creates no directories.
  fs::path err = out.string() + ".stderr";
  fs::create_directories(out.parent_path());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating matters when a test runs the generator twice into one directory: the text read back
  // then belongs to the latest run alone.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  GeneratorRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Waiting comes before reading the error file, so the text is complete.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(err);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// A file that cannot be opened yields an empty string, not a failure. Two missing files would
// therefore compare equal, so comparisons need a separate check that there is content.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the content is on file before a generator run that follows.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each test an empty directory of its own. The process id and test name in its path keep
// parallel test processes apart, and clearing it first removes leftovers of an earlier process
// that had the same id.
class AssetGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("ostrel-asset-gen-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(AssetGenerator, SameInputSameBytes) {
  // A copy elsewhere, with files created in another order, must not matter.
  fs::path copy = root_ / "copy";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dir())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Reverses whatever order the directory walk gave, so the copy is created in a different order
  // from the one listed.
  std::reverse(files.begin(), files.end());
  for (const auto& f : files) {
    write(copy / fs::relative(f, fixture_dir()), slurp(f));
  }

  ASSERT_EQ(run_generator(fixture_dir(), root_ / "a").status, 0);
  ASSERT_EQ(run_generator(copy, root_ / "b").status, 0);
  // Kept in memory because the next run writes to the same directory. That third run checks that
  // existing output does not influence the result.
  const std::string first_index = slurp(root_ / "a" / "t_asset_index.cpp");
  const std::string first_blob = slurp(root_ / "a" / "t_assets.bin");
  ASSERT_EQ(run_generator(fixture_dir(), root_ / "a").status, 0);

  for (const char* name : {"t_asset_index.cpp", "t_assets.bin"}) {
    EXPECT_EQ(slurp(root_ / "a" / name), slurp(root_ / "b" / name)) << name;
  }
  EXPECT_EQ(slurp(root_ / "a" / "t_asset_index.cpp"), first_index);
  EXPECT_EQ(slurp(root_ / "a" / "t_assets.bin"), first_blob);
  // Guards the comparisons above, which would also hold if the blob were missing.
  EXPECT_FALSE(first_blob.empty());

  // The assembly names its own blob and nothing else differs.
  std::string a = slurp(root_ / "a" / "t_assets.s");
  std::string b = slurp(root_ / "b" / "t_assets.s");
  EXPECT_NE(a.find(".incbin \"" + (root_ / "a" / "t_assets.bin").string() + "\""),
            std::string::npos);
  std::string b_as_a = b;
  const std::string from = (root_ / "b").string();
  // Replaces one occurrence only, so a second mention of the output directory in the assembly
  // would make the comparison fail. If the path is not there at all, replace throws and the test
  // fails.
  b_as_a.replace(b_as_a.find(from), from.size(), (root_ / "a").string());
  EXPECT_EQ(a, b_as_a);

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(root_ / "a")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// Both pages are ten bytes long and go to the same output path, so neither size nor file name can
// account for the difference in the assembly.
TEST_F(AssetGenerator, ChangedContentChangesTheAssembly) {
  // The assembly carries the blob digest, so an unchanged object can never
  // be reused for new bytes.
  write(root_ / "ui" / "index.html", "<p>one</p>");
  ASSERT_EQ(run_generator(root_ / "ui", root_ / "out").status, 0);
  std::string before = slurp(root_ / "out" / "t_assets.s");
  write(root_ / "ui" / "index.html", "<p>two</p>");
  ASSERT_EQ(run_generator(root_ / "ui", root_ / "out").status, 0);
  EXPECT_NE(slurp(root_ / "out" / "t_assets.s"), before);
}

TEST_F(AssetGenerator, InlineScriptHashes) {
  // Expected hashes from `printf '%s' BODY | openssl dgst -sha256 -binary | base64`.
  struct Case {
    std::string_view html;
    // Complete policy sources, single quotes included. An empty list means that the page must
    // produce no hash, as with scripts that have a src attribute or stand inside a comment.
    std::vector<std::string_view> hashes;
  } cases[] = {
      {"<script>a()</script>", {"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='"}},
      {"<SCRIPT type=\"module\">a()</Script >",
       {"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='"}},
      {"<script src=\"/x.js\">a()</script>", {}},
      {"<script data-src='1' SRC=/x.js></script>", {}},
      {"<script data-q='>'>a()</script>",
       {"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='"}},
      {"<!-- <script>a()</script> --><scripts></scripts>", {}},
      {"<script></script><script>\n</script>",
       {"'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='"}},
      {"<script>a()</script><script>b()</script>",
       {"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
        "'sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc='"}},
  };
  // Separate directories per case keep an index from an earlier case from satisfying a later one.
  int i = 0;
  for (const auto& c : cases) {
    fs::path ui = root_ / ("ui" + std::to_string(i));
    fs::path out = root_ / ("out" + std::to_string(i));
    ++i;
    write(ui / "page.html", c.html);
    ASSERT_EQ(run_generator(ui, out).status, 0) << c.html;
    std::string index = slurp(out / "t_asset_index.cpp");
    std::size_t count = 0;
    // Counts every hash in the index, so one too many is noticed too. The lookups below only prove
    // that the expected ones are present.
    for (std::size_t p = 0; (p = index.find("'sha256-", p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, c.hashes.size()) << c.html;
    for (auto hash : c.hashes) {
      // The double quotes tie the match to a whole string literal in the generated source.
      EXPECT_NE(index.find("\"" + std::string(hash) + "\""), std::string::npos)
          << c.html << " " << hash;
    }
  }
}

TEST_F(AssetGenerator, RefusesBadInput) {
  write(root_ / "ui" / "index.html", "<p>x</p>");
  // The target is itself a regular file, so the refusal has to come from looking at the link and
  // not at what it points to. The valid page beside it leaves the link as the only cause.
  fs::create_symlink("/etc/passwd", root_ / "ui" / "link.txt");
  GeneratorRun linked = run_generator(root_ / "ui", root_ / "out");
  EXPECT_NE(linked.status, 0);
  EXPECT_NE(linked.output.find("not a regular file"), std::string::npos) << linked.output;
  // A refused input must not leave an index behind that a build could pick up.
  EXPECT_FALSE(fs::exists(root_ / "out" / "t_asset_index.cpp"));

  GeneratorRun missing = run_generator(root_ / "nope", root_ / "out2");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("not a directory"), std::string::npos) << missing.output;

  write(root_ / "bad" / "index.html", "<script>never closed");
  GeneratorRun unterminated = run_generator(root_ / "bad", root_ / "out3");
  EXPECT_NE(unterminated.status, 0);
  // The message names the page by its path in the table, not by its place on disk.
  EXPECT_NE(unterminated.output.find("unterminated script element in /index.html"),
            std::string::npos)
      << unterminated.output;

  GeneratorRun bad_name = run_generator(root_ / "ui2", root_ / "out4", {"--function", "a-b"});
  EXPECT_NE(bad_name.status, 0);
}

// A PNG whose top-left quarter is transparent and the rest one colour.
void write_png(const fs::path& path, int side, bool alpha) {
  // Eight bits per sample, with four channels when alpha is set and three otherwise. The new
  // buffer is not cleared, so the loops write every pixel.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, side, side);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, so a row starts at y * stride and not at y * side * channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      guchar* p = pixels + y * stride + x * channels;
      // For a side of 1024 this covers x and y from 0 to 511. Without an alpha channel the same
      // quarter is plain black.
      bool clear = x < side / 2 && y < side / 2;
      p[0] = clear ? 0 : 200;
      p[1] = clear ? 0 : 10;
      p[2] = clear ? 0 : 20;
      if (alpha) p[3] = clear ? 0 : 255;
    }
  }
  fs::create_directories(path.parent_path());
  // ASSERT macros need a function returning void. A failure leaves this helper, not the test that
  // called it.
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST_F(AssetGenerator, DefaultIconFromTheBrandPng) {
  struct Case {
    bool alpha;
    // Expected alpha at the top left: 0 is carried over from the PNG, while an image without alpha
    // must come out opaque.
    unsigned char corner_alpha;
  } cases[] = {{true, 0}, {false, 255}};
  for (const auto& c : cases) {
    fs::path png = root_ / "brand.png";
    write_png(png, 1024, c.alpha);
    write(root_ / "ui" / "index.html", "<p>x</p>");
    ASSERT_EQ(
        run_generator(root_ / "ui", root_ / "out", {"--default-icon", "--icon-png", png.string()})
            .status,
        0);
    std::string rgba = slurp(root_ / "out" / "t_icon.rgba");
    // 1024 * 1024 pixels of 4 bytes each.
    ASSERT_EQ(rgba.size(), 4'194'304u);
    // Pixel (600, 100) starts at byte (100 * 1024 + 600) * 4 = 412000.
    auto pixel = [&](std::size_t x, std::size_t y) { return rgba.substr((y * 1024 + x) * 4, 4); };
    EXPECT_EQ(static_cast<unsigned char>(pixel(0, 0)[3]), c.corner_alpha) << c.alpha;
    // The bytes are 200, 10, 20 and 255, the colour drawn above. For the PNG without alpha, the
    // 255 has to be supplied by the generator.
    EXPECT_EQ(pixel(1023, 1023), std::string("\xc8\x0a\x14\xff", 4)) << c.alpha;
    EXPECT_EQ(pixel(600, 100), std::string("\xc8\x0a\x14\xff", 4)) << c.alpha;
  }
}

TEST_F(AssetGenerator, RefusesBadIcons) {
  write(root_ / "ui" / "index.html", "<p>x</p>");
  // A valid PNG, so only its size can be the reason for the refusal.
  write_png(root_ / "small.png", 16, true);
  auto small = run_generator(root_ / "ui", root_ / "out",
                             {"--default-icon", "--icon-png", (root_ / "small.png").string()});
  EXPECT_NE(small.status, 0);
  EXPECT_NE(small.output.find("must be 1024x1024 pixels, is 16x16"), std::string::npos)
      << small.output;

  write(root_ / "broken.png", "not a png");
  auto broken = run_generator(root_ / "ui", root_ / "out2",
                              {"--default-icon", "--icon-png", (root_ / "broken.png").string()});
  EXPECT_NE(broken.status, 0);
  EXPECT_NE(broken.output.find("cannot decode icon"), std::string::npos) << broken.output;
  EXPECT_FALSE(fs::exists(root_ / "out2" / "t_icon.rgba"));
  // The page itself is fine, yet a failing icon must keep the blob from being written too.
  EXPECT_FALSE(fs::exists(root_ / "out2" / "t_assets.bin"));
}

}  // namespace
}  // namespace ostrel::desktop
