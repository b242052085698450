// Document tasks on a PDF and a Word document in the real program and a
// real window, with the real agent host, native host, verifier window and
// the loopback model provider: the PDF opened from the command line is
// turned away as a task source with a next step, and its text, as the
// reader extracts it, is exported as a Word document into the vault; that
// document's rewrite is saved as a copy beside it and the copy's rewrite as
// a revision in place, each with the verifier page's verdict in the panel;
// a PDF kept in the vault exports its text as Markdown. A Word file opened
// from the command line, and one kept in the vault, each have a rewrite
// saved as a copy beside it, which the panel opens in the reader as the
// same kind of document. Every Word file written is read back by
// python-docx and by LibreOffice. A note's copy save stopped where a crash
// would leave it (test switch), with the program killed there, is found by
// the panel after the restart and settled once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/node_service.hpp"
// clang-format off
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"
// clang-format on

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr const char* kSecret = "sk-ui-task-documents-3b7d";
constexpr const char* kPdfLine = "第七号灯塔在北岸";

// What `program` writes on its standard output, when it ends well.
std::optional<std::string> output_of(const std::string& program,
                                     const std::vector<std::string>& args) {
  ostrel::core::Command command;
  command.program = program;
  command.args = args;
  command.stdout_mode = ostrel::core::Stdio::pipe;
  command.stderr_mode = ostrel::core::Stdio::null;
  auto child = ostrel::core::Child::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->communicate({}, 1 << 20);
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

// The paragraphs of a Word file as python-docx reads them, one a line.
std::optional<std::string> docx_paragraphs(const fs::path& file) {
  return output_of("/usr/bin/python3",
                   {"-c",
                    "import docx,sys\n"
                    "print('\\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))",
                    file.string()});
}

// A Word file of `paragraphs`, written by python-docx.
bool write_docx(const fs::path& file, const std::vector<std::string>& paragraphs) {
  std::vector<std::string> args{"-c",
                                "import docx,sys\n"
                                "d=docx.Document()\n"
                                "[d.add_paragraph(p) for p in sys.argv[2:]]\n"
                                "d.save(sys.argv[1])",
                                file.string()};
  args.insert(args.end(), paragraphs.begin(), paragraphs.end());
  return output_of("/usr/bin/python3", args).has_value();
}

// The text LibreOffice finds in a Word file, converted in a folder of its own.
std::optional<std::string> libreoffice_text(const fs::path& file, const fs::path& scratch) {
  const fs::path out = scratch / ("lo-" + file.stem().string());
  fs::create_directories(out);
  if (!run_program("soffice",
                   {"--headless", "-env:UserInstallation=file://" + (scratch / "lo").string(),
                    "--convert-to", "txt:Text", "--outdir", out.string(), file.string()}))
    return std::nullopt;
  const fs::path text = out / (file.stem().string() + ".txt");
  if (!fs::exists(text)) return std::nullopt;
  return read_file(text);
}

class TaskDocumentsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    scratch_ = folders_.data().parent_path();
    provider_.emplace(model_provider_script(), scratch_ / "provider", "api.openai.com");
    write_file(provider_->dir() / "plan.json", Json{{"first", Json::array()}}.dump());
    route_hosts(*provider_, {"api.openai.com"});
    fs::create_directories(vault());
    write_file(vault() / "简报.md", "# 简报\n\n出发前检查账本。\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(save_stop(), ignored);
    clear_routes();
    program_.stop();
  }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }
  // The test switch that stops the next save at the step it names.
  fs::path save_stop() const { return folders_.data() / "tasks" / "test-save-stop"; }
  void answer_with(const std::string& text) const {
    write_file(provider_->dir() / "plan.json",
               Json{{"first", Json::array()}, {"answer", text}, {"delayMs", 0}}.dump());
  }
  bool provider_asked(const std::string& text) {
    return read_file(provider_->dir() / "requests.jsonl").find(text) != std::string::npos;
  }
  // Settings › 模型: the OpenAI key saved, its model the default.
  static void add_model(PageDriver& page) { add_openai_model(page, kSecret); }
  // The first start: the vault proposed on the welcome page, and a model.
  void first_start() {
    ASSERT_TRUE(program_.start(scratch_ / "driver"));
    PageDriver page(scratch_ / "driver");
    confirm_home(page);
    page.wait("#tree .row[data-path=\"简报.md\"]");
    add_model(page);
    program_.stop();
  }
  // A rewrite of the vault document in the reader, taken: the panel waits
  // for the save choice.
  void rewrite_in_reader(PageDriver& page, const std::string& rel_path, const std::string& answer,
                         const std::string& request) {
    page.click(".nav-item[data-workspace=\"knowledge\"]");
    page.click("#tree .row[data-path=\"" + rel_path + "\"]");
    page.click("#reader .reader-tasks-open");
    page.wait(kDrawer + ".task-target", rel_path);
    take_rewrite(page, answer, request);
  }
  // A rewrite of the document whose drawer is open, taken.
  void take_rewrite(PageDriver& page, const std::string& answer, const std::string& request) {
    answer_with(answer);
    page.fill(kDrawer + ".task-request", request);
    page.click(kDrawer + ".task-start");
    page.wait("#reader .reader-tasks .task-panel[data-phase=\"review\"]");
    EXPECT_TRUE(provider_asked(request));
    page.click(kDrawer + ".task-choose");
    page.wait("#reader .reader-tasks .task-panel[data-phase=\"accepted\"]");
  }
  // The taken result saved as a copy: the status line names `copy_name`,
  // and the verifier's verdict is a pass.
  void save_copy_with_verdict(PageDriver& page, const std::string& copy_name) {
    page.click(kDrawer + ".task-save-copy");
    const std::string saved = page.wait(kDrawer + ".task-status", "已另存为");
    EXPECT_NE(saved.find(copy_name), std::string::npos) << saved;
    const std::string verdict = page.wait(kDrawer + ".task-verdict", "版面核验");
    EXPECT_NE(verdict.find("通过"), std::string::npos) << verdict;
  }
  // The drawer's conversion export to `target`, saved as `file` through the
  // save dialog; the status line that answers it.
  std::string export_as(PageDriver& page, XSession& x, const std::string& target,
                        const fs::path& file) {
    page.ok(
        {{"action", "choose"}, {"selector", kDrawer + ".task-convert-target"}, {"value", target}});
    while (page.count(".toast .toast-close") > 0) page.click(".toast .toast-close");
    const auto before = x.windows_of(program_.pid());
    page.click(kDrawer + ".task-export");
    Window dialog = 0;
    EXPECT_TRUE(eventually([&] {
      for (const Window w : x.windows_of(program_.pid()))
        if (std::find(before.begin(), before.end(), w) == before.end() && x.viewable(w)) dialog = w;
      return dialog != 0;
    })) << page.text(kDrawer + ".task-status");
    if (dialog == 0) return {};
    page.settle();
    const std::string id = std::to_string(dialog);
    xdo({"windowfocus", "--sync", id});
    xdo({"key", "--window", id, "ctrl+a"});
    type_keys(file.string(), dialog, 10);
    accept_file_dialog(x, dialog);
    return page.wait(kDrawer + ".task-status", "已导出到");
  }
  // Both readers of Word files find `line` in `file`.
  void expect_word_text(const fs::path& file, const std::string& line) {
    const auto paragraphs = docx_paragraphs(file);
    ASSERT_TRUE(paragraphs) << file;
    EXPECT_NE(paragraphs->find(line), std::string::npos) << *paragraphs;
    const auto office = libreoffice_text(file, scratch_);
    ASSERT_TRUE(office) << file;
    EXPECT_NE(office->find(line), std::string::npos) << *office;
  }

  static inline const std::string kDrawer = "#reader .reader-tasks ";
  ProgramFolders folders_;
  fs::path scratch_;
  std::optional<NodeService> provider_;
  DrivenProgram program_;
};

