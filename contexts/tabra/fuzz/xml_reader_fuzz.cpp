// libFuzzer harness: any text through the patch engine's XML pull reader,
// tag by tag to the end, and through the styles tree built on it. Neither
// may crash, hang or keep more than the depth bound of open elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contexts/tabra/style_tree.hpp"
#include "contexts/tabra/xml_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ostrel::tabra::xml::Reader reader(text);
  std::size_t last_end = 0;
  while (true) {
    auto tag = reader.next();
    if (!tag || !*tag) break;
    const auto& t = **tag;
    if (t.start < last_end || t.end <= t.start || t.end > size) std::abort();
    if (reader.depth() > ostrel::tabra::xml::kDepthLimit) std::abort();
    last_end = t.end;
  }
  (void)ostrel::tabra::xlsx::cell_formats::parse(text);
  return 0;
}
