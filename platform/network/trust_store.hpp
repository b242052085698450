#pragma once
// The trust anchors for certificate checks, parsed once per process and
// shared by every TLS exchange: parsing a CA bundle costs far more than a
// handshake, so it is done again only when the bundle file changes (its
// inode, size or modification time). The certificate folder is searched
// lazily by subject, as OpenSSL does, and what is found stays in the store.
#include <memory>
#include <string>

struct x509_store_st;

namespace ostrel::network {

struct TrustStoreRelease {
  void operator()(x509_store_st* store) const;
};
using TrustStore = std::unique_ptr<x509_store_st, TrustStoreRelease>;

// A reference to the store for this bundle file and certificate folder
// (either may be empty), or null when the bundle cannot be read.
TrustStore shared_trust_store(const std::string& bundle_file, const std::string& folder);

}  // namespace ostrel::network