TEST_F(TaskDocumentsWindow, PdfTextBecomesAWordDocumentSavedAsCopyAndRevisionWithTheVerdict) {
  fs::create_directories(scratch_ / "docs");
  const fs::path pdf = make_pdf_of(scratch_ / "docs", "航行报告", {kPdfLine});
  ASSERT_TRUE(fs::exists(pdf));
  fs::copy_file(pdf, vault() / "航行报告.pdf");
  ASSERT_NO_FATAL_FAILURE(first_start());

  // The PDF given on the command line opens in the reader.
  const fs::path driver = scratch_ / "driver-pdf";
  ASSERT_TRUE(program_.start(driver, {pdf.string()}));
  PageDriver page(driver);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  page.wait("#reader[data-rendered-page='1']");
  fit_window(x, page, program_.pid(), 1440, 900);
  page.click("#reader .reader-tasks-open");
  page.wait(kDrawer + ".task-target", "航行报告");
  // A task does not take the PDF itself: the sentence says what to do instead.
  page.click(kDrawer + ".task-start");
  const std::string turned = page.wait(kDrawer + ".task-status[data-kind=\"error\"]", "转换并导出");
  EXPECT_NE(turned.find("请"), std::string::npos) << turned;

  // Its text exported as a Word document into the vault, through the save
  // dialog (the name typed with real keys, which xdotool gives in ASCII only).
  const fs::path exported = vault() / "voyage-report.docx";
  const std::string done = export_as(page, x, "docx", exported);
  EXPECT_NE(done.find("voyage-report.docx"), std::string::npos) << done;
  ASSERT_TRUE(fs::exists(exported));
  expect_word_text(exported, kPdfLine);
  EXPECT_TRUE(screenshot(page, x, "task-pdf-exported-1440x900", 1440, 900));
  page.click("#reader-close");

  // The Word document's rewrite saved as a copy beside it, with the verdict.
  const std::string copy_name = "voyage-report（修订副本）.docx";
  page.wait("#tree .row[data-path=\"voyage-report.docx\"]");
  rewrite_in_reader(page, "voyage-report.docx", "# 航行报告\n\n第七号灯塔在北岸，钥匙在铜罐下。\n",
                    "补上钥匙的位置");
  save_copy_with_verdict(page, copy_name);
  ASSERT_TRUE(eventually([&] { return fs::exists(vault() / copy_name); }));
  expect_word_text(vault() / copy_name, "钥匙在铜罐下");
  expect_word_text(exported, kPdfLine);
  EXPECT_TRUE(screenshot(page, x, "task-word-copy-1440x900", 1440, 900));
  page.click("#reader-close");

  // The copy's rewrite saved in place as a revision, with the verdict.
  page.wait("#tree .row[data-path=\"" + copy_name + "\"]");
  rewrite_in_reader(page, copy_name, "# 航行报告\n\n北岸灯塔的钥匙在铜罐下。\n", "再短一些");
  page.click(kDrawer + ".task-save-revision");
  const std::string revised = page.wait(kDrawer + ".task-status", "新修订");
  EXPECT_NE(revised.find(copy_name), std::string::npos) << revised;
  const std::string revision_verdict = page.wait(kDrawer + ".task-verdict", "版面核验");
  EXPECT_NE(revision_verdict.find("通过"), std::string::npos) << revision_verdict;
  // The open view shows the revision at once, and the panel warns of no
  // change: the only one is its own save.
  page.wait("#reader-pages", "北岸灯塔的钥匙在铜罐下");
  const std::string panel = page.text(kDrawer + ".task-panel");
  EXPECT_EQ(panel.find("文档已经改变"), std::string::npos) << panel;
  EXPECT_EQ(page.text("#reader-pages").find("第七号灯塔在北岸，钥匙在铜罐下"), std::string::npos);
  expect_word_text(vault() / copy_name, "北岸灯塔的钥匙在铜罐下");
  expect_word_text(exported, kPdfLine);
  EXPECT_TRUE(screenshot(page, x, "task-word-revision-1440x900", 1440, 900));
  page.click("#reader-close");

  // A PDF kept in the vault exports its text too, here as Markdown.
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  page.click("#tree .row[data-path=\"航行报告.pdf\"]");
  page.click("#reader .reader-tasks-open");
  page.wait(kDrawer + ".task-target", "航行报告.pdf");
  const fs::path notes = vault() / "voyage-notes.md";
  const std::string noted = export_as(page, x, "md", notes);
  EXPECT_NE(noted.find("voyage-notes.md"), std::string::npos) << noted;
  EXPECT_TRUE(eventually([&] { return fs::exists(notes); }));
  EXPECT_NE(read_file(notes).find(kPdfLine), std::string::npos) << read_file(notes);
  page.finish();
}

