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
#include "contexts/feed/tests/nginx_rig.hpp"
#include "contexts/feed/tests/test_support.hpp"
#include "platform/network/https_client.hpp"

namespace ostrel::feed {
namespace {

using testing::Nginx;
using testing::TempDir;
using testing::TestPermit;

// Dereferences the parse result unchecked, so it may only be given valid address literals.
network::IpAddress ip(const char* text) { return *network::parse_ip_literal(text); }

// Options that let the transport reach the rig without the system's DNS. When looked_up is given,
// the resolver appends each host it is asked for; only the pointer is captured, so the vector must
// outlive the options and their copies.
FeedHttpOptions test_options(std::vector<std::string>* looked_up = nullptr) {
  FeedHttpOptions o;
  o.address_allowed = [](const network::IpAddress& a) {
    return a.text() == "127.0.0.1" || url_policy::public_ip(a);
  };
  o.resolver = [looked_up](const std::string& host, const std::function<core::Status<>()>&)
      -> core::Result<std::vector<network::IpAddress>> {
    if (looked_up) looked_up->push_back(host);
    if (host == "feed.test" || host == "other.test") return std::vector{ip("127.0.0.1")};
    // One allowed and one refused address, to show that a single bad address is enough to refuse
    // the whole answer.
    if (host == "mixed.test") return std::vector{ip("127.0.0.1"), ip("10.0.0.1")};
    // Names not listed above fail like an unknown host, so a test that sees another error knows
    // the request was stopped elsewhere.
    return core::fail("dns_failure");
  };
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.total_timeout = std::chrono::milliseconds(5000);
  return o;
}

std::string body(const FeedResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// One nginx serves the whole suite, while each test gets a fresh permit because gtest builds a new
// fixture object per test.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Nginx(); }
  static void TearDownTestSuite() { delete server; }
  static Nginx* server;
  TestPermit permit;
};
Nginx* Transport::server = nullptr;

// Feeds the validators of the first answer back as the cursor of the second request and expects a
// 304 without a body.
TEST_F(Transport, ConditionalRequestGetsNotModified) {
  PublicFeedHttp http(test_options());
  auto first =
      http.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  // Both values are dereferenced below, so the test must stop here if either is missing.
  ASSERT_TRUE(first->etag && first->last_modified);
  auto second = http.get(server->url("feed.test", "/feed.xml"),
                         Json{{"etag", *first->etag}, {"lastModified", *first->last_modified}},
                         kFeedBodyCap, permit);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 304);
  EXPECT_TRUE(second->body.empty());
}

// The /echo page returns the request headers it received. The etag arrives unchanged, while
// lastModified is the number 5 rather than a string and is therefore not sent, which leaves "ims="
// empty.
TEST_F(Transport, SendsOnlyTheFixedHeaders) {
  PublicFeedHttp http(test_options());
  auto r = http.get(server->url("feed.test", "/echo"), Json{{"etag", "\"x\""}, {"lastModified", 5}},
                    kFeedBodyCap, permit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body(*r), "inm=\"x\" ims= ua=Ostrel/0.1 (+https://ostrel.app) ae=identity accept=");
}

// Covers the hop limit, a redirect without a target, a redirect to a refused address, and what
// happens to the cursor's validators on the way.
TEST_F(Transport, RedirectsAreFollowedByHandWithinLimits) {
  PublicFeedHttp http(test_options());
  // The chain from /r1 ends at /r6, five hops on, and is still followed; the one from /s0 is
  // refused as too long. The response reports the final address, not the requested one.
  auto five = http.get(server->url("feed.test", "/r1"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(body(*five), "done");
  EXPECT_EQ(five->url, server->url("feed.test", "/r6"));
  EXPECT_EQ(http.get(server->url("feed.test", "/s0"), Json::object(), kFeedBodyCap, permit).error(),
            "too_many_redirects");
  EXPECT_EQ(http.get(server->url("feed.test", "/nolocation"), Json::object(), kFeedBodyCap, permit)
                .error(),
            "feed_redirect_invalid");
  EXPECT_EQ(
      http.get(server->url("feed.test", "/private"), Json::object(), kFeedBodyCap, permit).error(),
      "feed_private_address");
  // The same cursor is sent down both redirects. After /cross the echoed validators are empty, and
  // after /same they arrive intact, so they are not carried over to another origin.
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
  auto limited =
      http.get(server->url("feed.test", "/limited"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->retry_after, 120u);
  EXPECT_EQ(
      http.get(server->url("feed.test", "/gone"), Json::object(), kFeedBodyCap, permit)->status,
      410);
  // An unusable ETag is dropped and the fetch still succeeds, so the header cannot end up in a
  // later cursor.
  auto bad = http.get(server->url("feed.test", "/bad-etag"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->etag);
  // The body is 5000 bytes long. A cap of 4999 refuses it and a cap of 5000 accepts it, so the
  // limit is inclusive.
  EXPECT_EQ(http.get(server->url("feed.test", "/big.xml"), Json::object(), 4999, permit).error(),
            "content_too_large");
  auto exact = http.get(server->url("feed.test", "/big.xml"), Json::object(), 5000, permit);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 5000u);
  // Asking for a cap above kFeedBodyCap is an error in itself, even though this feed is far below
  // it.
  EXPECT_EQ(
      http.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap + 1, permit)
          .error(),
      "feed_resource_limit");
}

// Checks the refusals that come from the address rule, from the host name and from the permit,
// each recognised by its own error.
TEST_F(Transport, PrivateAnswersAndRevokedPermitsReachNothing) {
  std::vector<std::string> looked_up;
  PublicFeedHttp http(test_options(&looked_up));
  EXPECT_EQ(http.get(server->url("mixed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit)
                .error(),
            "feed_private_address");
  // The production rule refuses the loopback answer of an ordinary name.
  auto production = test_options();
  production.address_allowed = url_policy::public_ip;
  PublicFeedHttp strict(production);
  EXPECT_EQ(strict.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit)
                .error(),
            "feed_private_address");
  // The test resolver does not know localhost and would answer "dns_failure". Getting
  // "feed_private_address" instead shows that the name is refused without relying on a lookup.
  EXPECT_EQ(strict
                .get("http://localhost:" + std::to_string(server->port) + "/", Json::object(),
                     kFeedBodyCap, permit)
                .error(),
            "feed_private_address");
  TestPermit revoked;
  revoked.revoke();
  // The mixed.test request above was recorded here, so the list is emptied before the revoked
  // permit is tried. It must stay empty, which shows that the permit is checked before the name is
  // resolved.
  looked_up.clear();
  EXPECT_EQ(http.get(server->url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, revoked)
                .error(),
            "feed_generation_unavailable");
  EXPECT_TRUE(looked_up.empty());
}

// The raw head of the rig's answer, to show a case really is chunked.
std::string raw_head(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "Connection: close" makes the server end the stream after its answer; without it the read
    // loop below would wait on a connection kept open.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: feed.test\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Cuts at the blank line that ends the headers. If the connection failed, the result is an empty
  // string and the caller's search finds nothing.
  return out.substr(0, out.find("\r\n\r\n"));
}

TEST_F(Transport, ChunkedBodiesAreReadWholeAndCappedWhileStreaming) {
  // Confirms the premise first: if the rig announced a length, the cap checks below could pass
  // without testing the streamed case.
  ASSERT_NE(raw_head(server->port, "/chunked/big.xml").find("Transfer-Encoding: chunked"),
            std::string::npos);
  PublicFeedHttp http(test_options());
  auto items = http.get(server->url("feed.test", "/chunked/items.xml"), Json::object(),
                        kFeedBodyCap, permit);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->status, 200);
  EXPECT_NE(body(*items).find("<guid>b</guid>"), std::string::npos);
  // No length announced: the cap can only hold while the body streams in.
  EXPECT_EQ(
      http.get(server->url("feed.test", "/chunked/big.xml"), Json::object(), 4999, permit).error(),
      "content_too_large");
  // Same boundary as for the body with a known length: 5000 bytes pass under a cap of 5000, so
  // chunk framing does not count towards it.
  auto exact = http.get(server->url("feed.test", "/chunked/big.xml"), Json::object(), 5000, permit);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 5000u);
}

// The production options take the test CA setting, so a loopback feed over
// https can be fetched in a program's test.
TEST_F(Transport, ProductionOptionsTrustTheTestCaSetting) {
  // Without the rig's certificates the https fetches below could not work, so their absence is
  // reported on its own.
  ASSERT_TRUE(server->certificates_made);
  ::setenv(network::kTestCaFileVariable, server->ca_file.c_str(), 1);
  // The environment variable is read during this call, which is why it can be unset right
  // afterwards. The options keep the path, while a new call without the variable gives an empty
  // ca_file.
  auto options = production_http_options();
  ::unsetenv(network::kTestCaFileVariable);
  EXPECT_EQ(options.ca_file, server->ca_file);
  EXPECT_TRUE(production_http_options().ca_file.empty());
  // The address rule and the resolver are borrowed from the test options, since the production
  // rule would refuse loopback. The ca_file stays the one that production_http_options() picked
  // up.
  const auto loopback = test_options();
  options.address_allowed = loopback.address_allowed;
  options.resolver = loopback.resolver;
  PublicFeedHttp http(options);
  auto feed =
      http.get(server->tls_url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->status, 200);
}

// Uses one trusted setup for the successful cases, then changes one thing at a time, so each
// refusal has a single cause.
TEST_F(Transport, TlsIsVerifiedAgainstTheGivenCaAndNeverDowngraded) {
  ASSERT_TRUE(server->certificates_made);
  auto trusting = test_options();
  trusting.ca_file = server->ca_file;
  PublicFeedHttp http(trusting);
  auto feed =
      http.get(server->tls_url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->status, 200);
  EXPECT_TRUE(body(*feed).starts_with("<rss"));
  // https to https keeps going; https to http stops.
  auto same = http.get(server->tls_url("feed.test", "/same"), Json::object(), kFeedBodyCap, permit);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->url, server->tls_url("feed.test", "/echo"));
  // The first request is https and its redirect points to http. The error is the redirect's own,
  // so it is not mistaken for a failed connection.
  EXPECT_EQ(
      http.get(server->tls_url("feed.test", "/downgrade"), Json::object(), kFeedBodyCap, permit)
          .error(),
      "feed_redirect_downgrade");
  // Without the CA the certificate is not trusted, and nothing is read.
  PublicFeedHttp untrusting(test_options());
  EXPECT_EQ(
      untrusting
          .get(server->tls_url("feed.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit)
          .error(),
      "feed_http_unavailable");
  // A name the certificate does not hold is refused too.
  auto mixed = trusting;
  // Answers each name with loopback, so that elsewhere.test reaches the TLS handshake. With the
  // usual test resolver it would already stop at "dns_failure" and the certificate's names would
  // not be tested. The CA is still trusted here, which leaves the name as the only mismatch.
  mixed.resolver = [](const std::string&, const std::function<core::Status<>()>&)
      -> core::Result<std::vector<network::IpAddress>> { return std::vector{ip("127.0.0.1")}; };
  PublicFeedHttp wrong_name(mixed);
  EXPECT_EQ(
      wrong_name
          .get(server->tls_url("elsewhere.test", "/feed.xml"), Json::object(), kFeedBodyCap, permit)
          .error(),
      "feed_http_unavailable");
}

}  // namespace
}  // namespace ostrel::feed
