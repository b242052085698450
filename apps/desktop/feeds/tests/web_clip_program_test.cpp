// A page clipped through the real program and the real extension runtime
// host (its web clipper's extractor), against nginx on loopback reached
// through the test connect-to setting: a saved article with two images
// becomes one note in the vault whose front matter names the page and the
// clipping time and whose body points at its two images, stored once each
// as the note's attachments. Killed at random points of the publication
// (each kill waits for the program's stop event, twenty rounds, the seed in
// the log), every clip ends as exactly one note with exactly its two images.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "apps/desktop/feeds/tests/feed_program.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::desktop::feeds {
namespace {

using core::Json;
using testing::FeedServer;
namespace fs = std::filesystem;

const char* const kPage = "http://feeds.example/almanac/spring-tides.html";

class ClipProgram : public testing::FeedProgram {
 public:
  ClipProgram(const fs::path& root, const std::string& connect_to, bool test_commands)
      : FeedProgram(root, connect_to,
                    test_commands
                        ? std::vector<core::EnvironmentVariable>{{"OSTREL_TEST_COMMANDS", "1"}}
                        : std::vector<core::EnvironmentVariable>{}) {}
  std::string pick_vault(const fs::path& vault) {
    return pick(vault).value("ok", Json::object()).value("recentId", "");
  }
  // A page made a clip: its signal id.
  std::string clip(const std::string& url) {
    Json preview = ok("feed.web_clip.preview", {{"url", url}});
    EXPECT_EQ(preview.value("localImageCount", -1), 2) << preview.dump().substr(0, 400);
    return ok("feed.web_clip.confirm", {{"previewId", preview.value("id", "")}}).value("id", "");
  }
  void send_promote(const std::string& signal, const std::string& recent) {
    FeedProgram::send_promote("promote", signal, recent);
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> notes_in(const fs::path& vault) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(vault / "Inbox" / "Feed", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".md") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every file under the vault's attachment folders.
std::vector<fs::path> attachments_in(const fs::path& vault) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(vault / "attachments", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// The vault paths a note's Markdown images point at, percent-decoded.
std::vector<std::string> image_paths(const std::string& text) {
  std::vector<std::string> out;
  const std::regex image(R"(!\[[^\]]*\]\(([^)]+)\))");
  for (std::sregex_iterator it(text.begin(), text.end(), image), end; it != end; ++it) {
    const std::string target = (*it)[1];
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '%' && i + 2 < target.size()) {
        decoded += static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += target[i];
      }
    }
    out.push_back(decoded);
  }
  return out;
}

class WebClip : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::make_program_install(dir.path());
    ASSERT_TRUE(server.listening());
    const fs::path pages =
        fs::path(OSTREL_SOURCE_DIR) / "hosts" / "extension-runtime" / "tests" / "pages";
    fs::create_directories(server.www() / "almanac");
    fs::create_directories(server.www() / "images" / "tide");
    fs::copy_file(pages / "tide-report.html", server.www() / "almanac" / "spring-tides.html");
    // Two real PNGs: one grey pixel, one white 2x1.
    const char* const images[][2] = {{"low-water.png",
                                      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNg"
                                      "AAAAAgABSK+kcQAAAABJRU5ErkJggg=="},
                                     {"high-water.png",
                                      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAD0lEQVR4nGP4"
                                      "//+/gkMDABBYA94/jx/CAAAAAElFTkSuQmCC"}};
    for (const auto& [name, data] : images) {
      const auto bytes = core::base64_decode(data);
      ASSERT_TRUE(bytes) << name;
      const std::string png(bytes->begin(), bytes->end());
      std::ofstream(server.www() / "images" / "tide" / name, std::ios::binary) << png;
      served.push_back(png);
    }
  }
  std::string connect_to() const {
    return "feeds.example:80:127.0.0.1:" + std::to_string(server.port);
  }
  // The note is whole: named by the page's title, front matter naming the
  // page as a clip, the article as Markdown (no markup left), and its two
  // images pointing at attachments that hold the served bytes.
  void expect_whole(const fs::path& vault, const fs::path& note) {
    EXPECT_TRUE(note.filename().string().starts_with("Spring tides reach the old quay")) << note;
    const Json front = testing::front_matter(note);
    ASSERT_TRUE(front.is_object()) << read_file(note);
    EXPECT_EQ(front["source_url"], kPage);
    EXPECT_EQ(front["source_app"], "web_clip");
    EXPECT_EQ(front["site_name"], "Harbour Almanac");
    EXPECT_TRUE(front.value("captured_at", "").starts_with("20")) << front.dump();
    const std::string text = read_file(note);
    const std::string body = text.substr(text.find("\n---\n") + 5);
    EXPECT_TRUE(body.starts_with("\n# Spring tides reach the old quay\n\n")) << text;
    EXPECT_EQ(body.find("# Spring tides", 3), std::string::npos) << "title twice: " << text;
    EXPECT_NE(text.find("\n\nThe highest spring tide of the year reached the steps"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("two hours after sunrise"), std::string::npos);
    EXPECT_NE(text.find("\n\nLow water on Friday evening: every step of the quay was dry.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('<'), std::string::npos) << "markup left: " << text;
    for (const char* gone :
         {"Advertisement", "Most read", "Sailor77", "window.track", "All rights"})
      EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    const auto paths = image_paths(text);
    ASSERT_EQ(paths.size(), 2u) << text;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_TRUE(paths[i].starts_with("attachments/")) << paths[i];
      EXPECT_EQ(read_file(vault / paths[i]), served[i]) << paths[i];
    }
  }

  extension::testing::TempDir dir;
  FeedServer server;
  std::vector<std::string> served;
};

TEST_F(WebClip, ASavedArticleWithTwoImagesLandsOnceAsANoteWithItsImages) {
  const fs::path vault = dir.path() / "vault";
  ClipProgram program(dir.path(), connect_to(), false);
  const std::string recent = program.pick_vault(vault);
  ASSERT_FALSE(recent.empty());
  const std::string signal = program.clip(kPage);
  ASSERT_FALSE(signal.empty());
  Json captured = program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
  EXPECT_EQ(captured["status"], "completed") << captured.dump();
  ASSERT_EQ(notes_in(vault).size(), 1u);
  EXPECT_EQ(notes_in(vault).front().filename(), "Spring tides reach the old quay.md");
  expect_whole(vault, notes_in(vault).front());
  EXPECT_EQ(attachments_in(vault).size(), 2u);
  // Again: recognised, nothing written twice.
  Json again = program.ok("feed.capture.promote", {{"signalId", signal}, {"recentId", recent}});
  EXPECT_EQ(again["idempotentHit"], true);
  EXPECT_EQ(notes_in(vault).size(), 1u);
  EXPECT_EQ(attachments_in(vault).size(), 2u);
  // Each image was fetched once, for the preview.
  EXPECT_EQ(server.served("feeds.example /images/tide/low-water.png 200"), 1u);
  EXPECT_EQ(server.served("feeds.example /images/tide/high-water.png 200"), 1u);
  EXPECT_TRUE(program.finish());
}

TEST_F(WebClip, KilledAtRandomPointsTwentyTimesEveryClipIsOneNoteWithItsImages) {
  const fs::path vault = dir.path() / "vault";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::string recent;
  {
    ClipProgram program(dir.path(), connect_to(), false);
    recent = program.pick_vault(vault);
    ASSERT_FALSE(recent.empty());
    EXPECT_TRUE(program.finish());
  }
  constexpr int kRounds = 20;
  std::string pending;  // the clip whose publication the last round killed
  bool published = false;
  for (int round = 0; round <= kRounds; ++round) {
    ClipProgram program(dir.path(), connect_to(), true);
    if (!pending.empty()) {
      // The killed clip resumes: the vault's own record of a publication
      // that got through answers it, nothing is written twice.
      Json resumed =
          program.ok("feed.capture.promote", {{"signalId", pending}, {"recentId", recent}});
      EXPECT_EQ(resumed["status"], "completed") << round << " " << resumed.dump();
      EXPECT_EQ(resumed.value("idempotentHit", false), published) << round;
      ASSERT_EQ(notes_in(vault).size(), static_cast<std::size_t>(round)) << round;
      EXPECT_EQ(attachments_in(vault).size(), 2u * static_cast<std::size_t>(round)) << round;
    }
    if (round == kRounds) {
      EXPECT_TRUE(program.finish());
      break;
    }
    pending = program.clip(kPage);
    ASSERT_FALSE(pending.empty());
    const char* step = (random() % 2 == 0) ? "before-publish" : "after-publish";
    published = std::string_view(step) == "after-publish";
    std::ofstream(dir.path() / "data" / "feed" / "test-capture-stop") << step << "\n";
    program.send_promote(pending, recent);
    ASSERT_EQ(program.event("test-feed-capture-stopped"), (Json{{"step", step}})) << round;
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    EXPECT_TRUE(program.event("never").is_null());
    (void)program.finish();
    EXPECT_EQ(notes_in(vault).size(), static_cast<std::size_t>(round) + (published ? 1 : 0))
        << round;
  }
  // The same page clipped twenty times: the title, then the next numbers.
  std::set<std::string> names;
  for (const auto& note : notes_in(vault)) {
    expect_whole(vault, note);
    names.insert(note.filename().string());
  }
  EXPECT_TRUE(names.contains("Spring tides reach the old quay.md"));
  for (int n = 2; n <= kRounds; ++n)
    EXPECT_TRUE(names.contains("Spring tides reach the old quay " + std::to_string(n) + ".md"))
        << n;
}

}  // namespace
}  // namespace ostrel::desktop::feeds
