/*
 * Turns JSON text or parsed values into extraction records. Text goes through KeepingBuilder,
 * which builds the tree from parser events so that repeated members survive, and the record tables
 * then judge that tree. Locations take two steps, tag first and body second. A failure at any step
 * is returned as an error in place of a partly read record.
 */
#include "contexts/retrieval/record_json.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "contexts/retrieval/record_fields.hpp"

namespace ostrel::retrieval {

namespace {

using core::fail;
using core::Result;

// ---- Text parsing with repeated members kept --------------------------------

class KeepingBuilder : public nlohmann::json_sax<core::OrderedJson> {
 public:
  using J = core::OrderedJson;
  explicit KeepingBuilder(J& root) : root_(root) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  // JSON text has no binary values; the override is here because the SAX interface demands it.
  bool binary(binary_t&) override { return put(J()); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Keeps an error that is already set, so the first cause is the one reported.
    if (!error_) error_ = fmt::format("invalid JSON at byte {}", position);
    return false;
  }

  std::optional<std::string> error_;

 private:
  // Stores a value as the root, as an array element or under the pending key, and returns where it
  // now lives, so that open can push that address on the stack.
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // The stacked pointers stay valid because values are added just to the innermost open
    // container. An outer one cannot grow, and so move its children, until the inner one has been
    // closed and popped.
    J* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    // The object's own container: emplace_back keeps a repeated key.
    auto& members = static_cast<J::object_t::Container&>(*parent->get_ptr<J::object_t*>());
    // The parser reports a key before its value, so key_ holds the right name here and may be
    // moved from.
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool put(J value) {
    place(std::move(value));
    return true;
  }
  bool open(J value) {
    // Checked before the push: with a limit of 128, the container that would be the 129th open at
    // once stops the parse.
    if (stack_.size() >= core::kJsonNestingLimit) {
      error_ = "JSON nesting is too deep";
      return false;
    }
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> stack_;
  std::string key_;
};

// ---- Locations -----------------------------------------------------------------

// The body of the variant at `index`, by its own table.
template <std::size_t I = 0, class J>
Result<SearchLocation> read_variant_body(std::size_t index, const J& value) {
  if constexpr (I + 1 < std::variant_size_v<SearchLocation>) {
    if (index != I) return read_variant_body<I + 1>(index, value);
  }
  using Variant = std::variant_alternative_t<I, SearchLocation>;
  return SearchLocation(OSTREL_TRY(core::decode_record<Variant>(value)));
}

template <class J>
Result<SearchLocation> read_location_any(const J& value) {
  std::size_t index =
      OSTREL_TRY(core::read_variant_tag(value, kLocationTag, core::ValueEcho::quoted));
  return read_variant_body(index, value);
}

}  // namespace

core::Result<core::OrderedJson> parse_text_keeping_duplicates(std::string_view text) {
  core::OrderedJson root;
  KeepingBuilder builder(root);
  // The final true asks for strict parsing, which makes anything but white space after the value
  // an error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok || builder.error_) {
    return fail(builder.error_ ? *builder.error_ : std::string("invalid JSON"));
  }
  return root;
}

core::Result<SearchLocation> read_location(const core::Json& value) {
  return read_location_any(value);
}
core::Result<SearchLocation> read_location(const core::OrderedJson& value) {
  return read_location_any(value);
}
core::Result<ExtractionResult> read_result(const core::Json& value) {
  return core::decode_record<ExtractionResult>(value);
}
core::Result<ExtractionResult> read_result(const core::OrderedJson& value) {
  return core::decode_record<ExtractionResult>(value);
}

core::Result<CachedExtraction> read_cached(const core::OrderedJson& value) {
  return core::decode_record<CachedExtraction>(value);
}

core::Result<ExtractionCache> read_cache_text(std::string_view text) {
  auto value = OSTREL_TRY(parse_text_keeping_duplicates(text));
  if (!value.is_object()) {
    return fail(core::invalid_type(core::describe_value(value, core::ValueEcho::quoted), "a map"));
  }
  ExtractionCache cache;
  // Entries come in document order, so a later relPath replaces an earlier one. Each is decoded
  // first, though, so a malformed entry fails the read even if a good one with the same relPath
  // follows.
  for (auto it = value.begin(); it != value.end(); ++it) {
    cache.insert_or_assign(it.key(), OSTREL_TRY(read_cached(it.value())));
  }
  return cache;
}

}  // namespace ostrel::retrieval
