/*
 * Exercises proxy parsing, blocking exchanges, the client pool and the streaming loop. Most
 * network tests give the shared fake server a scenario, run exchanges against it under ordinary
 * host names, and compare what the client reported with the requests the fake recorded. Blocking
 * tests gather the answer in a Collected, whose callbacks write into it. The loop test does its
 * work in callbacks on the loop and hands results back through promises.
 */
#include "platform/network/https_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "platform/network/https_loop.hpp"
#include "platform/network/model_client_pool.hpp"
#include "platform/network/system_proxy.hpp"
#include "platform/network/tests/https_fake.hpp"

namespace ostrel::network {
namespace {

using nlohmann::json;
using testing::HttpsFake;

TEST(SystemProxy, ChecksHostPortAndSwitch) {
  struct Case {
    bool enabled;
    std::optional<std::string> host;
    std::string port;
    std::optional<std::string> url;
  };
  // The longest accepted host, used for both sides of the limit: 253 bytes pass and 254 do not.
  const std::string host253(253, 'a');
  // The URL is printed from the parsed number, which is why "+443" comes out as 443, while "+"
  // alone has no digits and is refused.
  const Case cases[] = {
      {true, "10.0.0.2", "8080", "http://10.0.0.2:8080"},
      {true, "fe80::1", "3128", "http://[fe80::1]:3128"},
      {false, "10.0.0.2", "8080", std::nullopt},
      {true, std::nullopt, "8080", std::nullopt},
      {true, "proxy.local", "+443", "http://proxy.local:443"},
      {true, "proxy.local", "70000", std::nullopt},
      {true, "proxy.local", "-1", std::nullopt},
      {true, "proxy.local", "", std::nullopt},
      {true, "proxy.local", "+", std::nullopt},
      {true, "proxy.local", "65535", "http://proxy.local:65535"},
      {true, "bad host", "80", std::nullopt},
      {true, "bad/host", "80", std::nullopt},
      {true, "", "80", std::nullopt},
      {true, host253, "80", "http://" + host253 + ":80"},
      {true, host253 + "a", "80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_url({c.enabled, c.host, c.port}), c.url)
        << c.host.value_or("<none>") << " " << c.port;
  }
}

TEST(SystemProxy, ReadsOnlyHttpProxiesFromResolverAnswers) {
  EXPECT_EQ(proxy_from_resolver_uri("direct://"), std::nullopt);
  EXPECT_EQ(proxy_from_resolver_uri("http://10.0.0.2:8080"), "http://10.0.0.2:8080");
  // The closing slash is dropped before the split; left in place, the port text would be "8080/"
  // and fail the digit check.
  EXPECT_EQ(proxy_from_resolver_uri("http://10.0.0.2:8080/"), "http://10.0.0.2:8080");
  EXPECT_EQ(proxy_from_resolver_uri("http://[fe80::1]:3128"), "http://[fe80::1]:3128");
  EXPECT_EQ(proxy_from_resolver_uri("socks5://10.0.0.2:1080"), std::nullopt);
  EXPECT_EQ(proxy_from_resolver_uri("http://10.0.0.2"), std::nullopt);
}

// The machine's proxy setting is not known here, so only the time taken and the form of an answer
// are checked. The limit bounds the wait on the lookup, not thread scheduling, hence the extra ten
// seconds.
TEST(SystemProxy, SystemLookupAnswersWithinItsBound) {
  auto source = system_proxy_source();
  auto started = std::chrono::steady_clock::now();
  auto proxy = source->https_proxy("https://api.openai.com/v1/chat/completions");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            kProxyLookupLimit + std::chrono::seconds(10));
  if (proxy) {
    EXPECT_TRUE(proxy->starts_with("http://"));
  }
}

// Gathers one answer. The callbacks capture this object's address, so it must stay in place until
// the exchange ends. A new head replaces the old one but body bytes are appended, so tests that
// compare bodies use a fresh object for each exchange.
struct Collected {
  HttpsHead head;
  std::string body;
  HttpsHandler handler() {
    HttpsHandler h;
    h.on_head = [this](const HttpsHead& got) {
      head = got;
      return true;
    };
    h.on_body = [this](std::span<const char> bytes) {
      body.append(bytes.data(), bytes.size());
      return true;
    };
    return h;
  }
};

// Builds a client without a proxy. A zero time-out here sets no total limit, unlike a zero
// time-out on a request, which fails the exchange before anything is sent.
HttpsClientHandle direct_client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                bool retries = true) {
  HttpsClientOptions options;
  options.total_timeout = timeout;
  options.retries = retries;
  auto client = HttpsClient::build(options);
  EXPECT_TRUE(client);
  return *client;
}

TEST(HttpsClient, SendsExactlyTheGivenHeadersOverHttp11) {
  auto& fake = HttpsFake::instance();
  fake.scenario(json::array({{{"path", "/v1/echo"},
                              {"response",
                               {{"status", 201},
                                {"headers", {{"x-request-id", "abc"}, {"content-length", "5"}}},
                                {"body", "hello"}}}}}));
  auto client = direct_client();
  HttpsRequest request;
  request.method = "POST";
  request.url = "https://api.openai.com/v1/echo";
  request.headers = {"Authorization: Bearer s3cret", "Content-Type: application/json"};
  request.body = std::string(2 * 1024 * 1024, 'x');  // large enough for curl to want 100-continue
  Collected got;
  auto handler = got.handler();
  ASSERT_TRUE(client->exchange(request, handler));
  EXPECT_EQ(got.head.status, 201);
  EXPECT_EQ(got.head.header("x-request-id"), "abc");
  EXPECT_EQ(got.head.content_length, 5u);
  EXPECT_EQ(got.body, "hello");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["httpVersion"], "1.1");
  // Also relies on the exchange leaving the caller's body in place.
  EXPECT_EQ(HttpsFake::body_of(requests[0]), request.body);
  std::set<std::string> names;
  for (const auto& [name, value] : HttpsFake::headers_of(requests[0])) names.insert(name);
  // Comparing the whole set of names catches headers curl adds by itself, such as Accept, or
  // Expect for a large body. Only Host and Content-Length may join the two given above.
  EXPECT_EQ(names,
            (std::set<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
}

TEST(HttpsClient, RefusesPlainHttpAndNeverFollowsRedirects) {
  auto& fake = HttpsFake::instance();
  fake.scenario(json::array(
      {{{"path", "/moved"},
        {"response",
         {{"status", 302}, {"headers", {{"location", "https://api.openai.com/x"}}}}}}}));
  auto client = direct_client();
  Collected got;
  auto handler = got.handler();
  HttpsRequest plain;
  plain.url = "http://api.openai.com/moved";
  auto refused = client->exchange(plain, handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsErrorKind::refused);
  HttpsRequest moved;
  moved.url = "https://api.openai.com/moved";
  // A redirect is a completed exchange: the caller gets the 302 and decides what to do with it.
  ASSERT_TRUE(client->exchange(moved, handler));
  EXPECT_EQ(got.head.status, 302);
  // One recorded request covers both halves: the plain http request never reached the fake, and
  // the redirect's target was not fetched.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(HttpsClient, TimeOutsCoverTheWholeExchangeAndZeroSendsNothing) {
  auto& fake = HttpsFake::instance();
  fake.scenario(
      json::array({{{"path", "/slow"},
                    {"response", {{"status", 200}, {"bodyStallMs", 30000}, {"body", "x"}}}}}));
  // Room for the handshake and the head on a loaded machine; the body's
  // stall is far longer.
  auto client = direct_client(std::chrono::milliseconds(3000));
  Collected got;
  auto handler = got.handler();
  HttpsRequest request;
  request.url = "https://api.openai.com/slow";
  auto slow = client->exchange(request, handler);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpsErrorKind::timeout);
  // The head arrived before the stall, so the caller can tell this from a server that never
  // answered.
  EXPECT_TRUE(slow.error().head_received);
  // The client was built with retries on, so a single request also shows that this time-out was
  // not retried.
  EXPECT_EQ(fake.requests().size(), 1u);

  // The request's own limit replaces nothing on the client: the same client is used, and the count
  // must stay at one.
  request.timeout = std::chrono::milliseconds(0);
  auto zero = client->exchange(request, handler);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, HttpsErrorKind::timeout);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(HttpsClient, KeepsConnectionsPerClient) {
  auto& fake = HttpsFake::instance();
  fake.scenario(json::array({{{"path", "/ok"}, {"response", {{"status", 200}, {"body", "ok"}}}}}));
  auto first = direct_client();
  auto second = direct_client();
  HttpsRequest request;
  request.url = "https://api.openai.com/ok";
  // Two exchanges on the first client, then one on the second. The first two must share a
  // connection and the third must have its own, although all three go to the same host.
  for (auto* client : {&first, &first, &second}) {
    Collected got;
    auto handler = got.handler();
    ASSERT_TRUE((*client)->exchange(request, handler));
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
  EXPECT_NE(requests[1]["connection"], requests[2]["connection"]);
}

TEST(HttpsClient, BoundedExchangesReadSmallAnswersWholeAndZeroTheirHeaders) {
  auto& fake = HttpsFake::instance();
  const std::string five(5, 'x');
  fake.scenario(json::array(
      {{{"path", "/five"}, {"response", {{"status", 200}, {"body", five}}}},
       {{"path", "/streamed"},
        {"response", {{"status", 200}, {"chunks", {{{"data", "xxx"}}, {{"data", "xxx"}}}}}}},
       {{"path", "/refused"}, {"response", {{"status", 401}, {"body", "no"}}}}}));
  auto client = direct_client();
  // Runs one exchange with a body cap and checks the header wipe on every path, whether the body
  // was read whole, cut off or skipped.
  auto exchange = [&](const char* path, std::size_t cap) {
    HttpsRequest request;
    request.url = std::string("https://api.openai.com") + path;
    request.headers = {"Authorization: Bearer sk-bounded"};
    auto response = bounded_exchange(*client, request, cap);
    // The wipe keeps the string's length and turns each byte into zero, so the expected value is
    // built from the size after the call.
    EXPECT_EQ(request.headers[0], std::string(request.headers[0].size(), '\0'));
    return response;
  };
  // The cap is inclusive: five bytes under a cap of five are a whole answer.
  auto exact = exchange("/five", 5);
  EXPECT_EQ(exact.status, 200);
  EXPECT_TRUE(exact.done);
  EXPECT_FALSE(exact.oversized);
  EXPECT_EQ(exact.body, five);
  // Announced over the cap: stopped at the head.
  auto announced = exchange("/five", 4);
  EXPECT_TRUE(announced.oversized);
  EXPECT_FALSE(announced.done);
  EXPECT_EQ(announced.body, "");
  // Streamed without a length: stopped once the body passes the cap.
  auto streamed = exchange("/streamed", 5);
  EXPECT_TRUE(streamed.oversized);
  // The second piece takes the total from 3 to 6 and passes the cap. How much was kept by then is
  // left open, so only the upper bound is checked.
  EXPECT_LE(streamed.body.size(), 5u);
  EXPECT_EQ(exchange("/streamed", 6).body, "xxxxxx");
  // Another status ends at the head, without a body.
  auto refused = exchange("/refused", 64);
  EXPECT_EQ(refused.status, 401);
  // The two-byte body would have fitted, so the caller must tell this case by its status and not
  // by the oversized flag.
  EXPECT_FALSE(refused.oversized);
  EXPECT_EQ(refused.body, "");
}

TEST(HttpsClient, AddressCheckSparesOnlyTestHosts) {
  auto& fake = HttpsFake::instance();
  fake.scenario(json::array({{{"path", "/ok"}, {"response", {{"status", 200}, {"body", "ok"}}}}}));
  auto client = direct_client();
  HttpsRequest request;
  // Refuses every address, so an exchange that succeeds with it set must have been exempt from the
  // check.
  request.allow_address = [](const IpAddress&) { return false; };
  // This host is on the test connect-to list and reaches the fake whatever the callback says.
  request.url = "https://fake.test/ok";
  Collected got;
  auto handler = got.handler();
  EXPECT_TRUE(client->exchange(request, handler));
  // The same server and port, now by literal address. That host is not on the list, so the
  // callback decides and the exchange is refused.
  request.url = "https://127.0.0.1:" + std::to_string(fake.port()) + "/ok";
  auto refused = client->exchange(request, handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsErrorKind::address_refused);
  // The list lookup ignores case, as host names do.
  EXPECT_TRUE(test_connect_to_host("FAKE.test"));
  EXPECT_FALSE(test_connect_to_host("127.0.0.1"));
}

TEST(HttpsClient, ConnectFailureIsTellable) {
  auto client = direct_client(std::chrono::milliseconds(3000));
  HttpsRequest request;
  // Port 1 on loopback normally has no listener, so the connection is refused at once, well inside
  // the three seconds that would otherwise give a timeout instead.
  request.url = "https://127.0.0.1:1/none";
  Collected got;
  auto handler = got.handler();
  auto failed = client->exchange(request, handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpsErrorKind::connect);
}

TEST(HttpsClient, RefusesProxiesItCannotUse) {
  // In order: a scheme other than http, no host, no URL at all, and a path after the port.
  for (const char* proxy : {"socks5://10.0.0.1:1080", "http://", "not a url", "http://h:1/path"}) {
    HttpsClientOptions options;
    options.proxy = proxy;
    auto client = HttpsClient::build(options);
    ASSERT_FALSE(client) << proxy;
    EXPECT_EQ(client.error(), kTransportUnavailable);
  }
  HttpsClientOptions options;
  // The bracketed form proxy_url produces for IPv6 must be accepted. Building succeeds without a
  // proxy listening at the address.
  options.proxy = "http://[fe80::1]:3128";
  EXPECT_TRUE(HttpsClient::build(options));
}

// Returns whatever the test last stored. The pool and the test share the object, so a new value
// takes effect at the next lookup.
class ScriptedProxies : public ProxySource {
 public:
  std::optional<std::string> https_proxy(std::string_view) override { return value; }
  std::optional<std::string> value;
};

TEST(ModelClientPool, EvictsLeastRecentlyUsedAndResetsOnProxyChange) {
  auto proxies = std::make_shared<ScriptedProxies>();
  ModelClientPool pool(proxies);
  // The test keeps this handle to the end. The first client therefore stays alive, its address
  // cannot be reused, and the pointer comparisons below are sound.
  auto a = pool.client_for("p", "https://a/");
  ASSERT_TRUE(a);
  EXPECT_FALSE((*a)->options().retries);
  EXPECT_EQ((*a)->options().total_timeout.count(), 0);
  // Fills the pool to its four entries: a, b, c, d from front to back.
  for (const char* u : {"https://b/", "https://c/", "https://d/"})
    ASSERT_TRUE(pool.client_for("p", u));
  // The order is now b, c, d, a, so b is next to go.
  auto again = pool.client_for("p", "https://a/");  // a hit moves it to the back
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());
  ASSERT_TRUE(pool.client_for("p", "https://e/"));  // drops b, the oldest
  std::vector<std::string> urls;
  for (const auto& e : pool.entries()) urls.push_back(e.endpoint_url);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://c/", "https://d/", "https://a/", "https://e/"}));
  // A miss in a full pool, so this also evicts c.
  auto other_ref = pool.client_for("q", "https://a/");  // the policy is part of the key
  ASSERT_TRUE(other_ref);
  EXPECT_NE(other_ref->get(), a->get());

  proxies->value = "http://10.0.0.2:8080";
  auto proxied = pool.client_for("p", "https://a/");
  ASSERT_TRUE(proxied);
  EXPECT_NE(proxied->get(), a->get());
  // The changed proxy emptied all four entries before the new client was added.
  EXPECT_EQ(pool.entries().size(), 1u);
  EXPECT_EQ((*proxied)->options().proxy, "http://10.0.0.2:8080");
  EXPECT_EQ((*a)->options().proxy, std::nullopt);  // still usable by its holder

  // The pool clears its entries and records the new proxy before it tries to build. A failed build
  // therefore leaves it empty with this value recorded, and the next lookup under the same proxy
  // simply tries again.
  proxies->value = "socks5://10.0.0.2:1080";
  auto failed = pool.client_for("p", "https://a/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kTransportUnavailable);
  EXPECT_TRUE(pool.entries().empty());
  EXPECT_EQ(pool.proxy(), "socks5://10.0.0.2:1080");
}

TEST(HttpsLoop, StreamsPausesResumesAndAborts) {
  auto& fake = HttpsFake::instance();
  json chunks = json::array();
  for (int i = 0; i < 5; ++i)
    chunks.push_back({{"data", "piece" + std::to_string(i) + ";"}, {"delayMs", 20}});
  fake.scenario(
      json::array({{{"path", "/stream"}, {"response", {{"status", 200}, {"chunks", chunks}}}},
                   {{"path", "/stall"},
                    {"response", {{"status", 200}, {"bodyStallMs", 5000}, {"body", "late"}}}}}));
  auto loop = HttpsLoop::start("ostrel-test");
  ASSERT_TRUE(loop);
  auto client = direct_client();
  // The callbacks below capture these locals by reference and run on the loop, so the test waits
  // on the future before the locals go out of scope.
  std::promise<std::pair<std::string, bool>> finished;
  std::string body;
  bool paused_once = false;
  // Filled in once the transfer has started. The resume timer captures it by reference and so
  // reads the value when it fires, not when it is scheduled.
  HttpsLoop::TransferId id = 0;
  HttpsLoop* raw = loop->get();
  raw->post([&] {
    HttpsRequest request;
    request.url = "https://api.openai.com/stream";
    StreamHandler handler;
    handler.on_body = [&](std::span<const char> bytes) {
      if (!paused_once) {
        paused_once = true;
        raw->at(std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                [&] { raw->resume(id); });
        // The bytes are not appended here because a paused piece is delivered again after the
        // resume. Storing them now as well would double the first piece in the final comparison.
        return StreamVerdict::pause;
      }
      body.append(bytes.data(), bytes.size());
      return StreamVerdict::go;
    };
    handler.on_done = [&](core::Status<HttpsError> result) {
      // Copies the body and the outcome into the promise together. A promise takes only one value,
      // so this callback must run once per transfer.
      finished.set_value({body, result.has_value()});
    };
    auto started = raw->start_transfer(client, request, std::move(handler));
    ASSERT_TRUE(started);
    id = *started;
  });
  auto result = finished.get_future().get();
  EXPECT_TRUE(result.second);
  // Exact equality shows that the pause neither lost, repeated nor reordered a piece.
  EXPECT_EQ(result.first, "piece0;piece1;piece2;piece3;piece4;");

  std::promise<std::size_t> aborted;
  raw->post([&] {
    HttpsRequest request;
    request.url = "https://api.openai.com/stall";
    StreamHandler handler;
    // An aborted transfer must end silently, so any call of this callback fails the test.
    handler.on_done = [](core::Status<HttpsError>) { ADD_FAILURE() << "aborted transfer ended"; };
    auto started = raw->start_transfer(client, request, std::move(handler));
    ASSERT_TRUE(started);
    // The id is captured by value because the outer callback has returned by the time the timer
    // fires. At 100 ms the body is still held back by the 5000 ms stall, so the transfer is cut
    // off while running.
    raw->at(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), [&, t = *started] {
      raw->abort(t);
      // Read straight after the abort, on the loop: the transfer must be gone at once, not at some
      // later turn. Setting the promise last lets the test move on.
      aborted.set_value(raw->transfers());
    });
  });
  EXPECT_EQ(aborted.get_future().get(), 0u);
}

}  // namespace
}  // namespace ostrel::network
