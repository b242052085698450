// The system's default application, as a window test sees it: a desktop
// entry in the page's data home that appends each file or URL it is asked
// to open, one a line, to a log, named the default for the types a test
// opens. The program finds it the way it finds any desktop's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::desktop::testing {

namespace fs = std::filesystem;

class RecordingDefaultApp {
 public:
  // Installed under `data_home` (the XDG_DATA_HOME the program will have)
  // and named the default in the config home the program inherits, before
  // the start; its script and log live in `work`.
  RecordingDefaultApp(const fs::path& data_home, const fs::path& work) : log_(work / "opened.log") {
    fs::create_directories(work);
    const fs::path script = work / "recorder.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                          << log_.string() << "'; done\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = data_home / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "ostrel-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
        << " %u\nMimeType=" << types() << "\n";
    const char* config = ::getenv("XDG_CONFIG_HOME");
    const fs::path config_home =
        config && *config ? fs::path(config) : fs::path(::getenv("HOME")) / ".config";
    fs::create_directories(config_home);
    std::ofstream list(config_home / "mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* type : kTypes) list << type << "=ostrel-recorder.desktop\n";
  }
  // What it was asked to open so far, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The same, each file: URI as the path it names (%u may give either).
  std::vector<std::string> opened_paths() const {
    std::vector<std::string> paths;
    for (const std::string& item : opened()) {
      if (!item.starts_with("file://")) {
        paths.push_back(item);
        continue;
      }
      std::string path;
      for (std::size_t i = 7; i < item.size(); ++i) {
        if (item[i] == '%' && i + 2 < item.size()) {
          path += static_cast<char>(std::stoi(item.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          path += item[i];
        }
      }
      paths.push_back(path);
    }
    return paths;
  }

 private:
  static constexpr const char* kTypes[] = {
      "text/markdown", "text/plain",  "application/pdf",        "video/mp4",
      "video/webm",    "audio/x-wav", "x-scheme-handler/https", "x-scheme-handler/http"};
  static std::string types() {
    std::string joined;
    for (const char* type : kTypes) joined += std::string(type) + ";";
    return joined;
  }
  fs::path log_;
};

}  // namespace ostrel::desktop::testing