TEST_F(TaskDocumentsWindow, AWordFileFromTheCommandLineOpensItsSavedCopyInTheReader) {
  const fs::path docs = scratch_ / "docs";
  fs::create_directories(docs);
  const fs::path source = docs / "tide-log.docx";
  ASSERT_TRUE(write_docx(source, {"潮汐日志", "黎明前检查缆绳。"}));
  const std::string source_digest = digest_of(source);
  ASSERT_NO_FATAL_FAILURE(first_start());

  const fs::path driver = scratch_ / "driver-word";
  ASSERT_TRUE(program_.start(driver, {source.string()}));
  PageDriver page(driver);
  page.wait("#reader-pages", "黎明前检查缆绳。");
  page.click("#reader .reader-tasks-open");
  page.wait(kDrawer + ".task-target", "tide-log");
  take_rewrite(page, "潮汐日志\n\n黎明前检查缆绳和灯。\n", "提醒检查灯");
  const std::string copy_name = "tide-log（修订副本）.docx";
  save_copy_with_verdict(page, copy_name);
  // The copy is beside the file, outside any vault; the file is as it was.
  ASSERT_TRUE(eventually([&] { return fs::exists(docs / copy_name); }));
  expect_word_text(docs / copy_name, "黎明前检查缆绳和灯。");
  EXPECT_EQ(digest_of(source), source_digest);
  EXPECT_FALSE(fs::exists(vault() / copy_name));

  // The save's row opens the copy in the reader, as a file of its own with
  // a task panel of its own.
  page.click(kDrawer + ".task-pending-row[data-settled=\"true\"] .task-pending-open");
  page.wait("#reader-title", "tide-log（修订副本）");
  page.wait("#reader-pages", "黎明前检查缆绳和灯。");
  page.click("#reader .reader-tasks-open");
  page.wait(kDrawer + ".task-target", "tide-log（修订副本）");
  page.finish();
}

