// The editor's copy, print and export commands and the two file writers.
#include "apps/desktop/output/editor_document_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/desktop/output/tests/output_test_app.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::desktop::output {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using reader::testing::read_file;
using reader::testing::TempDir;
using reader::testing::write_file;

std::string error_of(const wv::InvokeReply& reply) {
  return reply ? std::string("ok") : reply.error();
}
// A failed reply becomes a JSON string with its error text and a reply that isn't JSON becomes
// "other", so a wrong outcome shows up in the comparison instead of throwing.
core::OrderedJson json_of(const wv::InvokeReply& reply) {
  if (!reply) return core::OrderedJson("error: " + reply.error());
  if (const auto* value = std::get_if<core::OrderedJson>(&*reply)) return *value;
  return core::OrderedJson("other");
}

// Looks only at the directory's own entries, not below it; an empty result means that no name with
// the .ostrel- prefix stayed behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".ostrel-")) names.push_back(name);
  }
  return names;
}

// The span borrows the text, so the characters must outlive the call it is passed to; the literals
// used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each test gets its own directory and application. out_ is declared after dir_ and so destroyed
// first, which shuts the worker pool down while the directory object still exists.
class EditorOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Polls every 5 ms and gives the dialog 300 ms to appear, so the case where it never shows
    // ends quickly; the default would wait 20 seconds.
    out_ = testing::make_output_app(
        PrintWaits{std::chrono::milliseconds(5), std::chrono::milliseconds(300)},
        ConversionTimes{});
    ASSERT_TRUE(out_);
  }
  wv::InvokeReply call(const std::string& command, const core::OrderedJson& args,
                       std::string_view window = "main") {
    return out_->app->invoke_wait(window, command, args.dump());
  }
  TempDir dir_;
  std::unique_ptr<testing::OutputApp> out_;
};

TEST_F(EditorOutput, CopyPutsHtmlWithItsTextWithinTheLimits) {
  EXPECT_EQ(json_of(call("editor_copy_rich_text", {{"html", "<b>x</b>"}, {"text", "x"}})), true);
  ASSERT_EQ(out_->app->clipboard_writes().size(), 1u);
  EXPECT_EQ(out_->app->clipboard_writes()[0].html, "<b>x</b>");
  EXPECT_EQ(out_->app->clipboard_writes()[0].text, "x");
  EXPECT_EQ(error_of(call("editor_copy_rich_text", {{"html", "<b>x</b>"}, {"text", ""}})),
            "EDITOR_OUTPUT_LIMIT");
  // The limit counts both parts together: 16777215 bytes of HTML and 1 of text make exactly 16 MiB
  // and pass, while 2 of text are one byte over.
  const std::string big(kCopyLimit - 1, 'h');
  EXPECT_TRUE(call("editor_copy_rich_text", {{"html", big}, {"text", "t"}}));
  EXPECT_EQ(error_of(call("editor_copy_rich_text", {{"html", big}, {"text", "tt"}})),
            "EDITOR_OUTPUT_LIMIT");
  // One argument object holds the fields of both commands, so the refusal comes from the calling
  // window and not from a missing argument.
  for (const char* command : {"editor_copy_rich_text", "editor_print_document"})
    EXPECT_EQ(error_of(call(command, {{"html", "a"}, {"text", "a"}, {"title", ""}}, "other")),
              "EDITOR_OUTPUT_WINDOW_DENIED")
        << command;
}

TEST_F(EditorOutput, PrintWaitsForTheDialogToComeAndGo) {
  auto& printing = *out_->printing;
  // The dialog opens; the user closes it a moment later.
  std::thread user([&] {
    while (printing.dialogs_shown == 0) std::this_thread::yield();
    printing.dialog_open = false;
  });
  EXPECT_EQ(json_of(call("editor_print_document", {{"title", "Notes"}, {"html", "<p>x</p>"}})),
            nullptr);
  user.join();
  // Another dialog is already up.
  printing.dialog_open = true;
  EXPECT_EQ(error_of(call("editor_print_document", {{"title", ""}, {"html", ""}})),
            "EDITOR_PRINT_BUSY");
  // Closed first, since an open dialog would make the next call answer EDITOR_PRINT_BUSY.
  printing.dialog_open = false;
  printing.dialog_refused = true;
  EXPECT_EQ(error_of(call("editor_print_document", {{"title", ""}, {"html", ""}})),
            "EDITOR_PRINT_DIALOG_UNAVAILABLE");
  printing.dialog_refused = false;
  // Asked for, but never seen open within the wait.
  printing.dialog_invisible = true;
  // The service accepts the request but dialog_open stays false, so the command polls until the
  // 300 ms are over and answers as for a refused dialog.
  EXPECT_EQ(error_of(call("editor_print_document", {{"title", ""}, {"html", ""}})),
            "EDITOR_PRINT_DIALOG_UNAVAILABLE");
  printing.dialog_invisible = false;
  // The tab, a control character, makes the title invalid; the empty titles above were accepted
  // and got as far as the dialog.
  EXPECT_EQ(error_of(call("editor_print_document", {{"title", "a\tb"}, {"html", ""}})),
            "EDITOR_OUTPUT_NAME_INVALID");
  EXPECT_EQ(error_of(call("editor_print_document",
                          {{"title", std::string(kPrintTitleLimit + 1, 't')}, {"html", ""}})),
            "EDITOR_OUTPUT_NAME_INVALID");
}

