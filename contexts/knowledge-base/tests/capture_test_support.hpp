/*
 * Builds inputs for capture tests and reads back what a capture left on disk. A test opens a store
 * on a vault, makes a request whose digest covers its other fields, and hands the work a permit
 * that can be set to refuse partway. The last helpers go to the vault's files and a freshly loaded
 * registry, not to an open store, so they see only what was really persisted. A request edited
 * after it was built must be sealed again, or its digest no longer fits.
 */
#pragma once
// A vault with its store, capture requests sealed with their payload digest,
// and permits that refuse on demand, for the capture tests.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/capture/capture_journal.hpp"
#include "contexts/knowledge-base/capture/capture_permit.hpp"
#include "contexts/knowledge-base/capture/capture_publication.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::testing {

using core::Json;

inline constexpr char kPublication[] = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";

// Runs every effect, counts them, and refuses from effect number
// `refuse_from` on (counting from 1), or every `current` when `expired`.
class TestPermit final : public capture::CapturePermit {
 public:
  explicit TestPermit(int refuse_from = 0) : refuse_from_(refuse_from) {}
  // Only `expired` makes this fail; reaching `refuse_from` stops effects but leaves `current`
  // answering success.
  core::Status<> current() const override {
    if (expired) return core::fail("feed_generation_unavailable");
    return {};
  }
  capture::CaptureResult effect(const capture::Effect& effect) const override {
    // Counted before the check, so a refused effect is in the total although its body never runs.
    ++effects;
    // With refuse_from 2 the first effect runs, and the second finds the count at 2 and is
    // refused, as is each one after it. Zero turns the limit off.
    if (expired || (refuse_from_ > 0 && effects >= refuse_from_))
      return core::fail("feed_generation_unavailable");
    return effect();
  }
  bool expired = false;
  mutable int effects = 0;

 private:
  int refuse_from_;
};

inline std::unique_ptr<DocumentStore> open_capture_store(const std::string& root) {
  auto store = DocumentStore::open(root);
  if (!store) return nullptr;
  // Null covers both a failed open and a failed persist, so callers must check the pointer before
  // use.
  if (!(*store)->ensure_identity_persisted()) return nullptr;
  return std::move(*store);
}

inline std::vector<std::uint8_t> png_bytes(std::size_t size, std::uint8_t fill = 7) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The signature is never cut: size 3 still gives its 8 bytes, and size 10 adds two fill bytes.
  out.resize(std::max<std::size_t>(size, out.size()), fill);
  return out;
}

inline Json asset(const std::string& id, const std::string& mime,
                  const std::vector<std::uint8_t>& bytes) {
  return Json{{"assetId", id},
              {"mime", mime},
              {"bytesBase64", core::base64_encode(bytes)},
              {"digest", capture::digest(bytes)}};
}

// The request's payload digest, over its canonical text without the digest.
inline Json sealed(Json request) {
  // Dropped first so that an old digest is not hashed into the new one; sealing an unchanged
  // request twice gives the same result. If the canonical text can't be made, the request comes
  // back with no digest.
  request.erase("payloadDigest");
  auto text = core::canonical_json(request);
  if (text) request["payloadDigest"] = capture::digest(*text);
  return request;
}

inline Json capture_request(const std::string& instance, const std::string& markdown,
                            Json assets = Json::array(),
                            const std::string& rel = "Inbox/Feed/article.md",
                            const std::string& id = kPublication) {
  return sealed(Json{{"publicationId", id},
                     {"target", {{"recentId", "rv-test"}, {"vaultInstanceId", instance}}},
                     {"relPath", rel},
                     {"markdown", markdown},
                     {"assets", std::move(assets)},
                     {"title", "An article"}});
}

// The files below `dir` of the vault, relative to the root.
inline std::vector<std::string> files_under(const std::string& root, const std::string& dir) {
  std::vector<std::string> out;
  const std::filesystem::path base = std::filesystem::path(root) / dir;
  // The iterator would throw on a missing folder; here it counts as holding no files.
  if (!std::filesystem::exists(base)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
    if (entry.is_regular_file())
      out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // Directory iteration has no fixed order, and tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The identity the registry on disk (file and log) gives a path.
inline std::optional<std::string> registry_id(const std::string& root, const std::string& rel) {
  auto scope = VaultScope::bind(root);
  if (!scope) return std::nullopt;
  auto loaded = identity::IdentityRegistry::load(*scope);
  if (!loaded) return std::nullopt;
  return loaded->id_at(rel);
}

inline bool registry_manages(const std::string& root, const std::string& dir) {
  auto scope = VaultScope::bind(root);
  if (!scope) return false;
  auto loaded = identity::IdentityRegistry::load(*scope);
  // False also covers a vault that can't be bound or a registry that can't be loaded.
  return loaded && loaded->file().managed_attachment_dirs.contains(dir);
}

}  // namespace ostrel::kb::testing
