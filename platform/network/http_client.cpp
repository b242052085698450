/*
 * Runs one transfer on an easy handle inside its own multi handle, so the calling thread keeps
 * control between steps and can ask keep_going. The curl callbacks share an Exchange with
 * perform(): they fill in the response and note why they stopped a transfer, and error_for() later
 * turns those notes into the error. Host lookup is separate: resolve_host() leaves the blocking
 * call to another thread and polls a shared state for its answer.
 */
#include "platform/network/http_client.hpp"
#include "platform/network/curl_address.hpp"
#include "platform/network/trust_store.hpp"

#include "platform/core/thread_owner.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::network {
namespace {

// The longest pause between two keep_going checks in both waiting loops; socket activity or a
// finished lookup can end it sooner.
constexpr int kPollMillis = 25;

// State of one perform() call, living on its stack and handed to the callbacks by pointer. The
// flags are needed because curl reports the same write error whether on_body() stopped for the cap
// or for a cancellation.
struct Exchange {
  const HttpRequest* request;
  HttpResponse response;
  bool too_large = false;
  bool address_refused = false;
  std::optional<std::string> cancelled;
};

// curl_global_init must run before other curl calls; call_once makes concurrent first callers wait
// for it.
std::once_flag g_curl_init;

// Hands the shared, already parsed trust anchors to the handshake in place
// of the bundle curl would otherwise parse again for every exchange.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
  // The set1 form takes its own reference, so the SSL context and the caller each release their
  // share independently.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::string curl_default(CURL* h, CURLINFO what) {
  char* value = nullptr;
  // An unknown or unset value becomes an empty string; a found one is copied, because curl owns
  // the memory.
  if (curl_easy_getinfo(h, what, &value) != CURLE_OK || !value) return {};
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Redirect responses also begin with a status line, so only the headers of the last response
  // remain.
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();  // a new response (after 100 Continue)
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers lands here. It must still be reported as consumed, since
  // any other count makes curl abort the transfer.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // The cast matters: tolower is undefined for negative char values.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->response.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x->request->keep_going) {
    if (auto k = x->request->keep_going(); !k) {
      x->cancelled = k.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  const auto cap = x->request->max_body_bytes;
  // A chunk that would pass the cap is dropped whole. With a cap of 100 and 90 bytes stored, 10
  // more are accepted and 11 end the transfer.
  if (cap && x->response.body.size() + n > cap) {
    x->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->response.body.insert(x->response.body.end(), data, data + n);
  return n;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(user);
  const auto ip = curl_socket_address(*address);
  // An address that cannot be expressed as IPv4 or IPv6 is refused even when the request sets no
  // allow_address check.
  if (!ip) {
    x->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  if (x->request->allow_address && !x->request->allow_address(*ip)) {
    x->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from leaking into programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The order matters: the callbacks' own reasons come before curl's code, which would show only a
// generic write or connect failure. curl may try another address after a refusal, so the refusal
// flag counts only if the whole transfer fails.
HttpError error_for(CURLcode code, const Exchange& x, const char* detail) {
  if (x.cancelled) return {HttpErrorKind::Cancelled, *x.cancelled};
  if (x.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return {HttpErrorKind::TooLarge, "content_too_large"};
  if (x.address_refused) return {HttpErrorKind::AddressRefused, "address refused"};
  if (code == CURLE_OPERATION_TIMEDOUT) return {HttpErrorKind::Timeout, detail};
  return {HttpErrorKind::Unavailable, *detail ? detail : curl_easy_strerror(code)};
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

core::Result<HttpResponse, HttpError> perform(const HttpRequest& request) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Exchange x{&request, {}, false, false, std::nullopt};
  // Asked once before any handle exists, so a request that is already cancelled opens no
  // connection.
  if (request.keep_going)
    if (auto k = request.keep_going(); !k)
      return core::fail(HttpError{HttpErrorKind::Cancelled, k.error()});

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi)
    return core::fail(HttpError{HttpErrorKind::Unavailable, "client unavailable"});
  CURL* h = easy.get();
  // Zero-filled, so error_for() sees an empty text and falls back to curl's general message when
  // curl wrote nothing.
  char detail[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* pins = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  for (const auto& pin : request.resolve) pins = curl_slist_append(pins, pin.c_str());
  curl_slist* connect_to = nullptr;
  for (const auto& entry : request.connect_to)
    connect_to = curl_slist_append(connect_to, entry.c_str());
  // curl does not copy these lists, so their owners must live until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own_connect_to(connect_to,
                                                                             curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own_headers(headers,
                                                                          curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own_pins(pins, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Stops curl from using signals for time-outs, which would not work reliably with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                   request.method == "GET" ? nullptr : request.method.c_str());
  // An empty POST also sets the fields, so that curl sends a body of length 0.
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    // The explicit size lets the body contain zero bytes; curl reads it in place, so the request
    // must stay unchanged during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (!request.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  // Redirect targets have their own protocol list in curl, so the restriction has to be set twice.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  if (request.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Lets curl give up as soon as the announced length is too large; on_body() covers responses
  // that announce none.
  if (request.max_body_bytes)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  const std::string bundle =
      request.ca_file.empty() ? curl_default(h, CURLINFO_CAINFO) : request.ca_file;
  TrustStore trust = shared_trust_store(bundle, curl_default(h, CURLINFO_CAPATH));
  if (trust) {
    // Clearing both paths keeps curl from loading its own bundle beside the shared store. The
    // local trust handle stays alive until the function returns, as the callback needs its
    // pointer.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.get());
  } else if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // No transfer result exists when the multi handle itself fails, so a general failure code
      // stands in for it.
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // Leaves before asking keep_going, so a transfer that has just finished is not reported as
    // cancelled.
    if (done) break;
    if (request.keep_going) {
      if (auto k = request.keep_going(); !k) {
        x.cancelled = k.error();
        curl_multi_remove_handle(multi.get(), h);
        return core::fail(HttpError{HttpErrorKind::Cancelled, *x.cancelled});
      }
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  // The easy handle has to leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi.get(), h);
  if (result != CURLE_OK) return core::fail(error_for(result, x, detail));
  // An HTTP status such as 404 is still a successful exchange here; judging it is left to the
  // caller.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.response.status);
  return std::move(x.response);
}

core::Result<std::vector<IpAddress>> resolve_host(
    const std::string& host, std::chrono::milliseconds timeout,
    const std::function<core::Status<>()>& keep_going) {
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    std::vector<IpAddress> addresses;
  };
  // Shared ownership lets the lookup thread write its answer even after the caller has given up
  // and returned.
  auto state = std::make_shared<State>();
  // getaddrinfo cannot be interrupted: it runs on a thread of the process's
  // owner, owns a share of the state, and is not waited for past the
  // time-out or a cancellation (the owner joins it once it ends).
  const bool started = core::ThreadOwner::process().start([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<IpAddress> out;
    for (addrinfo* a = list; rc == 0 && a; a = a->ai_next) {
      IpAddress ip;
      if (a->ai_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      } else if (a->ai_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      bool seen = false;
      // Keeps the first of equal addresses and so the resolver's order: A, B, A becomes A, B.
      for (const auto& o : out) seen = seen || (o.v6 == ip.v6 && o.bytes == ip.bytes);
      if (!seen) out.push_back(ip);
    }
    if (list) ::freeaddrinfo(list);
    std::lock_guard lock(state->mutex);
    state->rc = rc;
    state->addresses = std::move(out);
    state->done = true;
    state->done_cv.notify_all();
  });
  if (!started) return core::fail("dns_failure");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state->mutex);
  while (!state->done) {
    // Reached only while no answer is there, so a finished lookup is returned even if the deadline
    // has passed.
    if (std::chrono::steady_clock::now() >= deadline) return core::fail("dns_failure");
    // keep_going runs without the lock, so a slow check cannot block the lookup thread from
    // storing its answer. A notification sent meanwhile is missed, but the limited wait below ends
    // after 25 ms and the loop sees the flag.
    lock.unlock();
    if (keep_going)
      if (auto k = keep_going(); !k) return core::fail(k.error());
    lock.lock();
    state->done_cv.wait_for(lock, std::chrono::milliseconds(kPollMillis));
  }
  // A lookup that succeeds without any IPv4 or IPv6 address counts as a failure, so a returned
  // list is never empty.
  if (state->rc != 0 || state->addresses.empty()) return core::fail("dns_failure");
  return state->addresses;
}

}  // namespace ostrel::network
