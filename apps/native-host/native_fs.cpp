/*
 * Runs the file tool a request names, keeping it below one granted root. execute checks the
 * payload's shape and hands over to create_file, conversion_file or enumerate. create_file and
 * enumerate begin the same way: root_fd opens the root, relative_parts turns the path into names
 * below it, and each folder is opened from the descriptor before it. enumerate first collects the
 * entries and then lists, matches or searches them; create_file leaves the writing to publish_new.
 * The state kept between calls is the table behind write_calls().
 */
#include "apps/native-host/native_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "apps/native-host/fs_conversion.hpp"
#include "apps/native-host/fs_publish.hpp"
#include "platform/core/protected_names.hpp"
#include "platform/core/text.hpp"

namespace ostrel::native_host::native_fs {

namespace {

std::unexpected<ErrorCode> code(ErrorCode c) { return std::unexpected(c); }

// The components of an absolute path: "" for the root, then its names;
// repeated separators and "." are dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  // The leading "" sets "/a//b/./c", which gives "", "a", "b" and "c", apart from the relative
  // "a/b/c". ".." is kept, for callers to refuse.
  if (path.starts_with('/')) parts.emplace_back();
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") parts.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The names of `root_path` followed by those of the root-relative `path`.
std::vector<std::string_view> names_below(std::string_view root_path, std::string_view path) {
  std::vector<std::string_view> names;
  for (auto part : components(root_path))
    if (!part.empty()) names.push_back(part);
  for (auto part : components(path))
    if (!part.empty()) names.push_back(part);
  return names;
}

// Reads an open regular file whole; "outcome_unknown" once the deadline
// has passed.
core::Result<std::string, ErrorCode> read_all(int fd, std::uint64_t limit,
                                              Deadline deadline = Deadline::max()) {
  std::string data;
  std::array<char, 65536> chunk{};
  std::size_t since_check = 0;
  while (true) {
    if (since_check >= kDeadlineStride) {
      if (past(deadline)) return code(ErrorCode::outcome_unknown);
      since_check = 0;
    }
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return code(ErrorCode::scope_denied);
    }
    if (got == 0) return data;
    // Checked before appending, so the text never exceeds the limit even if the file grew after it
    // was opened. A file of exactly the limit passes.
    if (data.size() + static_cast<std::size_t>(got) > limit) return code(ErrorCode::resource_limit);
    data.append(chunk.data(), static_cast<std::size_t>(got));
    since_check += static_cast<std::size_t>(got);
  }
}

ssize_t system_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int system_fsync(int fd) { return ::fsync(fd); }

// One name of a directory listing and the kind the listing (or, when it
// does not say, a status without following links) gives it.
struct Name {
  std::string name;
  enum class Kind { file, directory, link } kind;
};

core::Status<ErrorCode> read_names(int directory, std::vector<Name>& names, bool& truncated) {
  // closedir closes the descriptor behind the listing, so it gets a copy and the caller's stays
  // open. The copy shares its read position with the original, hence the rewind: without it, a
  // second listing could start at the end.
  int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return code(ErrorCode::scope_denied);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return code(ErrorCode::scope_denied);
  }
  ::rewinddir(dir);
  core::Status<ErrorCode> status;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = code(ErrorCode::scope_denied);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // One name that is not UTF-8 fails the whole listing instead of being left out.
    if (!core::is_valid_utf8(name)) {
      status = code(ErrorCode::scope_denied);
      break;
    }
    if (is_protected(name)) continue;
    // Tested before adding: 4096 names are a complete listing, and the 4097th sets the flag.
    // Protected names were skipped above and do not count.
    if (names.size() == kDirectoryNames) {
      truncated = true;
      break;
    }
    Name::Kind kind = Name::Kind::file;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
    }
    if (type == DT_LNK) kind = Name::Kind::link;
    if (type == DT_DIR) kind = Name::Kind::directory;
    names.push_back(Name{std::string(name), kind});
  }
  ::closedir(dir);
  return status;
}

