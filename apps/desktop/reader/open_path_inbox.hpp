#pragma once
// Requests to open files (first-launch arguments, second launches, files
// handed over by the system), kept in arrival order until a reader takes
// them.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/guarded.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kOriginCold = "open-with-cold";
inline constexpr std::string_view kOriginWarm = "open-with-warm";
inline constexpr std::string_view kOriginSystem = "open-with-macos";

struct OpenPathRequest {
  std::vector<std::string> paths;
  std::string origin;
  bool operator==(const OpenPathRequest&) const = default;
};

// Managed state; safe from any thread. A poisoned inbox answers
// "storage_unavailable" to everything.
class OpenPathInbox {
 public:
  core::Status<> push(OpenPathRequest request);
  // The oldest request, left in place.
  core::Result<std::optional<OpenPathRequest>> front();
  // Removes the oldest request (after the reader stored it).
  core::Status<> pop_front();
  core::Result<std::vector<OpenPathRequest>> snapshot();
  // Hands each request, oldest first, to store and removes it once stored,
  // all under the inbox lock, so two drains never hand over one request
  // twice or drop one. The first failure stops the drain and is returned;
  // that request stays first.
  core::Status<> drain_into(
      const std::function<core::Status<>(const OpenPathRequest& request)>& store);

 private:
  core::Guarded<std::deque<OpenPathRequest>> queue_;
};

// Paths to open named by a command line: skips the program (argv[0]),
// decodes "file://" arguments, joins relative paths to cwd (dropped without
// one) and drops paths whose extension the reader does not open; a path
// without an extension is kept.
std::vector<std::string> pdf_paths_from_args(const std::vector<std::string>& argv,
                                             const std::optional<std::string>& cwd);

// The working directory when it can be read and is UTF-8 text.
std::optional<std::string> current_dir_text();

// Paths of the file URIs the system hands over to open: only local file
// URIs (no host or "localhost") whose extension the reader opens.
std::vector<std::string> paths_from_opened_uris(const std::vector<std::string>& uris);

}  // namespace ostrel::desktop
