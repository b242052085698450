// The workspace shell in the real program and a real window, on a vault of
// 10,000 notes: the navigation bar and its workspaces, three columns that
// scroll on their own, the tree drawing only the rows in view and moving
// with the arrow keys (real key presses through xdotool), tabs, the right
// panel's sections, [[links]], trash with undo, errors that keep the dialog
// open, paths copied and a note shown in the file manager, a note moved to
// another vault, a revision draft written back and one edited in draft
// mode, [[ and / offering notes and elements as they are typed, the
// window's minimum size.
// Screenshots at 1440×900, 800×600 and 640×440 are kept in the build tree.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/file_manager.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kNotesPerFolder = 100;

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Lines of plain text that push what follows out of the editor's first screen.
std::string filler_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "段落 " + std::to_string(i) + "\n\n";
  return out;
}

// 100 folders of 100 notes, and a few notes at the top that link and carry
// properties and headings.
void generate_vault(const fs::path& root) {
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = root / ("主题-" + two(f));
    fs::create_directories(folder);
    for (int n = 0; n < kNotesPerFolder; ++n) {
      const std::string id = two(f) + two(n);
      write_file(folder / ("笔记-" + id + ".md"), "# 笔记 " + id + "\n\n正文 " + id + "。\n");
    }
  }
  write_file(root / "索引.md",
             "---\ntitle: 索引\ntags: [入门, 目录]\n---\n# 索引\n\n见 [[链接目标]] 和 "
             "[[还没有的笔记]]。\n\n"
             "## 第一节\n\n文字\n\n### 小节\n\n" +
                 filler_lines(80) + "## 第二节\n");
  write_file(root / "链接目标.md", "# 链接目标\n\n被索引链接。\n");
}

// The local path a file:// URI names (one line, percent-encoded).
fs::path path_of_uri(std::string uri) {
  while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r')) uri.pop_back();
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return {};
  std::string out;
  for (std::size_t i = kScheme.size(); i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      out.push_back(static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(uri[i]);
    }
  }
  return out;
}

// The second vault a note moves to: one folder and one note of its own.
void generate_other_vault(const fs::path& root) {
  fs::create_directories(root / "收件箱");
  write_file(root / "欢迎.md", "# 欢迎\n");
}

class UiShell : public ::testing::Test {
 protected:
  void SetUp() override {
    generate_vault(vault());
    generate_other_vault(other_vault());
    driver_dir_ = folders_.data().parent_path() / "driver";
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  void TearDown() override { program_.stop(); }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }
  // Named in ASCII: xdotool types the path into the folder dialog.
  fs::path other_vault() const { return folders_.home() / "Archive"; }

  void resize(XSession& x, PageDriver& page, int w, int h) {
    fit_window(x, page, program_.pid(), w, h);
  }
  // What the X clipboard holds, as xclip reads it.
  std::string clipboard_text() const {
    const fs::path out = driver_dir_ / "clipboard.txt";
    ostrel::core::Command c;
    c.program = "sh";
    c.search_path = true;
    c.args = {"-c", "xclip -o -selection clipboard > \"$1\" 2>/dev/null; exit 0", "sh",
              out.string()};
    run_to_end(c);
    return read_file(out);
  }

  // The notes at the vault's top come after its 100 folders: at the tree's end.
  static void to_bottom(PageDriver& page) {
    page.ok({{"action", "scroll"}, {"selector", "#tree"}, {"value", "10000000"}});
  }

  ProgramFolders folders_;
  fs::path driver_dir_;
  DrivenProgram program_;
};

