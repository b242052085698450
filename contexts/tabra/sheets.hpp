#pragma once
// Sheet insertion and copy: adds one worksheet, empty or copied, and
// registers it in the workbook, its relationships and the content types, by
// splicing new elements at byte offsets found by one tag scan.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/tabra/package.hpp"

namespace ostrel::tabra::xlsx::sheets {

struct Tag {
  std::string qname;
  std::string local;
  std::string ns;
  std::map<std::string, std::string> attributes;
  std::size_t start = 0;
  std::size_t end = 0;
  bool closing = false;
};

PatchResult<std::vector<Tag>> scan(std::string_view text);
PatchResult<std::string> text(const Parts& parts, std::string_view name);
PatchResult<std::string> append(std::string_view text, const std::vector<Tag>& tags,
                                std::string_view root_name, std::string_view root_ns,
                                std::string_view fragment);

PatchStatus insert(Parts& parts, std::uint32_t sheet, std::string_view name,
                   std::optional<std::uint32_t> copy_from);

}  // namespace ostrel::tabra::xlsx::sheets
