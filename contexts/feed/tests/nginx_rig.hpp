/*
 * Starts a private web server for as long as an Nginx object lives and gives tests the addresses
 * to reach it. The constructor picks two ports, has openssl write the key material, fills a
 * document root, writes a configuration whose locations each provoke one client behaviour, then
 * forks and polls until a connection succeeds. Everything it writes goes under one temporary
 * directory, which the server process and the certificate helpers share. The ports must be known
 * before the configuration is written, because redirect targets contain them. Failures before the
 * start are recorded, not thrown, so a test checks certificates_made before it relies on TLS.
 */
#pragma once
// A real nginx on free loopback ports, configured for the transport tests:
// plain HTTP on `port`, and TLS on `tls_port` with a certificate for
// "feed.test", "other.test" and the names under "feed.test", issued by a CA
// made for this run (`ca_file`).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contexts/feed/tests/test_support.hpp"

namespace ostrel::feed::testing {

// Binding with port 0 lets the kernel choose an unused port, and getsockname reads the choice
// back. The descriptor is closed on both paths, so repeated calls leak nothing.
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
  // The kernel stores the port in network byte order, while the configuration text and the URLs
  // need the host's number.
  return ntohs(a.sin_port);
}

// Runs a program with its arguments (no shell); true when it exits 0.
inline bool run_program(std::vector<std::string> argv) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    // execvp wants a null-terminated array of mutable pointers. They point into argv, which the
    // forked child has its own copy of, so they stay valid until the program image is replaced.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The check child > 0 comes first because a failed fork gives -1, and waitpid(-1) would wait for
  // any child at all. A program that is not installed ends as exit code 127, so it also reads as
  // false.
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A CA and a server certificate it signed, both P-256, in `dir`.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  const auto at = [&](const char* name) { return (dir / name).string(); };
  // The bare name is listed beside the wildcard because *.feed.test matches a.feed.test but not
  // feed.test itself. The names come from this file when the request is signed, as the request
  // carries just a common name.
  std::ofstream(at("ext.cnf")) << "subjectAltName=DNS:feed.test,DNS:other.test,DNS:*.feed.test\n";
  // The order matters: the last command reads the key and certificate of the first and the request
  // of the second. The && chain stops at the first failure.
  return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                      "/CN=Ostrel test CA", "-keyout", at("ca.key"), "-out", at("ca.pem")}) &&
         run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-subj", "/CN=feed.test", "-keyout", at("server.key"), "-out",
                      at("server.csr")}) &&
         run_program({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"),
                      "-CAkey", at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                      at("ext.cnf"), "-out", at("server.pem")});
}

class Nginx {
 public:
  Nginx() : port(free_port()), tls_port(free_port()) {
    // Must run before nginx starts, since the configuration names server.pem and server.key and
    // nginx refuses to start when it cannot load them.
    certificates_made = make_test_certificates(dir.path());
    ca_file = (dir.path() / "ca.pem").string();
    const auto root = dir.path() / "www";
    std::filesystem::create_directories(root);
    std::ofstream(root / "feed.xml")
        << "<rss version=\"2.0\"><channel><title>T</title></channel></rss>";
    std::ofstream(root / "big.xml") << std::string(5000, 'x');
    // The description alone exceeds one second's allowance at 128k (131,072 bytes), so the limited
    // location cannot send this file at once and the client sees a body that arrives over time.
    std::ofstream(root / "slow.xml")
        << "<rss version=\"2.0\"><channel><title>Slow</title><description>"
        << std::string(140'000, 's') << "</description></channel></rss>";
    std::ofstream(root / "page.html") << "<html><body>not a feed</body></html>";
    std::ofstream(root / "items.xml")
        << "<rss "
           "version=\"2.0\"><channel><title>T</title><item><guid>a</guid><title>A</title></"
           "item><item><guid>b</guid><title>B</title></item></channel></rss>";
    // With daemon and master process off, the forked child itself is the server, so pid is the
    // process to signal. The temp paths keep nginx out of system directories an ordinary user
    // cannot write. /r0 walks through 301, 302, 303, 307, 308 and 301 to /r6, which answers 200:
    // six redirects in all. /s0 climbs to /s6, which points to /s7, which points back to /s6, so
    // that chain never ends.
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
        std::to_string(port) + ";\n  listen 127.0.0.1:" + std::to_string(tls_port) +
        " ssl;\n  ssl_certificate " + (dir.path() / "server.pem").string() +
        ";\n  ssl_certificate_key " + (dir.path() / "server.key").string() + ";\n  root " +
        root.string() +
        ";\n"
        // Rewriting the body drops its length, so these answers are chunked.
        "  location ~ ^/chunked/(.*)$ { sub_filter_types *; sub_filter_once off; sub_filter zzz "
        "zzz; try_files /$1 =404; }\n"
        "  location = /slow.xml { limit_rate 128k; etag off; if_modified_since off; }\n"
        "  location = /downgrade { return 302 http://feed.test:" +
        std::to_string(port) +
        "/echo; }\n"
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
    // The unnamed stream is closed at the end of this statement, so the whole configuration is on
    // disk before the child is forked.
    std::ofstream(dir.path() / "nginx.conf") << conf;
    pid = ::fork();
    if (pid == 0) {
      const std::string c = (dir.path() / "nginx.conf").string(),
                        prefix = dir.path().string() + "/";
      ::execl("/usr/sbin/nginx", "nginx", "-c", c.c_str(), "-p", prefix.c_str(), "-e",
              (dir.path() / "error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it listens; only an nginx that never starts takes a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A fresh socket is made for each attempt, as one whose connect failed cannot be relied on for
    // another. When the deadline passes the constructor still returns, and the test then fails at
    // its first request.
    while (std::chrono::steady_clock::now() < deadline) {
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
  // Waiting here reaps the child and lets it finish before the members are destroyed, so nginx is
  // no longer using the directory when dir goes.
  ~Nginx() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }
  // Where the served files live; files added here are served at once.
  std::filesystem::path www() const { return dir.path() / "www"; }
  std::string tls_url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(tls_port) + path;
  }
  // Declared first so that it is constructed before the constructor body writes into it, and
  // destroyed after the destructor has stopped the server.
  TempDir dir;
  int port;
  int tls_port;
  // True when all three openssl commands exited with 0.
  bool certificates_made = false;
  std::string ca_file;
  pid_t pid = -1;
};

}  // namespace ostrel::feed::testing
