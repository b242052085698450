#pragma once
// Export of a ZIP archive's contents to a place the user chose: one file
// entry as a new file (save_file), or the whole archive as a new folder
// (extract). Both stage their work under a hidden ".ostrel-zip-<uuid>" name
// beside the target, verify that nobody changed what they made, and publish
// it with one exclusive rename, so the target name shows nothing before the
// content is complete and is never replaced. On failure everything the
// export made is removed again, identity by identity; objects someone else
// put in its place are left alone (and reported as cleanup_failed).
//
// Every step goes through the descriptor-relative file layer and never
// follows a symbolic link. File data is synced, directories are not; files
// get mode 0600 and folders 0700, and the archive's times and permission
// bits are not applied.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/archive/zip_browser.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"

namespace ostrel::archive {

inline constexpr std::string_view kStagingPrefix = ".ostrel-zip-";

// ".ostrel-zip-" and a new version 4 UUID.
std::string staging_name();

// target_exists when a stat of name in dir (not following links) succeeds.
ZipStatus check_free(const kb::DirFd& dir, std::string_view name);
// True when name in dir is exactly that object.
bool matches(const kb::DirFd& dir, std::string_view name, const kb::InodeId& id);

// One object the folder export made.
struct Created {
  std::string parent;  // key of its parent in Tree::dirs
  std::string name;
  kb::InodeId identity;
  bool directory = false;
};

// The record of a folder export in progress.
class Tree {
 public:
  // root is the open staging folder; fails with cleanup_failed when its
  // identity cannot be read.
  static ZipResult<Tree> make(kb::DirFd root);

  // The folder for a path relative to the staging folder ("" is the
  // staging folder itself), made with its missing parents.
  ZipResult<const kb::DirFd*> directory(std::string_view rel);
  // Creates the file name in the folder of parent exclusively (mode 0600).
  ZipResult<kb::FileFd> create_file(std::string_view parent, std::string_view name);

  // Every created object is still there as made, and each folder holds
  // exactly what the export made in it.
  bool unchanged() const;
  // Removes what is still as made, last first, then the staging folder when
  // it is still the one made; cleanup_failed when anything stayed.
  ZipStatus rollback(const kb::DirFd& dest, std::string_view staging);

  const kb::InodeId& root_identity() const { return root_identity_; }

 private:
  Tree() = default;
  std::vector<Created> created_;
  std::map<std::string, kb::DirFd, std::less<>> dirs_;
  kb::InodeId root_identity_;
};

ZipStatus extract(const Archive& archive, const std::string& dest, std::string_view folder_name,
                  const Probe& probe);
ZipStatus save_file(const Archive& archive, std::string_view path, const std::string& target,
                    const Probe& probe);

}  // namespace ostrel::archive
