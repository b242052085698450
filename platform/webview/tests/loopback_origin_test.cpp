// The loopback origin over real sockets: proxy-form and origin-form requests
// reach their scheme's handler as the bound webview, everything else is
// refused without being forwarded, streamed bodies arrive whole or end the
// connection short, and stop ends idle connections.
#include "platform/webview/loopback_origin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace ostrel::webview {
namespace {

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the peer closes.
std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
  return out;
}

// One request on its own connection, read to the end.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  send_text(fd, request);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class LoopbackOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchemeHandler handler = [this](SchemeRequest request, SchemeResponder responder) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      const std::string path = uri_path(request.uri);
      SchemeResponse response;
      response.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "999"}};
      if (path == "/stream" || path == "/broken") {
        auto left = std::make_shared<int>(3);
        const bool broken = path == "/broken";
        response.body =
            StreamBody{broken ? 15 : 9,
                       [left, broken](std::span<std::uint8_t> out) -> core::Result<std::size_t> {
                         if (*left == 0) return std::size_t{0};
                         if (broken && *left == 1) return core::fail("gone");
                         --*left;
                         const std::string part = "abc";
                         std::copy(part.begin(), part.end(), out.begin());
                         return part.size();
                       }};
      } else {
        response.body = Bytes{'h', 'i', ':'};
        std::get<Bytes>(response.body)
            .insert(std::get<Bytes>(response.body).end(), path.begin(), path.end());
      }
      // Answered from another thread, as the pool does.
      std::thread([responder = std::move(responder), response = std::move(response)]() mutable {
        responder.respond(std::move(response));
      }).detach();
    };
    auto started = LoopbackOrigin::start("main", {{"ostrel-media", handler}});
    ASSERT_TRUE(started) << started.error();
    origin_ = *started;
  }

  std::vector<SchemeRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::shared_ptr<LoopbackOrigin> origin_;
  std::mutex mutex_;
  std::vector<SchemeRequest> seen_;
};

TEST_F(LoopbackOriginTest, RequestsForItsHostsReachTheHandlerAsTheBoundWebview) {
  EXPECT_EQ(origin_->proxy_uri(), "http://127.0.0.1:" + std::to_string(origin_->port()));
  // Proxy form, kept alive for a second request in origin form.
  const int fd = connect_to(origin_->port());
  send_text(
      fd,
      "GET http://OSTREL-MEDIA.localhost/lease-1?x HTTP/1.1\r\nHost: ostrel-media.localhost"
      "\r\nRange: bytes=0-\r\n\r\n"
      "GET /lease-2 HTTP/1.1\r\nHost: ostrel-media.localhost:80\r\nConnection: close\r\n\r\n");
  const std::string both = read_all(fd);
  ::close(fd);
  const auto second = both.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << both;
  const std::string first = both.substr(0, second);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  // The body's own length, whatever the handler declared.
  EXPECT_NE(first.find("\r\nContent-Length: 11\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("999"), std::string::npos);
  EXPECT_EQ(body_of(first), "hi:/lease-1");
  EXPECT_NE(both.find("Connection: close", second), std::string::npos);
  EXPECT_EQ(body_of(both.substr(second)), "hi:/lease-2");

  auto requests = seen();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].uri, "http://ostrel-media.localhost/lease-1?x");
  EXPECT_EQ(requests[0].webview_label, "main");
  EXPECT_EQ(find_header(requests[0].headers, "range"), std::optional<std::string_view>("bytes=0-"));
  EXPECT_EQ(requests[1].uri, "http://ostrel-media.localhost:80/lease-2");
  EXPECT_EQ(origin_->answered(200), 2U);

  // HEAD: the handler's declared length, no body.
  const std::string head =
      exchange(origin_->port(),
               "HEAD http://ostrel-media.localhost/x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("\r\nContent-Length: 999\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(head), "");
}

