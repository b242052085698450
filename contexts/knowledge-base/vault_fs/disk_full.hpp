#pragma once
// A full disk or an exhausted quota is its own failure on every write path
// of the knowledge base: persist-failed with a sentence saying what
// happened and what to do. Writers build it from the error number of the
// call that failed, before any clean-up call can change errno; layers above
// that wrap lower errors in their own pass it through unchanged, so a
// person is never told that intact files are corrupt and to restore a
// backup, when freeing space and trying again is all it takes.
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"

namespace ostrel::kb {

inline constexpr std::string_view kDiskFullMessage =
    "磁盘空间不足，这次更改没有保存，原来的文件保持不变。请释放一些磁盘空间后再试一次。";

// ENOSPC and EDQUOT.
bool is_disk_full(int error_number);

// The disk-full error, naming `display_path` as a refusal does (none when
// nothing vault-relative remains of it).
StoreError disk_full(std::string_view display_path);

// Whether `error` is the disk-full error.
bool is_disk_full(const StoreError& error);

// The failure of a write-path call: the disk-full error (keeping
// `otherwise`'s path) when `error_number` says the disk is full, else
// `otherwise`.
StoreError unless_disk_full(int error_number, StoreError otherwise);

// `lower` when it is the disk-full error, else `otherwise`: for a layer that
// answers a lower layer's failures with its own.
StoreError kept_if_disk_full(const StoreError& lower, StoreError otherwise);

}  // namespace ostrel::kb
