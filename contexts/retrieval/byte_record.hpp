#pragma once
// The byte form of the caches kept beside an index: fixed-size values in
// the machine's own order and texts behind a u32 length, appended to a
// string, and read back off the front of a byte range, where any read past
// its end fails the whole read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval {

template <class T>
void put_value(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

inline void put_text(std::string& out, std::string_view text) {
  put_value<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

struct ByteCursor {
  std::string_view rest;
  bool ok = true;

  template <class T>
  T take() {
    T value{};
    if (rest.size() < sizeof(T)) {
      ok = false;
      return value;
    }
    std::copy_n(rest.begin(), sizeof(T), reinterpret_cast<char*>(&value));
    rest.remove_prefix(sizeof(T));
    return value;
  }
  std::string_view take_bytes(std::uint64_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    auto out = rest.substr(0, static_cast<std::size_t>(n));
    rest.remove_prefix(static_cast<std::size_t>(n));
    return out;
  }
  // A text of at most `most` bytes; a longer length fails the read.
  std::string_view take_text(std::uint32_t most = UINT32_MAX) {
    const auto n = take<std::uint32_t>();
    if (!ok || n > most) {
      ok = false;
      return {};
    }
    return take_bytes(n);
  }
};

// A file's status in its fixed-size form.
inline void put_stamp(std::string& out, const EntryStamp& stamp) {
  put_value<std::uint64_t>(out, stamp.device);
  put_value<std::uint64_t>(out, stamp.inode);
  put_value<std::uint32_t>(out, stamp.mode);
  put_value<std::uint64_t>(out, stamp.size);
  put_value<std::int64_t>(out, stamp.modified_ns);
  put_value<std::int64_t>(out, stamp.changed_ns);
}

inline EntryStamp take_stamp(ByteCursor& in) {
  EntryStamp stamp;
  stamp.device = in.take<std::uint64_t>();
  stamp.inode = in.take<std::uint64_t>();
  stamp.mode = in.take<std::uint32_t>();
  stamp.size = in.take<std::uint64_t>();
  stamp.modified_ns = in.take<std::int64_t>();
  stamp.changed_ns = in.take<std::int64_t>();
  return stamp;
}

}  // namespace ostrel::retrieval
