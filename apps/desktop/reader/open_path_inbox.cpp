/*
 * Turns command-line arguments and system file URIs into path lists, and keeps open requests in a
 * locked queue. Both path functions decode URIs through path_of_file_uri and filter by extension,
 * but they differ on paths without a usable extension. The queue methods each take the lock for
 * themselves and reduce a lock failure to one code. A consumer either pairs front with pop_front,
 * storing the request in between, or calls drain_into, which does both under one lock.
 */
#include "apps/desktop/reader/open_path_inbox.hpp"

#include <cctype>
#include <filesystem>

#include "apps/desktop/reader/reader_supported_extension.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using core::hex_value;

constexpr std::string_view kStorageUnavailable = "storage_unavailable";
constexpr std::string_view kFileScheme = "file://";
constexpr std::size_t kFileArgMinLength = 6;

// Replaces whatever error the guarded queue reports with the one code callers know; a good value
// passes unchanged.
template <class T>
core::Result<T> or_unavailable(core::Result<T> value) {
  if (!value) return core::fail(std::string(kStorageUnavailable));
  return value;
}

// Only success or failure counts here. The bool is a placeholder, since the queue lambdas need
// something to return.
core::Status<> done_or_unavailable(const core::Result<bool>& done) {
  if (!done) return core::fail(std::string(kStorageUnavailable));
  return {};
}

// The extension without its dot; empty when there is none.
std::string extension_of(const std::filesystem::path& path) {
  // "a.PDF" gives "PDF", while ".profile" gives nothing, because std::filesystem treats a leading
  // dot as part of the name.
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return extension;
}

// Percent-decoding of a URI path; nullopt for a broken escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the escape starts at 1 and 1 + 2 reaches the
    // size 3, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step then passes the last of the three characters.
    i += 2;
  }
  return out;
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    // Without a slash, find returns npos and the whole rest is the host; the path is then empty
    // and is refused below.
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
  // file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The size check refuses the bare root "/".
  if (!rest.starts_with('/') || rest.size() < 2) return std::nullopt;
  return percent_decode(rest);
}

}  // namespace

core::Status<> OpenPathInbox::push(OpenPathRequest request) {
  return done_or_unavailable(queue_.with([&](auto& queue) {
    queue.push_back(std::move(request));
    return true;
  }));
}

core::Result<std::optional<OpenPathRequest>> OpenPathInbox::front() {
  return or_unavailable(queue_.with(
      [](auto& queue) { return queue.empty() ? std::nullopt : std::optional(queue.front()); }));
}

// An empty queue counts as success. front and pop_front lock separately, so with two consumers the
// request removed may not be the one that was read.
core::Status<> OpenPathInbox::pop_front() {
  return done_or_unavailable(queue_.with([](auto& queue) {
    if (!queue.empty()) queue.pop_front();
    return true;
  }));
}

core::Result<std::vector<OpenPathRequest>> OpenPathInbox::snapshot() {
  return or_unavailable(queue_.with(
      [](auto& queue) { return std::vector<OpenPathRequest>(queue.begin(), queue.end()); }));
}

core::Status<> OpenPathInbox::drain_into(
    const std::function<core::Status<>(const OpenPathRequest& request)>& store) {
  // The lock is held while store runs, so store must not call back into this inbox, and pushes
  // wait until the drain ends.
  auto queue = queue_.lock();
  if (!queue) return core::fail(std::string(kStorageUnavailable));
  while (!(*queue)->empty()) {
    // A failure returns before pop_front, which is what leaves the request first for the next
    // drain.
    OSTREL_TRY_VOID(store((*queue)->front()));
    (*queue)->pop_front();
  }
  return {};
}

std::vector<std::string> pdf_paths_from_args(const std::vector<std::string>& argv,
                                             const std::optional<std::string>& cwd) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string arg = argv[i];
    // Launchers pass file URLs: decoded whole (a name in any script, any
    // escape), local ones only; a URL naming another host is no local path.
    if (arg.size() > kFileArgMinLength && arg.starts_with(kFileScheme)) {
      auto local = path_of_file_uri(arg);
      // An unusable URL is dropped rather than tried as a relative path.
      if (!local) continue;
      arg = std::move(*local);
    }
    // An empty argument would name the working directory itself.
    if (arg.empty()) continue;
    std::filesystem::path path(arg);
    if (path.is_relative()) {
      if (!cwd) continue;
      path = std::filesystem::path(*cwd) / path;
    }
    std::string extension = extension_of(path);
    // An extension that is not valid UTF-8 cannot be looked up, so the path is kept here;
    // paths_from_opened_uris drops such a path.
    if (!extension.empty() && core::is_valid_utf8(extension) &&
        !reader_supported_extension(extension))
      continue;
    paths.push_back(path.string());
  }
  return paths;
}

std::optional<std::string> current_dir_text() {
  // The error_code overload reports a deleted or unreadable directory without throwing.
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  if (error || !core::is_valid_utf8(dir.native())) return std::nullopt;
  return dir.string();
}

std::vector<std::string> paths_from_opened_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    auto path = path_of_file_uri(uri);
    if (!path) continue;
    std::string extension = extension_of(*path);
    // Stricter than the command line: a path with no extension is dropped as well.
    if (extension.empty() || !core::is_valid_utf8(extension) ||
        !reader_supported_extension(extension))
      continue;
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace ostrel::desktop
