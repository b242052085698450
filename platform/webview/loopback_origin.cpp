#include "platform/webview/loopback_origin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/fd_io.hpp"
#include "platform/core/thread_name.hpp"

namespace ostrel::webview {
namespace {

constexpr int kIdleMs = 60'000;
constexpr std::size_t kStreamChunk = 256 * 1024;
constexpr std::string_view kHostSuffix = ".localhost";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_text(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

core::Status<int> send_all(int fd, std::span<const std::uint8_t> bytes) {
  return core::write_all_with(
      [](int f, const void* data, std::size_t size) { return ::send(f, data, size, MSG_NOSIGNAL); },
      fd, bytes);
}

core::Status<int> send_text(int fd, std::string_view text) {
  return send_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

struct Head {
  std::string method;
  std::string target;
  bool http10 = false;
  Headers headers;
};

// One request head (without its blank line); nullopt when malformed.
std::optional<Head> parse_head(std::string_view text) {
  Head head;
  const auto line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  const auto a = line.find(' ');
  const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
    return std::nullopt;
  head.method = std::string(line.substr(0, a));
  head.target = std::string(line.substr(a + 1, b - a - 1));
  const std::string_view version = line.substr(b + 1);
  if (version == "HTTP/1.0") {
    head.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  if (head.method.empty() || head.target.empty()) return std::nullopt;
  for (char c : head.method)
    if (c < 'A' || c > 'Z') return std::nullopt;
  std::string_view rest = line_end == std::string_view::npos ? "" : text.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = field.find(':');
    // No folded lines, no empty names, no white space before the colon.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
        field.front() == '\t' || field[colon - 1] == ' ' || field[colon - 1] == '\t')
      return std::nullopt;
    head.headers.emplace_back(std::string(field.substr(0, colon)),
                              std::string(trim(field.substr(colon + 1))));
  }
  return head;
}

}  // namespace

struct LoopbackOrigin::Impl {
  // A connection waits for a request (no complete head read yet) or serves
  // one. Only a waiting connection may be ended to make room: the first to
  // move it on (its own thread to serving, the acceptor to evicted) wins.
  enum class State { waiting, serving, evicted };
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<State> state{State::waiting};
    // When it last began to wait, in acceptor order: the oldest goes first.
    std::atomic<std::uint64_t> waiting_since{0};
  };

  std::string label;
  std::vector<LoopbackRoute> routes;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mutex;  // guards connections and stopping
  std::list<std::unique_ptr<Connection>> connections;
  bool stopping = false;
  std::array<std::atomic<std::uint64_t>, 600> answers{};
  std::atomic<std::uint64_t> wait_clock{0};

  void count(int status) {
    if (status >= 0 && status < static_cast<int>(answers.size())) ++answers[status];
  }

  void accept_loop();
  void serve_connection(Connection& c);
  // Reads one request; false when the connection is to be closed.
  bool serve_one(Connection& c, std::string& pending);
  // Ends the connection that has waited longest for a request; false when
  // every connection is serving one. Called with the mutex held.
  bool evict_waiting();
  bool refuse(int fd, int status, bool close);
  bool respond(int fd, const Head& head, SchemeResponse response, bool close);
  const LoopbackRoute* route_for(std::string_view authority) const;
};

const LoopbackRoute* LoopbackOrigin::Impl::route_for(std::string_view authority) const {
  std::string host = lower(authority);
  if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    if (host.substr(colon + 1) != "80") return nullptr;
    host.resize(colon);
  }
  if (!host.ends_with(kHostSuffix)) return nullptr;
  const std::string_view name = std::string_view(host).substr(0, host.size() - kHostSuffix.size());
  for (const auto& route : routes)
    if (route.scheme == name) return &route;
  return nullptr;
}

bool LoopbackOrigin::Impl::refuse(int fd, int status, bool close) {
  SchemeResponse response;
  response.status = status;
  response.headers = {{"Cache-Control", "no-store"}};
  response.body = Bytes{};
  return respond(fd, Head{"GET", "/", false, {}}, std::move(response), close);
}

