// The folder syncs of moves, renames, trash and restore, traced through the
// file layer's port: after the one rename, the folder that received the entry
// is synced once (a removal's former folder too), before the identity registry
// records the change, and no other folder is.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "contexts/knowledge-base/store/trash.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DirId& id) { return out << "dir#" << id.ino; }

DirId dir_id(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return DirId{st.st_dev, st.st_ino};
}

bool names_registry(std::string_view name) { return name.find("registry") != name.npos; }

// Renames, directory syncs and the first touch of the identity registry's
// files, in the order the store made them.
class SyncTrace final : public SysPort {
 public:
  struct Rename {
    std::string leaf;
    DirId from, to;
  };
  struct Event {
    enum Kind { Renamed, Synced, Registry } kind;
    DirId dir;         // the synced folder
    std::string leaf;  // the renamed name
  };

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  int openat(int d, const char* n, int f, mode_t m) override {
    const int fd = SysPort::openat(d, n, f, m);
    if (fd >= 0 && (f & (O_WRONLY | O_RDWR | O_CREAT)) && names_registry(n))
      push({Event::Registry});
    return fd;
  }
  int renameat(int a, const char* b, int c, const char* d) override {
    const int r = SysPort::renameat(a, b, c, d);
    if (r == 0) renamed(b, d);
    return r;
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned f) override {
    const int r = SysPort::renameat2(a, b, c, d, f);
    if (r == 0) renamed(b, d);
    return r;
  }
  ssize_t write(int fd, const void* b, std::size_t n) override {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && names_registry(target.string())) push({Event::Registry});
    return SysPort::write(fd, b, n);
  }
  int fsync(int fd) override {
    struct stat st {};
    if (SysPort::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
      push({Event::Synced, DirId{st.st_dev, st.st_ino}});
    return SysPort::fsync(fd);
  }

 private:
  void renamed(const char* from, const char* to) {
    if (names_registry(to)) push({Event::Registry});
    else push({Event::Renamed, {}, from});
  }
  void push(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The folders synced after the rename of `leaf` and before the registry
// is next touched; `recorded` tells whether the registry was touched at all.
std::vector<DirId> syncs_between(const std::vector<SyncTrace::Event>& events, std::string_view leaf,
                                 bool& recorded) {
  using Event = SyncTrace::Event;
  std::vector<DirId> out;
  auto at = std::find_if(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == Event::Renamed && e.leaf == leaf;
  });
  EXPECT_NE(at, events.end()) << "no rename of " << leaf;
  recorded = false;
  if (at == events.end()) return out;
  for (++at; at != events.end(); ++at) {
    if (at->kind == Event::Registry) {
      recorded = true;
      break;
    }
    if (at->kind == Event::Synced) out.push_back(at->dir);
  }
  return out;
}

using StructureSync = StructureTest;

TEST_F(StructureSync, TheFolderThatReceivedTheEntryIsSyncedOnceBeforeTheRegistryRecordsIt) {
  auto dir = [&](const std::string& rel) { return dir_id(dir_ / rel); };
  auto entry = [&](const std::string& trash_id) {
    return dir(std::string(kTrashDir) + "/" + trash_id);
  };
  std::string id, trash_id;
  struct Case {
    const char* what;
    std::string leaf;                            // the name the operation renames
    std::function<void()> prepare;               // outside the trace
    std::function<bool()> act;                   // traced
    std::function<std::vector<DirId>()> synced;  // in the order synced
    bool made_by_act = false;                    // a synced folder exists only after
  };
  const std::vector<Case> cases = {
      {"move of a note", "m.md",
       [&] {
         id = create("a/m.md", "M");
         mkdir("b");
       },
       [&] { return static_cast<bool>(store_->move_document(id, "b")); },
       [&] { return std::vector{dir("b")}; }},
      {"move of a folder", "f", [&] { create("a/f/inner.md", "I"); },
       [&] { return static_cast<bool>(store_->move_folder("a/f", "b")); },
       [&] { return std::vector{dir("b")}; }},
      {"rename within one folder", "r.md", [&] { id = create("a/r.md", "R"); },
       [&] { return static_cast<bool>(store_->rename_document(id, "s.md")); },
       [&] { return std::vector{dir("a")}; }},
      {"trash", "t.md", [&] { id = create("a/t.md", "T"); },
       [&] {
         auto receipt = store_->remove(id);
         if (receipt) trash_id = receipt->trash_id;
         return static_cast<bool>(receipt);
       },
       [&] {
         return std::vector{entry(trash_id), dir("a")};
       },
       true},
      {"restore", "t.md", [] {}, [&] { return static_cast<bool>(store_->restore(trash_id)); },
       [&] { return std::vector{dir("a")}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    std::vector<DirId> expected;
    if (!c.made_by_act) expected = c.synced();
    SyncTrace trace;
    bool done = false;
    {
      ScopedSysPort installed(trace);
      done = c.act();
    }
    ASSERT_TRUE(done);
    if (c.made_by_act) expected = c.synced();
    bool recorded = false;
    EXPECT_EQ(syncs_between(trace.events(), c.leaf, recorded), expected);
    EXPECT_TRUE(recorded);
  }
}

}  // namespace
}  // namespace ostrel::kb