TEST_F(TaskDocumentsWindow, AVaultWordDocumentOpensItsSavedCopyAsAVaultDocumentInTheReader) {
  const fs::path source = vault() / "tide-log.docx";
  ASSERT_TRUE(write_docx(source, {"潮汐日志", "黎明前检查缆绳。"}));
  const std::string source_digest = digest_of(source);
  ASSERT_NO_FATAL_FAILURE(first_start());

  const fs::path driver = scratch_ / "driver-vault-word";
  ASSERT_TRUE(program_.start(driver));
  PageDriver page(driver);
  page.wait("#tree .row[data-path=\"tide-log.docx\"]");
  rewrite_in_reader(page, "tide-log.docx", "潮汐日志\n\n黎明前检查缆绳和灯。\n", "提醒检查灯");
  const Json source_id = page.attr("#reader", "data-stable-id");
  EXPECT_TRUE(source_id.is_string());
  const std::string copy_name = "tide-log（修订副本）.docx";
  save_copy_with_verdict(page, copy_name);
  ASSERT_TRUE(eventually([&] { return fs::exists(vault() / copy_name); }));
  const auto paragraphs = docx_paragraphs(vault() / copy_name);
  ASSERT_TRUE(paragraphs);
  EXPECT_NE(paragraphs->find("黎明前检查缆绳和灯。"), std::string::npos) << *paragraphs;
  EXPECT_EQ(digest_of(source), source_digest);

  // The save's row opens the copy in the reader as a document of the vault,
  // under an identity of its own, with a task panel of its own.
  page.click(kDrawer + ".task-pending-row[data-settled=\"true\"] .task-pending-open");
  page.wait("#reader-title", "tide-log（修订副本）");
  page.wait("#reader-pages", "黎明前检查缆绳和灯。");
  page.wait("#reader[data-source=\"vault\"]");
  const Json copy_id = page.attr("#reader", "data-stable-id");
  ASSERT_TRUE(copy_id.is_string());
  EXPECT_NE(copy_id, source_id);
  page.click("#reader .reader-tasks-open");
  page.wait(kDrawer + ".task-target", copy_name);
  EXPECT_EQ(page.count(kDrawer + ".task-pending-row"), 0);
  // The panel asks after the verifier as it opens, before any task: the
  // verification just done showed it is there.
  page.wait(kDrawer + ".task-verifier[data-state=\"ready\"]", "核验窗口：就绪");
  EXPECT_EQ(digest_of(source), source_digest);
  page.finish();
}

// Whether the page's storage under `root` holds `text`, in either form
// the storage keeps text in.
bool stored_anywhere(const fs::path& root, const std::string& text) {
  std::string wide;
  for (const char c : text) wide += {c, '\0'};
  return !files_holding(root, text).empty() || !files_holding(root, wide).empty();
}

