#pragma once
// System services offered to command bodies: file dialogs, clipboard and the
// opener. Interfaces only; the GTK backend implements them on the main loop,
// the headless backend answers from scripts and records calls.
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::webview {

struct FileFilter {
  std::string name;                     // shown to the user, e.g. "PDF"
  std::vector<std::string> extensions;  // without dot: {"pdf"}
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;   // starting folder or, for save, the proposed file
  bool multiple = false;                     // open only
  std::optional<std::string> parent_window;  // label of the window to attach to
};

enum class DialogKind { open_file, open_folder, save_file };

// Chosen paths; nullopt when the user cancelled.
using DialogChoice = std::optional<std::vector<std::string>>;

// Dialog calls block the calling thread until the user answers, for as long
// as that takes. Call them from pool threads only, never from the main
// thread (the GTK backend refuses that with an error rather than deadlock).
class DialogService {
 public:
  virtual ~DialogService() = default;
  virtual core::Result<DialogChoice> open_file(const FileDialogOptions& options) = 0;
  virtual core::Result<DialogChoice> open_folder(const FileDialogOptions& options) = 0;
  // One path at most.
  virtual core::Result<DialogChoice> save_file(const FileDialogOptions& options) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual core::Status<> write_text(const std::string& text) = 0;
  // HTML with a plain-text alternative for targets that take only text.
  virtual core::Status<> write_html(const std::string& html, const std::string& alt_text) = 0;
};

// Hands URLs and files to the system. No shell is involved: targets are
// passed as single arguments.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual core::Status<> open_url(const std::string& url) = 0;
  virtual core::Status<> open_path(const std::string& path) = 0;
  // Shows the file selected in the file manager.
  virtual core::Status<> reveal_path(const std::string& path) = 0;
};

}  // namespace ostrel::webview