TEST_F(UiShell, TenThousandNotesShellPanelsLinksAndErrors) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  confirm_home(page);
  page.wait("#tree .row[data-path=\"主题-00\"]");
  resize(x, page, 1440, 900);

  // The navigation bar: the four workspaces the help names above, settings
  // and account below.
  EXPECT_EQ(page.text(".navbar .nav-group:first-child .nav-label"),
            "知识库\n阅读器\n随手记\n智能体");
  EXPECT_EQ(page.text(".navbar .nav-bottom .nav-label"), "设置\n账号");
  page.click(".nav-item[data-workspace=\"reader\"]");
  // The reader: its queue and recent files beside a page that says how to open one.
  EXPECT_NE(page.wait("[data-workspace=\"reader\"] #reader-empty"), "");
  EXPECT_NE(page.text("[data-workspace=\"reader\"] .reader-side").find("阅读队列"),
            std::string::npos);
  EXPECT_NE(page.text("[data-workspace=\"reader\"] .reader-side").find("最近阅读"),
            std::string::npos);
  page.click(".nav-item[data-workspace=\"notes\"]");
  page.wait("[data-workspace=\"notes\"] #capture-input");
  page.click(".nav-item[data-workspace=\"agent\"]");
  EXPECT_GT(page.count("section[data-workspace=\"agent\"] button"), 0) << "not a blank page";
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  page.wait("#knowledge-columns:not([hidden])");

  // A folder of 100 notes opened: the tree scrolls on its own and draws only
  // the rows in view; the header and the search box stay where they are.
  page.click("#tree .row[data-path=\"主题-00\"]");
  page.wait("#tree .row[data-path=\"主题-00/笔记-0000.md\"]");
  const int drawn = page.count("#tree .row");
  EXPECT_GT(drawn, 20);
  EXPECT_LT(drawn, 80) << "only the rows in view are in the page";
  Json scrolled = page.ok({{"action", "scroll"}, {"selector", "#tree"}, {"value", "100000"}});
  EXPECT_GT(scrolled["scrollHeight"].get<double>(), 200 * 28 - 1);
  page.wait("#tree .row[data-path=\"主题-99\"]");
  EXPECT_LT(page.count("#tree .row"), 80);
  // Row elements are reused as the tree scrolls, each where it stands in the
  // page: by their place on screen, each shows its own entry, in order, one
  // row height apart.
  auto rows_show_their_entries = [&](const char* where) {
    const std::vector<Json> rows = page.tree_rows();
    ASSERT_GT(rows.size(), 20u) << where;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string path = rows[i]["path"].get<std::string>();
      std::string name =
          path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
      if (rows[i]["kind"] == "file" && name.ends_with(".md")) name.resize(name.size() - 3);
      EXPECT_EQ(rows[i]["label"].get<std::string>(), name) << where << ": " << path;
      EXPECT_EQ(rows[i]["kind"].get<std::string>(),
                path.find('/') == std::string::npos && !path.ends_with(".md") ? "folder" : "file")
          << where << ": " << path;
      if (i > 0) {
        EXPECT_EQ(std::stod(rows[i]["top"].get<std::string>()) -
                      std::stod(rows[i - 1]["top"].get<std::string>()),
                  28.0)
            << where << ": " << path;
      }
    }
  };
  rows_show_their_entries("at the bottom");
  Json search_box = page.ok({{"action", "rect"}, {"selector", "#search-input"}});
  EXPECT_GE(search_box["top"].get<double>(), 0);
  EXPECT_LT(search_box["top"].get<double>(), 120);
  page.ok({{"action", "scroll"}, {"selector", "#tree"}, {"value", "0"}});
  page.wait("#tree .row[data-path=\"主题-00/笔记-0000.md\"]");
  rows_show_their_entries("back at the top");

  // A hundred search results scroll in their own column, under the search box.
  page.fill("#search-input", "正文 00");
  page.wait("#search-results .result");
  EXPECT_TRUE(eventually([&] { return page.count("#search-results .result") >= 50; }));
  Json results =
      page.ok({{"action", "scroll"}, {"selector", "#search-results"}, {"value", "100000"}});
  EXPECT_GT(results["scrollTop"].get<double>(), 0) << "the results scroll, not the window";
  Json box_after = page.ok({{"action", "rect"}, {"selector", "#search-input"}});
  EXPECT_EQ(box_after["top"].get<double>(), search_box["top"].get<double>());
  page.key("Escape", false, false, "#search-input");
  page.wait("#tree:not([hidden])");

  // The progress bar, once hidden, leaves no animation running: one would
  // have the page draw a frame on every refresh from then on.
  Json cycle = page.ok({{"action", "progress-cycle"}});
  EXPECT_GE(cycle["during"].get<int>(), 1);
  EXPECT_EQ(cycle["after"].get<int>(), 0);

  // Real keys in the tree: down twice from the folder, Enter opens the note.
  real_click(page, "#tree .row[data-path=\"主题-00\"] .row-label");
  page.wait("#tree .row[data-path=\"主题-00\"][aria-expanded=\"false\"]");
  real_click(page, "#tree .row[data-path=\"主题-00\"] .row-label");
  page.wait("#tree .row[data-path=\"主题-00\"][aria-expanded=\"true\"]");
  xdo({"key", "Down", "Down", "Return"});
  page.wait("#doc-path .crumb.current", "笔记-0001");
  EXPECT_EQ(page.text("#tree .row.selected .row-label"), "笔记-0001");
  EXPECT_EQ(page.text("#tree .row.active .row-label"), "笔记-0001");

  // The open note is revealed in the tree, even deep in a closed folder.
  page.fill("#search-input", "笔记-7342");
  page.click(".result[data-path=\"主题-73/笔记-7342.md\"] .result-title");
  page.wait("#doc-path .crumb.current", "笔记-7342");
  page.key("Escape", false, false, "#search-input");
  page.wait("#tree .row.active[data-path=\"主题-73/笔记-7342.md\"]");
  Json active = page.ok({{"action", "rect"}, {"selector", "#tree .row.active"}});
  Json tree = page.ok({{"action", "rect"}, {"selector", "#tree"}});
  EXPECT_GE(active["top"].get<double>(), tree["top"].get<double>());
  EXPECT_LE(active["top"].get<double>() + active["height"].get<double>(),
            tree["top"].get<double>() + tree["height"].get<double>() + 2);

  // Tabs: browsing took the one preview tab; a double click keeps it.
  EXPECT_EQ(page.count("#tabs .tab"), 1);
  page.ok({{"action", "dblclick"}, {"selector", "#tabs .tab.active"}});
  page.wait("#tabs .tab.active:not(.preview)");
  to_bottom(page);
  page.click("#tree .row[data-path=\"索引.md\"]");
  page.wait("#doc-path .crumb.current", "索引");
  EXPECT_EQ(page.count("#tabs .tab"), 2);
  // Closing the active tab shows its neighbour; the note comes back from the tree.
  page.click("#tabs .tab.active .tab-close");
  page.wait("#doc-path .crumb.current", "笔记-7342");
  page.wait("#tree .row.active[data-path=\"主题-73/笔记-7342.md\"]");
  EXPECT_EQ(page.count("#tabs .tab"), 1);
  to_bottom(page);
  page.click("#tree .row[data-path=\"索引.md\"]");
  page.wait("#doc-path .crumb.current", "索引");
  EXPECT_EQ(page.count("#tabs .tab"), 2);
  // The index stays in its tab while other notes are browsed.
  page.ok({{"action", "dblclick"}, {"selector", "#tabs .tab.active"}});
  page.wait("#tabs .tab.active:not(.preview)[data-path=\"索引.md\"]");

  // The right panel: properties as a form from the front matter, the outline.
  page.click(".panel-tab[data-panel=\"properties\"]");
  // The form is drawn once the note's properties are read.
  page.wait("#properties-form #prop-title");
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", "#prop-title"}, {"name", "value"}}), "索引");
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", "#prop-tags"}, {"name", "value"}}),
            "入门, 目录");
  page.ok({{"action", "choose"}, {"selector", "#prop-add"}, {"value", "status"}});
  page.ok({{"action", "choose"}, {"selector", "#prop-status"}, {"value", "done"}});
  page.wait("#properties-status", "已保存");
  EXPECT_NE(read_file(vault() / "索引.md").find("status:"), std::string::npos);
  page.click(".panel-tab[data-panel=\"outline\"]");
  EXPECT_EQ(page.text("#outline .outline-item"), "索引\n第一节\n小节\n第二节");
  // The pointer leaves the window: no tooltip in the screenshot.
  xdo({"mousemove", "1500", "1000"});
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-properties-outline", 1440, 900));
  // A real click on the last outline entry brings its heading, far below the
  // first screen, into the editor's view with the cursor on it.
  const Json heading = page.step({{"action", "editor-coords"}, {"value", "## 第二节"}});
  const Json area = page.ok({{"action", "editor-caret"}});
  EXPECT_TRUE(!heading.contains("ok") ||
              heading["ok"]["y"].get<double>() > area["areaBottom"].get<double>())
      << "the heading starts out of view";
  const Json header_before = page.ok({{"action", "rect"}, {"selector", ".doc-header"}});
  real_click(page, "#outline .outline-item:last-child");
  EXPECT_TRUE(eventually([&] {
    const Json caret = page.ok({{"action", "editor-caret"}});
    return caret.is_object() && caret["lineText"] == "## 第二节" && caret["top"].is_number() &&
           caret["top"].get<double>() >= caret["areaTop"].get<double>() &&
           caret["bottom"].get<double>() <= caret["areaBottom"].get<double>();
  })) << page.ok({{"action", "editor-caret"}}).dump();
  EXPECT_EQ(page.ok({{"action", "rect"}, {"selector", ".doc-header"}})["top"], header_before["top"])
      << "the editor scrolls under a fixed header";

  // Backlinks of the link's target come from the search index.
  to_bottom(page);
  page.click("#tree .row[data-path=\"链接目标.md\"]");
  page.wait("#doc-path .crumb.current", "链接目标");
  page.click(".panel-tab[data-panel=\"backlinks\"]");
  page.wait("#backlinks .backlink[data-path=\"索引.md\"]");

  // [[Links]] in the preview open the note, or offer to create it.
  // A link followed from the index note's tab, its preview shown first or already.
  auto follow_from_index = [&](const std::string& link, bool show_preview) {
    page.click("#tabs .tab[data-path=\"索引.md\"]");
    page.wait("#doc-path .crumb.current", "索引");
    if (show_preview) page.key("e", true);
    page.click(link);
  };
  follow_from_index("#preview a.wikilink[data-target=\"链接目标\"]", true);
  page.wait("#doc-path .crumb.current", "链接目标");
  follow_from_index("#preview a.wikilink[data-target=\"还没有的笔记\"]", false);
  page.click(".dialog .btn-primary");
  page.wait("#doc-path .crumb.current", "还没有的笔记");
  EXPECT_TRUE(fs::exists(vault() / "还没有的笔记.md"));
  page.key("e", true);
  page.wait("#editor:not([hidden])");

  // In the editor, Ctrl and a real click on a [[link]] open its note.
  page.click("#tabs .tab[data-path=\"索引.md\"]");
  page.wait("#doc-path .crumb.current", "索引");
  page.wait("#editor .cm-content", "[[链接目标]]");
  ctrl_click_text(page, "[[链接目标]]");
  page.wait("#doc-path .crumb.current", "链接目标");

  // Versions: a checkpoint, an edit, the diff, and the restore.
  to_bottom(page);
  page.click("#tree .row[data-path=\"链接目标.md\"]");
  page.wait("#doc-path .crumb.current", "链接目标");
  page.click(".panel-tab[data-panel=\"versions\"]");
  page.click("#version-checkpoint");
  page.wait("#versions-list .version[data-source=\"manual\"]");
  page.ok({{"action", "editor-set"}, {"value", "# 链接目标\n\n改过的文字。\n"}});
  page.key("s", true);
  page.wait("#save-state", "已保存");
  page.click("#versions-list .version[data-source=\"manual\"]");
  page.wait("#version-diff .diff-added", "被索引链接。");
  page.wait("#version-diff .diff-removed", "改过的文字。");
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-versions", 1440, 900));
  page.click("#version-pin");
  page.wait("#versions-list .version.pinned");
  page.click("#versions-list .version[data-source=\"manual\"]");
  page.click("#version-restore");
  EXPECT_TRUE(eventually(
      [&] { return read_file(vault() / "链接目标.md") == "# 链接目标\n\n被索引链接。\n"; }));
  EXPECT_TRUE(eventually([&] { return page.editor_text() == "# 链接目标\n\n被索引链接。\n"; }));
  // The version that reads 恢复前 holds the text the restore replaced.
  page.click(".panel-tab[data-panel=\"properties\"]");
  page.click(".panel-tab[data-panel=\"versions\"]");
  page.wait("#versions-list .version[data-source=\"auto\"] .version-meta", "恢复前");
  page.click("#versions-list .version[data-source=\"auto\"]");
  page.wait("#version-diff .diff-added", "改过的文字。");
  page.wait("#version-diff .diff-removed", "被索引链接。");

  // A conflict kept as mine: the disk text becomes a version first.
  page.type("我的修改 ");
  write_file(vault() / "链接目标.md", "磁盘上的改动\n");
  page.key("s", true);
  page.wait("#conflict-dialog #conflict-disk", "磁盘上的改动");
  // Where the two differ is shown line by line.
  page.wait("#conflict-dialog #conflict-diff .diff-removed", "磁盘上的改动");
  page.wait("#conflict-dialog #conflict-diff .diff-added", "我的修改");
  page.click("#conflict-dialog [data-value=\"mine\"]");
  page.wait("#save-state", "已保存");
  EXPECT_NE(read_file(vault() / "链接目标.md").find("我的修改"), std::string::npos);
  page.click(".panel-tab[data-panel=\"properties\"]");
  page.click(".panel-tab[data-panel=\"versions\"]");
  page.click("#versions-list .version[data-source=\"external\"]");
  page.wait("#version-diff .diff-added", "磁盘上的改动");

  // A revision draft left by another session of the user: listed above the
  // versions, previewed against the note, written back, and then settled.
  const std::string mine = read_file(vault() / "链接目标.md");
  const std::string drafted = mine + "\n草稿里加的一段。\n";
  page.ok({{"action", "revision-draft"}, {"value", drafted}});
  page.click(".panel-tab[data-panel=\"properties\"]");
  page.click(".panel-tab[data-panel=\"versions\"]");
  page.wait("#versions-list .version[data-kind=\"revision-draft\"] .version-meta", "尚未写回笔记");
  page.click("#versions-list .version[data-kind=\"revision-draft\"]");
  page.wait("#version-diff .diff-added", "草稿里加的一段。");
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-revision-draft", 1440, 900));
  page.click("#draft-apply");
  page.wait(".toast-text", "已把修订草稿写回笔记");
  EXPECT_EQ(read_file(vault() / "链接目标.md"), drafted);
  EXPECT_EQ(page.count("#versions-list .version[data-kind=\"revision-draft\"]"), 0)
      << "nothing is left to write back";
  std::vector<fs::path> drafts;
  for (const auto& entry :
       fs::directory_iterator(vault() / ".ostrel" / "editor" / "revisions" / "by-id"))
    drafts.push_back(entry.path());
  ASSERT_EQ(drafts.size(), 1u);
  const Json settled = Json::parse(read_file(drafts.front()));
  EXPECT_EQ(settled["baseline"], drafted);
  EXPECT_EQ(settled["draft"], drafted);

  // A revision draft started here: the editor holds the draft in a marked
  // mode, real typing goes into the draft and not the note, and the
  // write-back ends the mode.
  page.click("#draft-start");
  page.wait("#draft-bar:not([hidden])");
  page.wait("#save-state", "草稿已保存");
  xdo({"key", "ctrl+End"});
  type_keys("draft line");
  page.wait("#editor .cm-content", "draft line");
  page.wait("#save-state", "草稿已保存");
  EXPECT_EQ(read_file(vault() / "链接目标.md"), drafted) << "the note itself is untouched";
  const Json stored = Json::parse(read_file(drafts.front()));
  EXPECT_EQ(stored["baseline"], drafted);
  EXPECT_EQ(stored["draft"], drafted + "draft line");
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-draft-mode", 1440, 900));
  page.click("#draft-review");
  page.wait("#version-diff .diff-added", "draft line");
  page.click("#draft-apply");
  page.wait(".toast-text", "已把修订草稿写回笔记");
  EXPECT_EQ(read_file(vault() / "链接目标.md"), drafted + "draft line");
  page.wait("#save-state", "已保存");
  EXPECT_EQ(page.count("#draft-bar:not([hidden])"), 0) << "the write-back ends draft mode";

  // Typing [[ offers the vault's notes; the arrows move, Enter inserts the link.
  const std::string linked = read_file(vault() / "链接目标.md");
  xdo({"key", "ctrl+End"});
  type_keys(" [[0042");
  page.wait(
      ".inline-menu[data-trigger=\"link\"] "
      ".inline-option.active[data-key=\"主题-00/笔记-0042.md\"]");
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-link-completion", 1440, 900));
  xdo({"key", "Down"});
  page.wait(".inline-menu .inline-option.active[data-index=\"1\"]");
  xdo({"key", "Up", "Return"});
  page.wait("#editor .cm-content", "[[笔记-0042]]");
  EXPECT_TRUE(eventually([&] { return page.editor_text() == linked + " [[笔记-0042]]"; }))
      << page.editor_text();
  EXPECT_EQ(page.count(".inline-menu:not([hidden])"), 0) << "the menu closes on a pick";
  page.key("s", true);
  page.wait("#save-state", "已保存");

  // / at a line's start offers a table, an image, a video and audio; typing
  // narrows it, Enter writes the table.
  const std::string with_link = page.editor_text();
  xdo({"key", "ctrl+End", "Return", "slash"});
  page.wait(".inline-menu[data-trigger=\"slash\"] .inline-option[data-key=\"audio\"]");
  EXPECT_EQ(page.count(".inline-menu .inline-option"), 4);
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-slash-menu", 1440, 900));
  type_keys("ta");
  EXPECT_TRUE(eventually([&] { return page.count(".inline-menu .inline-option") == 1; }));
  page.wait(".inline-menu .inline-option.active[data-key=\"table\"]");
  xdo({"key", "Return"});
  const std::string table = "| 列 1 | 列 2 | 列 3 |\n| --- | --- | --- |\n|  |  |  |\n";
  EXPECT_TRUE(eventually([&] { return page.editor_text() == with_link + "\n" + table; }))
      << page.editor_text();
  page.key("s", true);
  page.wait("#save-state", "已保存");

  // The pinned checkpoint's own bytes, saved as a file through the save dialog.
  page.click(".panel-tab[data-panel=\"versions\"]");
  page.click("#versions-list .version.pinned");
  const fs::path exported = folders_.data().parent_path() / "checkpoint.md";
  const std::vector<Window> before_export = x.windows_of(program_.pid());
  real_click(page, "#version-export");
  const Window save = new_window_since(x, program_.pid(), before_export);
  ASSERT_NE(save, 0u) << "no save dialog";
  xdo({"windowfocus", "--sync", std::to_string(save)});
  xdo({"key", "--window", std::to_string(save), "ctrl+a"});
  type_keys(exported.string(), save, 10);
  accept_file_dialog(x, save);
  page.wait(".toast-text", "已导出“");
  EXPECT_EQ(read_file(exported), "# 链接目标\n\n被索引链接。\n");

  // Errors: a name already taken keeps the dialog open with what was typed,
  // in a sentence with a next step; names other systems refuse are warned about.
  page.click("#new-note");
  page.fill(".dialog input", "链接目标");
  page.click(".dialog .btn-primary");
  EXPECT_NE(page.wait(".dialog .field-error:not([hidden])").find("同名"), std::string::npos);
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", ".dialog input"}, {"name", "value"}}),
            "链接目标");
  page.fill(".dialog input", "a:b");
  EXPECT_NE(page.wait(".dialog .field-warning").find("Windows"), std::string::npos);
  page.key("Escape", false);

  // Trash without a question, and back with the toast's undo.
  to_bottom(page);
  page.click("#tree .row[data-path=\"链接目标.md\"] .row-more");
  page.click(".menu-item[data-action=\"trash\"]");
  page.wait(".toast-text", "废纸篓");
  EXPECT_EQ(page.count(".toast"), 1) << "one notice at a time";
  EXPECT_TRUE(eventually([&] { return !fs::exists(vault() / "链接目标.md"); }));
  page.click(".toast-action");
  page.wait(".toast-text", "已恢复");
  EXPECT_TRUE(eventually([&] { return fs::exists(vault() / "链接目标.md"); }));
  to_bottom(page);
  page.wait("#tree .row[data-path=\"链接目标.md\"]");

  // Copy relative path, with the real pointer: the clipboard holds the path
  // inside the vault, as another program reads it.
  page.click("#tree .row[data-path=\"链接目标.md\"] .row-more");
  real_click(page, ".menu-item[data-action=\"copy-path\"]");
  page.wait(".toast-text", "已复制相对路径");
  EXPECT_TRUE(eventually([&] { return clipboard_text() == "链接目标.md"; }));

  // The full path comes from the core, which knows where the vault lies.
  const fs::path note_on_disk = fs::weakly_canonical(vault() / "链接目标.md");
  page.click("#tree .row[data-path=\"链接目标.md\"] .row-more");
  page.click(".menu-item[data-action=\"copy-full-path\"]");
  page.wait(".toast-text", "已复制完整路径");
  EXPECT_TRUE(eventually([&] {
    const std::string copied = clipboard_text();
    return !copied.empty() && fs::weakly_canonical(fs::path(copied)) == note_on_disk;
  }));

  // Shown in the file manager: the one on the session bus is asked for the note.
  {
    RecordingFileManager file_manager(driver_dir_ / "shown.txt");
    page.click("#tree .row[data-path=\"链接目标.md\"] .row-more");
    page.click(".menu-item[data-action=\"reveal\"]");
    EXPECT_TRUE(eventually([&] { return path_of_uri(file_manager.shown()) == note_on_disk; }))
        << file_manager.shown();
  }
  // The notice leaves by itself.
  EXPECT_TRUE(eventually([&] { return page.count(".toast") == 0; }));

  // Another vault, added through the folder dialog with real keys, then a
  // note moved into it from the tree's menu and the move dialog.
  const std::string home_name = page.text("#vault-switch .vault-name");
  const std::string moved_text = read_file(vault() / "链接目标.md");
  page.click("#vault-switch");
  const Window folder_dialog =
      window_opened_by(page, x, program_.pid(), "#vaults .dialog-buttons [data-value=\"pick\"]");
  ASSERT_NE(folder_dialog, 0u) << "no folder dialog";
  const std::string did = std::to_string(folder_dialog);
  xdo({"windowfocus", "--sync", did});
  ASSERT_TRUE(eventually([&] { return x.focus_within(folder_dialog); }))
      << "the dialog takes the keys";
  xdo({"key", "--window", did, "ctrl+l"});
  type_keys(other_vault().string(), folder_dialog, 10);
  accept_file_dialog(x, folder_dialog);
  page.wait("#vault-switch .vault-name", "Archive");
  page.wait("#tree .row[data-path=\"欢迎.md\"]");
  page.click("#vault-switch");
  page.click("#vaults .vault-item:not(.current) .vault-open");
  page.wait("#vault-switch .vault-name", home_name);
  // The vault comes back with its last note revealed, wherever that scrolls.
  page.wait("#tree .row");
  to_bottom(page);
  page.wait("#tree .row[data-path=\"链接目标.md\"]");
  page.click("#tree .row[data-path=\"链接目标.md\"] .row-more");
  page.click(".menu-item[data-action=\"move\"]");
  page.wait("#move-dialog #move-vault");
  const Json other_id = page.ok(
      {{"action", "attr"}, {"selector", "#move-vault option:nth-child(2)"}, {"name", "value"}});
  ASSERT_TRUE(other_id.is_string());
  EXPECT_EQ(page.text("#move-vault option:nth-child(2)"), "Archive");
  page.ok({{"action", "choose"}, {"selector", "#move-vault"}, {"value", other_id}});
  page.wait("#move-dialog .dest-row[data-path=\"\"]", "Archive");
  page.click("#move-dialog .dest-row[data-path=\"收件箱\"]");
  page.wait("#move-dialog .dest-row.selected[data-path=\"收件箱\"]");
  page.click("#move-dialog [data-value=\"ok\"]");
  // What goes along, shown before anything moves.
  page.wait(".dialog[aria-label=\"移到其他知识库\"]", "移到“Archive”");
  page.click(".dialog[aria-label=\"移到其他知识库\"] [data-value=\"true\"]");
  // The move waits for the stores of both vaults, which the start-up indexing
  // of 10,000 notes may still hold on a loaded machine.
  const Json moved_toast_json = page.ok(
      {{"action", "wait"}, {"selector", ".toast"}, {"text", "移到"}, {"timeoutMs", 180000}});
  const std::string moved_toast =
      moved_toast_json.is_string() ? moved_toast_json.get<std::string>() : "";
  EXPECT_NE(moved_toast.find("已将“链接目标.md”移到“Archive”"), std::string::npos) << moved_toast;
  EXPECT_TRUE(screenshot(page, x, "shell-1440x900-moved-to-other-vault", 1440, 900));
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(vault() / "链接目标.md") &&
           fs::exists(other_vault() / "收件箱" / "链接目标.md");
  }));
  EXPECT_EQ(read_file(other_vault() / "收件箱" / "链接目标.md"), moved_text);
  to_bottom(page);
  page.wait("#tree .row[data-path=\"索引.md\"]");
  EXPECT_EQ(page.count("#tree .row[data-path=\"链接目标.md\"]"), 0) << "gone from the tree";

  // A note moved to a folder in the same vault: the [[link]] to it still opens it.
  page.click("#tree .row[data-path=\"还没有的笔记.md\"] .row-more");
  page.click(".menu-item[data-action=\"move\"]");
  page.click("#move-dialog .dest-row[data-path=\"主题-00\"]");
  page.wait("#move-dialog .dest-row.selected[data-path=\"主题-00\"]");
  page.click("#move-dialog [data-value=\"ok\"]");
  EXPECT_TRUE(eventually([&] { return fs::exists(vault() / "主题-00" / "还没有的笔记.md"); }));
  follow_from_index("#preview a.wikilink:nth-of-type(2)", true);
  page.wait("#doc-path .crumb.current", "还没有的笔记");
  page.wait("#tree .row.active[data-path=\"主题-00/还没有的笔记.md\"]");
  page.key("e", true);
  page.wait("#editor:not([hidden])");

  // Columns: the left one takes the width the real pointer drags it to, and
  // its default on a double click; the right one collapses and comes back.
  const Json left_before = page.ok({{"action", "rect"}, {"selector", "#left-column"}});
  const Json handle = page.ok({{"action", "rect"}, {"selector", "#left-handle"}});
  const int hx = static_cast<int>(handle["left"].get<double>() + handle["width"].get<double>() / 2);
  const std::string hy = std::to_string(static_cast<int>(handle["top"].get<double>() + 200));
  xdo({"mousemove", std::to_string(hx), hy, "mousedown", "1", "mousemove", std::to_string(hx + 30),
       hy, "mousemove", std::to_string(hx + 60), hy, "mousemove", std::to_string(hx + 90), hy,
       "mouseup", "1"});
  EXPECT_TRUE(eventually([&] {
    const Json r = page.ok({{"action", "rect"}, {"selector", "#left-column"}});
    return std::abs(r["width"].get<double>() - left_before["width"].get<double>() - 90) < 3;
  })) << "the left column follows the pointer";
  xdo({"mousemove", std::to_string(hx + 90), hy, "click", "--repeat", "2", "1"});
  EXPECT_TRUE(eventually([&] {
    const Json r = page.ok({{"action", "rect"}, {"selector", "#left-column"}});
    return std::abs(r["width"].get<double>() - left_before["width"].get<double>()) < 3;
  })) << "a double click gives the column its default width";
  // The pointer leaves the window: no tooltip in the screenshots.
  xdo({"mousemove", "1500", "1000"});
  page.click("#toggle-right");
  page.wait("#knowledge-columns[data-right=\"closed\"]");
  EXPECT_LT(page.ok({{"action", "rect"}, {"selector", "#right-panel"}})["width"].get<double>(), 2);
  page.click("#toggle-right");
  page.wait("#knowledge-columns[data-right=\"open\"]");
  // Columns: the left one collapses and comes back; at 800×600 the right one
  // makes room, the header keeps its buttons on one line and the breadcrumb.
  page.click("#toggle-left");
  page.wait("#knowledge-columns[data-left=\"closed\"]");
  page.click("#toggle-left");
  page.wait("#knowledge-columns[data-left=\"open\"]");
  resize(x, page, 800, 600);
  Json crumb = page.ok({{"action", "rect"}, {"selector", "#doc-path"}});
  EXPECT_GT(crumb["width"].get<double>(), 50);
  Json save_button = page.ok({{"action", "rect"}, {"selector", "#save"}});
  EXPECT_LT(save_button["height"].get<double>(), 40) << "the button's label stays on one line";
  Json tree_box = page.ok({{"action", "rect"}, {"selector", "#tree"}});
  EXPECT_GT(tree_box["height"].get<double>(), tree_box["innerHeight"].get<double>() / 2)
      << "the sidebar's buttons leave the tree most of the column";
  EXPECT_TRUE(screenshot(page, x, "shell-800x600", 800, 600));

  // Asked to shrink below its minimum, the window goes down to 640×440 and no
  // further, and the layout still works there: the tree and the editor in
  // view, no label in sight broken over two lines.
  const Window main = main_window(x, program_.pid());
  xdo({"windowsize", std::to_string(main), "400", "300"});
  XWindowAttributes attributes{};
  EXPECT_TRUE(eventually([&] {
    XGetWindowAttributes(x.display(), main, &attributes);
    const Json body = page.ok({{"action", "rect"}, {"selector", "body"}});
    return attributes.width == 640 && attributes.height == 440 && body.is_object() &&
           body["innerWidth"].get<double>() > 600 && body["innerWidth"].get<double>() <= 640 &&
           body["innerHeight"].get<double>() > 400 && body["innerHeight"].get<double>() <= 440;
  })) << "the window keeps its minimum size, not "
      << attributes.width << "×" << attributes.height;
  page.frame();
  const Json small_tree = page.ok({{"action", "rect"}, {"selector", "#tree"}});
  EXPECT_GT(small_tree["width"].get<double>(), 120);
  EXPECT_GT(small_tree["height"].get<double>(), 100);
  const Json small_editor = page.ok({{"action", "rect"}, {"selector", "#editor"}});
  EXPECT_GT(small_editor["width"].get<double>(), 200);
  EXPECT_GT(small_editor["height"].get<double>(), 150);
  EXPECT_LE(small_editor["left"].get<double>() + small_editor["width"].get<double>(),
            small_editor["innerWidth"].get<double>() + 1);
  EXPECT_EQ(page.ok({{"action", "wrapped-buttons"}}), Json::array());
  EXPECT_TRUE(screenshot(page, x, "shell-640x440-minimum", 640, 440));
  page.finish();
}

}  // namespace