// Splits a text into lines at "\n", dropping a "\r" before it; a last line
// without "\n" counts, an empty rest after the last "\n" does not.
template <class Fn>
bool for_each_line(std::string_view text, Fn&& fn) {
  // Line numbers begin at 1. "a\r\n\nb\r" gives "a", "" and "b\r": the last line has no "\n", so
  // its "\r" stays. When fn returns false the loop stops and the caller gets false.
  std::size_t number = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(++number, line)) return false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

struct Listing {
  std::string output;
  std::size_t matches = 0;
  bool truncated = false;

  // One result: counted, then written under the budget. False once full.
  bool result(std::string_view text) {
    ++matches;
    if (!push_bounded(output, text)) {
      truncated = true;
      return false;
    }
    return true;
  }

  Json json() const {
    return Json{{"hint", truncated ? std::string(kTruncatedHint) : std::string()},
                {"matches", matches},
                {"output", output},
                {"truncated", truncated}};
  }
};

// The file's text when it can be opened by the reading rule and is UTF-8;
// none otherwise, or "outcome_unknown" when the deadline passed first.
core::Result<std::optional<std::string>, ErrorCode> read_text(int directory, std::string_view name,
                                                              Deadline deadline) {
  auto file = open_regular(directory, name);
  if (!file) return std::nullopt;
  auto text = read_all(file->get(), kReadLimit, deadline);
  // Only a passed deadline ends the caller's work; a file that is over the limit or fails to read
  // is treated as one without text.
  if (!text && text.error() == ErrorCode::outcome_unknown) return code(text.error());
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// One table for the process: a replacement made through the reference reaches each later write and
// flush of publish_new and sync_directory.
WriteCalls& write_calls() {
  static WriteCalls calls{system_write, system_fsync};
  return calls;
}

// The root's own names are judged together with the new ones, so a root that itself lies in a
// credential folder is refused too.
bool may_write(std::string_view root_path, const std::vector<std::string>& names) {
  std::vector<std::string_view> all = names_below(root_path, "");
  all.insert(all.end(), names.begin(), names.end());
  const auto marks = core::marks_of_path(all);
  return !marks.credential && !marks.app_private && !marks.refused;
}

bool is_protected(std::string_view name) {
  return core::is_valid_utf8(name) && core::is_protected_name_or_side_file(name);
}

// The system calls take C strings, which end at the first NUL: "a\0b" would otherwise create "a".
core::Result<std::string, ErrorCode> cstring(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return code(ErrorCode::scope_denied);
  return std::string(name);
}

core::Result<Fd, ErrorCode> open_dir_at(int directory, std::string_view name) {
  auto fd = core::open_directory_at(directory, name);
  if (!fd) return code(ErrorCode::scope_denied);
  return std::move(*fd);
}

// The open asks not to block, since a pipe without a writer could otherwise hold the call. A file
// over kReadLimit or with more than one hard link is refused as outside the scope.
core::Result<Fd, ErrorCode> open_regular(int directory, std::string_view name) {
  auto fd = core::open_regular_at(
      directory, name, {.max_bytes = kReadLimit, .single_link = true, .non_blocking = true});
  if (!fd) return code(ErrorCode::scope_denied);
  return std::move(*fd);
}

// Each name is opened from the directory before it, which closes when current is replaced. The
// path is rebuilt from the names used, so "/a//b/" becomes "/a/b", and the callers here compare
// paths against that form.
core::Result<Root, ErrorCode> root_fd(std::string_view root) {
  auto parts = components(root);
  if (parts.size() < 2 || !parts.front().empty()) return code(ErrorCode::scope_denied);
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return code(ErrorCode::scope_denied);
  std::string rebuilt;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view name = parts[i];
    if (name == ".." || is_protected(name)) return code(ErrorCode::scope_denied);
    auto next = open_dir_at(current.get(), name);
    if (!next) return code(ErrorCode::scope_denied);
    current = std::move(*next);
    rebuilt += '/';
    rebuilt += name;
  }
  return Root{std::move(rebuilt), std::move(current)};
}

