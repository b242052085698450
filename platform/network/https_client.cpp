/*
 * Turns an HTTPS request into a configured libcurl easy handle, runs it and reports the outcome.
 * prepare checks the request, moves it into a heap-allocated Transfer and registers the curl
 * callbacks, which find their state through that Transfer's address. While curl runs, on_header
 * assembles the head, on_body hands bytes to the caller and on_read feeds the request body. If
 * curl fails, classify combines its code with the flags the callbacks left in the Transfer.
 * Connections, DNS results and TLS sessions sit in the client's Shared, and each Transfer holds a
 * handle on its client so that cache outlives it.
 */
#include "platform/network/https_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/core/text.hpp"
#include "platform/network/curl_address.hpp"
#include "platform/network/https_transfer.hpp"
#include "platform/network/system_proxy.hpp"

namespace ostrel::network {
namespace {

// The trust store the test CA is added to.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

struct TestSettings {
  curl_slist* connect_to = nullptr;
  std::set<std::string, std::less<>> hosts;
  std::string ca_file;
};

// The first call parses the environment, and threads arriving meanwhile wait for it. The curl list
// is never freed, because handles keep a pointer to it instead of a copy.
const TestSettings& test_settings() {
  static const TestSettings settings = [] {
    TestSettings s;
    if (const char* list = std::getenv(kTestConnectToVariable); list != nullptr) {
      std::string_view rest(list);
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto colon = entry.find(':');
        // Drops the pieces left by doubled commas, pieces without a colon and pieces that start
        // with one. curl takes an empty host in this form as a match for any host, so such an
        // entry would redirect every connection.
        if (entry.empty() || colon == std::string::npos || colon == 0) continue;
        s.hosts.insert(entry.substr(0, colon));
        s.connect_to = curl_slist_append(s.connect_to, entry.c_str());
      }
    }
    if (const char* ca = std::getenv(kTestCaFileVariable); ca != nullptr) s.ca_file = ca;
    return s;
  }();
  return settings;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an https URL, or none when the URL is not one.
std::optional<std::string> https_host(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || lower(url.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  // The path, query and fragment go first, so an '@' or ':' inside them is not taken for user info
  // or a port. "me@HOST:8443/a@b" becomes "me@HOST:8443", then "HOST:8443", then "HOST", and is
  // returned as "host".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it is read from between its brackets before the port
  // cut below: "[::1]:443" gives "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return lower(rest.substr(1, close - 1));
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return lower(rest);
}

bool valid_proxy(const std::string& proxy) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, proxy.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  ok = ok && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       std::string_view(scheme) == "http" &&
       curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK &&
       curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK && std::string_view(path) == "/";
  // The chain above stops at its first failure, so some of these may still be null, which
  // curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(url);
  return ok;
}

// curl names the kind of data it is about to touch, and that value indexes the lock array, so DNS
// lookups do not wait for the connection cache. The access mode is ignored: a shared request takes
// the lock exclusively, which lets the unlock callback work without knowing the mode.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpsClient::Shared*>(user)->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpsClient::Shared*>(user)->locks[data].unlock();
}

// curl calls this once per header line, line end included. Returning n accepts the line, and any
// other count makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  const size_t n = size * count;
  if (t->head_done) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a fresh head, so headers of an earlier interim answer do not leak
    // into the final one.
    t->head = HttpsHead{};
    return n;
  }
  // The blank line closes a head. An interim status leaves head_done unset, so the next status
  // line is still parsed; a final one is shown to the caller here, before any body byte.
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // an interim answer
    t->head.status = status;
    t->head_done = true;
    if (t->on_head && !t->on_head(t->head)) {
      // curl will report this abort as a plain write error; the flag lets classify tell it from a
      // real failure.
      t->stopped = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "content-length") {
    std::uint64_t length = 0;
    bool digits = !value.empty();
    for (char c : value) {
      // The bound keeps length * 10 + 9 within 64 bits. Once length exceeds 1844674407370955160, a
      // further digit rejects the value; content_length then stays unset, but the raw header is
      // still stored below.
      if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) t->head.content_length = length;
  }
  t->head.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  const size_t n = size * count;
  if (!t->on_body) return n;
  switch (t->on_body(std::span<const char>(data, n))) {
    case detail::BodyVerdict::go: return n;
    // curl keeps these bytes and delivers them again once the transfer is unpaused, so the handler
    // must not have consumed them.
    case detail::BodyVerdict::pause: return CURL_WRITEFUNC_PAUSE;
    case detail::BodyVerdict::stop: break;
  }
  t->stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

// Copies the next piece of the body, with t->sent as the read position. When sent reaches the body
// size, n is 0, which tells curl the upload is complete.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  const std::string& body = t->request.body;
  size_t n = std::min(size * count, body.size() - t->sent);
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(t->sent), n, buffer);
  t->sent += n;
  return n;
}

