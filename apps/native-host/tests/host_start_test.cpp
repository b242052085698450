// Start-up of the stores through the real binary: hosts started together on
// one fresh root, and stores that could not be opened at start.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "apps/native-host/tests/host_session.hpp"

namespace ostrel::native_host::testing {
namespace {

// Both hosts of a pair start at once on a fresh root and race through the
// creation of both files and the first bootstrap; each must then serve
// storage.
// CTest runs 25 pairs (about 12 s here); OSTREL_NATIVE_PAIRED_STARTS asks for
// more (the long run takes 100).
TEST(HostStart, PairedStartsOnFreshRootsAllServeStorage) {
  const char* asked = std::getenv("OSTREL_NATIVE_PAIRED_STARTS");
  const int kPairs = asked != nullptr ? std::atoi(asked) : 25;
  int failed = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    TempRoot root;
    std::vector<std::unique_ptr<HostSession>> hosts;
    hosts.push_back(std::make_unique<HostSession>(root.str()));
    hosts.push_back(std::make_unique<HostSession>(root.str()));
    for (auto& host : hosts) {
      host->send(envelope(host->generation(), "handshake", Json{{"buildVersion", "0.1.0"}}));
    }
    for (auto& host : hosts) {
      Json hello = host->next();
      if (!hello.contains("result"))
        ++failed, ADD_FAILURE() << "pair " << pair << ": " << hello.dump();
    }
    for (auto& host : hosts)
      host->send(envelope(host->generation(), "bootstrap", notes_bootstrap()));
    for (auto& host : hosts) {
      Json boot = host->next();
      if (!boot.contains("result"))
        ++failed, ADD_FAILURE() << "pair " << pair << ": " << boot.dump();
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      Json batch = hosts[i]->call("batch", add_batch("pair-" + std::to_string(i)));
      if (!batch.contains("result"))
        ++failed, ADD_FAILURE() << "pair " << pair << ": " << batch.dump();
    }
    if (failed > 3) break;  // the rest would repeat the same finding
  }
  EXPECT_EQ(failed, 0);
}

// A store that cannot be opened at start is opened by a later request once
// the obstacle is gone.
TEST(HostStart, StoresThatFailedToOpenAreOpenedLater) {
  TempRoot root;
  std::filesystem::create_directories(root.str());
  std::string elsewhere = root.file("elsewhere");
  for (const char* name : {"runvale.sqlite3", "native-requests.sqlite3"}) {
    std::filesystem::create_symlink(elsewhere, root.file(name));
  }
  HostSession host(root.str());
  EXPECT_EQ(code_of(host.call("handshake", Json{{"buildVersion", "0.1.0"}})),
            "storage_unavailable");

  std::filesystem::remove(root.file("native-requests.sqlite3"));
  Json hello = host.call("handshake", Json{{"buildVersion", "0.1.0"}});
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  EXPECT_EQ(code_of(host.call("bootstrap", notes_bootstrap())), "storage_unavailable");

  std::filesystem::remove(root.file("runvale.sqlite3"));
  Json boot = host.call("bootstrap", notes_bootstrap());
  EXPECT_EQ(boot["result"], (Json{{"schemaVersion", 1}})) << boot.dump();
  EXPECT_EQ(host.call("batch", add_batch("later"))["result"]["status"], "committed");
}

}  // namespace
}  // namespace ostrel::native_host::testing
