#include "contexts/reader/file_availability.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::reader {

std::string_view stat_availability(const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) return S_ISREG(st.st_mode) ? kAvailable : kMissing;
  return (errno == EACCES || errno == EPERM) ? kPermissionDenied : kMissing;
}

namespace {

// Watches are shared with the vault watchers under one per-user limit: the
// reader takes a modest part, and past it files are checked each time.
constexpr std::size_t kMaxWatchedFolders = 1024;
// Folders kept open during one listing, for the files found in them.
constexpr std::size_t kMaxOpenFolders = 32;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

enum class Known : std::uint8_t { unknown, kept, checked_each_time };

// One component of a remembered path: a folder on the way, a file at the
// end, or both for paths that name a folder in one record and a file below
// it in another.
struct Node {
  Node* parent = nullptr;
  std::string name;
  TextMap<std::unique_ptr<Node>> children;
  int watch = -1;  // while watched: every name change inside it is reported
  bool unwatchable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Known known = Known::unknown;
  std::string_view answer;
  std::uint64_t listed = 0;  // the last listing that asked for this file
};

std::string_view answer_of_error(int error_number) {
  return (error_number == EACCES || error_number == EPERM) ? kPermissionDenied : kMissing;
}

// An error of a name lookup that the same names will give again until one
// of them changes.
bool lasting_error(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == EACCES ||
         error_number == EPERM || error_number == ENAMETOOLONG;
}

// The components after the leading slash, or none when the path is not one
// whose lookup name by name equals a lookup of the whole path.
bool split_components(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  if (path.size() < 2 || path.front() != '/' || path.size() >= PATH_MAX) return false;
  std::size_t at = 1;
  for (;;) {
    const auto slash = path.find('/', at);
    const auto part = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

struct FileAvailability::State {
  std::unique_ptr<core::FolderWatch> watch;
  Node root;  // "/"
  TextMap<Node*> files;
  std::unordered_map<int, std::vector<Node*>> watched;
  std::unordered_map<Node*, int> open;  // this listing's folder descriptors
  std::uint64_t listing = 0;
  std::size_t listed = 0;
  std::vector<std::string_view> parts;
  std::string text;

  ~State() {
    close_open();
    forget(root);
  }

  void close_open() {
    for (const auto& [node, fd] : open) ::close(fd);
    open.clear();
  }

  void unbind(Node& node) {
    if (node.watch < 0) return;
    auto found = watched.find(node.watch);
    if (found != watched.end()) {
      std::erase(found->second, &node);
      if (found->second.empty()) watched.erase(found);
    }
    if (auto fd = open.find(&node); fd != open.end()) {
      ::close(fd->second);
      open.erase(fd);
    }
    watch->unwatch(node.watch);
    node.watch = -1;
  }

  // Forgets what is known at and below `node`.
  void forget(Node& node) {
    if (node.known == Known::kept || node.known == Known::checked_each_time)
      node.known = Known::unknown;
    node.unwatchable = false;
    unbind(node);
    for (auto& [name, child] : node.children) forget(*child);
  }

  void changed(int id, std::string_view name) {
    auto found = watched.find(id);
    if (found == watched.end()) return;
    const std::vector<Node*> nodes = found->second;
    for (Node* node : nodes) {
      if (name.empty()) {
        forget(*node);
      } else if (auto child = node->children.find(name); child != node->children.end()) {
        forget(*child->second);
      }
    }
  }

  void begin() {
    ++listing;
    listed = 0;
    if (!watch) return;
    if (!watch->drain([this](int id, std::string_view name) { changed(id, name); })) forget(root);
  }

  void end() {
    close_open();
    // Files that left the queue are forgotten once they outnumber the queue.
    if (files.size() > 2 * listed + 1024) prune(root);
  }

  // Drops nodes that no file of the last listing needs; true when `node`
  // stays.
  bool prune(Node& node) {
    for (auto child = node.children.begin(); child != node.children.end();) {
      if (prune(*child->second)) {
        ++child;
      } else {
        unbind(*child->second);
        child = node.children.erase(child);
      }
    }
    const bool listed_file = node.listed == listing;
    if (!listed_file && node.known != Known::unknown) node.known = Known::unknown;
    if (!listed_file && &node != &root) {
      // Its path text is rebuilt from the parents only for erasure.
      if (auto file = files.find(path_of(node)); file != files.end() && file->second == &node)
        files.erase(file);
    }
    return listed_file || !node.children.empty() || &node == &root;
  }

  std::string path_of(const Node& node) const {
    std::vector<const Node*> chain;
    for (const Node* at = &node; at && at != &root; at = at->parent) chain.push_back(at);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += '/';
      out += (*it)->name;
    }
    return out.empty() ? std::string("/") : out;
  }

  Node& child_of(Node& parent, std::string_view name) {
    auto found = parent.children.find(name);
    if (found != parent.children.end()) return *found->second;
    auto node = std::make_unique<Node>();
    node->parent = &parent;
    node->name.assign(name);
    Node& made = *node;
    parent.children.emplace(std::string(name), std::move(node));
    return made;
  }

  void remember_open(Node& node, int fd) {
    if (open.size() >= kMaxOpenFolders) close_open();
    open.emplace(&node, fd);
  }

  // Watches the folder `fd` is open on as `node`; false when it cannot be.
  bool bind(Node& node, int fd) {
    struct stat st {};
    if (watched.size() >= kMaxWatchedFolders || ::fstat(fd, &st) != 0) return false;
    auto id = watch->watch(fd);
    if (!id) return false;
    node.watch = *id;
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    watched[*id].push_back(&node);
    return true;
  }

  // A descriptor of the watched folder `node`, or -1. A folder watched in an
  // earlier listing is opened by path and must still be the watched one.
  int folder_fd(Node& node, std::string_view locator, std::size_t depth) {
    if (auto found = open.find(&node); found != open.end()) return found->second;
    std::string path = depth == 0 ? std::string("/") : std::string(locator.substr(0, depth));
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != node.dev || st.st_ino != node.ino) {
      ::close(fd);
      forget(node);
      return -1;
    }
    remember_open(node, fd);
    return fd;
  }

  std::string_view checked(std::string_view locator) {
    text.assign(locator);
    return stat_availability(text.c_str());
  }

  std::string_view keep(Node& file, std::string_view answer) {
    file.known = Known::kept;
    file.answer = answer;
    return answer;
  }

  std::string_view each_time(Node& file, std::string_view locator) {
    file.known = Known::checked_each_time;
    return checked(locator);
  }

  // Finds the answer for `file` name by name from the deepest watched
  // folder, watching the folders below it on the way. Each folder is
  // watched before a name is looked up in it, so a change after the lookup
  // is reported.
  std::string_view learn(Node& file, std::string_view locator) {
    std::vector<Node*> chain;  // root, the folders, the file
    chain.push_back(&root);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      chain.push_back(&child_of(*chain.back(), parts[i]));
    chain.push_back(&file);
    // Offsets of each folder's path end in the locator.
    std::vector<std::size_t> ends(chain.size(), 0);
    for (std::size_t i = 1, at = 0; i + 1 < chain.size(); ++i) {
      at += 1 + parts[i - 1].size();
      ends[i] = at;
    }
    std::size_t bound = 0;  // folders chain[0..bound) are watched
    while (bound + 1 < chain.size() && chain[bound]->watch >= 0) ++bound;
    for (std::size_t i = bound; i + 1 < chain.size(); ++i) {
      if (chain[i]->unwatchable) return each_time(file, locator);
    }
    int fd = -1;
    if (bound == 0) {
      fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return checked(locator);
      if (!bind(root, fd)) {
        ::close(fd);
        root.unwatchable = true;
        return each_time(file, locator);
      }
      remember_open(root, fd);
      bound = 1;
    } else {
      fd = folder_fd(*chain[bound - 1], locator, ends[bound - 1]);
      if (fd < 0) return checked(locator);
    }
    for (std::size_t i = bound; i + 1 < chain.size(); ++i) {
      Node& folder = *chain[i];
      const std::string name(parts[i - 1]);
      const int child = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) {
        const int error_number = errno;
        if (error_number == ENOTDIR) {
          struct stat st {};
          if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return checked(locator);
          // A link on the way leads to folders no watch here covers.
          if (S_ISLNK(st.st_mode)) return each_time(file, locator);
        }
        if (lasting_error(error_number)) return keep(file, answer_of_error(error_number));
        return checked(locator);
      }
      if (!bind(folder, child)) {
        ::close(child);
        folder.unwatchable = true;
        return each_time(file, locator);
      }
      remember_open(folder, child);
      fd = child;
    }
    struct stat st {};
    const std::string name(parts.back());
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error_number = errno;
      if (lasting_error(error_number)) return keep(file, answer_of_error(error_number));
      return checked(locator);
    }
    // A link's target may change where nothing is watched.
    if (S_ISLNK(st.st_mode)) return each_time(file, locator);
    return keep(file, S_ISREG(st.st_mode) ? kAvailable : kMissing);
  }

  std::string_view of(std::string_view locator) {
    ++listed;
    if (!watch) return checked(locator);
    Node* file = nullptr;
    if (auto found = files.find(locator); found != files.end()) {
      file = found->second;
    } else {
      if (!split_components(locator, parts)) return checked(locator);
      Node* at = &root;
      for (auto part : parts) at = &child_of(*at, part);
      file = at;
      files.emplace(std::string(locator), file);
    }
    file->listed = listing;
    if (file->known == Known::kept) return file->answer;
    if (file->known == Known::checked_each_time) return checked(locator);
    if (!split_components(locator, parts)) return checked(locator);
    return learn(*file, locator);
  }
};

FileAvailability::FileAvailability(std::unique_ptr<core::FolderWatch> watch)
    : state_(std::make_unique<State>()) {
  state_->watch = std::move(watch);
}

FileAvailability::~FileAvailability() = default;

std::size_t FileAvailability::remembered() const {
  std::size_t count = 0;
  for (const auto& [path, node] : state_->files) count += node->known == Known::kept ? 1 : 0;
  return count;
}

FileAvailability::Listing::Listing(FileAvailability& owner) : owner_(owner) {
  owner_.state_->begin();
}

FileAvailability::Listing::~Listing() { owner_.state_->end(); }

std::string_view FileAvailability::Listing::of(std::string_view locator) {
  return owner_.state_->of(locator);
}

}  // namespace ostrel::reader