// Compares name by name, not as text: below "/work", the path "/work/src/a" gives "src" and "a",
// while "/work2/a" is refused. A path equal to the root gives no names. ".." is refused, not
// resolved.
core::Result<std::vector<std::string>, ErrorCode> relative_parts(std::string_view root_path,
                                                                 std::string_view path) {
  auto root = components(root_path);
  auto parts = components(path);
  if (parts.empty() || !parts.front().empty() || parts.size() < root.size()) {
    return code(ErrorCode::scope_denied);
  }
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (parts[i] != root[i]) return code(ErrorCode::scope_denied);
  }
  std::vector<std::string> names;
  for (std::size_t i = root.size(); i < parts.size(); ++i) {
    if (parts[i] == ".." || is_protected(parts[i])) return code(ErrorCode::scope_denied);
    names.emplace_back(parts[i]);
  }
  return names;
}

// A file that is missing, unreadable or without rules adds no layer, so callers must go by
// layers.size() and not expect one layer per directory.
void push_ignore_layer(int directory, const std::string& prefix, std::vector<IgnoreLayer>& layers) {
  auto text = read_text(directory, ".gitignore", Deadline::max());
  if (!text || !*text) return;
  auto rules = parse_ignore_rules(**text);
  if (!rules.empty()) layers.push_back(IgnoreLayer{prefix, std::move(rules)});
}

// Adds a directory before what is in it, to any depth when recursive. layers must already hold the
// rules of this directory and of those above it. prefix is this directory's path below the root
// and starts the path of each entry. entries may be partly filled when the walk fails.
core::Status<ErrorCode> collect(int directory, const std::string& prefix, bool recursive,
                                std::vector<WalkEntry>& entries, std::vector<IgnoreLayer>& layers,
                                bool& truncated, Deadline deadline, std::string_view root_path) {
  if (past(deadline)) return code(ErrorCode::outcome_unknown);
  std::vector<Name> names;
  if (auto read = read_names(directory, names, truncated); !read) return read;
  for (const Name& name : names) {
    // Links are neither listed nor followed, which also rules out cycles through them.
    if (name.kind == Name::Kind::link) continue;
    if (past(deadline)) return code(ErrorCode::outcome_unknown);
    bool is_dir = name.kind == Name::Kind::directory;
    std::string path = prefix.empty() ? name.name : prefix + "/" + name.name;
    // Credential files are read only when the person allowed that one
    // read, never on the way through a folder.
    if (core::marks_of_last(names_below(root_path, path)).credential) continue;
    // An ignored directory is dropped here with all that is below it, since the descent comes
    // later.
    if (ignored(layers, path, is_dir)) continue;
    entries.push_back(WalkEntry{path, is_dir});
    // The 4096th entry is kept and ends the walk as truncated.
    if (entries.size() >= kWalkEntries) {
      truncated = true;
      return {};
    }
    if (recursive && is_dir) {
      auto child = open_dir_at(directory, name.name);
      if (!child) return code(ErrorCode::scope_denied);
      // The child's rules hold only below it. The stack is cut back to this depth even when the
      // child's walk failed, and before a sibling is tested.
      std::size_t depth = layers.size();
      push_ignore_layer(child->get(), path, layers);
      auto walked =
          collect(child->get(), path, true, entries, layers, truncated, deadline, root_path);
      layers.resize(depth);
      if (!walked) return walked;
      if (truncated) return {};
    }
  }
  return {};
}

bool push_bounded(std::string& output, std::string_view piece) {
  // With 65530 bytes used there is room for 6. Of a 10-byte piece whose sixth byte begins a longer
  // character, only the first 5 are added.
  std::size_t room = output.size() < kOutputBudget ? kOutputBudget - output.size() : 0;
  if (piece.size() <= room) {
    output.append(piece);
    return true;
  }
  output.append(piece.substr(0, core::utf8_floor_boundary(piece, room)));
  return false;
}

