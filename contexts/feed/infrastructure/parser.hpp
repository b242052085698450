#pragma once
// SyndicationParser: RSS 0.9x/1.0/2.0, Atom 0.3/1.0 and JSON Feed 1.0/1.1
// into one parsed-feed JSON value. XML is read with expat, in chunks, after
// transcoding declared charsets expat lacks (GBK, Big5, Shift_JIS, ...) with
// ICU; external entities are never loaded, HTML entity names are tolerated.
#include <string>
#include <string_view>

#include "contexts/feed/domain/ports.hpp"

namespace ostrel::feed {

std::string normalize_language(std::string_view text);

class SyndicationParser final : public FeedParser {
 public:
  JsonResult parse(std::span<const std::uint8_t> document) override;
};

}  // namespace ostrel::feed
