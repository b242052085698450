#pragma once
// A real nginx on a free loopback port, configured for the transport tests.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "contexts/feed/tests/test_support.hpp"

namespace ostrel::feed::testing {

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 makes the server's start fail loudly in the test that asked.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class Nginx {
 public:
  Nginx() : port(free_port()) {
    const auto root = dir.path() / "www";
    std::filesystem::create_directories(root);
    std::ofstream(root / "feed.xml")
        << "<rss version=\"2.0\"><channel><title>T</title></channel></rss>";
    std::ofstream(root / "big.xml") << std::string(5000, 'x');
    std::ofstream(root / "page.html") << "<html><body>not a feed</body></html>";
    std::ofstream(root / "items.xml")
        << "<rss "
           "version=\"2.0\"><channel><title>T</title><item><guid>a</guid><title>A</title></"
           "item><item><guid>b</guid><title>B</title></item></channel></rss>";
    std::string conf =
        "daemon off; master_process off; pid " + (dir.path() / "nginx.pid").string() +
        "; error_log " + (dir.path() / "error.log").string() +
        ";\n"
        "events {}\nhttp {\n access_log off;\n client_body_temp_path " +
        dir.path().string() +
        ";\n"
        " proxy_temp_path " +
        dir.path().string() + "; fastcgi_temp_path " + dir.path().string() + "; uwsgi_temp_path " +
        dir.path().string() + "; scgi_temp_path " + dir.path().string() +
        ";\n"
        " server {\n  listen 127.0.0.1:" +
        std::to_string(port) + ";\n  root " + root.string() +
        ";\n"
        "  location = /echo { return 200 \"inm=$http_if_none_match ims=$http_if_modified_since "
        "ua=$http_user_agent ae=$http_accept_encoding accept=$http_accept\"; }\n"
        "  location = /limited { add_header Retry-After 120 always; return 429; }\n"
        "  location = /gone { return 410; }\n"
        "  location = /bad-etag { add_header ETag \"caf\xC3\xA9\"; return 200 ok; }\n"
        "  location = /cross { return 302 http://other.test:" +
        std::to_string(port) +
        "/echo; }\n"
        "  location = /same { return 307 /echo; }\n"
        "  location = /private { return 302 http://127.0.0.1:" +
        std::to_string(port) +
        "/feed.xml; }\n"
        "  location = /nolocation { return 302 \"http://[zz\"; }\n"
        "  location ~ ^/r([0-9])$ { set $n $1; if ($n = 6) { return 200 done; } "
        "   if ($n = 0) { return 301 /r1; } if ($n = 1) { return 302 /r2; } if ($n = 2) { return "
        "303 /r3; }"
        "   if ($n = 3) { return 307 /r4; } if ($n = 4) { return 308 /r5; } return 301 /r6; }\n"
        "  location ~ ^/s([0-9])$ { set $n $1; if ($n = 6) { return 301 /s7; } if ($n = 0) { "
        "return 301 /s1; }"
        "   if ($n = 1) { return 301 /s2; } if ($n = 2) { return 301 /s3; } if ($n = 3) { return "
        "301 /s4; }"
        "   if ($n = 4) { return 301 /s5; } return 301 /s6; }\n"
        " }\n}\n";
    std::ofstream(dir.path() / "nginx.conf") << conf;
    pid = ::fork();
    if (pid == 0) {
      const std::string c = (dir.path() / "nginx.conf").string(),
                        prefix = dir.path().string() + "/";
      ::execl("/usr/sbin/nginx", "nginx", "-c", c.c_str(), "-p", prefix.c_str(), "-e",
              (dir.path() / "error.log").c_str(), static_cast<char*>(nullptr));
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

}  // namespace ostrel::feed::testing
