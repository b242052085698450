/*
 * Keeps one OpenSSL certificate store per pair of bundle file and folder and hands out counted
 * references to it. shared_trust_store takes a stamp of the bundle, rebuilds the store when the
 * stamp differs from the cached one, and does the lookup and the load under one mutex.
 */
#include "platform/network/trust_store.hpp"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::network {
namespace {

struct Stamp {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct Entry {
  Stamp stamp;
  X509_STORE* store = nullptr;
};

std::mutex g_mutex;
std::map<std::pair<std::string, std::string>, Entry> g_stores;

std::optional<Stamp> stamp_of(const std::string& path) {
  // No bundle gives a constant stamp, so a store built from the folder alone is not rebuilt.
  if (path.empty()) return Stamp{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

void TrustStoreRelease::operator()(x509_store_st* store) const { X509_STORE_free(store); }

TrustStore shared_trust_store(const std::string& bundle_file, const std::string& folder) {
  const auto stamp = stamp_of(bundle_file);
  if (!stamp) return nullptr;
  std::lock_guard lock(g_mutex);
  auto& entry = g_stores[{bundle_file, folder}];
  if (!entry.store || !(entry.stamp == *stamp)) {
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh) return nullptr;
    if ((!bundle_file.empty() || !folder.empty()) &&
        X509_STORE_load_locations(fresh, bundle_file.empty() ? nullptr : bundle_file.c_str(),
                                  folder.empty() ? nullptr : folder.c_str()) != 1) {
      X509_STORE_free(fresh);
      return nullptr;
    }
    // The checks curl sets up on a store of its own.
    X509_STORE_set_flags(fresh, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    // This drops only the map's reference; an exchange still holding the old store keeps it alive
    // until its own release.
    if (entry.store) X509_STORE_free(entry.store);
    entry = Entry{*stamp, fresh};
  }
  // The caller's own reference, which TrustStoreRelease gives back.
  if (X509_STORE_up_ref(entry.store) != 1) return nullptr;
  return TrustStore(entry.store);
}

}  // namespace ostrel::network