// curl rewinds the body to send it again (a reused connection found dead);
// with retries off a body that has gone out once is never sent again.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<detail::Transfer*>(user);
  // Only a rewind to the very start is supported. If nothing has been read yet, it is granted even
  // with retries off, since no byte can go out twice.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (t->sent > 0 && !t->client->options().retries) return CURL_SEEKFUNC_CANTSEEK;
  t->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Runs after name resolution and before the connection, so the caller's check sees the actual
// address curl is about to use, not the host name. An address that cannot be converted counts as
// refused.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<detail::Transfer*>(user);
  if (t->request.allow_address && !t->exempt) {
    const auto ip = curl_socket_address(*address);
    if (!ip || !t->request.allow_address(*ip)) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec is set at creation, leaving no moment in which a process started by another
  // thread could inherit the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A CR or LF would end the header line and start another one in the request, and a NUL would cut
// the line short when prepare passes it as a C string.
bool header_safe(std::string_view line) {
  return line.find_first_of("\r\n") == std::string_view::npos &&
         line.find('\0') == std::string_view::npos;
}

}  // namespace

namespace detail {

// Reached from the Shared constructor, prepare and the loop's start, so whichever comes first
// initialises curl and concurrent callers wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The easy handle goes first because it refers to the header list and to the client's share. The
// client member is released after this body, so the share is still alive here. A handle added to a
// multi handle must have been removed from it beforehand.
Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (headers != nullptr) curl_slist_free_all(headers);
}

// Returns a Transfer ready to be driven by curl_easy_perform or a multi handle; nothing has been
// sent yet. Its address is given to curl below, so the unique_ptr may be moved but the object must
// stay where it is.
core::Result<std::unique_ptr<Transfer>, HttpsError> prepare(
    HttpsClientHandle client, HttpsRequest request, std::function<bool(const HttpsHead&)> head,
    std::function<BodyVerdict(std::span<const char>)> body) {
  global_init();
  auto host = https_host(request.url);
  if (!host) return core::fail(HttpsError{HttpsErrorKind::refused, false, "not an https URL"});
  for (const auto& line : request.headers) {
    if (!header_safe(line)) {
      return core::fail(HttpsError{HttpsErrorKind::refused, false, "header not sendable"});
    }
  }
  auto timeout = request.timeout.value_or(client->options().total_timeout);
  // curl reads a time-out of 0 as no limit, so a request whose time has run out must fail here.
  // The client's own 0 does pass through, and there it means no limit.
  if (request.timeout && request.timeout->count() <= 0) {
    return core::fail(HttpsError{HttpsErrorKind::timeout, false, "time ran out before sending"});
  }
  auto t = std::make_unique<Transfer>();
  t->client = std::move(client);
  t->request = std::move(request);
  t->on_head = std::move(head);
  t->on_body = std::move(body);
  const auto& tests = test_settings();
  t->exempt = tests.hosts.contains(*host);
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    return core::fail(HttpsError{HttpsErrorKind::connect, false, "client unavailable"});
  }
  // Removes the two headers curl would add on its own.
  t->headers = curl_slist_append(t->headers, "Accept:");
  t->headers = curl_slist_append(t->headers, "Expect:");
  for (const auto& line : t->request.headers)
    t->headers = curl_slist_append(t->headers, line.c_str());

  CURL* h = t->easy;
  const auto& options = t->client->options();
  curl_easy_setopt(h, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
  // Keeps curl from using signals for time-outs, which is not workable with transfers on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, t->client->shared().share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (options.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Without this the proxy's reply to CONNECT would reach on_header, which would take its status
    // for the final head.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpsConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
  if (tests.connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, tests.connect_to);
  if (!tests.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tests.ca_file.c_str());
    // The CA file replaces curl's default bundle, so the system directory is named as well to keep
    // the usual roots.
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCaPath);
  }
  const std::string& method = t->request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Any method but GET is set up as a POST with its body read through on_read, and its name is
    // replaced below if needed. The explicit size, 0 included, lets curl announce a length instead
    // of sending chunks.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, t.get());
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, t.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get());
  // Lets HttpsLoop get from a finished easy handle back to its Transfer.
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  return t;
}

// The order matters: a stop or a refused address surfaces in curl as a generic error, so the flags
// set by the callbacks are consulted before the code.
HttpsError classify(const Transfer& t, CURLcode code) {
  std::string message = t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(code);
  if (t.stopped) return {HttpsErrorKind::stopped, t.head_done, "stopped"};
  if (t.address_refused) return {HttpsErrorKind::address_refused, false, "address refused"};
  if (code == CURLE_OPERATION_TIMEDOUT) return {HttpsErrorKind::timeout, t.head_done, message};
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    return {HttpsErrorKind::refused, false, message};
  }
  curl_off_t connected = 0;
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &connected);
  // No head, no completed TLS handshake and no body byte handed over together count as never
  // connected. Any one of them points to a failure on an established connection.
  if (!t.head_done && connected == 0 && t.sent == 0) {
    return {HttpsErrorKind::connect, false, message};
  }
  return {HttpsErrorKind::transfer, t.head_done, message};
}

}  // namespace detail

