/*
 * Gives the editor in the "main" window three ways out: rich text to the clipboard, the print
 * dialog, and a file chosen in a save dialog. Each command refuses other windows and checks its
 * input before it calls a platform service, and failures go back as bare codes. Both file writers
 * fill and flush a temporary file in the target's directory before the final name points to it, so
 * a half-written file does not appear under that name. They differ on an existing target:
 * write_export replaces it, write_conversion_export refuses.
 */
#include "apps/desktop/output/editor_document_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/core/fd_io.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"
#include "platform/webview/printing.hpp"

namespace ostrel::desktop::output {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDenied = "EDITOR_OUTPUT_WINDOW_DENIED";
constexpr std::string_view kLimit = "EDITOR_OUTPUT_LIMIT";
constexpr std::string_view kNameInvalid = "EDITOR_OUTPUT_NAME_INVALID";
constexpr std::string_view kPrintLimit = "EDITOR_PRINT_OUTPUT_LIMIT";
constexpr std::string_view kClipboard = "EDITOR_CLIPBOARD_UNAVAILABLE";
constexpr std::string_view kPrintBusy = "EDITOR_PRINT_BUSY";
constexpr std::string_view kPrintDialog = "EDITOR_PRINT_DIALOG_UNAVAILABLE";
constexpr std::string_view kDialog = "EDITOR_OUTPUT_DIALOG_UNAVAILABLE";
constexpr std::string_view kTarget = "EDITOR_OUTPUT_TARGET_INVALID";
constexpr std::string_view kWrite = "EDITOR_OUTPUT_WRITE_FAILED";
constexpr std::string_view kHost = "EDITOR_OUTPUT_HOST_UNAVAILABLE";
constexpr std::string_view kConversionTarget = "CONVERSION_TARGET_INVALID";
constexpr std::string_view kConversionExists = "CONVERSION_TARGET_EXISTS";
constexpr std::string_view kConversionWrite = "CONVERSION_WRITE_FAILED";
constexpr const char* kPrintTrace = "OSTREL_E2E_PRINT_TRACE";

std::string code(std::string_view text) { return std::string(text); }

struct FormatRow {
  std::string_view name;
  std::string_view label;
  std::string_view extension;
};
// The row number is the EditorOutputFormat value: editor_output_format casts the index to the
// enum, and the export command casts it back to find the row. "pdf" is row 3, so a row may only be
// moved or inserted together with its enumerator.
constexpr FormatRow kFormats[] = {
    {"markdown", "Markdown 文档", "md"}, {"html", "HTML 文档", "html"},
    {"word", "Word 文档", "docx"},       {"pdf", "PDF 文档", "pdf"},
    {"text", "纯文本", "txt"},           {"png", "PNG 图片", "png"},
    {"zip", "产物文件包", "zip"},        {"json", "文档属性包", "json"},
};

// Finds the control characters below 0x20 and from 0x7F to 0x9F. It compares decoded scalars, not
// bytes, because UTF-8 continuation bytes fall in the same range: "文" is E6 96 87, and a test by
// bytes would refuse it.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto scalar = core::decode_utf8_at(text, pos);
    const char32_t c = scalar.scalar;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    pos += scalar.length;
  }
  return false;
}

void trace(std::string_view stage, std::string_view outcome) {
  // Silent unless the variable is set; its value does not matter.
  if (!std::getenv(kPrintTrace)) return;
  // A string_view need not end in a null byte, so each is printed with its length.
  std::fprintf(stderr, "OSTREL_E2E_NATIVE_PRINT stage=%.*s outcome=%.*s\n",
               static_cast<int>(stage.size()), stage.data(), static_cast<int>(outcome.size()),
               outcome.data());
  std::fflush(stderr);
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves rules out copies, so two
// objects cannot close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      // The old descriptor is closed before the new one is taken over; the directory walk in
      // write_conversion_export relies on this to hold only one level after each step.
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One write may take only part of the data: if 4 of 10 bytes go out, the next call starts at byte
// 4 with 6 left. An interrupted call is repeated, and a return of 0 counts as failure so that the
// loop cannot spin. An empty span succeeds without a write.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string temp_name(std::string_view pattern_head) {
  auto id = core::new_uuid_v4();
  // Without an id the name is a fixed one. Both callers open it with O_EXCL, so a clash makes the
  // open fail and does not overwrite a file.
  return std::string(pattern_head) + (id ? *id : std::string("0")) + ".tmp";
}

