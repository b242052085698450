// The transport against a real nginx on loopback. The production policy
// refuses loopback; these tests pass an explicit allowance for 127.0.0.1
// alone and a resolver that maps test names to it.
#include "contexts/feed/infrastructure/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/tests/test_support.hpp"

namespace ostrel::feed {
namespace {

using testing::TempDir;
using testing::TestPermit;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Nginx {
 public:
  Nginx() : port(free_port()) {
    const auto root = dir.path() / "www";
    std::filesystem::create_directories(root);
    std::ofstream(root / "feed.xml") << "<rss version=\"2.0\"><channel><title>T</title></channel></rss>";
    std::ofstream(root / "big.xml") << std::string(5000, 'x');
    std::string conf = "daemon off; master_process off; pid " + (dir.path() / "nginx.pid").string() +
                       "; error_log " + (dir.path() / "error.log").string() + ";\n"
                       "events {}\nhttp {\n access_log off;\n client_body_temp_path " + dir.path().string() + ";\n"
                       " proxy_temp_path " + dir.path().string() + "; fastcgi_temp_path " + dir.path().string() +
                       "; uwsgi_temp_path " + dir.path().string() + "; scgi_temp_path " + dir.path().string() + ";\n"
                       " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + root.string() + ";\n"
                       "  location = /echo { return 200 \"inm=$http_if_none_match ims=$http_if_modified_since "
                       "ua=$http_user_agent ae=$http_accept_encoding accept=$http_accept\"; }\n"
                       "  location = /limited { add_header Retry-After 120 always; return 429; }\n"
                       "  location = /gone { return 410; }\n"
                       "  location = /bad-etag { add_header ETag \"caf\xC3\xA9\"; return 200 ok; }\n"
                       "  location = /cross { return 302 http://other.test:" + std::to_string(port) + "/echo; }\n"
                       "  location = /same { return 307 /echo; }\n"
                       "  location = /private { return 302 http://127.0.0.1:" + std::to_string(port) + "/feed.xml; }\n"
                       "  location = /nolocation { return 302 \"http://[zz\"; }\n"
                       "  location ~ ^/r([0-9])$ { set $n $1; if ($n = 6) { return 200 done; } "
                       "   if ($n = 0) { return 301 /r1; } if ($n = 1) { return 302 /r2; } if ($n = 2) { return 303 /r3; }"
                       "   if ($n = 3) { return 307 /r4; } if ($n = 4) { return 308 /r5; } return 301 /r6; }\n"
                       "  location ~ ^/s([0-9])$ { set $n $1; if ($n = 6) { return 301 /s7; } if ($n = 0) { return 301 /s1; }"
                       "   if ($n = 1) { return 301 /s2; } if ($n = 2) { return 301 /s3; } if ($n = 3) { return 301 /s4; }"
                       "   if ($n = 4) { return 301 /s5; } return 301 /s6; }\n"
                       " }\n}\n";
    std::ofstream(dir.path() / "nginx.conf") << conf;
    pid = ::fork();
    if (pid == 0) {
      const std::string c = (dir.path() / "nginx.conf").string(), prefix = dir.path().string() + "/";
      ::execl("/usr/sbin/nginx", "nginx", "-c", c.c_str(), "-p", prefix.c_str(), "-e", (dir.path() / "error.log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {  // wait until it listens
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Nginx() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }
  TempDir dir;
  int port;
  pid_t pid = -1;
};

network::IpAddress ip(const char* text) { return *network::parse_ip_literal(text); }

FeedHttpOptions test_options(std::vector<std::string>* looked_up = nullptr) {
  FeedHttpOptions o;
  o.address_allowed = [](const network::IpAddress& a) { return a.text() == "127.0.0.1" || url_policy::public_ip(a); };
  o.resolver = [looked_up](const std::string& host, const std::function<core::Status<>()>&)
      -> core::Result<std::vector<network::IpAddress>> {
    if (looked_up) looked_up->push_back(host);
    if (host == "feed.test" || host == "other.test") return std::vector{ip("127.0.0.1")};
    if (host == "mixed.test") return std::vector{ip("127.0.0.1"), ip("10.0.0.1")};
    return core::fail("dns_failure");
  };
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.total_timeout = std::chrono::milliseconds(5000);
  return o;
}

std::string body(const FeedResponse& r) { return std::string(r.body.begin(), r.body.end()); }

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Nginx(); }
  static void TearDownTestSuite() { delete server; }
  static Nginx* server;
  TestPermit permit;
};
Nginx* Transport::server = nullptr;

TEST_F(Transport, ConditionalRequestGetsNotModified) {
  PublicFeedHttp http(test_options());
  auto first = http.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  ASSERT_TRUE(first->etag && first->last_modified);
  auto second = http.get(server->url("feed.test", "/feed.xml"),
                         Json{{"etag", *first->etag}, {"lastModified", *first->last_modified}}, kFeedBodyCap, permit);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 304);
  EXPECT_TRUE(second->body.empty());
}

TEST_F(Transport, SendsOnlyTheFixedHeaders) {
  PublicFeedHttp http(test_options());
  auto r = http.get(server->url("feed.test", "/echo"), Json{{"etag", "\"x\""}, {"lastModified", 5}}, kFeedBodyCap, permit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body(*r), "inm=\"x\" ims= ua=Ostrel/0.1 (+https://ostrel.app) ae=identity accept=");
}

TEST_F(Transport, RedirectsAreFollowedByHandWithinLimits) {
  PublicFeedHttp http(test_options());
  auto five = http.get(server->url("feed.test", "/r1"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(body(*five), "done");
  EXPECT_EQ(five->url, server->url("feed.test", "/r6"));
  EXPECT_EQ(http.get(server->url("feed.test", "/s0"), Json::object(), kFeedBodyCap, permit).error(), "too_many_redirects");
  EXPECT_EQ(http.get(server->url("feed.test", "/nolocation"), Json::object(), kFeedBodyCap, permit).error(),
            "feed_redirect_invalid");
  EXPECT_EQ(http.get(server->url("feed.test", "/private"), Json::object(), kFeedBodyCap, permit).error(),
            "feed_private_address");
  const Json cursor{{"etag", "\"x\""}, {"lastModified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  auto cross = http.get(server->url("feed.test", "/cross"), cursor, kFeedBodyCap, permit);
  ASSERT_TRUE(cross) << cross.error();
  EXPECT_TRUE(body(*cross).starts_with("inm= ims= ")) << body(*cross);
  auto same = http.get(server->url("feed.test", "/same"), cursor, kFeedBodyCap, permit);
  ASSERT_TRUE(same);
  EXPECT_TRUE(body(*same).starts_with("inm=\"x\" ims=Mon, 01 Jan 2024")) << body(*same);
}

TEST_F(Transport, StatusesHeadersAndCaps) {
  PublicFeedHttp http(test_options());
  auto limited = http.get(server->url("feed.test", "/limited"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->retry_after, 120u);
  EXPECT_EQ(http.get(server->url("feed.test", "/gone"), Json::object(), kFeedBodyCap, permit)->status, 410);
  auto bad = http.get(server->url("feed.test", "/bad-etag"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->etag);
  EXPECT_EQ(http.get(server->url("feed.test", "/big.xml"), Json::object(), 4999, permit).error(), "content_too_large");
  auto exact = http.get(server->url("feed.test", "/big.xml"), Json::object(), 5000, permit);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 5000u);
  EXPECT_EQ(http.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap + 1, permit).error(),
            "feed_resource_limit");
}

TEST_F(Transport, PrivateAnswersAndRevokedPermitsReachNothing) {
  std::vector<std::string> looked_up;
  PublicFeedHttp http(test_options(&looked_up));
  EXPECT_EQ(http.get(server->url("mixed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit).error(),
            "feed_private_address");
  // The production rule refuses the loopback answer of an ordinary name.
  auto production = test_options();
  production.address_allowed = url_policy::public_ip;
  PublicFeedHttp strict(production);
  EXPECT_EQ(strict.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit).error(),
            "feed_private_address");
  EXPECT_EQ(strict.get("http://localhost:" + std::to_string(server->port) + "/", Json::object(), kFeedBodyCap, permit).error(),
            "feed_private_address");
  TestPermit revoked;
  revoked.revoke();
  looked_up.clear();
  EXPECT_EQ(http.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, revoked).error(),
            "feed_generation_unavailable");
  EXPECT_TRUE(looked_up.empty());
}

}  // namespace
}  // namespace ostrel::feed
