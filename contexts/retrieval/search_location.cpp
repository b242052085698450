#include "contexts/retrieval/search_location.hpp"

namespace ostrel::retrieval {

namespace {

template <class Sink>
class ObjectWriter {
 public:
  ObjectWriter(Sink& sink, std::string_view kind) : sink_(sink) {
    sink_.raw("{");
    sink_.string("kind");
    sink_.raw(":");
    sink_.string(kind);
  }
  ~ObjectWriter() { sink_.raw("}"); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void uint(std::string_view name, std::uint64_t value) {
    key(name);
    sink_.uint(value);
  }
  void optional(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name);
    if (value) {
      sink_.uint(*value);
    } else {
      sink_.null();
    }
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    sink_.string(value);
  }

 private:
  void key(std::string_view name) {
    sink_.raw(",");
    sink_.string(name);
    sink_.raw(":");
  }
  Sink& sink_;
};

template <class Sink>
void write_any(Sink& sink, const SearchLocation& location) {
  ObjectWriter<Sink> w(sink, location_kind(location));
  std::visit(
      [&w](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, TextLocation>) {
          w.uint("line", l.line);
          w.uint("column", l.column);
        } else if constexpr (std::is_same_v<L, PdfLocation>) {
          w.uint("page", l.page);
          w.string("quote", l.quote);
          w.uint("occurrence", l.occurrence);
        } else if constexpr (std::is_same_v<L, CsvLocation>) {
          w.uint("row", l.row);
          w.uint("column", l.column);
          w.string("quote", l.quote);
          w.uint("occurrence", l.occurrence);
        } else if constexpr (std::is_same_v<L, XlsxLocation>) {
          w.string("sheet", l.sheet);
          w.string("address", l.address);
          w.string("quote", l.quote);
          w.uint("occurrence", l.occurrence);
        } else if constexpr (std::is_same_v<L, PptxLocation>) {
          w.uint("slide", l.slide);
          w.uint("block", l.block);
          w.string("quote", l.quote);
          w.uint("occurrence", l.occurrence);
        } else {
          w.optional("paragraph", l.paragraph);
          w.optional("table", l.table);
          w.optional("row", l.row);
          w.optional("cell", l.cell);
          w.string("quote", l.quote);
          w.uint("occurrence", l.occurrence);
        }
      },
      location);
}

}  // namespace

void write_location(TextSink& sink, const SearchLocation& location) { write_any(sink, location); }
void write_location(ByteCount& sink, const SearchLocation& location) { write_any(sink, location); }

std::string location_json(const SearchLocation& location) {
  std::string out;
  TextSink sink(out);
  write_location(sink, location);
  return out;
}

std::uint64_t location_byte_count(const SearchLocation& location) {
  ByteCount count;
  write_location(count, location);
  return count.count();
}

void set_occurrence(SearchLocation& location, std::uint64_t occurrence) {
  std::visit(
      [occurrence](auto& l) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(l)>, TextLocation>) {
          l.occurrence = occurrence;
        }
      },
      location);
}

}  // namespace ostrel::retrieval