// Polls the dialog flag: success once a dialog was seen and is gone again.
core::Status<> wait_for_print(wv::PrintService& printing, const PrintWaits& waits) {
  const auto start = std::chrono::steady_clock::now();
  bool seen = false;
  for (;;) {
    auto open = printing.print_dialog_open(kMainWindow);
    if (!open) return core::fail(code(kPrintDialog));
    if (*open) seen = true;
    // Success means that the dialog has closed; whether the user printed or cancelled is not known
    // here.
    if (seen && !*open) return {};
    // The time limit covers only the dialog's appearance. Once it has been seen, the wait lasts as
    // long as the user keeps it open.
    if (!seen && std::chrono::steady_clock::now() - start >= waits.appear)
      return core::fail(code(kPrintDialog));
    std::this_thread::sleep_for(waits.poll);
  }
}

core::Status<> print_main(const wv::AppHandle& app, const PrintWaits& waits) {
  auto printing = app->state().try_get<wv::PrintService>();
  if (!printing) return core::fail(code(kPrintDialog));
  auto open = printing->print_dialog_open(kMainWindow);
  if (!open) return core::fail(code(kPrintDialog));
  // wait_for_print could not tell a dialog that was already open from the one requested here, so
  // this check must come before showing it.
  if (*open) return core::fail(code(kPrintBusy));
  if (!printing->show_print_dialog(kMainWindow)) return core::fail(code(kPrintDialog));
  return wait_for_print(*printing, waits);
}

}  // namespace

std::optional<EditorOutputFormat> editor_output_format(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFormats); ++i)
    if (kFormats[i].name == name) return static_cast<EditorOutputFormat>(i);
  return std::nullopt;
}

core::Status<> validate_payload(std::string_view name, std::size_t byte_count) {
  if (byte_count > kExportLimit) return core::fail(code(kLimit));
  // The name is a bare file name for the save dialog, so "a/b" and "a\b" are refused. Its length
  // counts bytes, not characters. The explicit 3 keeps the null byte in the searched set, which
  // would otherwise end the literal at once.
  if (name.empty() || name.size() > kExportNameLimit || has_control(name) ||
      name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return core::fail(code(kNameInvalid));
  return {};
}

core::Status<> validate_print_document(std::string_view title, std::size_t html_length) {
  // Unlike an export name, a title may be empty.
  if (title.size() > kPrintTitleLimit || has_control(title)) return core::fail(code(kNameInvalid));
  if (html_length > kPrintHtmlLimit) return core::fail(code(kPrintLimit));
  return {};
}

core::Status<> write_export(const fs::path& target, std::span<const std::uint8_t> bytes) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused even if it leads to a regular
  // file. A target that does not exist yet makes lstat fail and passes.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return core::fail(code(kTarget));
  if (!target.has_parent_path() || !target.has_filename()) return core::fail(code(kTarget));
  // In the same directory as the target, because rename works only within one file system.
  const fs::path temp = target.parent_path() / temp_name(".ostrel-document-export-");
  // The umask cuts 0666 down to the user's usual permissions. The rename brings in a new file, so
  // a replaced target does not keep its old mode.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // Returns without an unlink: after a failed exclusive open, an entry with this name is not ours
  // to remove.
  if (fd.get() < 0) return core::fail(code(kWrite));
  // The order matters: the data must be on disk before the rename, or a crash could leave the
  // target's name on incomplete content. If any step fails, the old target is still untouched.
  const bool written = write_all(fd.get(), bytes) && ::fdatasync(fd.get()) == 0 &&
                       ::rename(temp.c_str(), target.c_str()) == 0;
  if (!written) {
    (void)::unlink(temp.c_str());
    return core::fail(code(kWrite));
  }
  return {};
}

core::Status<> write_conversion_export(const fs::path& target,
                                       std::span<const std::uint8_t> bytes) {
  if (!target.has_parent_path()) return core::fail(code(kConversionTarget));
  std::error_code error;
  // Resolves the links in the parent path first, so the walk below should meet none.
  const fs::path parent = fs::canonical(target.parent_path(), error);
  if (error) return core::fail(code(kConversionTarget));
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return core::fail(code(kConversionTarget));
  // Opens the path one level at a time, each from the descriptor before it: for "/home/u/out" that
  // is "home", then "u", then "out". A link put in after the canonical call fails on O_NOFOLLOW.
  // The later steps use the final descriptor, so renaming a parent does not send the file
  // elsewhere.
  for (const auto& part : parent.relative_path()) {
    if (part.empty()) continue;
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return core::fail(code(kConversionTarget));
    dir = std::move(next);
  }
  const std::string name = target.filename().string();
  // A target that ends in a slash has an empty file name and is refused here.
  if (name.empty() || name.find('\0') != std::string::npos || name == "." || name == "..")
    return core::fail(code(kConversionTarget));
  const std::string temp = temp_name(".ostrel-conversion-");
  // The published file is this same inode under another name, so it keeps mode 0600.
  Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (file.get() < 0) return core::fail(code(kConversionWrite));
  // Starts as success. The name is published with linkat and not with rename, because a link fails
  // with EEXIST on an existing name where a rename would replace it.
  core::Status<> outcome;
  if (!write_all(file.get(), bytes) || ::fdatasync(file.get()) != 0) {
    outcome = core::fail(code(kConversionWrite));
  } else if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) {
    // errno is read at once, before the unlinkat below can change it.
    outcome = core::fail(code(errno == EEXIST ? kConversionExists : kConversionWrite));
  } else if (::fsync(dir.get()) != 0) {
    // The new name is not known to survive a crash: take it back (the link
    // was exclusive, so the name is ours), so a failure publishes nothing.
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    outcome = core::fail(code(kConversionWrite));
  }
  (void)::unlinkat(dir.get(), temp.c_str(), 0);
  // Success and failure both pass the unlink above; after a success the file lives on under its
  // final name.
  return outcome;
}