// A failed curl_share_init leaves share null, which build checks. The object's address is
// registered for the lock callbacks, so it must not move afterwards.
HttpsClient::Shared::Shared() {
  detail::global_init();
  share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpsClient::Shared::~Shared() {
  if (share != nullptr) curl_share_cleanup(share);
}

// Compares exactly, so the name must be given in lower case. With duplicates the first to arrive
// wins.
std::optional<std::string> HttpsHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

HttpsClient::HttpsClient(HttpsClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

// Defined here because the header only declares Shared, and destroying the unique_ptr needs the
// full type.
HttpsClient::~HttpsClient() = default;

core::Result<std::shared_ptr<HttpsClient>> HttpsClient::build(HttpsClientOptions options) {
  if (options.proxy && !valid_proxy(*options.proxy)) {
    return core::fail(std::string(kTransportUnavailable));
  }
  auto shared = std::make_unique<Shared>();
  if (shared->share == nullptr) return core::fail(std::string(kTransportUnavailable));
  // The constructor is private, which rules out make_shared. Shared ownership is required, as
  // exchange calls shared_from_this.
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(options), std::move(shared)));
}

// Success means the exchange completed, whatever the HTTP status was. The body handler has no
// pause here, since this thread is busy inside curl and could not resume it.
core::Status<HttpsError> HttpsClient::exchange(const HttpsRequest& request, HttpsHandler& handler) {
  auto body = [&handler](std::span<const char> bytes) {
    if (!handler.on_body) return detail::BodyVerdict::go;
    return handler.on_body(bytes) ? detail::BodyVerdict::go : detail::BodyVerdict::stop;
  };
  auto transfer = detail::prepare(shared_from_this(), request, handler.on_head, body);
  if (!transfer) return core::fail(transfer.error());
  CURLcode code = curl_easy_perform((*transfer)->easy);
  if (code != CURLE_OK) return core::fail(detail::classify(**transfer, code));
  return {};
}

// Both handlers end the exchange by returning false, so a non-2xx or oversized answer also leaves
// `done` failed with kind stopped. Callers need to look at status and oversized before treating it
// as a network failure.
BoundedResponse bounded_exchange(HttpsClient& client, HttpsRequest& request, std::size_t max_body) {
  BoundedResponse response;
  HttpsHandler handler;
  handler.on_head = [&](const HttpsHead& head) {
    response.status = head.status;
    if (head.status < 200 || head.status > 299) return false;
    if (head.content_length && *head.content_length > max_body) {
      response.oversized = true;
      return false;
    }
    return true;
  };
  handler.on_body = [&](std::span<const char> bytes) {
    // Checked before appending, so the body stays within the cap. With a cap of 10, pieces of 6
    // and 5 bytes leave 6 bytes and set oversized.
    if (response.body.size() + bytes.size() > max_body) {
      response.oversized = true;
      return false;
    }
    response.body.append(bytes.data(), bytes.size());
    return true;
  };
  response.done = client.exchange(request, handler);
  // The strings keep their length but now hold zero bytes, so sending this request again needs new
  // header lines: prepare refuses a NUL.
  for (auto& line : request.headers) explicit_bzero(line.data(), line.size());
  return response;
}

// An unusable proxy setting makes this fail instead of falling back to a direct connection. Each
// call starts with an empty connection cache.
core::Result<HttpsClientHandle> fixed_https_client(ProxySource& proxies, std::string_view url,
                                                   std::chrono::milliseconds timeout) {
  HttpsClientOptions options;
  options.proxy = proxies.https_proxy(url);
  options.total_timeout = timeout;
  return HttpsClient::build(std::move(options));
}

bool test_connect_to_host(std::string_view host) {
  return test_settings().hosts.contains(lower(host));
}

// The colon after the port is part of the prefix, so port 44 does not match an entry for 443. The
// first matching entry wins, and its original spelling is returned.
std::optional<std::string> test_connect_to_entry(std::string_view host, std::uint16_t port) {
  const std::string prefix = lower(host) + ":" + std::to_string(port) + ":";
  for (const curl_slist* entry = test_settings().connect_to; entry; entry = entry->next) {
    const std::string text = entry->data;
    if (lower(text.substr(0, prefix.size())) == prefix) return text;
  }
  return std::nullopt;
}

// Reads the environment anew on each call, unlike the transfers, which use the value captured by
// test_settings.
std::string test_ca_file() {
  const char* file = std::getenv(kTestCaFileVariable);
  return file != nullptr ? std::string(file) : std::string();
}

}  // namespace ostrel::network
