/*
 * Checks asset lookup and Brotli decoding from both ends: the table built from the fixture
 * directory must give back the bytes on disk, and streams made here with the Brotli encoder must
 * decode exactly or be refused. The helpers read files, compress data and make repeatable input
 * for the tests. A small hand-built table covers stored streams that are damaged, which the
 * fixture table does not contain. No state is shared between tests, so they can run in any order.
 */
#include "apps/desktop/assets/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "apps/desktop/assets/tests/fixture_table.hpp"

namespace ostrel::desktop {
namespace {

// Reads through stream buffer iterators, so white space and line ends are kept as they are. A file
// that cannot be opened gives an empty vector, which then shows up as a mismatch in the
// comparison.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The size variable goes in as the buffer's capacity and comes back as the stream's length, hence
// the resize. The check is an EXPECT because ASSERT macros return without a value and cannot be
// used in a function that returns one.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, int quality = 9) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform and
// a failure can be repeated.
std::vector<std::uint8_t> pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(n);
  // Half text-like, half noise, so the stream spans many 4 KiB chunks both ways.
  for (std::size_t i = 0; i < n; ++i) {
    data[i] =
        i < n / 2 ? static_cast<std::uint8_t>('a' + rng() % 6) : static_cast<std::uint8_t>(rng());
  }
  return data;
}

TEST(AssetTable, FixtureEntriesAreSortedAndDecompressToTheFiles) {
  AssetTable table = fixture_asset_table();
  std::vector<std::string> paths;
  for (const auto& entry : table.entries()) paths.emplace_back(entry.path);
  // Order is by byte value, so upper case comes before lower case: "/Legacy.HTM" before
  // "/about.html", and "/assets/Mark.PNG" before "/assets/app.js".
  const std::vector<std::string> expected = {
      "/Legacy.HTM",          "/about.html",          "/assets/LICENSE",    "/assets/Mark.PNG",
      "/assets/app.js",       "/assets/copy.js",      "/assets/font.woff2", "/assets/style.css",
      "/assets/worker.mjs",   "/conversion-pdf.html", "/docs/index.html",   "/index.html",
      "/tabra-verifier.html",
  };
  EXPECT_EQ(paths, expected);
  for (const auto& path : expected) {
    auto bytes = table.get(path);
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, read_bytes(fixture_dir() + path)) << path;
  }
}

// Lookup is by exact path: the leading slash, the letter case and the absence of a trailing slash
// all count, and a directory such as "/docs" is not an entry.
TEST(AssetTable, MissingPathsAnswerNothing) {
  AssetTable table = fixture_asset_table();
  for (std::string_view path : {"/missing.js", "index.html", "/INDEX.HTML", "/assets", "/assets/",
                                "", "/index.html/", "/docs"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
    EXPECT_FALSE(table.get(path)) << path;
  }
}

TEST(AssetTable, ScriptHashesCoverEveryScriptInPathOrder) {
  AssetTable table = fixture_asset_table();
  std::vector<std::string_view> hashes(table.script_hashes().begin(), table.script_hashes().end());
  // Hashes are not merged: app.js and copy.js have the same content, so their hash appears twice,
  // once for each path.
  EXPECT_EQ(hashes, (std::vector<std::string_view>{kAppJsHash, kAppJsHash, kWorkerMjsHash}));

  // The hashes for a page are those of the whole table first, followed by the page's own inline
  // ones.
  EXPECT_EQ(
      table.script_hashes_for_page("/index.html"),
      (std::vector<std::string_view>{kAppJsHash, kAppJsHash, kWorkerMjsHash, kIndexInlineHash}));
  // Pages are known by content type, not by the exact ".html" suffix.
  EXPECT_EQ(std::vector<std::string_view>(table.inline_hashes("/Legacy.HTM").begin(),
                                          table.inline_hashes("/Legacy.HTM").end()),
            std::vector<std::string_view>{"'sha256-D6IGS8VMvCoyaR/l0h9tERrBTATY01CoPS7l6xDv0kI='"});
  // Script elements with src, and scripts inside comments, have no inline hash.
  for (std::string_view page :
       {"/conversion-pdf.html", "/tabra-verifier.html", "/about.html", "/not-a-page.html"}) {
    EXPECT_TRUE(table.inline_hashes(page).empty()) << page;
    // The three table-wide hashes are returned even for "/not-a-page.html", which is not in the
    // table.
    EXPECT_EQ(table.script_hashes_for_page(page).size(), 3u) << page;
  }
}

TEST(BrotliDecompress, RoundTripsAcrossChunkBoundaries) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBrotliChunkSize - 1, kBrotliChunkSize,
                           kBrotliChunkSize + 1, std::size_t{200'000}}) {
    auto data = pseudo_random(size, static_cast<unsigned>(size));
    auto stream = compress(data);
    // The second argument is the output limit. Passing the exact length shows that output which
    // just reaches the limit is accepted.
    auto out = brotli_decompress(stream, data.size());
    ASSERT_TRUE(out) << size;
    EXPECT_EQ(*out, data) << size;
  }
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
  auto data = pseudo_random(50'000, 7);
  auto stream = compress(data);
  // The cuts below need a stream longer than two chunks. Half of the 50,000 bytes are noise that
  // does not shrink, so about 25,000 bytes remain, well above 8192.
  ASSERT_GT(stream.size(), 2 * kBrotliChunkSize);

  // Every cut, including ones on the 4 KiB chunk boundaries, is an error.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, stream.size() / 2, kBrotliChunkSize,
                          2 * kBrotliChunkSize, stream.size() - 1}) {
    std::vector<std::uint8_t> truncated(stream.begin(), stream.begin() + static_cast<long>(cut));
    EXPECT_FALSE(brotli_decompress(truncated, data.size())) << "cut at " << cut;
  }

  // A complete stream followed by one extra byte is refused too, so stored sizes have to be exact.
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing, data.size()));

  EXPECT_FALSE(brotli_decompress(stream, data.size() - 1)) << "output beyond the limit";

  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(garbage, 1 << 20));
}

TEST(AssetTable, CorruptStoredStreamAnswersNothing) {
  const std::vector<std::uint8_t> page = {'<', 'p', '>', 'o', 'k'};
  auto good = compress(page);
  std::vector<std::uint8_t> blob = good;
  // The same stream cut short, then one that decodes to the wrong length.
  blob.insert(blob.end(), good.begin(), good.end() - 1);
  blob.insert(blob.end(), good.begin(), good.end());
  // With n as the length of the good stream, the three streams start at 0, n and 2n - 1, because
  // the middle one lacks its last byte. The third entry claims 6 bytes while its stream decodes to
  // 5.
  const std::array<AssetEntry, 3> entries{{
      {"/a.html", 0, good.size(), page.size(), "text/html"},
      {"/b.html", good.size(), good.size() - 1, page.size(), "text/html"},
      {"/c.html", 2 * good.size() - 1, good.size(), page.size() + 1, "text/html"},
  }};
  AssetTable table(entries, blob.data(), {}, {});
  // Comparing the optional with a vector fails both when it is empty and when the bytes differ.
  EXPECT_EQ(table.get("/a.html"), page);
  EXPECT_FALSE(table.get("/b.html"));
  EXPECT_FALSE(table.get("/c.html"));
}

}  // namespace
}  // namespace ostrel::desktop
