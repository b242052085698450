#pragma once
// What the last walks over the vault's extractable files learned, keyed by
// the stamp of each folder and file: a folder's listing, a file's identity
// and the hash of its bytes. A fact is reused only while the path's stamp is
// unchanged and was taken well after the path last changed, since file
// times tick coarsely and a change in the same tick would leave the stamp
// as it was.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/retrieval/vault_source.hpp"

struct stat;

namespace ostrel::retrieval {

// How long after its last change a path's stamp is trusted.
inline constexpr std::int64_t kStampSettleNs = 2'000'000'000;

struct WalkMemo {
  struct Folder {
    EntryStamp stamp;
    std::vector<ListedEntry> rows;
  };
  struct File {
    EntryStamp stamp;
    std::string stable_id;
    // None: the bounded read failed.
    std::optional<std::string> hash;
  };
  std::string vault_instance_id;
  std::string listing_context;
  std::map<std::string, Folder, std::less<>> folders;
  std::map<std::string, File, std::less<>> files;
};

// The stamp of one status.
EntryStamp entry_stamp_of(const struct stat& st);

// Both times of the stamp lie more than kStampSettleNs before `taken_ns`.
bool settled(const EntryStamp& stamp, std::int64_t taken_ns);

}  // namespace ostrel::retrieval
