// libFuzzer harness: RSS, Atom and RDF documents through the syndication
// parser. A parsed feed must be writable as compact JSON, as the store and
// the replies write it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "contexts/feed/infrastructure/parser.hpp"
#include "platform/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::feed::SyndicationParser parser;
  const auto parsed = parser.parse(std::span(data, size));
  if (parsed && !ostrel::core::dump_compact(*parsed)) std::abort();
  return 0;
}
