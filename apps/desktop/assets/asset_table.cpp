/*
 * Looks up UI files by path in sorted arrays and unpacks their Brotli streams on request. A read
 * goes from a binary search to the entry's slice of the blob, then through a streaming decoder
 * capped at the recorded size. The table holds only spans and a pointer, so each read decompresses
 * again and hands the caller a buffer of its own.
 */
#include "apps/desktop/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace ostrel::desktop {
namespace {

template <class T, class Key>
const T* find_sorted(std::span<const T> items, std::string_view key, Key key_of) {
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [&](const T& item, std::string_view k) { return key_of(item) < k; });
  // lower_bound stops at the first item not less than the key, so an absent key lands on a
  // neighbour or the end. With "/a" and "/c" stored, "/b" lands on "/c" and must be turned into
  // null here.
  if (it == items.end() || key_of(*it) != key) return nullptr;
  return &*it;
}

// Lets unique_ptr free the decoder on every return path of brotli_decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  return find_sorted(entries_, path, [](const AssetEntry& e) { return e.path; });
}

std::span<const std::uint8_t> AssetTable::compressed_bytes(const AssetEntry& entry) const {
  return {blob_ + entry.offset, static_cast<std::size_t>(entry.compressed_size)};
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = brotli_decompress(compressed_bytes(*entry), static_cast<std::size_t>(entry->size));
  // The size cap only stops output that is too long; a stream that ends early but cleanly is
  // caught by this comparison.
  if (!bytes || bytes->size() != entry->size) return std::nullopt;
  return bytes;
}

std::span<const std::string_view> AssetTable::inline_hashes(std::string_view page) const {
  const PageHashes* hashes = find_sorted(pages_, page, [](const PageHashes& p) { return p.page; });
  if (hashes == nullptr) return {};
  return hashes->inline_hashes;
}

std::vector<std::string_view> AssetTable::script_hashes_for_page(std::string_view page) const {
  std::vector<std::string_view> out(script_hashes_.begin(), script_hashes_.end());
  auto own = inline_hashes(page);
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream,
                                                           std::size_t max_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(std::min(stream.size(), max_size));
  std::array<std::uint8_t, kBrotliChunkSize> input{};
  std::array<std::uint8_t, kBrotliChunkSize> output{};
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = input.data();

  for (;;) {
    // Refill only once the decoder has used up the chunk, because next_in still points into this
    // buffer until then. A 5000-byte stream arrives as 4096 and then 904 bytes.
    if (avail_in == 0 && consumed < stream.size()) {
      avail_in = std::min(kBrotliChunkSize, stream.size() - consumed);
      std::copy_n(stream.data() + consumed, avail_in, input.data());
      consumed += avail_in;
      next_in = input.data();
    }
    std::size_t avail_out = output.size();
    std::uint8_t* next_out = output.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    std::size_t produced = output.size() - avail_out;
    // Checked before the insert, so out never exceeds max_size and the subtraction cannot wrap.
    // With a cap of 5000 and 4096 bytes held, 904 more pass and 905 fail.
    if (produced > max_size - out.size()) return std::nullopt;
    out.insert(out.end(), output.data(), output.data() + produced);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (avail_in != 0 || consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::nullopt;  // truncated
        break;
      // The next round offers an empty output buffer again, and unread input stays where it is.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::nullopt;
    }
  }
}

}  // namespace ostrel::desktop
