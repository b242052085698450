#pragma once
// Fixture helpers of the archive tests: a scratch folder, shell runs of the
// real archivers (zip, 7z, bsdtar, python3 zipfile, LibreOffice) and the
// crafting script tools/make_zip.py.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ostrel::archive::testing {

namespace fs = std::filesystem;

inline constexpr const char* kPython = "/usr/bin/python3";

inline fs::path scratch(const std::string& tag) {
  std::string pattern =
      (fs::temp_directory_path() / ("ostrel-archive-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

inline int sh(const std::string& command) { return std::system(command.c_str()); }

// The standard output of a shell command.
inline std::string sh_out(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string shq(const fs::path& path) { return "'" + path.string() + "'"; }

// An archive from a make_zip.py spec (JSON text).
inline std::vector<std::uint8_t> crafted(const fs::path& dir, const std::string& spec) {
  static int counter = 0;
  const fs::path spec_path = dir / ("spec" + std::to_string(++counter) + ".json");
  const fs::path out = dir / ("crafted" + std::to_string(counter) + ".zip");
  write_text(spec_path, spec);
  EXPECT_EQ(sh(std::string(kPython) + " " + OSTREL_ARCHIVE_TEST_TOOLS + "/make_zip.py " +
               shq(spec_path) + " " + shq(out)),
            0)
      << spec;
  return read_bytes(out);
}

}  // namespace ostrel::archive::testing