Outcome enumerate(std::string_view root, std::string_view path, std::string_view tool,
                  const Json* pattern, Deadline deadline) {
  auto opened = root_fd(root);
  if (!opened) return code(opened.error());
  auto names = relative_parts(opened->path, path);
  if (!names) return code(names.error());

  // The rules of the root and of each folder down to the search directory are stacked in that
  // order, since collect adds only those of folders below its starting point.
  std::vector<IgnoreLayer> layers;
  push_ignore_layer(opened->fd.get(), "", layers);
  Fd search = std::move(opened->fd);
  std::string prefix;
  for (const std::string& name : *names) {
    auto next = open_dir_at(search.get(), name);
    if (!next) return code(ErrorCode::scope_denied);
    search = std::move(*next);
    prefix = prefix.empty() ? name : prefix + "/" + name;
    push_ignore_layer(search.get(), prefix, layers);
  }

  const bool list = tool == "list@1";
  const bool grep = tool == "grep@1";
  std::vector<WalkEntry> entries;
  bool walk_truncated = false;
  if (auto walked = collect(search.get(), prefix, !list, entries, layers, walk_truncated, deadline,
                            opened->path);
      !walked) {
    return code(walked.error());
  }

  std::optional<re2::RE2> expression;
  if (!list) {
    if (pattern == nullptr || !pattern->is_string()) return code(ErrorCode::protocol_error);
    if (grep) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      expression.emplace(pattern->get_ref<const std::string&>(), options);
      if (!expression->ok()) return code(ErrorCode::protocol_error);
    }
  }

  Listing listing;
  listing.truncated = walk_truncated;
  // Patterns are matched from the search directory, while the output names entries from the root:
  // with prefix "src", skip is 4 and "src/a/b.c" is matched as "a/b.c".
  const std::size_t skip = prefix.empty() ? 0 : prefix.size() + 1;
  std::size_t grep_lines = 0;
  for (const WalkEntry& entry : entries) {
    if (past(deadline)) return code(ErrorCode::outcome_unknown);
    std::string_view relative = std::string_view(entry.path).substr(skip);
    if (list) {
      std::string line = (entry.directory ? "directory\t" : "file\t") + entry.path + "\n";
      if (!listing.result(line)) break;
      continue;
    }
    if (entry.directory) continue;
    if (!grep) {
      if (path_matches(pattern->get_ref<const std::string&>(), relative) &&
          !listing.result(entry.path + "\n")) {
        break;
      }
      continue;
    }
    // grep: the file's directories again from the search directory.
    auto parts = components(relative);
    // directory owns the folder opened last and at borrows it; for a file directly in the search
    // directory, at stays on search. A folder that can no longer be opened ends the call, while a
    // file without readable text is passed over.
    Fd directory;
    int at = search.get();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = open_dir_at(at, parts[i]);
      if (!next) return code(ErrorCode::scope_denied);
      directory = std::move(*next);
      at = directory.get();
    }
    auto text = read_text(at, parts.back(), deadline);
    if (!text) return code(text.error());
    if (!*text) continue;
    bool go_on = for_each_line(**text, [&](std::size_t number, std::string_view line) {
      if (!re2::RE2::PartialMatch(line, *expression)) return true;
      // grep_lines counts over all files. Reaching 4096 is no truncation yet; only a further
      // matching line sets the flag and stops the search.
      if (grep_lines == kGrepLines) {
        listing.truncated = true;
        return false;
      }
      ++grep_lines;
      return listing.result(entry.path + ":" + std::to_string(number) + ":" + std::string(line) +
                            "\n");
    });
    if (!go_on) break;
  }
  return listing.json();
}

bool sync_directory(int directory) { return write_calls().fsync(directory) == 0; }

