#pragma once
// Real images and media for tests, made by ffmpeg once per test program:
// attachments now pass the image and media readers' type checks, so
// fixtures must be what their extensions say. Sizes are reached inside
// the formats (a PNG text chunk, an MP4 "free" box), so a padded file is
// still a valid one.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::kb::testing {

// The bytes ffmpeg writes for `args` (input options and filters; the
// output file is added), or empty when it fails.
inline std::string ffmpeg_bytes(const std::vector<std::string>& args, const std::string& ext) {
  TempDir dir;
  const std::string out = dir / ("out." + ext);
  core::Command command;
  command.program = "ffmpeg";
  command.search_path = true;
  command.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.args.push_back(out);
  command.stdout_mode = core::Stdio::null;
  command.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(command);
  if (!child) return {};
  auto status = child->wait();
  if (!status || !status->success()) return {};
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string cached_media(const std::string& key, const std::vector<std::string>& args,
                                const std::string& ext) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mutex);
  auto found = made.find(key);
  if (found == made.end()) found = made.emplace(key, ffmpeg_bytes(args, ext)).first;
  EXPECT_FALSE(found->second.empty()) << "ffmpeg could not make " << key;
  return found->second;
}

// A 16x16 PNG of one colour; `shade` tells the images of one note apart.
inline std::string real_png(int shade) {
  char colour[16];
  std::snprintf(colour, sizeof colour, "0x%02x6040", shade & 0xff);
  return cached_media("png-" + std::to_string(shade & 0xff),
                      {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=16x16",
                       "-frames:v", "1", "-c:v", "png", "-f", "image2"},
                      "png");
}

// One second of a small test picture in MP4.
inline std::string real_mp4() {
  return cached_media(
      "mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "mpeg4", "-f", "mp4"},
      "mp4");
}

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// `png` grown to `size` bytes by a text chunk before its end chunk.
inline std::string padded_png(std::string png, std::size_t size, char fill) {
  constexpr std::size_t kEndChunk = 12;           // length, "IEND", CRC
  constexpr std::size_t kChunkOverhead = 12 + 2;  // length, type, CRC; keyword and its NUL
  if (png.size() < kEndChunk || size < png.size() + kChunkOverhead) return png;
  const std::string end = png.substr(png.size() - kEndChunk);
  png.resize(png.size() - kEndChunk);
  const std::size_t text = size - png.size() - kEndChunk - kChunkOverhead;
  std::string body = "tEXtx";
  body.push_back('\0');
  body.append(text, fill);
  put_u32(png, static_cast<std::uint32_t>(body.size() - 4));
  png += body;
  put_u32(png, crc32_of(body));
  return png + end;
}

// A real MP4 grown to `size` bytes by a trailing "free" box.
inline std::string padded_mp4(std::size_t size, char fill) {
  std::string mp4 = real_mp4();
  if (size < mp4.size() + 8) return mp4;
  const std::size_t box = size - mp4.size();
  put_u32(mp4, static_cast<std::uint32_t>(box));
  mp4 += "free";
  mp4.append(box - 8, fill);
  return mp4;
}

}  // namespace ostrel::kb::testing
