#pragma once
// Test support: a fresh folder under the temporary directory, made when the
// holder is made and removed, with all below it, when it goes (its owner's
// permissions given back first: a test may take them away). Aborts the test
// binary when the folder cannot be made.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::core::testing {

class TempDir {
 public:
  // The folder is named `prefix` and six random characters.
  explicit TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    text_ = made;
    path_ = text_;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The same as text, for callers that join paths as strings.
  const std::string& text() const { return text_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::string text_;
  std::filesystem::path path_;
};

}  // namespace ostrel::core::testing
