#pragma once
// Bundle verification: a folder whose manifest.json names its build version
// and target and lists, under "files", each file's SHA-256 digest (bare
// lower-case hex). Every file of the caller's table is read without
// following a symbolic link and compared with its listed digest, in table
// order; nothing in the folder may be used before every file has passed.
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::core {

struct BundleSpec {
  std::string_view build_version;
  std::string_view target;
  std::span<const std::string_view> files;  // relative to the folder
  // Files left out when the manifest's "optionalExtensionsBundled" is false.
  bool (*optional_file)(std::string_view name) = nullptr;
  // A file whose verified bytes are kept ("": none).
  std::string_view keep;
  // Where the identities of the files that passed are remembered (empty:
  // nowhere). A file whose device, inode, size, modification and change
  // times are those remembered, and whose listed digest is the one it passed
  // with, is not read again; the kept file always is. The record is private
  // to the caller's data folder and written durably; an unreadable one only
  // means every file is read.
  std::filesystem::path remember_at;
};

struct VerifiedBundle {
  std::filesystem::path folder;  // canonical
  bool optional_extensions = true;
  std::map<std::string, std::filesystem::path, std::less<>> files;
  std::string kept;  // the bytes of `keep`, exactly those whose digest passed

  const std::filesystem::path& file(std::string_view name) const {
    return files.find(name)->second;
  }
};

// Errors: "bundle_unavailable" (no folder, or its manifest cannot be read),
// "bundle_invalid" (the manifest is not an object naming this version and
// target; a file is missing, a link, not a regular file or unreadable),
// "bundle_integrity" (a digest not listed or different), "resource_limit"
// (a file of kDigestInputLimit bytes or more).
Result<VerifiedBundle> verify_bundle(const std::filesystem::path& folder, const BundleSpec& spec);

}  // namespace ostrel::core