bool LoopbackOrigin::Impl::respond(int fd, const Head& head, SchemeResponse response, bool close) {
  count(response.status);
  const bool head_only = head.method == "HEAD";
  std::optional<std::uint64_t> length;
  if (auto* bytes = std::get_if<Bytes>(&response.body)) length = bytes->size();
  if (auto* stream = std::get_if<StreamBody>(&response.body)) length = stream->length;
  if (head_only) {
    if (auto declared = find_header(response.headers, "Content-Length"))
      length = decimal(*declared);
  }
  if (!length && !head_only) close = true;

  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(reason(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (same_text(name, "Content-Length") || same_text(name, "Connection") ||
        same_text(name, "Transfer-Encoding") || same_text(name, "Keep-Alive"))
      continue;
    text += name + ": " + value + "\r\n";
  }
  if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  if (!send_text(fd, text)) return false;
  if (head_only) return !close;

  if (auto* bytes = std::get_if<Bytes>(&response.body)) {
    if (!send_all(fd, *bytes)) return false;
    return !close;
  }
  auto& stream = std::get<StreamBody>(response.body);
  if (!stream.read) return !close && length.value_or(0) == 0;
  Bytes chunk(kStreamChunk);
  std::uint64_t sent = 0;
  for (;;) {
    auto got = stream.read(chunk);
    // A body that fails half way cannot be answered any more: the
    // connection ends, so the reader sees a short body, never a wrong one.
    if (!got) return false;
    if (*got == 0) break;
    if (!send_all(fd, std::span(chunk).first(*got))) return false;
    sent += *got;
  }
  if (length && sent != *length) return false;
  return !close;
}

bool LoopbackOrigin::Impl::serve_one(Connection& c, std::string& pending) {
  const int fd = c.fd;
  c.waiting_since = ++wait_clock;
  State expected = State::serving;
  // Back to waiting after an answer; an eviction may already have come.
  if (!c.state.compare_exchange_strong(expected, State::waiting) && expected == State::evicted)
    return false;
  std::size_t head_end = pending.find("\r\n\r\n");
  char buffer[4096];
  while (head_end == std::string::npos) {
    if (pending.size() > kLoopbackHeadLimit) return refuse(fd, 431, true);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    head_end = pending.find("\r\n\r\n");
  }
  // From here the connection serves and is no longer ended to make room.
  expected = State::waiting;
  if (!c.state.compare_exchange_strong(expected, State::serving)) return false;
  if (head_end > kLoopbackHeadLimit) return refuse(fd, 431, true);
  auto head = parse_head(std::string_view(pending).substr(0, head_end));
  pending.erase(0, head_end + 4);
  if (!head) return refuse(fd, 400, true);

  bool close = head->http10;
  if (auto connection = find_header(head->headers, "Connection")) {
    if (same_text(*connection, "close")) close = true;
    if (head->http10 && same_text(*connection, "keep-alive")) close = false;
  }
  if (find_header(head->headers, "Transfer-Encoding")) return refuse(fd, 501, true);
  std::uint64_t body_length = 0;
  if (auto declared = find_header(head->headers, "Content-Length")) {
    auto parsed = decimal(*declared);
    if (!parsed) return refuse(fd, 400, true);
    if (*parsed > kLoopbackBodyLimit) return refuse(fd, 413, true);
    body_length = *parsed;
  }
  while (pending.size() < body_length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  Bytes body(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(body_length));
  pending.erase(0, body_length);

  // A tunnel would reach beyond this origin.
  if (head->method == "CONNECT") return refuse(fd, 405, true);
  std::string_view authority;
  std::string path;
  const std::string& target = head->target;
  if (target.size() > 7 && same_text(std::string_view(target).substr(0, 7), "http://")) {
    const std::string_view rest = std::string_view(target).substr(7);
    const auto slash = rest.find_first_of("/?#");
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!path.starts_with("/")) path = "/" + path;
  } else if (target.starts_with("/")) {
    auto host = find_header(head->headers, "Host");
    if (!host) return refuse(fd, 400, true);
    authority = *host;
    path = target;
  } else {
    // Anything else would be forwarded by a real proxy; this one answers for
    // its own hosts only.
    return refuse(fd, 502, true);
  }
  const LoopbackRoute* route = route_for(authority);
  if (!route) return refuse(fd, 502, true);

  SchemeRequest request;
  request.method = head->method;
  request.uri = "http://" + lower(authority) + path;
  request.headers = std::move(head->headers);
  request.body = std::move(body);
  request.webview_label = label;
  auto answer = std::make_shared<std::promise<SchemeResponse>>();
  auto future = answer->get_future();
  try {
    route->handler(std::move(request), SchemeResponder([answer](SchemeResponse r) {
                     answer->set_value(std::move(r));
                   }));
  } catch (...) {
    return refuse(fd, 500, true);
  }
  return respond(fd, *head, future.get(), close);
}

void LoopbackOrigin::Impl::serve_connection(Connection& c) {
  core::set_current_thread_name("ostrel-loopconn");
  std::string pending;
  while (serve_one(c, pending)) {
  }
  // The peer sees the end now; the descriptor itself is closed when the
  // thread is joined, so stop never shuts down a reused number.
  ::shutdown(c.fd, SHUT_RDWR);
}

bool LoopbackOrigin::Impl::evict_waiting() {
  Connection* oldest = nullptr;
  for (const auto& c : connections) {
    if (c->done || c->state != State::waiting) continue;
    if (!oldest || c->waiting_since < oldest->waiting_since) oldest = c.get();
  }
  if (!oldest) return false;
  State expected = State::waiting;
  if (!oldest->state.compare_exchange_strong(expected, State::evicted)) return false;
  // Its poll or read returns now; the thread ends and is joined later.
  ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

void LoopbackOrigin::Impl::accept_loop() {
  core::set_current_thread_name("ostrel-loopback");
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[1].revents & POLLIN)) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex);
    connections.remove_if([](const std::unique_ptr<Connection>& c) {
      if (!c->done) return false;
      c->thread.join();
      ::close(c->fd);
      return true;
    });
    if (stopping) {
      ::close(fd);
      continue;
    }
    // At the limit, a connection that only waits for a request makes room:
    // idle clients can never keep the player's requests out. Ended
    // connections still count until their threads are joined, which bounds
    // the threads alive at twice the limit.
    const auto live = std::count_if(connections.begin(), connections.end(),
                                    [](const std::unique_ptr<Connection>& c) {
                                      return !c->done && c->state != State::evicted;
                                    });
    if (static_cast<std::size_t>(live) >= kLoopbackConnectionLimit && !evict_waiting()) {
      ::close(fd);
      continue;
    }
    if (connections.size() >= 2 * kLoopbackConnectionLimit) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    Connection* c = connection.get();
    c->fd = fd;
    try {
      c->thread = std::thread([this, c] {
        serve_connection(*c);
        c->done = true;
      });
    } catch (...) {
      ::close(fd);
      continue;
    }
    connections.push_back(std::move(connection));
  }
}

