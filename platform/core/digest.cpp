#include "platform/core/digest.hpp"
#include "platform/core/sha1.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace ostrel::core {
namespace {

// OpenSSL would otherwise free its state at exit, before the destructors of
// objects that still hash (a store flushed during exit): keep it until the
// process is gone. Done at load time, before any other library's first use.
[[maybe_unused]] const bool kKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Fetched once: an init by name looks the algorithm up under the library's
// locks each time, which a listing that hashes thousands of small files on
// several threads pays for every file.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx) EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (state_ && state_->ctx && !bytes.empty()) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (state_ && state_->ctx) {
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr);
  }
  return out;
}

std::string Sha256::finish_hex() {
  auto bytes = finish();
  return hex_lower(bytes);
}

std::string Sha256::finish_content_hash() { return std::string(kContentHashPrefix) + finish_hex(); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Status<> check_digest_length(std::uint64_t length) {
  if (length >= kDigestInputLimit) return fail("resource_limit");
  return {};
}

Result<std::string> digest(std::span<const std::uint8_t> bytes) {
  OSTREL_TRY_VOID(check_digest_length(bytes.size()));
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 ||
      len != out.size()) {
    return fail("integrity_unavailable");
  }
  return hex_lower(out);
}

Result<std::string> digest(std::string_view bytes) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// One context per thread for the one-shot hashes: a new one costs an
// allocation and the provider's set-up, more than hashing a small text (a
// log record, a manifest) does.
struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

std::string one_shot_content_hash(const void* data, std::size_t size) {
  thread_local ThreadContext thread;
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (thread.ctx && EVP_DigestInit_ex(thread.ctx, sha256_md(), nullptr) == 1 &&
      (size == 0 || EVP_DigestUpdate(thread.ctx, data, size) == 1)) {
    EVP_DigestFinal_ex(thread.ctx, out.data(), &len);
  }
  return std::string(kContentHashPrefix) + hex_lower(out);
}

}  // namespace

std::string content_hash(std::span<const std::uint8_t> bytes) {
  return one_shot_content_hash(bytes.data(), bytes.size());
}

std::string content_hash(std::string_view bytes) {
  return one_shot_content_hash(bytes.data(), bytes.size());
}

bool is_content_hash(std::string_view text) {
  if (text.size() != kContentHashPrefix.size() + 64 || !text.starts_with(kContentHashPrefix)) {
    return false;
  }
  // Every digit is looked at, without a branch on each: random hex mixes
  // numbers and letters, so a branch per digit mispredicts about half the time.
  bool bad = false;
  for (const char c : text.substr(kContentHashPrefix.size())) {
    const auto u = static_cast<unsigned char>(c);
    bad |= (static_cast<unsigned char>(u - '0') > 9) & (static_cast<unsigned char>(u - 'a') > 5);
  }
  return !bad;
}

std::string sha1_hex(std::string_view bytes) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  return ok ? hex_lower(out) : std::string();
}

}  // namespace ostrel::core
