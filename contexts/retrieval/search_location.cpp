/*
 * Serializes a location to JSON through one template shared by two sinks, one appending to a
 * string and one counting bytes, so a change to the layout reaches both alike.
 */
#include "contexts/retrieval/search_location.hpp"

#include "contexts/retrieval/record_fields.hpp"

namespace ostrel::retrieval {

namespace {

template <class Sink>
void write_any(Sink& sink, const SearchLocation& location) {
  sink.raw("{");
  core::json_key(sink, "kind", true);
  sink.string(location_kind(location));
  // "kind" already opened the object, so false tells the writer that the variant's members are not
  // the first.
  std::visit([&sink](const auto& l) { core::write_members(sink, l, false); }, location);
  sink.raw("}");
}

}  // namespace

void write_location(core::JsonTextSink& sink, const SearchLocation& location) {
  write_any(sink, location);
}
void write_location(core::JsonByteCount& sink, const SearchLocation& location) {
  write_any(sink, location);
}

std::string location_json(const SearchLocation& location) {
  std::string out;
  core::JsonTextSink sink(out);
  write_location(sink, location);
  return out;
}

std::uint64_t location_byte_count(const SearchLocation& location) {
  core::JsonByteCount count;
  write_location(count, location);
  return count.count();
}

void set_occurrence(SearchLocation& location, std::uint64_t occurrence) {
  std::visit(
      [occurrence](auto& l) {
        // TextLocation has no occurrence member, so this must be decided at compile time; a text
        // location stays unchanged.
        if constexpr (!std::is_same_v<std::decay_t<decltype(l)>, TextLocation>) {
          l.occurrence = occurrence;
        }
      },
      location);
}

}  // namespace ostrel::retrieval
