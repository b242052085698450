// The transport with its production options (the system resolver, public
// addresses only) inside the namespace rig of with_dns_rig.sh: dnsmasq
// gives public, private, loopback and mixed answers, and nginx listens on
// the rig's public and private addresses with an access log each, so a
// request that reached the private one would show. Skipped outside the rig.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/tests/test_support.hpp"
#include "platform/network/http_client.hpp"

namespace ostrel::feed {
namespace {

using testing::TempDir;
using testing::TestPermit;

// How long the rig's servers may take to listen, answer or log: only one
// that never does reaches it.
constexpr std::chrono::seconds kStartBound{60};

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

bool listening(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

// nginx on port 80 of both rig addresses; the private server logs to its
// own file.
class RigServer {
 public:
  RigServer(const std::string& public_address, const std::string& private_address) {
    const auto root = dir.path() / "www";
    std::filesystem::create_directories(root);
    std::ofstream(root / "feed.xml")
        << "<rss version=\"2.0\"><channel><title>Public</title></channel></rss>";
    const std::string d = dir.path().string();
    const std::string conf =
        // Root of a namespace with one mapped id: the worker keeps it.
        "user root root; daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
        "/error.log;\nevents {}\nhttp {\n access_log off; client_body_temp_path " + d +
        "; proxy_temp_path " + d + "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d +
        "; scgi_temp_path " + d + ";\n server {\n  listen " + public_address + ":80;\n  root " +
        root.string() + ";\n  access_log " + d +
        "/public.log;\n"
        "  location = /to-private { return 302 http://private.test/feed.xml; }\n"
        "  location = /to-literal { return 302 http://" +
        private_address +
        "/feed.xml; }\n"
        "  location = /to-loopback { return 302 http://loop.test/feed.xml; }\n"
        "  location = /to-flip { return 302 http://flip.test/feed.xml; }\n"
        " }\n server {\n  listen " +
        private_address + ":80;\n  root " + root.string() + ";\n  access_log " + d +
        "/private.log;\n }\n}\n";
    std::ofstream(dir.path() / "nginx.conf") << conf;
    pid = ::fork();
    if (pid == 0) {
      // Its output stays off the test's pipes.
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      const std::string c = d + "/nginx.conf", prefix = d + "/", e = d + "/error.log";
      ::execl("/usr/sbin/nginx", "nginx", "-c", c.c_str(), "-p", prefix.c_str(), "-e", e.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!(listening(public_address) && listening(private_address)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RigServer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string private_log() const { return read_file(dir.path() / "private.log"); }
  std::string public_log() const { return read_file(dir.path() / "public.log"); }
  // nginx logs a request once its answer is sent, so the client can read the
  // answer first: wait for `expected` lines before counting.
  std::size_t public_requests(const std::string& needle, std::size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (count_of(public_log(), needle) < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count_of(public_log(), needle);
  }

  TempDir dir;
  pid_t pid = -1;
};

class DnsRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (setting("OSTREL_DNS_RIG_NAMES").empty()) return;
    server = new RigServer(setting("OSTREL_DNS_RIG_PUBLIC"), setting("OSTREL_DNS_RIG_PRIVATE"));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server == nullptr) GTEST_SKIP() << "runs inside with_dns_rig.sh";
    write_names(setting("OSTREL_DNS_RIG_PUBLIC"));
  }

  // The rig's answers; flip.test gets `flip`. Waits until dnsmasq gives
  // flip.test its new answer.
  void write_names(const std::string& flip) {
    const std::string pub = setting("OSTREL_DNS_RIG_PUBLIC");
    const std::string priv = setting("OSTREL_DNS_RIG_PRIVATE");
    {
      std::ofstream names(setting("OSTREL_DNS_RIG_NAMES"));
      names << pub << " public.test mixed.test\n"
            << priv << " private.test mixed.test\n"
            << "127.0.0.1 loop.test\n"
            << "::1 loop6.test\n"
            << "fd12:3456:789a::1 ula.test\n"
            << "::ffff:10.20.30.40 mapped.test\n"
            << flip << " flip.test\n";
    }
    ASSERT_EQ(::kill(std::stoi(setting("OSTREL_DNS_RIG_PID")), SIGHUP), 0);
    auto expected = network::parse_ip_literal(flip);
    ASSERT_TRUE(expected);
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = network::resolve_host("flip.test", std::chrono::seconds(2),
                                          [] { return core::Status<>{}; });
      if (answer && answer->size() == 1 && answer->front().bytes == expected->bytes) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "dnsmasq never answered flip.test with " << flip;
  }

  static std::string queries() { return read_file(setting("OSTREL_DNS_RIG_LOG")); }

  static RigServer* server;
  TestPermit permit;
};
RigServer* DnsRig::server = nullptr;

std::string body(const FeedResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The fetch's error, or "fetched" when it succeeded.
std::string error_of(const core::Result<FeedResponse>& fetched) {
  return fetched ? "fetched" : fetched.error();
}

TEST_F(DnsRig, APublicAnswerIsFetchedThroughTheSystemResolverAndResolvedOnce) {
  PublicFeedHttp http;
  const auto asked_before = count_of(queries(), "query[A] public.test ");
  auto feed = http.get("http://public.test/feed.xml", Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->status, 200);
  EXPECT_TRUE(body(*feed).starts_with("<rss")) << body(*feed);
  // One lookup, by the transport: the connection used the checked answer
  // and never asked the resolver again.
  EXPECT_EQ(count_of(queries(), "query[A] public.test ") - asked_before, 1u);
  EXPECT_EQ(server->public_requests("GET /feed.xml", 1), 1u);
}

TEST_F(DnsRig, PrivateLoopbackAndMixedAnswersReachNothing) {
  PublicFeedHttp http;
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://private.test/feed.xml", "feed_private_address"},
      {"http://mixed.test/feed.xml", "feed_private_address"},
      {"http://loop.test/feed.xml", "feed_private_address"},
      {"http://loop6.test/feed.xml", "feed_private_address"},
      {"http://ula.test/feed.xml", "feed_private_address"},
      {"http://mapped.test/feed.xml", "feed_private_address"},
      // Redirects from the public server to private answers and literals.
      {"http://public.test/to-private", "feed_private_address"},
      {"http://public.test/to-literal", "feed_private_address"},
      {"http://public.test/to-loopback", "feed_private_address"},
      {"http://unknown.test/feed.xml", "dns_failure"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(http.get(c.url, Json::object(), kFeedBodyCap, permit)), c.error) << c.url;
  }
  // The resolver was really asked for each name, and the redirects were
  // answered by the public server; the private one saw nothing.
  const auto log = queries();
  for (const char* name : {"private.test", "mixed.test", "loop.test", "loop6.test", "ula.test",
                           "mapped.test", "unknown.test"})
    EXPECT_NE(log.find(std::string(" ") + name + " from"), std::string::npos) << name;
  EXPECT_EQ(server->public_requests("GET /to-", 3), 3u);
  EXPECT_EQ(server->private_log(), "");
}

TEST_F(DnsRig, ANameRebindingToAPrivateAddressIsRefusedOnTheNextFetch) {
  PublicFeedHttp http;
  auto first = http.get("http://public.test/to-flip", Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->url, "http://flip.test/feed.xml");
  EXPECT_TRUE(body(*first).starts_with("<rss"));

  write_names(setting("OSTREL_DNS_RIG_PRIVATE"));
  EXPECT_EQ(error_of(http.get("http://flip.test/feed.xml", Json::object(), kFeedBodyCap, permit)),
            "feed_private_address");
  EXPECT_EQ(error_of(http.get("http://public.test/to-flip", Json::object(), kFeedBodyCap, permit)),
            "feed_private_address");
  EXPECT_EQ(server->private_log(), "");
}

}  // namespace
}  // namespace ostrel::feed
