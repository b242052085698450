#pragma once
// Shared pieces of the feed area's tests: nginx on a loopback port serving
// a plain feed (static, so ETag and Last-Modified give 304s), a hostile
// feed, a 429 with a long Retry-After and an access log of statuses; a
// listener that accepts connections and never answers (a feed that times
// out); and sqlite3 on the program's feed store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contexts/feed/tests/nginx_rig.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::feeds::testing {

using feed::testing::free_port;
using feed::testing::TempDir;

inline constexpr int kRetryAfterSeconds = 7200;

inline std::string rss(const std::string& title, const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>" + title +
         "</title><link>https://example.org/</link><description>d</description>" + items +
         "</channel></rss>";
}

inline std::string item(const std::string& guid, const std::string& title, const std::string& link,
                        const std::string& description) {
  return "<item><guid>" + guid + "</guid><title>" + title + "</title><link>" + link +
         "</link><pubDate>Mon, 14 Dec 2026 08:00:00 GMT</pubDate><description>" + description +
         "</description></item>";
}

// What a hostile feed sends: markup that would run script if it reached a
// page as HTML, and a javascript: link.
inline std::string hostile_description() {
  return "<![CDATA[<p>Hello <b>reader</b></p><script>document.documentElement.dataset.pwned='1'"
         "</script><img src=x onerror=\"document.documentElement.dataset.pwned='2'\">"
         "<iframe src=\"javascript:parent.document.documentElement.dataset.pwned='3'\"></iframe>"
         "]]>";
}

class FeedServer {
 public:
  FeedServer() : port(free_port()) {
    const auto root = dir.path() / "www";
    std::filesystem::create_directories(root);
    std::ofstream(root / "news.xml")
        << rss("Morning News", item("n-1", "First light", "https://example.org/1",
                                    "The sun rose over the harbour at six.") +
                                   item("n-2", "Second tide", "https://example.org/2",
                                        "Boats returned before noon."));
    std::ofstream(root / "hostile.xml") << rss(
        "Hostile", item("h-1", "Innocent title", "javascript:alert(1)", hostile_description()));
    const std::string d = dir.path().string();
    std::string listen = "  listen 127.0.0.1:" + std::to_string(port) + ";\n";
    std::string user;
    // Inside the resolver rig the same server answers on the rig's public
    // address, which dnsmasq gives out for the rig's names.
    if (const char* rig = std::getenv("OSTREL_DNS_RIG_PUBLIC")) {
      rig_address = rig;
      listen += "  listen " + rig_address + ":80;\n";
      // Root of a namespace with one mapped id: the worker keeps it.
      user = "user root root; ";
    }
    const std::string conf =
        user + "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
        "/error.log;\nevents {}\nhttp {\n log_format statuses '$host $request_uri $status';\n"
        " access_log " +
        d + "/access.log statuses;\n client_body_temp_path " + d + "; proxy_temp_path " + d +
        "; fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d +
        ";\n types { application/rss+xml xml; text/html html; image/png png; }\n server {\n" +
        listen + "  root " + root.string() + ";\n  location = /limited { add_header Retry-After " +
        std::to_string(kRetryAfterSeconds) + " always; return 429; }\n }\n}\n";
    std::ofstream(dir.path() / "nginx.conf") << conf;
    pid = ::fork();
    if (pid == 0) {
      const std::string c = (dir.path() / "nginx.conf").string(), prefix = d + "/";
      ::execl("/usr/sbin/nginx", "nginx", "-c", c.c_str(), "-p", prefix.c_str(), "-e",
              (dir.path() / "error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Only an nginx that never starts takes a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listening() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FeedServer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  }
  // "host uri status" lines of the requests served so far.
  std::vector<std::string> log() const {
    std::ifstream in(dir.path() / "access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // nginx logs a request only after its answer has gone out, so a client
  // can be done before the line is written: wait for it, bounded.
  bool logged(std::size_t lines) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().size() < lines && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log().size() >= lines;
  }
  // How often `line` was logged, once it was at least once (bounded, as
  // `logged`): for a request the client has already had its answer to.
  std::size_t served(const std::string& line) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(line) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return count(line);
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : log()) n += l == line;
    return n;
  }
  std::filesystem::path www() const { return dir.path() / "www"; }

  TempDir dir;
  int port;
  std::string rig_address;
  pid_t pid = -1;
};

// Accepts connections and never answers: every request to it times out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted.fetch_add(1);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
  }
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;
};

struct SqlOutput {
  int code = -1;
  std::string out;
};

// sqlite3 on a store the program holds open, waiting for its locks.
inline SqlOutput sqlite(const std::filesystem::path& file, const std::string& sql) {
  core::Command command;
  command.program = "sqlite3";
  command.search_path = true;
  command.args = {"-batch", "-cmd", ".timeout 5000", file.string(), sql};
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return {};
  auto output = child->communicate("", 1 << 20);
  if (!output) return {};
  return {output->status.code.value_or(-1), output->out};
}

// The front matter of a note as python3-yaml reads it, as JSON; null when
// the reader refuses it or the note has none.
inline core::Json front_matter(const std::filesystem::path& note) {
  const std::string script =
      "import sys, json, yaml\n"
      "text = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
      "assert text.startswith('---\\n')\n"
      "end = text.index('\\n---\\n', 4)\n"
      "sys.stdout.write(json.dumps(yaml.safe_load(text[4:end])))\n";
  core::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c", script, note.string()};
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return nullptr;
  auto output = child->communicate("", 1 << 20);
  if (!output || output->status.code.value_or(-1) != 0) {
    if (output) ADD_FAILURE() << output->err;
    return nullptr;
  }
  auto parsed = core::parse_json(output->out);
  return parsed ? *parsed : core::Json();
}

}  // namespace ostrel::desktop::feeds::testing