TEST_F(EditorOutput, ExportAsksForATargetAndReplacesOnlyRegularFiles) {
  const auto target = dir_ / "out.md";
  // The old content shows that a chosen regular file is replaced; the exported bytes 104 and 105
  // are the text "hi".
  write_file(target, "old");
  out_->app->queue_dialog_answer(std::vector<std::string>{target.string()});
  EXPECT_EQ(json_of(call("editor_export_document",
                         {{"format", "markdown"}, {"name", "out.md"}, {"bytes", {104, 105}}})),
            true);
  EXPECT_EQ(read_file(target), "hi");
  const auto call_options = out_->app->dialog_calls().back().options;
  EXPECT_EQ(call_options.title, "导出当前文档");
  ASSERT_EQ(call_options.filters.size(), 1u);
  EXPECT_EQ(call_options.filters[0].name, "Markdown 文档");
  EXPECT_EQ(call_options.filters[0].extensions, std::vector<std::string>{"md"});

  // Cancelling is an answer, not an error: the command succeeds with false.
  out_->app->queue_dialog_answer(wv::DialogCancelled{});
  EXPECT_EQ(
      json_of(call("editor_export_document",
                   {{"format", "pdf"}, {"name", "x.pdf"}, {"bytes", core::OrderedJson::array()}})),
      false);
  // An empty export is an empty file.
  const auto empty = dir_ / "empty.txt";
  out_->app->queue_dialog_answer(std::vector<std::string>{empty.string()});
  EXPECT_TRUE(call("editor_export_document",
                   {{"format", "text"}, {"name", "e.txt"}, {"bytes", core::OrderedJson::array()}}));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);

  struct Case {
    std::string name;
    std::string code;
  };
  // 512 characters pass and 513 don't; an empty name, both kinds of slash and U+0085, a control
  // character beyond ASCII, are refused too.
  const Case names[] = {{std::string(kExportNameLimit, 'n'), "ok"},
                        {std::string(kExportNameLimit + 1, 'n'), "EDITOR_OUTPUT_NAME_INVALID"},
                        {"", "EDITOR_OUTPUT_NAME_INVALID"},
                        {"a/b", "EDITOR_OUTPUT_NAME_INVALID"},
                        {"a\\b", "EDITOR_OUTPUT_NAME_INVALID"},
                        {"a\u0085b", "EDITOR_OUTPUT_NAME_INVALID"}};
  for (const auto& c : names) {
    // Lets an accepted name end at a cancelled dialog, which is a successful reply, so the case
    // needs no target file.
    out_->app->queue_dialog_answer(wv::DialogCancelled{});
    auto reply =
        call("editor_export_document", {{"format", "json"}, {"name", c.name}, {"bytes", {1}}});
    EXPECT_EQ(reply ? "ok" : reply.error(), c.code) << c.name.size();
  }
  EXPECT_FALSE(call("editor_export_document", {{"format", "rtf"}, {"name", "a"}, {"bytes", {1}}}));
  EXPECT_EQ(error_of(call("editor_export_document",
                          {{"format", "json"}, {"name", "a"}, {"bytes", {1}}}, "other")),
            "EDITOR_OUTPUT_WINDOW_DENIED");

  fs::create_directories(dir_ / "folder");
  // The link points at a regular file, so its refusal shows that write_export judges the path
  // itself and not what the link leads to.
  fs::create_symlink(target, dir_ / "link.md");
  for (const char* bad : {"folder", "link.md"}) {
    EXPECT_EQ(write_export(dir_ / bad, bytes_of("x")).error(), "EDITOR_OUTPUT_TARGET_INVALID")
        << bad;
  }
  EXPECT_EQ(read_file(target), "hi");
  // A missing parent is a write failure here, whereas write_conversion_export answers
  // CONVERSION_TARGET_INVALID for one.
  EXPECT_EQ(write_export(dir_ / "missing" / "x.md", bytes_of("x")).error(),
            "EDITOR_OUTPUT_WRITE_FAILED");
  // Covers the exports that succeeded and those that failed: neither may leave a temporary file
  // beside the target.
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

TEST(ConversionExport, NeverReplacesAndFollowsNoSwappedLink) {
  TempDir dir;
  const auto target = dir / "out.docx";
  ASSERT_TRUE(write_conversion_export(target, bytes_of("first")));
  EXPECT_EQ(read_file(target), "first");
  // An existing regular file is refused and keeps its content, where write_export would replace
  // it.
  EXPECT_EQ(write_conversion_export(target, bytes_of("second")).error(),
            "CONVERSION_TARGET_EXISTS");
  EXPECT_EQ(read_file(target), "first");
  ::chmod(target.c_str(), 0600);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);

  // A parent reached through a link resolves to real directories first.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_TRUE(write_conversion_export(dir / "via" / "a.docx", bytes_of("a")));
  EXPECT_EQ(read_file(dir / "real" / "a.docx"), "a");
  EXPECT_EQ(write_conversion_export(dir / "nowhere" / "a.docx", bytes_of("a")).error(),
            "CONVERSION_TARGET_INVALID");
  // Appending an empty path adds only a trailing separator, so the target names a directory but no
  // file.
  EXPECT_EQ(write_conversion_export(dir.path() / "", bytes_of("a")).error(),
            "CONVERSION_TARGET_INVALID");
  // Looks in real as well, because the export through via was written there.
  for (const auto& d : {dir.path(), dir / "real"}) EXPECT_TRUE(leftovers(d).empty());
}

}  // namespace
}  // namespace ostrel::desktop::output
