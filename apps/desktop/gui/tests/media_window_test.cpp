// Vault media in the real program and a real window: a video made by ffmpeg
// is picked through the file dialog into a note, plays and seeks in a real
// <video> streamed from the media origin ("ostrel-media") on a lease; an image put on the X
// clipboard is pasted with real keys, lands in the note's attachment folder
// and shows in the preview; a video inserted into a note, and one embedded,
// play in the note's preview. The screens are kept as PNG files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "apps/desktop/gui/tests/default_app.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// Runs `program` with its output dropped; whether it ended well.
bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
  ostrel::core::Command command;
  command.program = program;
  command.search_path = true;
  command.args = args;
  command.stdout_mode = ostrel::core::Stdio::null;
  command.stderr_mode = ostrel::core::Stdio::null;
  return run_to_end(command).success();
}

struct Exchange {
  int status = 0;
  std::string head;
  std::string body;
};

// One request to 127.0.0.1:port, read to the end of the connection.
Exchange http_exchange(int port, const std::string& request) {
  Exchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::string all;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, n);
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return out;
  out.head = all.substr(0, end + 2);
  out.body = all.substr(end + 4);
  out.status = std::stoi(all.substr(9, 3));
  return out;
}

// How many answers with status the program's loopback origin sent.
int answers(PageDriver& page, const std::string& status) {
  Json origin = page.ok({{"action", "media"}, {"name", "origin"}});
  if (!origin.is_object()) return -1;
  return origin["answers"].value(status, 0);
}

class MediaWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folders_.data().parent_path();
    driver_dir_ = root_ / "driver";
    // WebKit's website data of one test's program stays out of the next's.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      if (const char* was = std::getenv(name)) saved_.emplace_back(name, was);
      const fs::path own = root_ / name;
      fs::create_directories(own);
      ::setenv(name, own.c_str(), 1);
    }
    // The program's data home is the driver's (see DrivenProgram::start).
    default_app_.emplace(root_ / "xdg-data", root_ / "default-app");
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  void TearDown() override {
    program_.stop();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }

  // The Home vault accepted and one new note open in the editor.
  void open_new_note(PageDriver& page, const std::string& name) {
    page.wait("#welcome .location", "Documents/Ostrel");
    confirm_home(page);
    page.wait(".vault-name", "Ostrel");
    page.wait(".tree-empty");
    page.key("n", true);
    page.wait(".dialog input");
    page.fill(".dialog input", name);
    page.click(".dialog .btn-primary");
    page.wait(".row[data-path=\"" + name + ".md\"]");
  }

  // The files under the vault's attachment folders, as vault paths.
  std::vector<std::string> attachment_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(vault())) {
      const std::string rel = fs::relative(e.path(), vault()).generic_string();
      if (e.is_regular_file() && rel.starts_with("attachments/")) out.push_back(rel);
    }
    return out;
  }

  // A short clip made by ffmpeg at `path`.
  static void make_clip(const fs::path& path) {
    ASSERT_TRUE(run_quietly(
        "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=duration=2:size=320x240:rate=25",
                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", path.string()}));
  }

  ProgramFolders folders_;
  std::optional<RecordingDefaultApp> default_app_;
  fs::path root_;
  fs::path driver_dir_;
  DrivenProgram program_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The player loads the lease's http form from the loopback origin. The clip
// is several MiB, so playing and seeking take more than one 1 MiB part and
// the player's seek is a Range request.
TEST_F(MediaWindow, PickedVideoPlaysAndSeeksThroughTheMediaOrigin) {
  const fs::path video = root_ / "clip.mp4";
  ASSERT_TRUE(run_quietly(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=duration=4:size=1280x720:rate=25",
                 "-c:v", "libx264", "-b:v", "12M", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                 "-y", video.string()}));
  ASSERT_GT(fs::file_size(video), 4U * 1024 * 1024);
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  open_new_note(page, "影片");

  // The video is chosen in the real file dialog by typing its path into its
  // location field; the cover dialog that follows is cancelled. The pick
  // answers only once both are closed, so the dialogs are driven from a
  // thread with an X connection of its own.
  const std::vector<Window> before = x.windows_of(program_.pid());
  std::thread chooser([&, before] {
    XSession tx;
    const Window dialog = new_window_since(tx, program_.pid(), before);
    ASSERT_NE(dialog, 0u) << "no video dialog";
    const std::vector<Window> with_dialog = tx.windows_of(program_.pid());
    answer_file_dialog(tx, dialog, video.string());
    const Window cover = new_window_since(tx, program_.pid(), with_dialog);
    ASSERT_NE(cover, 0u) << "no cover dialog";
    EXPECT_TRUE(dismiss_dialog(tx, cover)) << "the cover dialog stays";
  });
  Json picked = page.ok({{"action", "media"}, {"name", "pick"}});
  chooser.join();
  ASSERT_TRUE(picked.is_object()) << picked.dump();
  const std::string rel = picked.value("relPath", std::string());
  EXPECT_TRUE(picked["posterPath"].is_null());
  ASSERT_TRUE(fs::is_regular_file(vault() / rel)) << rel;
  EXPECT_EQ(read_file(vault() / rel), read_file(video));

  Json lease =
      page.ok({{"action", "media"}, {"name", "mount"}, {"selector", ".doc-body"}, {"value", rel}});
  ASSERT_TRUE(lease.is_string()) << lease.dump();
  // The origin answers a byte range of the lease with exactly that range,
  // and refuses hosts of its own it does not serve.
  Json origin = page.ok({{"action", "media"}, {"name", "origin"}});
  ASSERT_TRUE(origin.is_object()) << origin.dump();
  const int port = origin["port"].get<int>();
  const std::string bytes = read_file(vault() / rel);
  Exchange range =
      http_exchange(port, "GET http://ostrel-media.localhost/" + lease.get<std::string>() +
                              " HTTP/1.1\r\nHost: ostrel-media.localhost\r\n"
                              "Range: bytes=100-1123\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_NE(range.head.find("\r\nContent-Range: bytes 100-1123/" + std::to_string(bytes.size())),
            std::string::npos)
      << range.head;
  EXPECT_EQ(range.body, bytes.substr(100, 1024));
  EXPECT_EQ(http_exchange(port,
                          "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n"
                          "Connection: close\r\n\r\n")
                .status,
            502);
  // Played from the start: time runs on in the element itself.
  Json played =
      page.ok({{"action", "media"}, {"name", "play"}, {"selector", "video.inline-media"}});
  ASSERT_TRUE(played.is_number()) << played.dump();
  EXPECT_GT(played.get<double>(), 0.5);
  EXPECT_TRUE(screenshot(page, x, "media-01-playing"));
  Json duration =
      page.ok({{"action", "prop"}, {"selector", "video.inline-media"}, {"name", "duration"}});
  ASSERT_TRUE(duration.is_number()) << duration.dump();
  EXPECT_NEAR(duration.get<double>(), 4.0, 0.2);

  // A seek lands where asked, and the player asked the origin for ranges.
  // Whether the seek itself needs a new range depends on how much the
  // player had buffered by then, so only the total is checked.
  Json sought = page.ok(
      {{"action", "media"}, {"name", "seek"}, {"selector", "video.inline-media"}, {"value", "3"}});
  ASSERT_TRUE(sought.is_number()) << sought.dump();
  EXPECT_NEAR(sought.get<double>(), 3.0, 0.1);
  EXPECT_EQ(
      page.ok({{"action", "attr"}, {"selector", "video.inline-media"}, {"name", "data-seeked"}}),
      Json("true"));
  EXPECT_TRUE(screenshot(page, x, "media-02-sought"));
  // Beside the one range this test asked for above.
  EXPECT_GE(answers(page, "206"), 2);
  // The player's first request asks for the whole file; the origin streams
  // it in parts rather than refusing it as the scheme does.
  EXPECT_GE(answers(page, "200"), 1);
  EXPECT_EQ(answers(page, "400"), 0);

  page.finish();
}

// Real input throughout: a video inserted with / plays in the note's
// preview, and the player's 用系统播放器打开 hands the stored file to the
// system's default application; leaving the preview gives the player back;
// a video of the vault embedded as ![[…]] plays in its note's preview.
TEST_F(MediaWindow, AVideoOfANotePlaysInThePreviewAndOpensInTheSystemPlayer) {
  const fs::path clip = root_ / "clip.mp4";
  make_clip(clip);
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  open_new_note(page, "放映");
  fit_window(x, page, program_.pid(), 1280, 800);
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");
  type_keys("/video");
  page.wait(".inline-option[data-key=\"video\"]");
  std::vector<Window> before = x.windows_of(program_.pid());
  xdo({"key", "Return"});
  const Window chooser = new_window_since(x, program_.pid(), before);
  ASSERT_NE(chooser, 0u) << "no video dialog";
  before = x.windows_of(program_.pid());
  answer_file_dialog(x, chooser, clip.string());
  // The cover is left out: the player shows the first frame.
  const Window cover = new_window_since(x, program_.pid(), before);
  ASSERT_NE(cover, 0u) << "no cover dialog";
  EXPECT_TRUE(dismiss_dialog(x, cover)) << "the cover dialog stays";
  page.wait("#editor .cm-content", "](attachments/");
  const std::vector<std::string> stored = attachment_files();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(read_file(vault() / stored.front()), read_file(clip));

  xdo({"key", "ctrl+s"});
  page.wait("#save-state", "已保存");
  xdo({"key", "ctrl+e"});
  page.wait("#preview:not([hidden]) .inline-player video.inline-media[data-state=\"ready\"]");
  const Json duration = page.ok(
      {{"action", "prop"}, {"selector", "#preview video.inline-media"}, {"name", "duration"}});
  ASSERT_TRUE(duration.is_number()) << duration.dump();
  EXPECT_NEAR(duration.get<double>(), 2.0, 0.2);
  EXPECT_TRUE(screenshot(page, x, "media-05-note-player"));
  real_click(page, "#preview .inline-media-external");
  std::vector<std::string> opened;
  EXPECT_TRUE(eventually([&] {
    opened = default_app_->opened_paths();
    return !opened.empty();
  })) << "the default application was not started";
  EXPECT_EQ(opened, std::vector<std::string>{fs::canonical(vault() / stored.front()).string()});
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  // Back in the editor the player is gone with its lease.
  xdo({"key", "ctrl+e"});
  page.wait("#preview[hidden]");
  EXPECT_EQ(page.count("#preview video"), 0);

  // A video file of the vault, embedded in another note.
  make_clip(vault() / "tide.mp4");
  write_file(vault() / "潮汐.md", "# 潮汐\n\n![[tide.mp4]]\n");
  page.wait("#tree .row[data-path=\"潮汐.md\"]");
  real_click(page, "#tree .row[data-path=\"潮汐.md\"] .row-label");
  page.wait("#editor .cm-content", "![[tide.mp4]]");
  real_click(page, "#editor .cm-content");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", "ctrl+e"});
  page.wait("#preview:not([hidden]) .inline-player video.inline-media[data-state=\"ready\"]");
  EXPECT_EQ(page.text("#preview").find("![["), std::string::npos) << page.text("#preview");
  EXPECT_TRUE(screenshot(page, x, "media-06-embedded-player"));
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  page.finish();
}

// ctrl+v with only an image on the X clipboard: WebKitGTK dispatches the
// paste with empty clipboard data, and the editor reads the image through
// the async clipboard within that paste.
TEST_F(MediaWindow, ImagePastedFromTheClipboardLandsInTheNoteFolderAndShows) {
  const fs::path image = root_ / "shot.png";
  ASSERT_TRUE(run_quietly("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64",
                                     "-frames:v", "1", "-y", image.string()}));
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  open_new_note(page, "截图");

  // xclip holds the clipboard while it runs in the foreground.
  ostrel::core::Command hold;
  hold.program = "xclip";
  hold.search_path = true;
  hold.args = {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", image.string()};
  hold.stdout_mode = ostrel::core::Stdio::null;
  hold.stderr_mode = ostrel::core::Stdio::null;
  auto clipboard = ostrel::core::Child::spawn(hold);
  ASSERT_TRUE(clipboard.has_value());
  ASSERT_TRUE(eventually([&] {
    return run_quietly("sh",
                       {"-c", "xclip -o -selection clipboard -t TARGETS | grep -q image/png"});
  }));

  // Real keys into the focused editor of the focused window.
  const Window main = main_window(x, program_.pid());
  ASSERT_NE(main, 0u);
  EXPECT_TRUE(run_quietly("xdotool", {"windowfocus", "--sync", std::to_string(main)}));
  page.type("截图：\n");
  EXPECT_TRUE(run_quietly("xdotool", {"key", "ctrl+v"}));
  EXPECT_TRUE(screenshot(page, x, "media-03-paste-keys"));
  page.wait("#editor .cm-content", "![](attachments/");
  (void)clipboard->kill();
  (void)clipboard->wait();

  const std::vector<std::string> files = attachment_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(read_file(vault() / files.front()), read_file(image));
  const std::string text = page.editor_text();
  EXPECT_NE(text.find("![](attachments/"), std::string::npos) << text;
  EXPECT_TRUE(screenshot(page, x, "media-03-pasted"));

  page.key("s", true);
  page.wait("#save-state", "已保存");
  EXPECT_EQ(read_file(vault() / "截图.md"), text);

  // The preview shows the image itself, decoded.
  page.key("e", true);
  page.wait("#preview:not([hidden]) img");
  EXPECT_TRUE(eventually([&] {
    Json w = page.ok({{"action", "prop"}, {"selector", "#preview img"}, {"name", "naturalWidth"}});
    return w.is_number() && w.get<int>() == 96;
  })) << page.ok({{"action", "attr"}, {"selector", "#preview img"}, {"name", "src"}}).dump();
  EXPECT_TRUE(screenshot(page, x, "media-04-preview"));
  page.finish();
}

}  // namespace