TEST_F(TaskDocumentsWindow, SavesKilledInFlightAreFoundAndSettledOnceAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  const fs::path note = vault() / "简报.md";
  const std::string copy_name = "简报（修订副本）.md";
  const std::string original = read_file(note);
  const std::string reworked = "# 简报\n\n出发前检查账本和灯。\n";
  const std::string revised = "# 简报\n\n出发前查账本、查灯。\n";
  const std::string panel = ".task-panel ";
  const std::string row = panel + ".task-pending-row";
  const fs::path web_data = scratch_ / "xdg-data";
  int starts = 0;
  const auto open_tasks = [&](PageDriver& page, const std::string& rel_path,
                              const std::string& text) {
    page.click(".nav-item[data-workspace=\"knowledge\"]");
    page.click("#tree .row[data-path=\"" + rel_path + "\"]");
    page.wait("#editor .cm-content", text);
    page.click(".panel-tab[data-panel=\"tasks\"]");
    page.wait(panel + ".task-target", rel_path);
  };
  // A rewrite of `rel_path` taken and saved with `button`, the save stopped
  // at `step` as a crash there would stop it, and the program killed there
  // once the page's record of the save (written before the save is asked,
  // and told apart by `record`) is on disk.
  const auto killed_save = [&](const std::string& rel_path, const std::string& text,
                               const std::string& answer, const std::string& step,
                               const std::string& button, const std::string& record) {
    const fs::path driver = scratch_ / ("driver-kill-" + std::to_string(++starts));
    ASSERT_TRUE(program_.start(driver));
    PageDriver page(driver);
    open_tasks(page, rel_path, text);
    answer_with(answer);
    page.fill(panel + ".task-request", "提醒检查灯");
    page.click(panel + ".task-start");
    page.wait(".task-panel[data-phase=\"review\"]");
    page.click(panel + ".task-choose");
    page.wait(".task-panel[data-phase=\"accepted\"]");
    fs::create_directories(save_stop().parent_path());
    write_file(save_stop(), step);
    page.click(panel + button);
    ASSERT_TRUE(eventually([&] { return !fs::exists(save_stop()); }, std::chrono::seconds(120)));
    ASSERT_TRUE(
        eventually([&] { return stored_anywhere(web_data, record); }, std::chrono::seconds(60)));
    EXPECT_EQ(page.count(row + "[data-settled=\"true\"]"), 0);
    program_.stop();
  };
  // The vault holds the note and its copy, whole, and no temporary of a save.
  const auto expect_vault = [&](const std::string& copy_text) {
    EXPECT_EQ(read_file(vault() / copy_name), copy_text);
    EXPECT_EQ(read_file(note), original);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(vault()))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"简报.md", copy_name}));
  };
  // After the restart the panel of `rel_path` finds the save and settles it
  // with an answer holding `said`; asked again, the answer stands.
  const auto settled_after_restart = [&](PageDriver& page, const std::string& rel_path,
                                         const std::string& text, const std::string& said) {
    open_tasks(page, rel_path, text);
    page.wait(row + "[data-asked=\"true\"]");
    EXPECT_EQ(page.count(row), 1);
    const std::string settled = page.text(row + " .task-pending-text");
    EXPECT_NE(settled.find(said), std::string::npos) << settled;
    EXPECT_NE(settled.find(copy_name), std::string::npos) << settled;
    EXPECT_EQ(page.count(row + "[data-settled=\"true\"]"), 1);
    page.click(row + " .task-pending-query");
    page.wait(row + "[data-querying=\"false\"]");
    const std::string asked_again = page.text(row + " .task-pending-text");
    EXPECT_NE(asked_again.find(said), std::string::npos) << asked_again;
  };

  // A copy save stopped once its copy is linked under its name, before the
  // folder is synced and the receipt settled.
  ASSERT_NO_FATAL_FAILURE(killed_save("简报.md", "出发前检查账本", reworked, "derived-linked",
                                      ".task-save-copy", "\"mode\":\"copy\""));
  {
    const fs::path driver = scratch_ / "driver-after-copy";
    ASSERT_TRUE(program_.start(driver));
    PageDriver page(driver);
    settled_after_restart(page, "简报.md", "出发前检查账本", "已另存为");
    expect_vault(reworked);
    // The copy opens from its row, as the vault's own note.
    page.click(row + " .task-pending-open");
    page.wait("#editor .cm-content", "出发前检查账本和灯。");
    page.wait(panel + ".task-target", copy_name);
    page.finish();
    program_.stop();
  }

  // The copy's revision in place stopped once its bytes are replaced, before
  // its draft and journal are settled.
  ASSERT_NO_FATAL_FAILURE(killed_save(copy_name, "出发前检查账本和灯。", revised,
                                      "revision-written", ".task-save-revision",
                                      "\"mode\":\"revision\""));
  const fs::path driver = scratch_ / "driver-after-revision";
  ASSERT_TRUE(program_.start(driver));
  PageDriver page(driver);
  settled_after_restart(page, copy_name, "出发前查账本、查灯。", "新修订");
  expect_vault(revised);
  page.finish();
}

}  // namespace
