#pragma once
// The embedded web UI: Brotli streams of every UI file, indexed by path, plus
// the script hashes the content security policy admits. The table is static
// data produced by the asset generator; AssetTable is a small view on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

// Brotli work buffers, input and output alike.
inline constexpr std::size_t kBrotliChunkSize = 4096;

// One file of the table. `offset` and `compressed_size` locate its Brotli
// stream in the table's blob; `size` is the decompressed length.
struct AssetEntry {
  std::string_view path;  // "/" + path below the UI directory
  std::uint64_t offset;
  std::uint64_t compressed_size;
  std::uint64_t size;
  std::string_view mime_type;
};

// Hashes ("'sha256-…'") of the inline scripts of one HTML page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> inline_hashes;
};

class AssetTable {
 public:
  // `entries` and `pages` are sorted by path (byte order), as the generator
  // writes them; lookups rely on it.
  constexpr AssetTable(std::span<const AssetEntry> entries, const std::uint8_t* blob,
                       std::span<const std::string_view> script_hashes,
                       std::span<const PageHashes> pages)
      : entries_(entries), blob_(blob), script_hashes_(script_hashes), pages_(pages) {}

  // Exact match on the path; nothing when absent.
  const AssetEntry* find(std::string_view path) const;
  // The decompressed file, or nothing when the path is absent or its stored
  // stream does not decompress to exactly the recorded size.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  std::span<const std::uint8_t> compressed_bytes(const AssetEntry& entry) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  // One hash per script file of the table, in path order.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const std::string_view> inline_hashes(std::string_view page) const;
  // The table-wide script hashes followed by the page's own inline hashes.
  std::vector<std::string_view> script_hashes_for_page(std::string_view page) const;

 private:
  std::span<const AssetEntry> entries_;
  const std::uint8_t* blob_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> pages_;
};

// Decompresses one RFC 7932 stream through 4 KiB work buffers. Nothing for a
// corrupt or truncated stream, for trailing bytes after its end, or when the
// output would exceed `max_size`.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t max_size);

// The table built from the UI directory (generated at build time).
AssetTable embedded_asset_table();

}  // namespace ostrel::desktop
