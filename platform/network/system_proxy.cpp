#include "platform/network/system_proxy.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/core/thread_owner.hpp"

namespace ostrel::network {
namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::uint32_t kMaxPort = 65535;

bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

std::optional<std::uint32_t> port_number(std::string_view text) {
  // Only one sign is dropped: "+" alone leaves nothing and "++1" fails at the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 before the next multiplication and
    // cannot wrap.
    if (value > kMaxPort) return std::nullopt;
  }
  return value;
}

// Owned jointly by the waiting caller and the lookup thread, so a thread that finishes late still
// writes to a live slot.
struct Lookup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> proxy;
};

class GioProxySource final : public ProxySource {
 public:
  std::optional<std::string> https_proxy(std::string_view url) override {
    auto lookup = std::make_shared<Lookup>();
    GCancellable* cancellable = g_cancellable_new();
    // The resolver may block (D-Bus, files): it runs on a thread of the
    // process's owner that shares the result slot, and is not waited for
    // when it takes too long (the owner joins it once it ends).
    g_object_ref(cancellable);  // the thread's reference
    const bool started =
        core::ThreadOwner::process().start([lookup, cancellable, target = std::string(url)] {
          GError* error = nullptr;
          gchar** uris = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), target.c_str(),
                                                 cancellable, &error);
          std::optional<std::string> proxy;
          if (uris != nullptr && uris[0] != nullptr) proxy = proxy_from_resolver_uri(uris[0]);
          g_strfreev(uris);
          if (error != nullptr) g_error_free(error);
          g_object_unref(cancellable);
          std::lock_guard lock(lookup->mutex);
          lookup->proxy = std::move(proxy);
          lookup->done = true;
          lookup->cv.notify_all();
        });
    if (!started) {
      // Two references go here: the one taken for the thread that never ran, and the caller's own.
      g_object_unref(cancellable);
      g_object_unref(cancellable);
      return std::nullopt;
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate covers a lookup that finished before the wait began, as well as spurious
    // wake-ups.
    bool done = lookup->cv.wait_for(lock, kProxyLookupLimit, [&] { return lookup->done; });
    std::optional<std::string> proxy = done ? lookup->proxy : std::nullopt;
    lock.unlock();
    // Asks the late lookup to give up; the thread's own reference keeps the object alive past the
    // unref below.
    if (!done) g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    return proxy;
  }
};

}  // namespace

std::optional<std::string> proxy_url(const ProxySetting& setting) {
  if (!setting.enabled || !setting.host) return std::nullopt;
  const std::string& host = *setting.host;
  if (host.empty() || host.size() > kMaxHostBytes) return std::nullopt;
  for (char c : host) {
    if (!host_byte(c)) return std::nullopt;
  }
  auto port = port_number(setting.port);
  if (!port) return std::nullopt;
  std::string url = "http://";
  if (host.find(':') != std::string::npos) {
    url += '[' + host + ']';
  } else {
    url += host;
  }
  return url + ':' + std::to_string(*port);
}

std::optional<std::string> proxy_from_resolver_uri(std::string_view uri) {
  constexpr std::string_view kHttp = "http://";
  if (!uri.starts_with(kHttp)) return std::nullopt;
  std::string_view rest = uri.substr(kHttp.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ProxySetting setting;
  setting.enabled = true;
  if (rest.starts_with('[')) {
    // For "[fe80::1]:3128" the bracket closes at 8, so the host is the 7 bytes from 1 and the port
    // starts at 10.
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::nullopt;
    }
    setting.host = std::string(rest.substr(1, close - 1));
    setting.port = std::string(rest.substr(close + 2));
  } else {
    // An answer without a port is dropped; no default port is assumed.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    setting.host = std::string(rest.substr(0, colon));
    setting.port = std::string(rest.substr(colon + 1));
  }
  return proxy_url(setting);
}

std::shared_ptr<ProxySource> system_proxy_source() { return std::make_shared<GioProxySource>(); }

}  // namespace ostrel::network