LoopbackOrigin::LoopbackOrigin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackOrigin::~LoopbackOrigin() { stop(); }

core::Result<std::shared_ptr<LoopbackOrigin>> LoopbackOrigin::start(
    std::string webview_label, std::vector<LoopbackRoute> routes) {
  auto impl = std::make_unique<Impl>();
  impl->label = std::move(webview_label);
  impl->routes = std::move(routes);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail("loopback origin: no socket");
  impl->listen_fd = fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return core::fail("loopback origin: cannot listen on 127.0.0.1");
  }
  impl->port = ntohs(address.sin_port);
  Impl* raw = impl.get();
  try {
    raw->acceptor = std::thread([raw] { raw->accept_loop(); });
  } catch (...) {
    ::close(fd);
    ::close(raw->wake[0]);
    ::close(raw->wake[1]);
    return core::fail("loopback origin: no thread");
  }
  return std::shared_ptr<LoopbackOrigin>(new LoopbackOrigin(std::move(impl)));
}

std::uint16_t LoopbackOrigin::port() const { return impl_->port; }

std::string LoopbackOrigin::proxy_uri() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint64_t LoopbackOrigin::answered(int status) const {
  if (status < 0 || status >= static_cast<int>(impl_->answers.size())) return 0;
  return impl_->answers[status];
}

std::vector<std::pair<int, std::uint64_t>> LoopbackOrigin::answers() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (std::size_t status = 0; status < impl_->answers.size(); ++status)
    if (const std::uint64_t n = impl_->answers[status])
      out.emplace_back(static_cast<int>(status), n);
  return out;
}

void LoopbackOrigin::stop() {
  if (!impl_ || !impl_->acceptor.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  const char byte = 1;
  while (::write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  impl_->acceptor.join();
  std::list<std::unique_ptr<Impl::Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Ends every read and write in progress; the threads then return.
  for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : connections) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

}  // namespace ostrel::webview
