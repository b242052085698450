#include <unistd.h>

#include "apps/native-host/entry.hpp"

#ifdef OSTREL_NATIVE_TEST_HOOKS
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// "<operation>:<milliseconds>" makes the storage worker sleep before each
// request of that operation, so tests can hold a request in flight. Only the
// test build of the program reads it.
ostrel::native_host::dispatch::Services services() {
  // The search service's host, so tests can map it to a loopback fake.
  const char* search_host = std::getenv("OSTREL_TEST_SEARCH_HOST");
  auto services = search_host != nullptr
                      ? ostrel::native_host::dispatch::default_services(search_host)
                      : ostrel::native_host::dispatch::default_services();
  // "<milliseconds>": how long requests may go unanswered, so tests need not
  // wait the full limit.
  if (const char* limit = std::getenv("OSTREL_NATIVE_TEST_UNANSWERED_MS"); limit != nullptr) {
    services.unanswered_limit = std::chrono::milliseconds(std::atoll(limit));
  }
  // "<operation>:<folder>" holds each request of that operation in the
  // storage worker until the test lets it go: the worker creates
  // <folder>/taken once it holds one and waits until <folder>/release
  // exists, so tests wait for those events instead of guessing a time.
  if (const char* hold = std::getenv("OSTREL_NATIVE_TEST_HOLD"); hold != nullptr) {
    std::string text(hold);
    auto colon = text.find(':');
    if (colon != std::string::npos) {
      std::string operation = text.substr(0, colon);
      std::string folder = text.substr(colon + 1);
      services.before_storage = [operation,
                                 folder](const ostrel::native_host::protocol::Request& r) {
        if (r.operation != operation) return;
        const std::string taken = folder + "/taken";
        const int fd = ::open(taken.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        const std::string release = folder + "/release";
        while (::access(release.c_str(), F_OK) != 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      return services;
    }
  }
  const char* setting = std::getenv("OSTREL_NATIVE_TEST_STALL");
  if (setting == nullptr) return services;
  std::string text(setting);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return services;
  std::string operation = text.substr(0, colon);
  std::chrono::milliseconds stall(std::atoll(text.c_str() + colon + 1));
  services.before_storage = [operation, stall](const ostrel::native_host::protocol::Request& r) {
    if (r.operation == operation) std::this_thread::sleep_for(stall);
  };
  return services;
}

}  // namespace
#else
namespace {
ostrel::native_host::dispatch::Services services() {
  return ostrel::native_host::dispatch::default_services();
}
}  // namespace
#endif

int main(int argc, char** argv) {
  int status = ostrel::native_host::main(argc, argv, services());
  // The dispatcher's threads are joined; threads of the libraries below it
  // (the HTTP client's resolver, say) may not be: end the process without
  // running static destructors under them.
  _exit(status);
}
