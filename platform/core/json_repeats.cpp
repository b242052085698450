/*
 * Runs a SAX pass over the text that builds no value tree and keeps one key set for each open
 * container. Opening events push a set, closing events pop it, and a key that its set already
 * holds ends the pass by returning false. The finding stays in the handler, where
 * find_repeated_key reads it once the parse returns.
 */
#include "platform/core/json_repeats.hpp"

#include <set>
#include <vector>

#include "platform/core/invariant.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_lexer.hpp"

namespace ostrel::core {
namespace {

// Follows the open containers and the keys of each open object; stops at
// the first repeat.
class RepeatFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Only the outermost container opens with no set on the stack, so for [{"a":1,"a":2}] this
    // stays false and the repeat is reported without `within`.
    if (keys_.empty()) root_object_ = true;
    return open();
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      found_ = RepeatedKey{k, std::nullopt};
      if (keys_.size() > 1 && root_object_) found_->within = top_member_;
      return false;
    }
    // Nested keys leave this alone, so it still names the member whose value is being read:
    // {"a":{"b":1,"b":2}} reports b within a.
    if (keys_.size() == 1) top_member_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<RepeatedKey> found_;

 private:
  bool open() {
    // Refusing here leaves `found_` unset, so text nested too deeply gives none.
    if (keys_.size() >= kJsonNestingLimit) return false;
    // Arrays hold an empty set, so every close pops one.
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The lexer closes only what it opened.
    OSTREL_ASSERT(!keys_.empty());
    keys_.pop_back();
    return true;
  }

  std::vector<std::set<std::string>> keys_;
  bool root_object_ = false;
  std::string top_member_;
};

}  // namespace

std::optional<RepeatedKey> find_repeated_key(std::string_view text) {
  RepeatFinder finder;
  try {
    (void)json_detail::lex_sax_parse(text, finder, json_detail::StringValues::skip);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return finder.found_;
}

}  // namespace ostrel::core
