#pragma once
// The unpacked xlsx package: an ordered list of (part name, bytes), one per
// ZIP entry in central-directory order, names unique. Every operation of the
// patch engine reads parts by exact name, replaces bytes in place, or appends
// a new part at the end; unpack and pack are the only ZIP code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/tabra/patch_error.hpp"

namespace ostrel::tabra::xlsx {

// One part. Reading its bytes is free; every change goes through `edit` or
// `assign`, which forget the compressed entry the part was read from, so the
// packer copies that entry's deflate stream only while the bytes are still
// exactly what it decodes to.
class Part {
 public:
  Part(std::string part_name, std::string part_bytes)
      : name(std::move(part_name)), bytes_(std::move(part_bytes)) {}

  std::string name;

  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
  std::string& edit() noexcept {
    deflated_.reset();
    return bytes_;
  }
  // Equal bytes keep the part as read.
  void assign(std::string bytes) {
    if (bytes == bytes_) return;
    deflated_.reset();
    bytes_ = std::move(bytes);
  }
  // Whether pack will copy the entry read by unpack instead of deflating.
  [[nodiscard]] bool keeps_read_entry() const noexcept { return deflated_.has_value(); }

 private:
  struct Deflated {
    std::string stream;  // the entry's raw deflate data
    std::uint32_t crc = 0;
  };
  friend PatchResult<std::vector<Part>> unpack(std::string_view package);
  friend PatchResult<std::string> pack(const std::vector<Part>& parts);

  std::string bytes_;
  std::optional<Deflated> deflated_;
};
using Parts = std::vector<Part>;

inline constexpr std::uint64_t kEntryBudget = 67'108'864;   // decoded bytes of one part
inline constexpr std::uint64_t kTotalBudget = 268'435'456;  // decoded bytes of all parts

const Part* find_part(const Parts& parts, std::string_view name);
Part* find_part(Parts& parts, std::string_view name);

// Reads every entry, refusing packages beyond the budgets or with a part
// name twice; failures are the zip kind with the reader's message. Deflated
// entries also keep their compressed stream (checked by decoding it) for pack.
PatchResult<Parts> unpack(std::string_view package);

// Writes one deflate entry per part, in list order, dated 1980-01-01 00:00,
// mode 0644, without comments or extra fields. A part still holding the
// bytes unpack read keeps that entry's deflate stream; every other part is
// deflated at level 6.
PatchResult<std::string> pack(const Parts& parts);

}  // namespace ostrel::tabra::xlsx
