// The file tools through the real native host where a caller must not get
// what it asks: credential files are never walked or written, a vault's
// app-private data is never written, and a host killed in the middle of a
// write leaves no empty or partial file under the name it was writing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/native-host/fs_conversion.hpp"
#include "apps/native-host/tests/host_session.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::native_host::testing {
namespace {

namespace fs = std::filesystem;

// A native host that negotiated the file-system tools.
class FsHost {
 public:
  explicit FsHost(const std::string& db) : host_(db) {
    Json hello = host_.call("handshake", Json{{"buildVersion", "0.1.0"},
                                              {"requiredFeatures", {"filesystem-effects/v1"}}});
    EXPECT_TRUE(hello.contains("result")) << hello.dump();
  }
  Json effect(const std::string& root, const std::string& tool, Json input) {
    return host_.call("filesystem.effect",
                      Json{{"root", root}, {"toolVersion", tool}, {"input", std::move(input)}});
  }
  Json write(const std::string& root, const std::string& path, const std::string& content) {
    return effect(root, "write@1",
                  {{"path", path}, {"expectedRevision", "missing"}, {"content", content}});
  }
  Json save(const std::string& root, const std::string& path, const std::string& content) {
    struct stat st {};
    ::stat(root.c_str(), &st);
    return effect(root, "conversion.save@1",
                  {{"path", path},
                   {"rootDevice", native_fs::device_text(st.st_dev)},
                   {"rootInode", std::to_string(st.st_ino)},
                   {"base64", core::base64_encode(content)}});
  }
  HostSession& session() { return host_; }