TEST_F(LoopbackOriginTest, EverythingElseIsRefusedAndNeverForwarded) {
  const std::string big(kLoopbackHeadLimit + 10, 'a');
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "502"},
      {"GET http://ostrel-media.localhost.evil.com/x HTTP/1.1\r\n\r\n", "502"},
      {"GET http://ipc.localhost/x HTTP/1.1\r\n\r\n", "502"},
      {"GET http://ostrel-media.localhost:8080/x HTTP/1.1\r\n\r\n", "502"},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "502"},
      {"GET /x HTTP/1.1\r\n\r\n", "400"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n", "405"},
      {"GET /x HTTP/2.0\r\nHost: ostrel-media.localhost\r\n\r\n", "400"},
      {"get /x HTTP/1.1\r\nHost: ostrel-media.localhost\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\n folded\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nX: " + big + "\r\n\r\n", "431"},
      {"POST /x HTTP/1.1\r\nHost: ostrel-media.localhost\r\nContent-Length: 999999\r\n\r\n", "413"},
      {"POST /x HTTP/1.1\r\nHost: ostrel-media.localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
       "501"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(origin_->port(), c.request + "");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " "))
        << c.request.substr(0, 60) << " -> " << answer;
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(origin_->answered(502), 5U);
}

TEST_F(LoopbackOriginTest, StreamedBodiesArriveWholeOrEndTheConnectionShort) {
  const std::string whole = exchange(origin_->port(),
                                     "GET /stream HTTP/1.1\r\nHost: ostrel-media.localhost\r\n\r\n"
                                     "GET /stream HTTP/1.1\r\nHost: ostrel-media.localhost\r\n"
                                     "Connection: close\r\n\r\n");
  EXPECT_NE(whole.find("\r\nContent-Length: 9\r\n"), std::string::npos) << whole;
  const auto second = whole.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << whole;
  EXPECT_EQ(body_of(whole.substr(0, second)), "abcabcabc");
  EXPECT_EQ(body_of(whole.substr(second)), "abcabcabc");

  // The body promised 15 bytes and fails after 6: the connection ends there,
  // and the next request on it is never answered.
  const std::string broken = exchange(origin_->port(),
                                      "GET /broken HTTP/1.1\r\nHost: ostrel-media.localhost\r\n\r\n"
                                      "GET /next HTTP/1.1\r\nHost: ostrel-media.localhost\r\n\r\n");
  EXPECT_NE(broken.find("\r\nContent-Length: 15\r\n"), std::string::npos) << broken;
  EXPECT_EQ(body_of(broken), "abcabc");
  EXPECT_EQ(seen().size(), 3U);
}

TEST_F(LoopbackOriginTest, IdleConnectionsBeyondTheLimitNeverKeepARequestOut) {
  // Connections that never send a request, and some that stop half way
  // through one, more than the origin keeps at once.
  std::vector<int> idle;
  for (std::size_t i = 0; i < kLoopbackConnectionLimit + 8; ++i) {
    idle.push_back(connect_to(origin_->port()));
    if (i % 2 == 1) send_text(idle.back(), "GET /slow HTTP/1.1\r\nHost: ostrel-media");
  }
  // A ranged request still gets its answer, again and again, and on a
  // connection kept alive between them.
  for (int round = 0; round < 3; ++round) {
    const int fd = connect_to(origin_->port());
    // Only a hang reaches this bound.
    const timeval bound{30, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    send_text(
        fd, "GET /lease-" + std::to_string(round) +
                " HTTP/1.1\r\nHost: ostrel-media.localhost\r\nRange: bytes=0-\r\n\r\n"
                "GET /again HTTP/1.1\r\nHost: ostrel-media.localhost\r\nConnection: close\r\n\r\n");
    const std::string both = read_all(fd);
    ::close(fd);
    EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << both;
    EXPECT_NE(both.find("hi:/lease-" + std::to_string(round)), std::string::npos) << both;
    EXPECT_NE(both.find("hi:/again"), std::string::npos) << both;
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(LoopbackOriginTest, StopEndsIdleConnectionsAndRefusesNewOnes) {
  const int idle = connect_to(origin_->port());
  send_text(idle, "GET /a HTTP/1.1\r\nHost: ostrel-media.localhost\r\n\r\n");
  // The whole answer first (head and body may come in separate segments),
  // so what is read after the stop is only what the stop did.
  std::string answer;
  while (answer.find("hi:/a") == std::string::npos) {
    char buffer[256];
    const ssize_t got = ::recv(idle, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0) << answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  const std::uint16_t port = origin_->port();
  origin_->stop();
  // The idle connection was ended, not left for its minute-long timeout.
  EXPECT_EQ(read_all(idle), "");
  ::close(idle);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  origin_->stop();  // a second stop is harmless
}

}  // namespace
}  // namespace ostrel::webview
