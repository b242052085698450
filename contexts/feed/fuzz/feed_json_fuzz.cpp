// libFuzzer harness: JSON Feed documents through the syndication parser. The
// input is read as the body after its opening brace, so every case takes the
// JSON path; a parsed feed must be writable as compact JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "contexts/feed/infrastructure/parser.hpp"
#include "platform/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> doc{'{'};
  doc.insert(doc.end(), data, data + size);
  ostrel::feed::SyndicationParser parser;
  const auto parsed = parser.parse(doc);
  if (parsed && !ostrel::core::dump_compact(*parsed)) std::abort();
  return 0;
}