// Creates no folders on the way: the parents must exist. The limit counts bytes, and content of
// exactly 1048576 still passes.
Outcome create_file(std::string_view root, std::string_view path, std::string_view content) {
  if (content.size() > kWriteLimit) return code(ErrorCode::resource_limit);
  auto opened = root_fd(root);
  if (!opened) return code(opened.error());
  auto names = relative_parts(opened->path, path);
  if (!names) return code(names.error());
  // The path was the root itself, which leaves no name for a file. names->back() below relies on
  // this check.
  if (names->empty()) return code(ErrorCode::scope_denied);
  if (!may_write(opened->path, *names)) return code(ErrorCode::scope_denied);
  Fd directory = std::move(opened->fd);
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    auto next = open_dir_at(directory.get(), (*names)[i]);
    if (!next) return code(ErrorCode::scope_denied);
    directory = std::move(*next);
  }
  auto leaf = cstring(names->back());
  if (!leaf) return code(leaf.error());
  // Written beside and linked into place: a host killed on the way leaves
  // no empty or partial file under the name, which would refuse every
  // later write of it as taken.
  auto published = publish_new(directory.get(), *leaf, content, kWriteTempPrefix);
  if (!published) {
    switch (published.error().failure) {
      case PublishFailure::exists: return code(ErrorCode::revision_conflict);
      case PublishFailure::not_created: return code(ErrorCode::scope_denied);
      case PublishFailure::not_written:
        return code(published.error().error == ENOMEM ? ErrorCode::resource_limit
                                                      : ErrorCode::outcome_unknown);
    }
  }
  return Json{{"bytes", content.size()}, {"created", true}};
}

Outcome execute(const Json& payload, Deadline deadline) {
  if (!payload.is_object() || payload.size() != 3 || !payload.contains("root") ||
      !payload.contains("toolVersion") || !payload.contains("input")) {
    return code(ErrorCode::protocol_error);
  }
  const Json& root = payload["root"];
  const Json& tool = payload["toolVersion"];
  const Json& input = payload["input"];
  if (!root.is_string() || !tool.is_string() || !input.is_object()) {
    return code(ErrorCode::protocol_error);
  }
  auto path = input.find("path");
  if (path == input.end() || !path->is_string()) return code(ErrorCode::protocol_error);
  const std::string& tool_name = tool.get_ref<const std::string&>();
  // Members of input, path included: list has path alone, glob and grep add pattern, write adds
  // expectedRevision and content. Together with the lookups by name, the exact count refuses
  // unknown extras.
  std::size_t members = 0;
  if (tool_name == "list@1") {
    members = 1;
  } else if (tool_name == "glob@1" || tool_name == "grep@1") {
    members = 2;
  } else if (tool_name == "write@1" || tool_name == "conversion.read@1" ||
             tool_name == "conversion.exists@1") {
    members = 3;
  } else if (tool_name == "conversion.save@1") {
    members = 4;
  } else {
    return code(ErrorCode::protocol_error);
  }
  if (input.size() != members) return code(ErrorCode::protocol_error);
  const std::string& root_text = root.get_ref<const std::string&>();
  const std::string& path_text = path->get_ref<const std::string&>();
  if (tool_name == "write@1") {
    auto revision = input.find("expectedRevision");
    auto content = input.find("content");
    // "missing" is the one revision accepted, as this tool only creates files.
    if (revision == input.end() || *revision != "missing" || content == input.end() ||
        !content->is_string()) {
      return code(ErrorCode::protocol_error);
    }
    return create_file(root_text, path_text, content->get_ref<const std::string&>());
  }
  if (tool_name.starts_with("conversion.")) {
    return conversion_file(root_text, path_text, tool_name, input);
  }
  auto pattern = input.find("pattern");
  // An absent pattern becomes null, which enumerate accepts for list and refuses for the other
  // two.
  return enumerate(root_text, path_text, tool_name, pattern == input.end() ? nullptr : &*pattern,
                   deadline);
}

}  // namespace ostrel::native_host::native_fs