core::Status<> register_editor_output_commands(wv::CommandTable& table, PrintWaits waits) {
  OSTREL_TRY_VOID(table.add(
      wv::command("editor_copy_rich_text", wv::CommandMode::async,
                  wv::params(wv::plain_window(), wv::app(), wv::text("html"), wv::text("text")),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string html,
                     std::string text) -> wv::CommandResult {
                    if (caller.label != kMainWindow) return wv::reply_failure(code(kDenied));
                    // Both forms are required, and the limit applies to their sizes together.
                    if (html.empty() || text.empty() || html.size() + text.size() > kCopyLimit)
                      return wv::reply_failure(code(kLimit));
                    try {
                      if (!app->clipboard().write_html(html, text))
                        return wv::reply_failure(code(kClipboard));
                    } catch (...) {
                      return wv::reply_failure(code(kClipboard));
                    }
                    return wv::reply_json(core::OrderedJson(true));
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "editor_print_document", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), wv::text("title"), wv::text("html")),
      [waits](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string title,
              std::string html) -> wv::CommandResult {
        // Traced before the checks, so a refused call leaves an "entered" line with no "return"
        // line after it.
        trace("invoke", "entered");
        if (caller.label != kMainWindow) return wv::reply_failure(code(kDenied));
        if (auto valid = validate_print_document(title, html.size()); !valid)
          return wv::reply_failure(valid.error());
        core::Status<> printed = core::fail(code(kHost));
        try {
          // Printing works on the "main" window as it stands; the title and HTML are not handed
          // on.
          printed = print_main(app, waits);
        } catch (...) {
          printed = core::fail(code(kHost));
        }
        trace("return", printed ? std::string_view("ok") : std::string_view(printed.error()));
        if (!printed) return wv::reply_failure(printed.error());
        return wv::reply_null();
      })));
  return table.add(
      wv::command("editor_export_document", wv::CommandMode::async,
                  wv::params(wv::plain_window(), wv::app(), wv::byte_list("bytes"),
                             wv::record<EditorOutputFormat>(
                                 "format",
                                 [](const core::Json& v) -> core::Result<EditorOutputFormat> {
                                   if (!v.is_string())
                                     return core::fail(std::string("expected a string"));
                                   auto format = editor_output_format(v.get<std::string>());
                                   if (!format) return core::fail(std::string("unknown variant"));
                                   return *format;
                                 }),
                             wv::text("name")),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, wv::Bytes bytes,
                     EditorOutputFormat format, std::string name) -> wv::CommandResult {
                    if (caller.label != kMainWindow) return wv::reply_failure(code(kDenied));
                    if (auto valid = validate_payload(name, bytes.size()); !valid)
                      return wv::reply_failure(valid.error());
                    const FormatRow& row = kFormats[static_cast<std::size_t>(format)];
                    wv::FileDialogOptions options;
                    options.title = "导出当前文档";
                    options.default_path = name;
                    options.filters = {{std::string(row.label), {std::string(row.extension)}}};
                    options.parent_window = std::string(kMainWindow);
                    // Starts as a failure, so if save_file throws, the empty catch leaves the
                    // dialog code in place.
                    core::Result<wv::DialogChoice> choice = core::fail(code(kDialog));
                    try {
                      choice = app->dialogs().save_file(options);
                    } catch (...) {
                    }
                    if (!choice) return wv::reply_failure(code(kDialog));
                    // A dialog closed without a choice is no error: the UI gets false, and true
                    // only after the file is written.
                    if (!*choice || (*choice)->empty())
                      return wv::reply_json(core::OrderedJson(false));
                    const fs::path target((*choice)->front());
                    // A relative path would depend on the process's working directory.
                    if (!target.is_absolute()) return wv::reply_failure(code(kTarget));
                    try {
                      if (auto written = write_export(target, bytes); !written)
                        return wv::reply_failure(written.error());
                    } catch (...) {
                      return wv::reply_failure(code(kHost));
                    }
                    return wv::reply_json(core::OrderedJson(true));
                  }));
}

}  // namespace ostrel::desktop::output