 private:
  HostSession host_;
};

std::string code_or_ok(const Json& answer) {
  return answer.contains("result") ? "ok" : code_of(answer);
}

std::vector<std::string> output_lines(const Json& answer) {
  std::vector<std::string> out;
  std::stringstream s(answer["result"]["output"].get<std::string>());
  for (std::string line; std::getline(s, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HostFilesystemProtection, CredentialFilesAreNeverWalkedOrWritten) {
  TempRoot db, tree;
  const fs::path home = fs::path(tree.str()) / "home";
  for (const char* name : {".aws/credentials", ".git-credentials", ".netrc", ".docker/config.json",
                           ".kube/config", ".env.production", ".local/share/keyrings/login.keyring",
                           ".npmrc", ".pypirc", ".config/gh/hosts.yml"}) {
    put(home / name, "token=sk-live-0123456789\n");
  }
  put(home / "notes.md", "token=the notes' own line\n");
  put(home / ".local/share/recently-used.xbel", "token=not a credential\n");
  FsHost host(db.str());
  const std::string root = home.string();

  // No walk reaches them, from the home folder or from a folder on the way.
  EXPECT_EQ(output_lines(host.effect(root, "glob@1", {{"path", root}, {"pattern", "**"}})),
            (std::vector<std::string>{".local/share/recently-used.xbel", "notes.md"}));
  EXPECT_EQ(output_lines(host.effect(root, "grep@1", {{"path", root}, {"pattern", "token"}})),
            (std::vector<std::string>{".local/share/recently-used.xbel:1:token=not a credential",
                                      "notes.md:1:token=the notes' own line"}));
  EXPECT_EQ(output_lines(host.effect((home / ".local/share").string(), "list@1",
                                     {{"path", (home / ".local/share").string()}})),
            (std::vector<std::string>{"file\trecently-used.xbel"}));
  EXPECT_EQ(
      output_lines(host.effect(root, "list@1", {{"path", root}})),
      (std::vector<std::string>{"directory\t.config", "directory\t.local", "file\tnotes.md"}));

  // Nothing is written into them, by either writing tool.
  for (const char* path : {".aws/new", ".env.staging", ".local/share/keyrings/other.keyring",
                           ".config/gh/token", ".netrc"}) {
    EXPECT_EQ(code_or_ok(host.write(root, (home / path).string(), "x")), "scope_denied") << path;
    EXPECT_EQ(code_or_ok(host.save(root, (home / path).string(), "x")), "scope_denied") << path;
  }
  EXPECT_FALSE(fs::exists(home / ".aws/new"));
  EXPECT_FALSE(fs::exists(home / ".env.staging"));
  EXPECT_EQ(code_or_ok(host.write((home / ".aws").string(), (home / ".aws/n").string(), "x")),
            "scope_denied");
  // An ordinary name beside them is written.
  EXPECT_EQ(code_or_ok(host.write(root, (home / "plain.md").string(), "x")), "ok");
}

TEST(HostFilesystemProtection, AVaultsAppPrivateDataIsNeverWritten) {
  TempRoot db, tree;
  const fs::path vault = fs::path(tree.str()) / "vault";
  put(vault / "a.md", "a");
  fs::create_directories(vault / ".ostrel/cross-vault-moves");
  FsHost host(db.str());
  const std::string root = vault.string();
  const std::string marker = (vault / ".ostrel/cross-vault-moves/pending.json").string();
  const std::string fence = R"({"operationId":"6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c85"})";
  EXPECT_EQ(code_or_ok(host.write(root, marker, fence)), "scope_denied");
  EXPECT_EQ(code_or_ok(host.save(root, marker, fence)), "scope_denied");
  EXPECT_EQ(code_or_ok(host.save(root, (vault / ".ostrel/new/x.json").string(), "x")),
            "scope_denied");
  EXPECT_EQ(code_or_ok(host.save(root, (vault / "a.md.ostrel-properties.json").string(), "x")),
            "ok");
  EXPECT_EQ(code_or_ok(host.save(root, (vault / ".ostrel-properties.json").string(), "x")),
            "scope_denied");
  EXPECT_EQ(
      code_or_ok(host.write((vault / ".ostrel").string(),
                            (vault / ".ostrel/cross-vault-moves/pending.json").string(), "x")),
      "scope_denied");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(vault / ".ostrel/new"));
  // Reading it stays as it was.
  EXPECT_EQ(code_or_ok(host.effect(root, "list@1", {{"path", (vault / ".ostrel").string()}})),
            "ok");
}

// Where a round kills the host: as soon as the request is sent, or when the
// target directory first shows the host's progress (a name made, bytes
// written, a name removed, the second name made).
enum class KillAt { sent, first_create, first_modify, first_delete, second_create };
constexpr std::array<KillAt, 5> kKillPoints = {KillAt::sent, KillAt::first_create,
                                               KillAt::first_modify, KillAt::first_delete,
                                               KillAt::second_create};

// Waits (bounded only against a hang) until the directory watched by
// `watch` shows the event `at` names.
void wait_for(int watch, KillAt at) {
  if (at == KillAt::sent) return;
  int creates = 0;
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    const ssize_t got = ::read(watch, buffer.data(), buffer.size());
    if (got <= 0) return;
    for (ssize_t at_byte = 0; at_byte < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at_byte);
      at_byte += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_CREATE) ++creates;
      if ((at == KillAt::first_create && creates >= 1) ||
          (at == KillAt::second_create && creates >= 2) ||
          (at == KillAt::first_modify && (event->mask & IN_MODIFY)) ||
          (at == KillAt::first_delete && (event->mask & IN_DELETE))) {
        return;
      }
    }
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 50 rounds of a write killed at varied points of its own progress: the
// name is then absent or holds every byte, a later write of the name is
// created or refused as taken with the whole file there, and the next
// write in that folder leaves no temporary behind.
TEST(HostFilesystemProtection, AWriteKilledAnywhereLeavesNoEmptyOrPartialFile) {
  TempRoot db, tree;
  const fs::path dir = fs::path(tree.str()) / "out";
  fs::create_directories(dir);
  const std::string root = tree.str();
  const std::string content(native_fs::kWriteLimit, 'w');
  std::map<std::string, int> seen;
  for (int round = 0; round < 50; ++round) {
    const KillAt at = kKillPoints[static_cast<std::size_t>(round) % kKillPoints.size()];
    const fs::path target = dir / ("note-" + std::to_string(round) + ".md");
    {
      FsHost host(db.str());
      const int watch = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_DELETE), 0);
      host.session().send(envelope(host.session().generation(), "filesystem.effect",
                                   Json{{"root", root},
                                        {"toolVersion", "write@1"},
                                        {"input",
                                         {{"path", target.string()},
                                          {"expectedRevision", "missing"},
                                          {"content", content}}}}));
      wait_for(watch, at);
      host.session().process().kill();
      ::close(watch);
    }
    const bool there = fs::exists(target);
    if (there) {
      const std::string bytes = slurp(target);
      EXPECT_TRUE(bytes == content) << "round " << round << ": " << bytes.size() << " bytes";
      ++seen[bytes == content ? "whole" : bytes.empty() ? "empty" : "torn"];
    } else {
      ++seen["absent"];
    }
    bool temporary = false;
    for (const auto& name : names_in(dir))
      temporary = temporary || name.starts_with(native_fs::kWriteTempPrefix);
    if (temporary) ++seen["temporary left"];

    FsHost next(db.str());
    const Json again = next.write(root, target.string(), content);
    EXPECT_EQ(code_or_ok(again), there ? "revision_conflict" : "ok") << again.dump();
    EXPECT_TRUE(slurp(target) == content)
        << "round " << round << ": " << slurp(target).size() << " bytes under the name";
    for (const auto& name : names_in(dir))
      EXPECT_FALSE(name.starts_with(native_fs::kWriteTempPrefix))
          << name << " after round " << round;
  }
  for (const auto& [outcome, count] : seen) std::cout << "  " << outcome << ": " << count << "\n";
  EXPECT_EQ(seen["torn"] + seen["empty"], 0);
}

}  // namespace
}  // namespace ostrel::native_host::testing
